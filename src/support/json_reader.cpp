// Reading JSON text: a pull parser that hands over one event at a time, without building a
// document.
#include "support/json_reader.hpp"

#include <initializer_list>

#include "support/utf8.hpp"

namespace fleetsim::support::json {
namespace {

// Bytes reach the lexer as 0 to 255, so -1 cannot be mistaken for one of them, not even for NUL or
// 0xff.
constexpr int kEof = -1;
constexpr char32_t kReplacement = 0xfffd;

bool is_high_surrogate(int cp) { return cp >= 0xd800 && cp <= 0xdbff; }
bool is_low_surrogate(int cp) { return cp >= 0xdc00 && cp <= 0xdfff; }

// What the text of an unescaped control character in a string says.
std::string control_character_error(int c) {
  // Indexed by the byte itself, so `c` must lie in 0..31. scan_string() handles kEof in a case of
  // its own before it calls this; -1 would index before the table.
  static constexpr const char* names[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                            "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                            "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                            "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  static constexpr char hex[] = "0123456789ABCDEF";
  // The two hex digits come from the high and low half of the byte: a line feed, 0x0a, gives 0 and
  // A, hence "000A".
  const std::string code = std::string("00") + hex[c >> 4] + hex[c & 0xf];
  std::string text = "invalid string: control character U+" + code + " (" + names[c] +
                     ") must be escaped to \\u" + code;
  switch (c) {
    case '\b': text += " or \\b"; break;
    case '\t': text += " or \\t"; break;
    case '\n': text += " or \\n"; break;
    case '\f': text += " or \\f"; break;
    case '\r': text += " or \\r"; break;
    default: break;
  }
  return text;
}

}  // namespace

// One byte, or kEof; the end of input is counted as a byte each time it is
// read, and a line end starts the next line at column 0.
int Reader::get() {
  ++chars_read_total_;
  ++chars_read_current_line_;
  // A byte that was put back is still in current_ and at_ is already past it, so it is handed out
  // again without moving at_. The counters above still advance, because unget() took them back by
  // one.
  if (unget_) {
    unget_ = false;
  } else {
    // Without the cast, a byte such as 0xff could come out as -1 where char is signed, and pass
    // for the end of input. At the end at_ stays put, so further calls keep returning kEof.
    current_ = at_ < text_.size() ? static_cast<unsigned char>(text_[at_++]) : kEof;
  }
  if (current_ == '\n') {
    ++lines_read_;
    chars_read_current_line_ = 0;
  }
  return current_;
}

// Holds back one byte only, the one in current_; a second call before the next get() would disturb
// the counters without going back further.
void Reader::unget() {
  unget_ = true;
  --chars_read_total_;
  // A zero column means the byte was a line end. The column it had on its own line is not
  // restored; the next get() reads the same line end and sets the column to 0 again.
  if (chars_read_current_line_ == 0) {
    if (lines_read_ > 0) --lines_read_;
  } else {
    --chars_read_current_line_;
  }
}

Reader::Token Reader::scan() {
  // True only for the first token, since no byte has been counted before it. The bytes of a byte
  // order mark stay counted, so columns on the first line are three higher after one.
  if (chars_read_total_ == 0) {
    if (get() == 0xef) {
      if (!(get() == 0xbb && get() == 0xbf)) {
        lexer_error_ = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
        return Token::ParseError;
      }
    } else {
      unget();
    }
  }
  // Reads at least once, because current_ still holds the last byte of the previous token.
  // Afterwards it holds the first byte of the new one, which scan_number() relies on.
  do {
    get();
  } while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');

  switch (current_) {
    case '[': return Token::BeginArray;
    case ']': return Token::EndArray;
    case '{': return Token::BeginObject;
    case '}': return Token::EndObject;
    case ':': return Token::NameSeparator;
    case ',': return Token::ValueSeparator;
    case 't': return scan_literal("true", Token::True);
    case 'f': return scan_literal("false", Token::False);
    case 'n': return scan_literal("null", Token::Null);
    case '"': return scan_string();
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return scan_number();
    case kEof: return Token::EndOfInput;
    default:
      // A NUL byte included: it is no end of input here, as it is for
      // parsers of C strings.
      lexer_error_ = "invalid literal";
      return Token::ParseError;
  }
}

Reader::Token Reader::scan_literal(std::string_view literal, Token token) {
  // Starts at 1 because scan() has already matched the first letter. What follows the literal is
  // not looked at here: in "truex" this returns True, and the next scan() rejects the x.
  for (std::size_t i = 1; i < literal.size(); ++i) {
    if (get() != static_cast<unsigned char>(literal[i])) {
      lexer_error_ = "invalid literal";
      return Token::ParseError;
    }
  }
  return token;
}

// The four hex digits after "\u", or -1.
int Reader::hex4() {
  int cp = 0;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const int c = get();
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return -1;
    }
    // The first digit lands in the top four bits: "00e9" adds 0, 0, 14 << 4 and 9, which makes
    // 233. The result never exceeds 0xffff and is never negative, so -1 is free to mean failure.
    cp += digit << shift;
  }
  return cp;
}

// The continuation bytes of a UTF-8 sequence that began with `first`, each
// within its (low, high) pair of `ranges`.
bool Reader::utf8_tail(int first, std::initializer_list<int> ranges) {
  text_buffer_.push_back(static_cast<char>(first));
  // `ranges` must hold an even number of values, as each step takes a pair. The end of input is
  // -1, below each lower bound, so a sequence cut short fails here as an ill-formed byte.
  for (auto r = ranges.begin(); r != ranges.end(); r += 2) {
    const int c = get();
    if (c < r[0] || c > r[1]) {
      lexer_error_ = "invalid string: ill-formed UTF-8 byte";
      return false;
    }
    text_buffer_.push_back(static_cast<char>(c));
  }
  return true;
}

Reader::Token Reader::scan_string() {
  // The buffer is shared by keys, strings and numbers, so text() changes with the next such token.
  // Binder::bind therefore copies a key into its path before it pulls the value.
  text_buffer_.clear();
  for (;;) {
    const int c = get();
    switch (c) {
      case kEof: lexer_error_ = "invalid string: missing closing quote"; return Token::ParseError;
      case '"': return Token::String;
      case '\\':
        switch (get()) {
          case '"': text_buffer_.push_back('"'); break;
          case '\\': text_buffer_.push_back('\\'); break;
          case '/': text_buffer_.push_back('/'); break;
          case 'b': text_buffer_.push_back('\b'); break;
          case 'f': text_buffer_.push_back('\f'); break;
          case 'n': text_buffer_.push_back('\n'); break;
          case 'r': text_buffer_.push_back('\r'); break;
          case 't': text_buffer_.push_back('\t'); break;
          case 'u': {
            int cp = hex4();
            for (;;) {
              // Reached for the first escape and also for one read as a possible low surrogate,
              // whose failure arrives here as cp = -1 through the `continue` below.
              if (cp < 0) {
                lexer_error_ = "invalid string: '\\u' must be followed by 4 hex digits";
                return Token::ParseError;
              }
              // Looks ahead in text_ directly, so that nothing has to be put back if no escape
              // follows; unget() could not return two bytes. at_ is the next unread byte here,
              // because hex4() has just read through get().
              if (is_high_surrogate(cp) && at_ + 1 < text_.size() && text_[at_] == '\\' &&
                  text_[at_ + 1] == 'u') {
                get();
                get();
                const int low = hex4();
                if (low >= 0 && is_low_surrogate(low)) {
                  utf8::append(text_buffer_, static_cast<char32_t>(0x10000 + ((cp - 0xd800) << 10) +
                                                                   (low - 0xdc00)));
                  break;
                }
                // A high surrogate not followed by a low one stands alone;
                // what follows it is an escape of its own.
                utf8::append(text_buffer_, kReplacement);
                cp = low;
                continue;
              }
              // A lone surrogate is valid JSON but no character: U+FFFD,
              // as Go's encoding/json decodes it.
              utf8::append(text_buffer_, is_high_surrogate(cp) || is_low_surrogate(cp)
                                             ? kReplacement
                                             : static_cast<char32_t>(cp));
              break;
            }
            break;
          }
          default:
            lexer_error_ = "invalid string: forbidden character after backslash";
            return Token::ParseError;
        }
        break;
      default:
        if (c < 0x20) {
          lexer_error_ = control_character_error(c);
          return Token::ParseError;
        }
        if (c < 0x80) {
          // The run of plain ASCII this character starts is taken at once,
          // counted as get() would count it (it holds no line end).
          std::size_t end = at_;
          // Stops before a quote, a backslash, a control character or a non-ASCII byte, so that
          // each of these goes through get() and the switch above.
          while (end < text_.size()) {
            const auto d = static_cast<unsigned char>(text_[end]);
            if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
            ++end;
          }
          text_buffer_.push_back(static_cast<char>(c));
          if (end > at_) {
            text_buffer_.append(text_.data() + at_, end - at_);
            chars_read_total_ += end - at_;
            chars_read_current_line_ += end - at_;
            // Leaves current_ as if get() had read the run byte by byte.
            current_ = static_cast<unsigned char>(text_[end - 1]);
            at_ = end;
          }
          break;
        }
        // UTF-8 as RFC 3629 section 4 spells it out.
        bool ok;
        // 0xc0 and 0xc1 are left out, as they could only start overlong forms of ASCII characters.
        if (c >= 0xc2 && c <= 0xdf) {
          ok = utf8_tail(c, {0x80, 0xbf});
        } else if (c == 0xe0) {
          // A second byte below 0xa0 would spell a code point under 0x800, which has a shorter
          // form.
          ok = utf8_tail(c, {0xa0, 0xbf, 0x80, 0xbf});
        } else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
          ok = utf8_tail(c, {0x80, 0xbf, 0x80, 0xbf});
        } else if (c == 0xed) {
          // The bound 0x9f keeps out U+D800 to U+DFFF. A surrogate written as raw bytes is thus an
          // error, while an escaped one becomes U+FFFD.
          ok = utf8_tail(c, {0x80, 0x9f, 0x80, 0xbf});
        } else if (c == 0xf0) {
          // A second byte below 0x90 would be an overlong form of a code point under 0x10000.
          ok = utf8_tail(c, {0x90, 0xbf, 0x80, 0xbf, 0x80, 0xbf});
        } else if (c >= 0xf1 && c <= 0xf3) {
          ok = utf8_tail(c, {0x80, 0xbf, 0x80, 0xbf, 0x80, 0xbf});
        } else if (c == 0xf4) {
          // The bound 0x8f ends the range at U+10FFFF.
          ok = utf8_tail(c, {0x80, 0x8f, 0x80, 0xbf, 0x80, 0xbf});
        } else {
          lexer_error_ = "invalid string: ill-formed UTF-8 byte";
          ok = false;
        }
        if (!ok) return Token::ParseError;
    }
  }
}

Reader::Token Reader::scan_number() {
  text_buffer_.clear();
  auto digit = [](int c) { return c >= '0' && c <= '9'; };
  auto add = [this](int c) { text_buffer_.push_back(static_cast<char>(c)); };
  bool whole = true;
  // scan() has already read the first byte, a minus sign or a digit.
  int c = current_;
  add(c);
  if (c == '-') {
    c = get();
    if (!digit(c)) {
      lexer_error_ = "invalid number; expected digit after '-'";
      return Token::ParseError;
    }
    add(c);
  }
  // Nothing may follow a leading zero but a fraction or an exponent. In "01" the number ends after
  // the 0, and the 1 becomes a token of its own that after_value() rejects.
  if (c != '0') {
    while (digit(c = get())) add(c);
  } else {
    c = get();
  }
  if (c == '.') {
    whole = false;
    add(c);
    c = get();
    if (!digit(c)) {
      lexer_error_ = "invalid number; expected digit after '.'";
      return Token::ParseError;
    }
    add(c);
    while (digit(c = get())) add(c);
  }
  if (c == 'e' || c == 'E') {
    whole = false;
    add(c);
    c = get();
    if (c == '+' || c == '-') {
      add(c);
      c = get();
      if (!digit(c)) {
        lexer_error_ = "invalid number; expected digit after exponent sign";
        return Token::ParseError;
      }
    } else if (!digit(c)) {
      lexer_error_ = "invalid number; expected '+', '-', or digit after exponent";
      return Token::ParseError;
    }
    add(c);
    while (digit(c = get())) add(c);
  }
  // The byte after the number was read only to see that the number ended.
  unget();

  // The spelling decides, not the value: 1.0 and 1e2 are fractions too. integer_ keeps its earlier
  // value here, so integer() means something only after Number::Integer.
  if (!whole) {
    number_ = Number::Fraction;
    return Token::Number;
  }
  // Whole numbers are converted here, without a detour through a double.
  const bool negative = text_buffer_[0] == '-';
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (std::size_t i = negative ? 1 : 0; i < text_buffer_.size(); ++i) {
    const auto d = static_cast<std::uint64_t>(text_buffer_[i] - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 so far, a digit 5 just reaches UINT64_MAX and passes, while a 6 lowers
    // the bound to ...160 and counts as overflow.
    if (magnitude > (UINT64_MAX - d) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + d;
  }
  // The negative side reaches one further: -9223372036854775808 fits, +9223372036854775808 does
  // not.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  if (overflow || magnitude > limit) {
    number_ = Number::OutOfRange;
  } else {
    number_ = Number::Integer;
    // Negated while still unsigned, because the magnitude of INT64_MIN has no positive signed
    // counterpart.
    integer_ =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }
  return Token::Number;
}

std::string_view Reader::token_name(Token t) {
  switch (t) {
    case Token::Uninitialized: return "<uninitialized>";
    case Token::True: return "true literal";
    case Token::False: return "false literal";
    case Token::Null: return "null literal";
    case Token::String: return "string literal";
    case Token::Number: return "number literal";
    case Token::BeginArray: return "'['";
    case Token::BeginObject: return "'{'";
    case Token::EndArray: return "']'";
    case Token::EndObject: return "'}'";
    case Token::NameSeparator: return "':'";
    case Token::ValueSeparator: return "','";
    case Token::ParseError: return "<parse error>";
    case Token::EndOfInput: return "end of input";
    // scan() never returns this one; value() passes it to fail() to name what was expected.
    case Token::LiteralOrValue: return "'[', '{', or a literal";
  }
  return "unknown token";
}

Reader::Event Reader::fail(Token expected, std::string_view context) {
  std::string what = "syntax error while parsing ";
  what += context;
  what += " - ";
  if (token_ == Token::ParseError) {
    what += lexer_error_;
  } else {
    what += "unexpected ";
    what += token_name(token_);
    // Uninitialized as `expected` means there is nothing to name, and the text ends without an
    // "expected" part.
    if (expected != Token::Uninitialized) {
      what += "; expected ";
      what += token_name(expected);
    }
  }
  error_ = "invalid JSON at line " + std::to_string(lines_read_ + 1) + ", column " +
           std::to_string(chars_read_current_line_) + ": " + what;
  // Together with the non-empty error_, this makes each later next() return Error again.
  phase_ = Phase::Finished;
  return Event::Error;
}

// token_ starts a value.
Reader::Event Reader::value() {
  switch (token_) {
    case Token::BeginObject:
      // Pushed here and popped where the matching end is read, in next() for an empty container
      // and in after_value() otherwise.
      open_.push_back(false);
      phase_ = Phase::ObjectFirst;
      return Event::BeginObject;
    case Token::BeginArray:
      open_.push_back(true);
      phase_ = Phase::ArrayFirst;
      return Event::BeginArray;
    case Token::Null: phase_ = Phase::AfterValue; return Event::Null;
    case Token::True:
    case Token::False:
      boolean_ = token_ == Token::True;
      phase_ = Phase::AfterValue;
      return Event::Boolean;
    case Token::String: phase_ = Phase::AfterValue; return Event::String;
    case Token::Number: phase_ = Phase::AfterValue; return Event::Number;
    case Token::ParseError: return fail(Token::Uninitialized, "value");
    default: return fail(Token::LiteralOrValue, "value");
  }
}

// token_ should be a member's name; the ':' after it is read before the key
// is handed over, the value's first token only on the next call.
Reader::Event Reader::read_key() {
  if (token_ != Token::String) return fail(Token::String, "object key");
  // Reading ':' does not touch text_buffer_, so text() still holds the name when Key is returned.
  // A string or number value would overwrite it, hence the separate phase.
  get_token();
  if (token_ != Token::NameSeparator) return fail(Token::NameSeparator, "object separator");
  phase_ = Phase::MemberValue;
  return Event::Key;
}

Reader::Event Reader::after_value() {
  get_token();
  // No container is open, so the top-level value is complete and anything but the end of input is
  // an error, as in "1 2".
  if (open_.empty()) {
    if (token_ != Token::EndOfInput) return fail(Token::EndOfInput, "value");
    phase_ = Phase::Finished;
    return Event::End;
  }
  if (open_.back()) {
    if (token_ == Token::ValueSeparator) {
      // A value has to follow the comma: in "[1,]" the ']' reaches value() and fails there.
      get_token();
      return value();
    }
    if (token_ == Token::EndArray) {
      // phase_ stays AfterValue, which now applies to the enclosing container or, if none is left,
      // to the end of the text.
      open_.pop_back();
      return Event::EndArray;
    }
    return fail(Token::EndArray, "array");
  }
  if (token_ == Token::ValueSeparator) {
    // As in arrays, a trailing comma fails: read_key() finds '}' where it needs a name.
    get_token();
    return read_key();
  }
  if (token_ == Token::EndObject) {
    open_.pop_back();
    return Event::EndObject;
  }
  return fail(Token::EndObject, "object");
}

Reader::Event Reader::next() {
  switch (phase_) {
    case Phase::Start: get_token(); return value();
    case Phase::ObjectFirst:
      get_token();
      // Only directly after '{' may '}' stand in place of a name, so the empty object is
      // recognised here and not in read_key().
      if (token_ == Token::EndObject) {
        open_.pop_back();
        phase_ = Phase::AfterValue;
        return Event::EndObject;
      }
      return read_key();
    case Phase::MemberValue: get_token(); return value();
    case Phase::ArrayFirst:
      get_token();
      if (token_ == Token::EndArray) {
        open_.pop_back();
        phase_ = Phase::AfterValue;
        return Event::EndArray;
      }
      return value();
    case Phase::AfterValue: return after_value();
    case Phase::Finished: break;
  }
  // Calling on after the end is allowed and repeats the final event; decode() depends on this when
  // it drains the reader after the binder has stopped.
  return error_.empty() ? Event::End : Event::Error;
}

// `started` must be the event next() returned last, since the count below begins inside that
// container.
bool Reader::skip(Event started) {
  if (started == Event::Error) return false;
  if (started != Event::BeginObject && started != Event::BeginArray) return true;
  // One counter serves both kinds of container, because next() already reports mismatched brackets
  // as Error. For `[1,{"a":[]}]` it goes 1, 2, 3, 2, 1, 0.
  std::size_t depth = 1;
  while (depth > 0) {
    switch (next()) {
      case Event::BeginObject:
      case Event::BeginArray: ++depth; break;
      case Event::EndObject:
      case Event::EndArray: --depth; break;
      case Event::Error: return false;
      // Keys and scalars leave the depth alone. End cannot turn up here, as after_value() returns
      // it only when no container is open.
      default: break;
    }
  }
  return true;
}

}  // namespace fleetsim::support::json
