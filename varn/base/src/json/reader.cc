/*
 * Reads JSON from a string_view with an index cursor. It can build a JsonValue tree (read_value,
 * parse_json), skip a value while checking only its syntax (skip_value), or be driven step by step
 * through begin_array/next_element/end_array, begin_object/next_key/end_object, read_record and
 * the typed read_* methods. Error positions are computed from the cursor only when an error is
 * made. After next_key returns a key, colon_pending_ defers the ':' to whichever read comes next,
 * so each entry point starts with colon(). first_ tells the next element or key whether it needs a
 * leading comma.
 */
#include "varn/base/src/json/reader.h"

#include <charconv>
#include <limits>
#include <vector>

#include "varn/base/src/json/float_format.h"
#include "varn/base/src/text/utf8.h"

namespace varn::json {
namespace {

// Message texts of the errors; JsonError::to_string appends the line and column when a line is
// set.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Only the four JSON whitespace bytes are skipped; a form feed or vertical tab ends the skip and
// is left for the caller to reject.
bool is_space(uint8_t b) {
  return b == ' ' || b == '\n' || b == '\t' || b == '\r';
}
bool is_digit(uint8_t b) {
  return b >= '0' && b <= '9';
}

// Returns -1 for a non-hex byte, which parse_hex4 tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string invalid_type_text(std::string_view found, std::string_view expecting) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expecting);
}

// Floats go through format_f64, so 1e16 is described as "floating point `1e+16`", while integers
// keep their exact digits.
std::string describe(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::kUint:
      return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Kind::kNegInt:
      return "integer `" + std::to_string(n.i) + "`";
    case JsonNumber::Kind::kFloat:
      return "floating point `" + format_f64(n.f) + "`";
  }
  return {};
}

}  // namespace

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonReader::Position JsonReader::position_of(size_t index) const {
  Position p{1, 0};
  size_t line_start = 0;
  for (size_t k = 0; k < index; ++k) {
    if (text_[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

// Reports the cursor itself. It is used after the offending byte has been consumed, so the column
// names that byte counted from 1.
JsonError JsonReader::error(std::string message) const {
  const auto p = position_of(index_);
  return {std::move(message), p.line, p.column};
}

// Reports one byte past the cursor, for a byte peeked but not consumed, so it names the same
// column that error would give after eating it. The clamp keeps an end-of-text error at the end.
JsonError JsonReader::peek_error(std::string message) const {
  const auto p = position_of(std::min(text_.size(), index_ + 1));
  return {std::move(message), p.line, p.column};
}

// Moves the cursor past whitespace for good, so later error positions and peek_raw see the first
// byte after it.
std::optional<uint8_t> JsonReader::peek() {
  while (index_ < text_.size() && is_space(static_cast<uint8_t>(text_[index_]))) ++index_;
  return peek_raw();
}

// depth_ counts down the budget; reaching zero fails and undoes the step. With depth_ at 3, two
// containers can be open and the third fails. begin_array and begin_object call this, and
// end_array and end_object call leave once the close is eaten.
Result<void, JsonError> JsonReader::enter() {
  if (--depth_ == 0) {
    ++depth_;
    return Fail(peek_error(std::string(kRecursionLimit)));
  }
  return {};
}

// Checks the rest of a literal after its first letter was eaten. The cursor passes each byte
// before comparing, so "nulx" fails with expected ident pointing at x, and "nul" at end of text
// fails with EOF.
Result<void, JsonError> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return Fail(error(std::string(kEofValue)));
    if (text_[index_++] != expected) return Fail(error(std::string(kExpectedIdent)));
  }
  return {};
}

// Numbers: the grammar is checked byte by byte (with the positions of the
// messages), then the lexeme is converted. Integers that fit 64 bits keep
// their kind; the rest are converted with correct rounding.
Result<JsonNumber, JsonError> JsonReader::parse_number() {
  // The lexeme from start, minus sign included, is what from_chars reads for floats.
  const size_t start = index_;
  bool negative = false;
  if (peek_raw() == '-') {
    negative = true;
    ++index_;
  }
  const auto first = peek_raw();
  if (!first) return Fail(error(std::string(kEofValue)));
  ++index_;
  // The byte is consumed first so the error position names it, as for the other consumed-byte
  // errors.
  if (!is_digit(*first)) return Fail(error(std::string(kInvalidNumber)));
  uint64_t significand = static_cast<uint64_t>(*first - '0');
  bool fits = true;
  // A leading 0 may not be followed by another digit: "0" and "0.5" pass, while "01" fails at the
  // 1.
  if (*first == '0') {
    if (auto next = peek_raw(); next && is_digit(*next)) {
      return Fail(peek_error(std::string(kInvalidNumber)));
    }
  } else {
    while (auto next = peek_raw()) {
      if (!is_digit(*next)) break;
      const uint64_t digit = static_cast<uint64_t>(*next - '0');
      // significand * 10 + digit stays within 64 bits exactly when significand <= (max - digit) /
      // 10 in integer division: 18446744073709551615 fits, 18446744073709551616 does not. After
      // the first overflow the remaining digits are still consumed, and the number is converted as
      // a float.
      if (fits && significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) fits = false;
      if (fits) significand = significand * 10 + digit;
      ++index_;
    }
  }
  bool is_float = !fits;
  if (peek_raw() == '.') {
    is_float = true;
    ++index_;
    size_t digits = 0;
    while (auto next = peek_raw()) {
      if (!is_digit(*next)) break;
      ++index_;
      ++digits;
    }
    // "1." at end of text is EOF; "1.x" is an invalid number at the x.
    if (digits == 0) {
      if (peek_raw()) return Fail(peek_error(std::string(kInvalidNumber)));
      return Fail(peek_error(std::string(kEofValue)));
    }
  }
  if (const auto e = peek_raw(); e == 'e' || e == 'E') {
    is_float = true;
    ++index_;
    if (const auto sign = peek_raw(); sign == '+' || sign == '-') ++index_;
    const auto digit = peek_raw();
    // At least one exponent digit is required: "1e" at end is EOF, and "1e+x" is an invalid
    // number.
    if (!digit) return Fail(error(std::string(kEofValue)));
    ++index_;
    if (!is_digit(*digit)) return Fail(error(std::string(kInvalidNumber)));
    while (auto next = peek_raw()) {
      if (!is_digit(*next)) break;
      ++index_;
    }
  }
  JsonNumber n;
  if (!is_float) {
    if (!negative) {
      n.kind = JsonNumber::Kind::kUint;
      n.u = significand;
      return n;
    }
    // -0 and magnitudes beyond 2^63 are floats.
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    // 2^63 is handled apart because negating it as int64_t would overflow; it maps to the minimum
    // int64_t.
    if (significand != 0 && significand <= kMinMagnitude) {
      n.kind = JsonNumber::Kind::kNegInt;
      n.i = significand == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(significand);
      return n;
    }
  }
  n.kind = JsonNumber::Kind::kFloat;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + index_;
  const auto r = std::from_chars(begin, end, n.f);
  // The magnitude m below places the value in [10^(m-1), 10^m). "123e400" has 3 digits before the
  // point and gives magnitude 403, an error. "0.0001e-400" has 3 zeros after the point and gives
  // magnitude -403, so it becomes zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow rounds to zero. Tell them apart by
    // the place of the first significant digit.
    long exponent = 0;
    int first_digit_place = 0;  // digits before the point, from the first nonzero
    bool seen_nonzero = false;
    bool after_point = false;
    int leading_zeros_after_point = 0;
    const char* p = begin + (negative ? 1 : 0);
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        after_point = true;
      } else if (!seen_nonzero && *p == '0') {
        if (after_point) ++leading_zeros_after_point;
      } else {
        seen_nonzero = true;
        if (!after_point) ++first_digit_place;
      }
    }
    if (p < end) {
      const char* q = p + 1;
      const bool neg_exp = *q == '-';
      if (*q == '+' || *q == '-') ++q;
      // Accumulation stops once the exponent reaches 100000, which keeps the long from overflowing
      // on a long run of exponent digits.
      for (; q < end && exponent < 100000; ++q) exponent = exponent * 10 + (*q - '0');
      if (neg_exp) exponent = -exponent;
    }
    const long magnitude =
        exponent + (first_digit_place > 0 ? first_digit_place : -leading_zeros_after_point);
    if (magnitude > 0) return Fail(error(std::string(kNumberOutOfRange)));
    // Underflow keeps the sign: "-1e-400" reads as -0.0.
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

Result<uint16_t, JsonError> JsonReader::parse_hex4() {
  // With fewer than four bytes left, the cursor moves to the end and the error is EOF in a string.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return Fail(error(std::string(kEofString)));
  }
  uint16_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = hex_value(text_[index_ + k]);
    // On a bad digit the cursor still passes all four bytes, so the error points after the escape.
    if (h < 0) {
      index_ += 4;
      return Fail(error(std::string(kInvalidEscape)));
    }
    v = static_cast<uint16_t>(v << 4 | h);
  }
  index_ += 4;
  return v;
}

// After a backslash.
Result<void, JsonError> JsonReader::parse_escape(std::string& out) {
  // Reads the byte after the backslash; each short escape appends one byte, and u goes on to the
  // hex digits.
  if (index_ >= text_.size()) return Fail(error(std::string(kEofString)));
  const char c = text_[index_++];
  switch (c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return Fail(error(std::string(kInvalidEscape)));
  }
  auto n = parse_hex4();
  if (!n) return Fail(n.error());
  // A trailing surrogate (DC00 to DFFF) may not come first.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return Fail(error(std::string(kLoneLeadingSurrogate)));
  if (*n < 0xD800 || *n > 0xDBFF) {
    text::append_utf8(out, *n);
    return {};
  }
  // A leading surrogate: a \u escape of a trailing one must follow.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return Fail(error(std::string(kEofString)));
    if (text_[index_++] != expected) return Fail(error(std::string(kUnexpectedEndOfHexEscape)));
  }
  auto low = parse_hex4();
  if (!low) return Fail(low.error());
  if (*low < 0xDC00 || *low > 0xDFFF) return Fail(error(std::string(kLoneLeadingSurrogate)));
  text::append_utf8(out, 0x10000 + ((uint32_t{*n} - 0xD800) << 10) + (uint32_t{*low} - 0xDC00));
  return {};
}

// After the opening quote.
Result<std::string, JsonError> JsonReader::parse_string() {
  // Copies each run of plain bytes with one append and decodes escapes between runs; start marks
  // the beginning of the current run.
  std::string out;
  size_t start = index_;
  // Text of ASCII bytes alone needs no UTF-8 check.
  uint8_t high_bits = 0;
  while (true) {
    while (index_ < text_.size()) {
      const auto b = static_cast<uint8_t>(text_[index_]);
      // A run ends at a quote, a backslash or a control byte; a control byte is then rejected.
      if (b == '"' || b == '\\' || b < 0x20) break;
      high_bits |= b;
      ++index_;
    }
    if (index_ >= text_.size()) return Fail(error(std::string(kEofString)));
    const char c = text_[index_];
    // The run is appended before the stop byte is handled, so escaped text lands after it in
    // order.
    out.append(text_.substr(start, index_ - start));
    ++index_;
    if (c == '"') break;
    if (c != '\\') return Fail(error(std::string(kControlCharacter)));
    if (auto escaped = parse_escape(out); !escaped) return Fail(escaped.error());
    // An escape may add bytes above 0x7f (always valid UTF-8 by itself).
    high_bits |= 0x80;
    start = index_;
  }
  // The UTF-8 check runs over the whole decoded text, and only when some raw or escaped byte had
  // its top bit set; pure ASCII text skips it.
  if ((high_bits & 0x80) != 0 && !text::is_utf8(out)) {
    return Fail(error(std::string(kInvalidUnicode)));
  }
  return out;
}

// After the opening quote; only the syntax is checked.
Result<void, JsonError> JsonReader::skip_string() {
  while (true) {
    while (index_ < text_.size()) {
      const auto b = static_cast<uint8_t>(text_[index_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return Fail(error(std::string(kEofString)));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') return Fail(error(std::string(kControlCharacter)));
    ++index_;
    if (index_ >= text_.size()) return Fail(error(std::string(kEofString)));
    switch (text_[index_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        auto n = parse_hex4();
        if (!n) return Fail(n.error());
        break;
      }
      default:
        return Fail(error(std::string(kInvalidEscape)));
    }
  }
}

Result<void, JsonError> JsonReader::skip_number() {
  // End of text reads as 0, which no digit, sign or letter test accepts, so it falls into the same
  // branches as a wrong byte.
  const auto digit_or_nul = [&]() -> uint8_t { return peek_raw().value_or(0); };
  if (digit_or_nul() == '-') ++index_;
  const uint8_t first = digit_or_nul();
  // The first byte is consumed only if present, so "-" at end of text fails with invalid number at
  // the end.
  if (index_ < text_.size()) ++index_;
  if (first == '0') {
    if (is_digit(digit_or_nul())) return Fail(peek_error(std::string(kInvalidNumber)));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(digit_or_nul())) ++index_;
  } else {
    return Fail(error(std::string(kInvalidNumber)));
  }
  if (digit_or_nul() == '.') {
    ++index_;
    if (!is_digit(digit_or_nul())) return Fail(peek_error(std::string(kInvalidNumber)));
    while (is_digit(digit_or_nul())) ++index_;
  }
  if (digit_or_nul() == 'e' || digit_or_nul() == 'E') {
    ++index_;
    if (digit_or_nul() == '+' || digit_or_nul() == '-') ++index_;
    const uint8_t d = digit_or_nul();
    if (index_ < text_.size()) ++index_;
    if (!is_digit(d)) return Fail(error(std::string(kInvalidNumber)));
    while (is_digit(digit_or_nul())) ++index_;
  }
  return {};
}

// Walks the value iteratively, with open holding the brackets still open, so the depth budget is
// not used here. Each pass reads one scalar or one opening bracket, then closes finished
// containers and takes a comma. Inside an object it also reads the next key and colon before
// looping back to the value.
Result<void, JsonError> JsonReader::skip_value() {
  // A colon left pending by next_key is taken first, so skip_value can consume the value of an
  // unknown field.
  if (auto c = colon(); !c) return Fail(c.error());
  // The kinds ('[' or '{') of the containers opened by this skip.
  std::vector<char> open;
  while (true) {
    const auto b = peek();
    if (!b) return Fail(peek_error(std::string(kEofValue)));
    bool opened = false;
    switch (*b) {
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '"':
        eat();
        if (auto r = skip_string(); !r) return r;
        break;
      case '[':
      case '{':
        eat();
        open.push_back(static_cast<char>(*b));
        opened = true;
        break;
      default:
        if (*b == '-' || is_digit(*b)) {
          if (auto r = skip_number(); !r) return r;
          break;
        }
        return Fail(peek_error(std::string(kExpectedValue)));
    }
    // After a value (or right after an opening bracket): close containers
    // until one expects another element.
    bool accept_comma = !opened;
    while (true) {
      if (open.empty()) return {};
      const char frame = open.back();
      const auto next = peek();
      if (!next) {
        return Fail(peek_error(std::string(frame == '[' ? kEofList : kEofObject)));
      }
      if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
        eat();
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        if (*next != ',') {
          return Fail(peek_error(
              std::string(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd)));
        }
        eat();
      }
      break;
    }
    // Inside an object, after its '{' or a comma, a key and its colon come before the next value;
    // "{}" never reaches here because the close loop already popped it.
    if (open.back() == '{') {
      const auto quote = peek();
      if (!quote) return Fail(peek_error(std::string(kEofObject)));
      if (*quote != '"') return Fail(peek_error(std::string(kKeyMustBeAString)));
      eat();
      if (auto r = skip_string(); !r) return r;
      if (auto r = parse_colon(); !r) return r;
    }
  }
}

// Takes the ':' owed after a key at most once. With nothing pending it does nothing, so every read
// entry point can call it first.
Result<void, JsonError> JsonReader::colon() {
  if (!colon_pending_) return {};
  colon_pending_ = false;
  return parse_colon();
}

Result<void, JsonError> JsonReader::parse_colon() {
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofObject)));
  if (*b != ':') return Fail(peek_error(std::string(kExpectedColon)));
  eat();
  return {};
}

Result<JsonValue, JsonError> JsonReader::read_value() {
  JsonValue value;
  if (auto read = read_value_into(value); !read) return Fail(std::move(read.error()));
  return value;
}

// Room a container gets with its first item.
constexpr size_t kFirstItems = 4;

// Builds each value in its final place: a container's items are read
// straight into the slot appended for them.
Result<void, JsonError> JsonReader::read_value_into(JsonValue& slot) {
  // Recursion here is bounded by the depth budget, which begin_array and begin_object charge
  // through enter.
  if (auto c = colon(); !c) return c;
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofValue)));
  switch (*b) {
    // null leaves slot as it was constructed.
    case 'n':
      eat();
      return parse_ident("ull");
    case 't':
      eat();
      // The bool is stored before the literal is checked; if the check fails, the caller receives
      // only the error.
      slot.value.emplace<bool>(true);
      return parse_ident("rue");
    case 'f':
      eat();
      slot.value.emplace<bool>(false);
      return parse_ident("alse");
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return Fail(std::move(s.error()));
      slot.value.emplace<std::string>(std::move(*s));
      return {};
    }
    case '[': {
      if (auto r = begin_array("any value"); !r) return r;
      JsonArray& items = slot.value.emplace<JsonArray>();
      while (true) {
        auto more = next_element();
        if (!more) return Fail(std::move(more.error()));
        if (!*more) break;
        // Fewer reallocations (and moves of the items) while small.
        if (items.empty()) items.reserve(kFirstItems);
        // The item is read into the slot just appended. Its reference stays valid because only the
        // vectors of nested containers grow during the call.
        if (auto item = read_value_into(items.emplace_back()); !item) return item;
      }
      return end_array();
    }
    case '{': {
      if (auto r = begin_object("any value"); !r) return r;
      JsonObject& members = slot.value.emplace<JsonObject>();
      while (true) {
        auto key = next_key();
        if (!key) return Fail(std::move(key.error()));
        if (!*key) break;
        if (members.empty()) members.reserve(kFirstItems);
        JsonMember& member = members.emplace_back();
        member.key = std::move(**key);
        if (auto item = read_value_into(member.value); !item) return item;
      }
      return end_object();
    }
    default: {
      // Only '-' or a digit can start a number; anything else, such as a stray ',', is expected
      // value.
      if (*b != '-' && !is_digit(*b)) return Fail(peek_error(std::string(kExpectedValue)));
      auto n = parse_number();
      if (!n) return Fail(std::move(n.error()));
      switch (n->kind) {
        case JsonNumber::Kind::kUint:
          slot.value.emplace<uint64_t>(n->u);
          return {};
        case JsonNumber::Kind::kNegInt:
          slot = JsonValue::integer(n->i);
          return {};
        case JsonNumber::Kind::kFloat:
          slot.value.emplace<double>(n->f);
          return {};
      }
      return {};
    }
  }
}

// Only whitespace may follow the value; the first other byte is reported as trailing characters.
Result<void, JsonError> JsonReader::finish() {
  if (peek()) return Fail(peek_error(std::string(kTrailingCharacters)));
  return {};
}

// Builds the type error for a value of the wrong kind. Scalars are consumed so their text can be
// described, and the position then follows them; brackets are not consumed. For example, read_u32
// on true gives "invalid type: boolean `true`, expected u32".
JsonError JsonReader::invalid_type_here(std::string_view expecting) {
  if (auto c = colon(); !c) return c.error();
  const auto b = peek();
  if (!b) return peek_error(std::string(kEofValue));
  switch (*b) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      return error(invalid_type_text("unit value", expecting));
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      return error(invalid_type_text("boolean `true`", expecting));
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      return error(invalid_type_text("boolean `false`", expecting));
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return s.error();
      return error(invalid_type_text(describe_string(*s), expecting));
    }
    case '[':
      return error(invalid_type_text("sequence", expecting));
    case '{':
      return error(invalid_type_text("map", expecting));
    default: {
      if (*b != '-' && !is_digit(*b)) return peek_error(std::string(kExpectedValue));
      auto n = parse_number();
      if (!n) return n.error();
      return error(invalid_type_text(describe(*n), expecting));
    }
  }
}

Result<JsonNumber, JsonError> JsonReader::read_number() {
  if (auto c = colon(); !c) return Fail(c.error());
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofValue)));
  // Anything that is not the start of a number gets an invalid type error naming what was found.
  if (*b != '-' && !is_digit(*b)) return Fail(invalid_type_here("a number"));
  return parse_number();
}

namespace {

// Range check of an integer read for a target type; floats are the wrong
// type, integers out of range the wrong value.
template <class T>
std::optional<std::string> integer_problem(const JsonNumber& n, std::string_view expecting,
                                           T& out) {
  switch (n.kind) {
    case JsonNumber::Kind::kUint:
      // For u32, 4294967296 gives "invalid value: integer `4294967296`, expected u32". Any
      // negative integer fails for an unsigned target, and a float such as 1.0 is an invalid type
      // even though it is whole.
      if (n.u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(n.u);
        return std::nullopt;
      }
      return "invalid value: " + describe(n) + ", expected " + std::string(expecting);
    case JsonNumber::Kind::kNegInt:
      if constexpr (std::is_signed_v<T>) {
        if (n.i >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
          out = static_cast<T>(n.i);
          return std::nullopt;
        }
      }
      return "invalid value: " + describe(n) + ", expected " + std::string(expecting);
    case JsonNumber::Kind::kFloat:
      return invalid_type_text(describe(n), expecting);
  }
  return std::nullopt;
}

}  // namespace

template <class T>
Result<T, JsonError> JsonReader::read_integer(std::string_view expecting) {
  if (auto c = colon(); !c) return Fail(c.error());
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofValue)));
  if (*b != '-' && !is_digit(*b)) return Fail(invalid_type_here(expecting));
  auto n = parse_number();
  if (!n) return Fail(n.error());
  T out{};
  if (auto problem = integer_problem<T>(*n, expecting, out))
    return Fail(error(std::move(*problem)));
  return out;
}

Result<uint64_t, JsonError> JsonReader::read_u64() {
  return read_integer<uint64_t>("u64");
}
Result<uint32_t, JsonError> JsonReader::read_u32() {
  return read_integer<uint32_t>("u32");
}
Result<int32_t, JsonError> JsonReader::read_i32() {
  return read_integer<int32_t>("i32");
}

Result<bool, JsonError> JsonReader::read_bool() {
  if (auto c = colon(); !c) return Fail(c.error());
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofValue)));
  if (*b == 't' || *b == 'f') {
    eat();
    if (auto r = parse_ident(*b == 't' ? "rue" : "alse"); !r) return Fail(r.error());
    return *b == 't';
  }
  return Fail(invalid_type_here("a boolean"));
}

Result<std::string, JsonError> JsonReader::read_string() {
  if (auto c = colon(); !c) return Fail(c.error());
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofValue)));
  if (*b != '"') return Fail(invalid_type_here("a string"));
  eat();
  return parse_string();
}

Result<bool, JsonError> JsonReader::read_null() {
  if (auto c = colon(); !c) return Fail(c.error());
  const auto b = peek();
  // Any other byte, or end of text, returns false without consuming anything, so the caller can
  // read the value another way.
  if (b != 'n') return false;
  eat();
  if (auto r = parse_ident("ull"); !r) return Fail(r.error());
  return true;
}

Result<void, JsonError> JsonReader::begin_array(std::string_view expecting) {
  if (auto c = colon(); !c) return Fail(c.error());
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofValue)));
  if (*b != '[') return Fail(invalid_type_here(expecting));
  // enter runs before the bracket is eaten, so a recursion limit error names the bracket.
  if (auto r = enter(); !r) return r;
  eat();
  first_ = true;
  return {};
}

Result<bool, JsonError> JsonReader::next_element() {
  // first_ is true only between begin_array or begin_object and the next call here or to next_key.
  // A nested container sets and clears it before the outer one asks again, so the outer container
  // then expects a comma.
  const bool first = first_;
  first_ = false;
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofList)));
  if (*b == ']') return false;
  if (first) return true;
  if (*b != ',') return Fail(peek_error(std::string(kExpectedListCommaOrEnd)));
  eat();
  const auto after = peek();
  if (!after) return Fail(peek_error(std::string(kEofValue)));
  // "[1,]" fails as a trailing comma.
  if (*after == ']') return Fail(peek_error(std::string(kTrailingComma)));
  return true;
}

// length_text, given by read_record, is added to the message when an array has elements beyond its
// fields: "trailing characters, expected " plus that text.
Result<void, JsonError> JsonReader::end_array(std::string_view length_text) {
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofList)));
  if (*b == ']') {
    eat();
    leave();
    return {};
  }
  if (*b == ',') {
    eat();
    // A comma before the close is reported as a trailing comma, e.g. for a record of two fields
    // read from [1,2,].
    if (peek() == ']') return Fail(peek_error(std::string(kTrailingComma)));
  }
  std::string message(kTrailingCharacters);
  if (!length_text.empty()) message += ", expected " + std::string(length_text);
  return Fail(peek_error(std::move(message)));
}

Result<void, JsonError> JsonReader::begin_object(std::string_view expecting) {
  if (auto c = colon(); !c) return Fail(c.error());
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofValue)));
  if (*b != '{') return Fail(invalid_type_here(expecting));
  if (auto r = enter(); !r) return r;
  eat();
  first_ = true;
  return {};
}

Result<std::optional<std::string>, JsonError> JsonReader::next_key() {
  const bool first = first_;
  first_ = false;
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofObject)));
  // An empty optional marks the closing '}' without consuming it; end_object eats it.
  if (*b == '}') return std::optional<std::string>{};
  if (!first) {
    if (*b != ',') return Fail(peek_error(std::string(kExpectedObjectCommaOrEnd)));
    eat();
    const auto after = peek();
    if (!after) return Fail(peek_error(std::string(kEofValue)));
    if (*after == '}') return Fail(peek_error(std::string(kTrailingComma)));
    if (*after != '"') return Fail(peek_error(std::string(kKeyMustBeAString)));
  } else if (*b != '"') {
    return Fail(peek_error(std::string(kKeyMustBeAString)));
  }
  eat();
  auto key = parse_string();
  if (!key) return Fail(key.error());
  // The ':' is left to the next read or skip, which takes it through colon().
  colon_pending_ = true;
  return std::optional<std::string>{std::move(*key)};
}

Result<void, JsonError> JsonReader::end_object() {
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofObject)));
  if (*b == '}') {
    eat();
    leave();
    return {};
  }
  if (*b == ',') return Fail(peek_error(std::string(kTrailingComma)));
  return Fail(peek_error(std::string(kTrailingCharacters)));
}

// Reads a record in either form: an array gives fields by position, an object gives them by name.
// The array form needs min_array_length elements, or all fields if that is unset. Fewer gives
// "invalid length k, expected " plus length_text, and extra elements are left to end_array. In the
// object form, read_field is called once per known key, and the values of unknown keys are
// skipped.
Result<void, JsonError> JsonReader::read_record(const JsonRecord& record, FieldReader read_field) {
  if (auto c = colon(); !c) return Fail(c.error());
  const size_t num_fields = record.fields.size();
  const auto b = peek();
  if (!b) return Fail(peek_error(std::string(kEofValue)));
  if (*b == '[') {
    if (auto r = begin_array(record.expecting); !r) return r;
    const size_t needed = record.min_array_length.value_or(num_fields);
    size_t k = 0;
    for (; k < num_fields; ++k) {
      auto more = next_element();
      if (!more) return Fail(more.error());
      if (!*more) break;
      if (auto r = read_field(k, *this); !r) return r;
    }
    if (k < needed) {
      return Fail(error("invalid length " + std::to_string(k) + ", expected " +
                        std::string(record.length_text)));
    }
    return end_array(record.length_text);
  }
  if (*b != '{') return Fail(invalid_type_here(record.expecting));
  if (auto r = begin_object(record.expecting); !r) return r;
  std::vector<bool> seen(num_fields, false);
  while (true) {
    auto key = next_key();
    if (!key) return Fail(key.error());
    if (!*key) break;
    size_t field = num_fields;
    for (size_t k = 0; k < num_fields; ++k) {
      // Searches linearly by name; a key matching no field leaves field at num_fields.
      if (record.fields[k].name == **key) field = k;
    }
    if (field == num_fields) {
      if (auto r = skip_value(); !r) return r;
      continue;
    }
    // A repeated known field fails, while repeated unknown keys are skipped each time.
    if (seen[field]) {
      return Fail(error("duplicate field `" + std::string(record.fields[field].name) + "`"));
    }
    seen[field] = true;
    if (auto r = read_field(field, *this); !r) return r;
  }
  for (size_t k = 0; k < num_fields; ++k) {
    // Missing required fields are checked only after the last key, so a syntax error later in the
    // object is reported first.
    if (!seen[k] && !record.fields[k].optional) {
      return Fail(error("missing field `" + std::string(record.fields[k].name) + "`"));
    }
  }
  return end_object();
}

// depth_budget goes to the reader; the value must be followed by nothing but whitespace.
Result<JsonValue, JsonError> parse_json(std::string_view text, uint32_t depth_budget) {
  JsonReader reader(text, depth_budget);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return Fail(end.error());
  return value;
}

}  // namespace varn::json
