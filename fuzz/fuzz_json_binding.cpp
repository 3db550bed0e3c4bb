// Fuzz target: the JSON binding layer, every input decoded strictly and partially.
//
// Checks: a text that does not parse fails alike in both modes with an
// "invalid JSON" error and fills nothing; otherwise both modes report the
// same first error, a strict failure leaves the record empty, and a decode
// without error gives the same record in both modes. Key matching is
// checked against a plain reference of its folding rule. The reader is
// checked against nlohmann's parser: the same syntax errors in the same
// words, except where nlohmann refuses valid JSON (a lone surrogate, a number
// beyond a double) or takes a NUL byte for the end of the text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "support/json_binding.hpp"
#include "support/json_reader.hpp"

namespace json = fleetsim::support::json;

namespace {

// Two record shapes: a flat one (as the credentials file has) and a nested
// one with arrays of records (as a command message has).
struct Flat {
  std::string name;
  std::string secret;
  std::int64_t number = 0;
  std::int64_t other = 0;
  bool operator==(const Flat&) const = default;
};
struct Inner {
  std::string text;
  std::int64_t value = 0;
  bool operator==(const Inner&) const = default;
};
struct Middle {
  Inner inner;
  std::vector<Inner> items;
  std::string id;
  bool operator==(const Middle&) const = default;
};
struct Outer {
  std::int64_t version = 0;
  std::string id;
  std::vector<Middle> list;
  Middle single;
  json::FirstOf<Middle> head;
  bool operator==(const Outer&) const = default;
};

constexpr auto json_fields(const Flat*) {
  return std::array{json::field<&Flat::name>("username"), json::field<&Flat::secret>("password"),
                    json::field<&Flat::number>("port"), json::field<&Flat::other>("ping")};
}
constexpr auto json_fields(const Inner*) {
  return std::array{json::field<&Inner::text>("message"), json::field<&Inner::value>("k")};
}
constexpr auto json_fields(const Middle*) {
  return std::array{json::field<&Middle::inner>("params"), json::field<&Middle::items>("items"),
                    json::field<&Middle::id>("uuid")};
}
constexpr auto json_fields(const Outer*) {
  return std::array{json::field<&Outer::version>("api_version"),
                    json::field<&Outer::id>("message_id"), json::field<&Outer::list>("commands"),
                    json::field<&Outer::single>("s"), json::field<&Outer::head>("first")};
}

template <class T>
void check_modes(std::string_view text, bool parses) {
  auto strict = json::decode<T>(text, json::Mode::Strict);
  auto partial = json::decode<T>(text, json::Mode::Partial);
  FUZZ_CHECK(strict.error == partial.error, "modes disagree on the first error: '" + strict.error +
                                                "' vs '" + partial.error + "'");
  if (!parses) {
    FUZZ_CHECK(strict.error.rfind("invalid JSON", 0) == 0, strict.error);
    FUZZ_CHECK(strict.value == T{} && partial.value == T{},
               "text that does not parse filled a record");
    return;
  }
  if (strict.ok()) {
    FUZZ_CHECK(strict.value == partial.value, "modes decoded different records");
  } else {
    FUZZ_CHECK(strict.error.rfind("invalid JSON", 0) != 0, "parsed text reported as invalid");
    FUZZ_CHECK(strict.value == T{}, "a strict failure left a half-filled record");
  }
}

// Reference decoder for valid UTF-8 (the parser hands over only that).
std::vector<long> code_points(std::string_view s) {
  std::vector<long> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    long cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// A document key names an ASCII field key when, code point by code point,
// it equals the key with ASCII letters, KELVIN SIGN (k) and LONG S (s) folded.
bool reference_match(std::string_view document_key, std::string_view field_key) {
  const std::vector<long> cps = code_points(document_key);
  if (cps.size() != field_key.size()) return false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    long c = cps[i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x212a) c = 'k';
    if (c == 0x17f) c = 's';
    long f = static_cast<unsigned char>(field_key[i]);
    if (f >= 'A' && f <= 'Z') f += 'a' - 'A';
    if (c != f) return false;
  }
  return true;
}

// Walks the text's events: whether it is well-formed, its error, and every
// member name checked against the reference folding.
std::string walk(std::string_view text) {
  static constexpr std::string_view kFieldKeys[] = {"username", "password", "port",        "ping",
                                                    "k",        "message",  "api_version", "s"};
  json::Reader reader(text);
  for (;;) {
    const json::Reader::Event e = reader.next();
    if (e == json::Reader::Event::End) return {};
    if (e == json::Reader::Event::Error) {
      FUZZ_CHECK(reader.error().rfind("invalid JSON at line ", 0) == 0, reader.error());
      return reader.error();
    }
    if (e != json::Reader::Event::Key || reader.text().size() > 64) continue;
    for (std::string_view f : kFieldKeys) {
      FUZZ_CHECK(
          json::key_equals_ignoring_case(reader.text(), f) == reference_match(reader.text(), f),
          "key match of '" + reader.text() + "' against '" + std::string(f) + "'");
    }
  }
}

// nlohmann's syntax error in the binding's words, or empty when it accepts.
std::string nlohmann_error(std::string_view text) {
  struct Sax : nlohmann::json_sax<nlohmann::json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
      std::string what = ex.what();
      if (what.find("number overflow") != std::string::npos ||
          what.find("surrogate") != std::string::npos) {
        refuses_valid_json = true;
      }
      if (auto at = what.find("parse error"); at != std::string::npos) what = what.substr(at + 11);
      if (auto last = what.find("; last read:"); last != std::string::npos)
        what = what.substr(0, last);
      error = "invalid JSON" + what;
      return false;
    }
    std::string error;
    bool refuses_valid_json = false;
  } sax;
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  return sax.refuses_valid_json ? std::string("refuses valid JSON") : sax.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string error = walk(text);
  const bool parses = error.empty();
  const std::string reference = nlohmann_error(text);
  if (reference != "refuses valid JSON" && text.find('\0') == std::string_view::npos) {
    FUZZ_CHECK(error == reference, "syntax error '" + error + "', nlohmann's '" + reference + "'");
  }
  check_modes<std::vector<Flat>>(text, parses);
  check_modes<Outer>(text, parses);
  return 0;
}
