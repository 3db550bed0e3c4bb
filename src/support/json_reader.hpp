// Reading JSON text: a pull parser that hands over one event at a time, without building a
// document.
//
// Why our own parser: every valid JSON text (RFC 8259) must be read, and the
// JSON library at hand (nlohmann) refuses two kinds of valid text: an escaped
// lone surrogate ("\ud800"; the grammar allows any \uXXXX) and a number too
// large for a double ("1e400"; the grammar puts no limit on numbers). Here a
// lone surrogate decodes to U+FFFD, as Go's decoder does, and numbers reach
// the caller as written, so a value under a key nobody reads is skipped
// whatever its size and a too-large integer is a decoding problem of that one
// field. The events are pulled by the binder, so nothing is kept of values it
// does not store: a body of a million values costs no node per value.
//
// Everything else follows nlohmann's parser closely, so that the texts of
// syntax errors stay what they were: "syntax error while parsing object -
// unexpected end of input; expected '}'" at the line and column nlohmann
// counts (bytes, the line end counted on the line it ends, the end of input
// counted as one more byte). A UTF-8 byte order mark at the start is skipped.
// Nesting has no limit and no recursion: the open containers are a stack of
// flags.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fleetsim::support::json {

class Reader {
 public:
  enum class Event : std::uint8_t {
    Null,
    Boolean,
    Number,
    String,
    BeginObject,
    Key,  // an object member's name; its value's events follow
    EndObject,
    BeginArray,
    EndArray,
    End,    // the one value is complete and only white space follows
    Error,  // not well-formed; error() says where and why; every later call returns Error too
  };
  enum class Number : std::uint8_t {
    Integer,     // a whole number within the signed 64-bit range: integer()
    OutOfRange,  // a whole number outside it
    Fraction,    // written with a fraction or an exponent
  };

  explicit Reader(std::string_view text) : text_(text) {}

  Event next();

  // Skips the rest of the value that `started` began: for BeginObject and
  // BeginArray up to the matching end, for a scalar nothing. False on Error.
  bool skip(Event started);

  // The last String or Key, decoded; the last Number as written.
  const std::string& text() const { return text_buffer_; }
  bool boolean() const { return boolean_; }
  Number number() const { return number_; }
  std::int64_t integer() const { return integer_; }

  // "invalid JSON at line L, column C: syntax error while parsing ..."; the
  // text is never quoted, so no password from a credentials file leaks.
  const std::string& error() const { return error_; }

 private:
  enum class Token : std::uint8_t {
    Uninitialized,
    True,
    False,
    Null,
    String,
    Number,
    BeginArray,
    BeginObject,
    EndArray,
    EndObject,
    NameSeparator,
    ValueSeparator,
    ParseError,
    EndOfInput,
    LiteralOrValue,
  };
  enum class Phase : std::uint8_t {
    Start,        // nothing read yet
    ObjectFirst,  // just after '{'
    MemberValue,  // just after a member's name and ':'
    ArrayFirst,   // just after '['
    AfterValue,   // a value is complete
    Finished,     // End or Error was returned
  };

  // The lexer (positions counted as nlohmann counts them).
  int get();
  void unget();
  Token scan();
  Token scan_literal(std::string_view literal, Token token);
  Token scan_string();
  Token scan_number();
  int hex4();
  bool utf8_tail(int first, std::initializer_list<int> ranges);
  void get_token() { token_ = scan(); }

  Event value();
  Event after_value();
  Event read_key();
  Event fail(Token expected, std::string_view context);
  static std::string_view token_name(Token t);

  std::string_view text_;
  std::size_t at_ = 0;  // next byte of text_
  int current_ = -1;
  bool unget_ = false;
  std::size_t chars_read_total_ = 0;
  std::size_t chars_read_current_line_ = 0;
  std::size_t lines_read_ = 0;
  std::string lexer_error_;

  Token token_ = Token::Uninitialized;
  Phase phase_ = Phase::Start;
  std::vector<bool> open_;  // true: an array; false: an object

  std::string text_buffer_;
  bool boolean_ = false;
  Number number_ = Number::Integer;
  std::int64_t integer_ = 0;
  std::string error_;
};

}  // namespace fleetsim::support::json
