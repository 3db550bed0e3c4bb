// Fuzz target: the JSON binding layer, every input decoded strictly and partially.
//
// Checks: a text that does not parse fails alike in both modes with an
// "invalid JSON" error and fills nothing; otherwise both modes report the
// same first error, a strict failure leaves the record empty, and a decode
// without error gives the same record in both modes. Key matching is
// checked against a plain reference of its folding rule.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "support/json_binding.hpp"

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
  return std::array{json::field<&Outer::version>("api_version"), json::field<&Outer::id>("message_id"),
                    json::field<&Outer::list>("commands"), json::field<&Outer::single>("s")};
}

template <class T>
void check_modes(std::string_view text, bool parses) {
  auto strict = json::decode<T>(text, json::Mode::Strict);
  auto partial = json::decode<T>(text, json::Mode::Partial);
  FUZZ_CHECK(strict.error == partial.error, "modes disagree on the first error: '" + strict.error +
                                                "' vs '" + partial.error + "'");
  if (!parses) {
    FUZZ_CHECK(strict.error.rfind("invalid JSON", 0) == 0, strict.error);
    FUZZ_CHECK(strict.value == T{} && partial.value == T{}, "text that does not parse filled a record");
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

void check_keys(const json::Document& doc) {
  static constexpr std::string_view kFieldKeys[] = {"username", "password", "port", "ping", "k",
                                                    "message", "api_version", "s"};
  for (const json::Node& n : doc.nodes) {
    if (n.key.empty() || n.key.size() > 64) continue;
    for (std::string_view f : kFieldKeys) {
      FUZZ_CHECK(json::key_equals_ignoring_case(n.key, f) == reference_match(n.key, f),
                 "key match of '" + n.key + "' against '" + std::string(f) + "'");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Document doc;
  const std::string error = json::parse(text, doc);
  const bool parses = error.empty();
  if (parses) {
    FUZZ_CHECK(!doc.nodes.empty(), "a parsed document without a root");
    for (const json::Node& n : doc.nodes) {
      FUZZ_CHECK(n.first_child == json::kNoNode || n.first_child < doc.nodes.size(), "child index");
      FUZZ_CHECK(n.next_sibling == json::kNoNode || n.next_sibling < doc.nodes.size(), "sibling index");
    }
    check_keys(doc);
  } else {
    FUZZ_CHECK(error.rfind("invalid JSON", 0) == 0, error);
    FUZZ_CHECK(doc.nodes.empty(), "a failed parse left nodes");
  }
  check_modes<std::vector<Flat>>(text, parses);
  check_modes<Outer>(text, parses);
  return 0;
}
