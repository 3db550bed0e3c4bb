// Tests of the JSON pull reader: events, strings, numbers, and syntax errors as nlohmann words
// them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_reader.hpp"

namespace json = fleetsim::support::json;
using Event = json::Reader::Event;

namespace {

// The events of a whole text in one line: "{ k:a [ 1 s:x ] }", or the error.
std::string events(std::string_view text) {
  json::Reader r(text);
  std::string out;
  for (;;) {
    const Event e = r.next();
    // The separator goes in front of each later event, and End adds none, so the line has no
    // trailing space and `[]` gives "[ ]".
    if (!out.empty() && e != Event::End) out += ' ';
    switch (e) {
      case Event::Null: out += "null"; break;
      case Event::Boolean: out += r.boolean() ? "true" : "false"; break;
      case Event::Number:
        // Only an Integer has its value read. Other numbers are shown by their source text, so
        // 9223372036854775808 becomes "big:9223372036854775808" rather than a wrapped or rounded
        // value.
        out += r.number() == json::Reader::Number::Integer      ? "i:" + std::to_string(r.integer())
               : r.number() == json::Reader::Number::OutOfRange ? "big:" + r.text()
                                                                : "frac:" + r.text();
        break;
      case Event::String: out += "s:" + r.text(); break;
      case Event::Key: out += "k:" + r.text(); break;
      case Event::BeginObject: out += "{"; break;
      case Event::EndObject: out += "}"; break;
      case Event::BeginArray: out += "["; break;
      case Event::EndArray: out += "]"; break;
      case Event::End: return out;
      // The events gathered so far are dropped: "[1,]" yields the error alone, which lets a test
      // compare the whole result with one expected message.
      case Event::Error: return "error: " + r.error();
    }
  }
}

TEST(JsonReader, Events) {
  // The table fixes what callers may rely on: duplicate keys are both reported, in order; a
  // leading UTF-8 byte order mark is skipped; "-0" is the integer 0. Both ends of the int64 range
  // are integers and one step beyond either is OutOfRange. A fraction or exponent makes a number
  // the third kind, however large the exponent.
  const struct {
    const char* text;
    const char* events;
  } cases[] = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"[]", "[ ]"},
      {"{}", "{ }"},
      {R"({"a":[1,-2,{"b":null}],"c":"d"})", "{ k:a [ i:1 i:-2 { k:b null } ] k:c s:d }"},
      {R"([[[]],{}])", "[ [ [ ] ] { } ]"},
      {R"({"k":1,"k":2})", "{ k:k i:1 k:k i:2 }"},
      {"\xEF\xBB\xBF"
       "[false]",
       "[ false ]"},
      {"-0", "i:0"},
      {"9223372036854775807", "i:9223372036854775807"},
      {"-9223372036854775808", "i:-9223372036854775808"},
      {"9223372036854775808", "big:9223372036854775808"},
      {"-9223372036854775809", "big:-9223372036854775809"},
      {"18446744073709551616", "big:18446744073709551616"},
      {"1.5", "frac:1.5"},
      {"1E+2", "frac:1E+2"},
      {"-0.0e-0", "frac:-0.0e-0"},
      {"1e400", "frac:1e400"},
      {"-1e99999999999999999999", "frac:-1e99999999999999999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(events(c.text), c.events) << c.text;
}

TEST(JsonReader, StringEscapesAndSurrogates) {
  // A surrogate pair joins into one code point: d83d and de00 give 0x10000 + 0x3D * 0x400 + 0x200
  // = 0x1F600, in UTF-8 F0 9F 98 80. One expected literal is split before "A" because A is a hex
  // digit and would otherwise be taken into the \xBD escape.
  const struct {
    const char* text;
    std::string decoded;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      // Lone surrogates are valid JSON and decode to U+FFFD; what follows a
      // lone high surrogate is read on its own, pair or not.
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udfff")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\\")", "\xEF\xBF\xBD\\"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    // Stops at the first case that is not a string, since the text compared below belongs to a
    // String event.
    ASSERT_EQ(r.next(), Event::String) << c.text << ": " << r.error();
    EXPECT_EQ(r.text(), c.decoded) << c.text;
    EXPECT_EQ(r.next(), Event::End) << c.text;
  }
}

TEST(JsonReader, SkipReadsTheWholeValue) {
  json::Reader r(R"([{"a":[1,{"b":[]}]},"after"])");
  ASSERT_EQ(r.next(), Event::BeginArray);
  // skip() takes the event that was just read, here BeginObject, and reads up to the matching
  // EndObject. The arrays and the object nested inside must not end it early, so the next event is
  // the string behind the object.
  EXPECT_TRUE(r.skip(r.next()));
  ASSERT_EQ(r.next(), Event::String);
  EXPECT_EQ(r.text(), "after");
  EXPECT_EQ(r.next(), Event::EndArray);
  EXPECT_EQ(r.next(), Event::End);
  // Reading past the end is allowed and reports End again.
  EXPECT_EQ(r.next(), Event::End);

  json::Reader broken(R"([{"a":[1,}])");
  ASSERT_EQ(broken.next(), Event::BeginArray);
  // The error sits two levels inside the skipped object, where a closing brace follows the comma.
  // skip() has to pass it on as false instead of looking further for the end of the object.
  EXPECT_FALSE(broken.skip(broken.next()));
  EXPECT_EQ(broken.next(), Event::Error);  // and stays so
}

TEST(JsonReader, DeepNestingWithoutRecursion) {
  // A reader or a skip() that called itself once for each level would need a million stack frames
  // here.
  const std::size_t depth = 1000000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  json::Reader r(text);
  EXPECT_TRUE(r.skip(r.next()));
  EXPECT_EQ(r.next(), Event::End);
}

// What the JSON binding reported for a syntax error while nlohmann parsed
// for it: its message from "parse error" on, without the "last read" excerpt.
std::string nlohmann_error(const std::string& text) {
  // Every handler that takes a value returns true, which tells nlohmann to carry on, so the parse
  // runs until it ends or parse_error is called. The values themselves are dropped.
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
      if (auto at = what.find("parse error"); at != std::string::npos) what = what.substr(at + 11);
      // The cut also removes whatever nlohmann appends after the excerpt.
      if (auto last = what.find("; last read:"); last != std::string::npos)
        what = what.substr(0, last);
      error = "invalid JSON" + what;
      return false;
    }
    // Stays empty when nlohmann accepts the text, which is how the tests below tell acceptance
    // from refusal.
    std::string error;
  } sax;
  nlohmann::json::sax_parse(text, &sax);
  return sax.error;
}

// Every syntax error is worded and placed as nlohmann words and places it,
// so the reasons in the credentials file's TERMINATING line stay as they were.
TEST(JsonReader, SyntaxErrorsAsNlohmannReportsThem) {
  // Only the inputs are listed, as the expected messages come from nlohmann at run time. These are
  // C strings, so a text holding a NUL byte cannot stand here; the last test builds its own.
  const char* texts[] = {
      "",
      " ",
      "\n\n",
      "x",
      "nul",
      "nulll",
      "tru",
      "[",
      "]",
      "{",
      "}",
      ":",
      ",",
      "[1,]",
      "[1 2]",
      "[,1]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{,}",
      "{1:2}",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "[1]]",
      "[1]x",
      "{}{}",
      "01",
      "-",
      "-a",
      "1.",
      "1.e5",
      "1e",
      "1e+",
      "1E-x",
      ".5",
      "+1",
      "\"abc",
      "\"a\\x\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\uD800\\u12\"",
      "\"\x01\"",
      "\"\t\"",
      "\"\n\"",
      "\"\x1f\"",
      "\"\x80\"",
      "\"\xC0\xAF\"",
      "\"\xE0\x80\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\"",
      "\"\xE2\x82\"",
      "\xEF\xBB",
      "\xEF\xBB\xBE[]",
      "[\n  1,\n  x\n]",
      "{\n\"a\":\n1\n,\n}",
      "[1,\r\n2,\r\n]",
      "[\"a\",\n\"b\n\"]",
      "[1\n",
      "[-\n]",
      "[12\n3]",
      "{\"k\":tru\ne}",
      "[[[[[[[[[[[[[]]]]]]]]]]]]",
  };
  for (const char* text : texts) {
    const std::string expected = nlohmann_error(text);
    // Guards the table: a text that nlohmann accepts has no message to compare with and does not
    // belong here.
    EXPECT_FALSE(expected.empty())
        << "nlohmann accepts " << testing::PrintToString(std::string(text));
    EXPECT_EQ(events(text), "error: " + expected) << testing::PrintToString(std::string(text));
  }
}

// Where nlohmann refuses valid JSON, we read it; where it stops at a NUL
// byte as if the text ended there, we do not.
TEST(JsonReader, DeparturesFromNlohmann) {
  // Column 9 is the closing quote: the bracket and the opening quote take columns 1 and 2, the
  // escape 3 to 8, and the missing low half is noticed at the next character.
  EXPECT_EQ(nlohmann_error(R"(["\ud800"])"),
            "invalid JSON at line 1, column 9: syntax error while parsing value - invalid string: "
            "surrogate "
            "U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
  EXPECT_EQ(events(R"(["\ud800"])"), "[ s:\xEF\xBF\xBD ]");
  // 1e400 does not fit a double, so nlohmann reports a range error. Only its presence is checked,
  // because the wording is not that of a syntax error.
  EXPECT_NE(nlohmann_error("[1e400]"), "");
  EXPECT_EQ(events("[1e400]"), "[ frac:1e400 ]");
  // The length 10 is given explicitly (2 brackets, the NUL, 7 letters), since a string built from
  // the bare literal would end at the NUL. Column 3 in the error below is that NUL.
  EXPECT_EQ(nlohmann_error(std::string("[]\0garbage", 10)), "");
  EXPECT_EQ(events(std::string("[]\0garbage", 10)),
            "error: invalid JSON at line 1, column 3: syntax error while parsing value - invalid "
            "literal");
}

}  // namespace
