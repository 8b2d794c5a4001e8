/*
 * Pull-style JSON reader over one text buffer. The caller drives it value by value: peek_kind to
 * see what comes next, read_* for scalars, begin_array/next_element and begin_object/next_key for
 * containers, read_record for struct-shaped values, and finish at the end. Methods return false on
 * failure, and only the first failure is stored in error_, with a line and column computed from
 * its offset. Each open container pushes a "no element yet" flag onto first_in_container_, whose
 * size also bounds nesting at kMaxDepth. A consumed key leaves colon_pending_ set, so the colon is
 * checked lazily before its value is read.
 */
#include "quorvel-core/json/record_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

#include <absl/container/flat_hash_map.h>

#include "quorvel-core/text/unicode.h"

namespace quorvel::json {

namespace {

// Deep enough for any record document, shallow enough that skipping never exhausts the stack.
constexpr size_t kMaxDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point into one to four bytes by range; for example, U+00E9 becomes 0xC3 0xA9. The
// only caller has already paired or rejected surrogates, so no surrogate code point reaches this
// function.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A string as error texts quote it: in double quotes, with \t \r \n \\ \" \0 escaped and
// other control characters written \u{hex}.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// A float as error texts show it: the shortest digits that read back as the same value,
// written out positionally (never with an exponent), always with a decimal point.
std::string float_for_message(double d) {
  char buf[64];
  // Scientific format without a precision yields the shortest digits that round-trip. For example,
  // 1234.5 gives "1.2345e+03", then digits "12345" with the point after 4 digits, giving "1234.5".
  // 0.05 gives "5e-02" and becomes "0.05"; 1e20 becomes "1" followed by twenty zeros and ".0".
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf or nan
  std::string out;
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int exponent = 0;
  // The '+' is skipped because integer from_chars does not accept a leading plus sign.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // The value is 0.digits * 10^(exponent + 1).
  const long point = static_cast<long>(exponent) + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string ReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Only the member that matches kind holds the value; the other two keep their defaults.
struct RecordReader::Number {
  enum class Kind { PosInt, NegInt, Float } kind = Kind::PosInt;
  uint64_t pos = 0;
  int64_t neg = 0;
  double real = 0.0;

  std::string describe() const {
    switch (kind) {
      case Kind::PosInt: return "integer `" + std::to_string(pos) + "`";
      case Kind::NegInt: return "integer `" + std::to_string(neg) + "`";
      case Kind::Float: return "floating point `" + float_for_message(real) + "`";
    }
    return {};
  }
};

bool RecordReader::fail_at(std::string message, size_t offset, bool before_offset) {
  if (error_) return false;
  // The position is that of the last character read: the one before `offset`, or, for an
  // error about a character not yet taken, that character itself.
  size_t end = before_offset ? offset : offset + 1;
  if (end > text_.size()) end = text_.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = ReadError{std::move(message), line, end - line_start};
  return false;
}

bool RecordReader::fail(std::string message) { return fail_here(std::move(message)); }

// For example: "invalid length 1, expected a tuple of size 2".
bool RecordReader::fail_invalid_length(size_t length, std::string_view expected) {
  return fail_here("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// Only the four JSON whitespace characters are skipped, so form feeds or other spacing stop the
// scan and later fail as unexpected characters.
void RecordReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Every value read passes through here via peek_kind, which is how the colon after a key gets
// checked. With no colon pending, it returns ok(), so a reader that has already failed stops here.
bool RecordReader::settle_colon() {
  if (!colon_pending_) return ok();
  skip_whitespace();
  if (pos_ >= text_.size()) return fail_here("EOF while parsing an object");
  if (text_[pos_] != ':') return fail_peek("expected `:`");
  ++pos_;
  colon_pending_ = false;
  return true;
}

// The kind is decided from the first character only, and nothing is consumed. "nope" is classified
// Null and fails later in parse_literal, and "-x" is classified Number and fails in parse_number.
ValueKind RecordReader::peek_kind() {
  if (!settle_colon()) return ValueKind::Invalid;
  skip_whitespace();
  if (pos_ >= text_.size()) return ValueKind::End;
  switch (text_[pos_]) {
    case 'n': return ValueKind::Null;
    case 't':
    case 'f': return ValueKind::Bool;
    case '"': return ValueKind::String;
    case '[': return ValueKind::Array;
    case '{': return ValueKind::Object;
    default: return (text_[pos_] == '-' || is_digit(text_[pos_])) ? ValueKind::Number : ValueKind::Invalid;
  }
}

bool RecordReader::parse_literal(std::string_view word) {
  // The first character was already recognised by peek_kind.
  ++pos_;
  for (size_t i = 1; i < word.size(); ++i) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_] != word[i]) return fail_peek("expected ident");
    ++pos_;
  }
  return true;
}

// Escapes are decoded into `out`, while raw non-ASCII bytes are copied unchanged once decode_utf8
// accepts them. A 0xFFFD result that spans a single byte is treated as an undecodable sequence.
bool RecordReader::parse_string(std::string& out) {
  out.clear();
  ++pos_;  // opening quote
  while (true) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    const char c = text_[pos_];
    const auto uc = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (uc < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    if (uc >= 0x80) {
      size_t len = 0;
      const char32_t cp = text::decode_utf8(text_, pos_, len);
      if (cp == 0xFFFD && len == 1) return fail_peek("invalid unicode code point");
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    if (c != '\\') {
      // Take the whole run of plain ASCII characters at once.
      size_t end = pos_ + 1;
      while (end < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[end]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++end;
      }
      out.append(text_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto read_hex4 = [&](uint32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
            const int h = hex_value(text_[pos_]);
            if (h < 0) return fail_peek("invalid escape");
            v = v * 16 + static_cast<uint32_t>(h);
            ++pos_;
          }
          return true;
        };
        uint32_t unit = 0;
        if (!read_hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here("lone trailing surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return fail_here("lone leading surrogate in hex escape");
          pos_ += 2;
          uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(static_cast<char32_t>(unit), out);
        break;
      }
      default: return fail_here("invalid escape");
    }
  }
}

// Follows the JSON number grammar: "01", "1." and "1e" are rejected. Integers without a fraction
// or exponent become PosInt or NegInt when they fit 64 bits; everything else becomes Float.
bool RecordReader::parse_number(Number& out) {
  const size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_peek("invalid number");
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail_peek("invalid number");
  }
  const size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_peek("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  long exponent = 0;
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) exp_negative = text_[pos_++] == '-';
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_peek("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      // Accumulation stops growing past 100000, but the remaining digits are still consumed. This
      // keeps the exponent bounded for the magnitude estimate below.
      if (exponent < 100000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }
  // Only the integer digits, without the sign. They are used for the integer reading and for the
  // order of magnitude.
  const std::string_view digits = text_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
  if (!is_float) {
    uint64_t magnitude = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (res.ec == std::errc()) {
      if (!negative) {
        out.kind = Number::Kind::PosInt;
        out.pos = magnitude;
        return true;
      }
      // 2^63. Its negation is representable only as INT64_MIN, so it is assigned directly instead
      // of negating, which would overflow. "-0" becomes NegInt 0.
      constexpr uint64_t kMinMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
      if (magnitude <= kMinMagnitude) {
        out.kind = Number::Kind::NegInt;
        out.neg = magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
        return true;
      }
    }
    // Integers beyond 64 bits read as floating point.
  }
  const std::string_view all = text_.substr(start, pos_ - start);
  double value = 0.0;
  const auto res = std::from_chars(all.data(), all.data() + all.size(), value);
  // from_chars reports out-of-range both for overflow and for underflow. The magnitude is the
  // exponent plus the count of significant integer digits, minus the leading zeros of the fraction
  // when the integer part is zero. For example, "1e400" gives 401 and fails, while "1e-400" gives
  // -399 and reads as zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range either way: decide by the order of magnitude whether it overflowed or is
    // a tiny value that rounds to zero.
    long magnitude = exponent;
    const size_t first_nonzero = digits.find_first_not_of('0');
    if (first_nonzero != std::string_view::npos) {
      magnitude += static_cast<long>(digits.size() - first_nonzero);
    } else {
      const size_t dot = all.find('.');
      if (dot != std::string_view::npos) {
        const std::string_view frac = all.substr(dot + 1, all.find_first_of("eE", dot) - dot - 1);
        magnitude -= static_cast<long>(std::min(frac.find_first_not_of('0'), frac.size()));
      }
    }
    if (magnitude > 0) return fail_here("number out of range");
    // Underflow keeps its sign, so "-1e-400" reads as -0.0.
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return fail_here("invalid number");
  }
  out.kind = Number::Kind::Float;
  out.real = value;
  return true;
}

// A scalar is read first so the message can name it, e.g. "invalid type: string \"x\", expected
// u64". Arrays and objects are not consumed and are named only by kind. If reading the offending
// scalar fails, that error is the one recorded.
bool RecordReader::fail_invalid_type(std::string_view expected) {
  const ValueKind kind = peek_kind();
  if (!ok()) return false;
  std::string what;
  switch (kind) {
    case ValueKind::Null:
      if (!parse_literal("null")) return false;
      what = "null";
      break;
    case ValueKind::Bool: {
      const bool value = text_[pos_] == 't';
      if (!parse_literal(value ? "true" : "false")) return false;
      what = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case ValueKind::Number: {
      Number n;
      if (!parse_number(n)) return false;
      what = n.describe();
      break;
    }
    case ValueKind::String: {
      std::string s;
      if (!parse_string(s)) return false;
      what = "string " + quote_for_message(s);
      break;
    }
    case ValueKind::Array: what = "sequence"; break;
    case ValueKind::Object: what = "map"; break;
    case ValueKind::End: return fail_here("EOF while parsing a value");
    case ValueKind::Invalid: return fail_peek("expected value");
  }
  return fail_here("invalid type: " + what + ", expected " + std::string(expected));
}

bool RecordReader::read_string(std::string& out) {
  if (peek_kind() != ValueKind::String) return fail_invalid_type("a string");
  return parse_string(out);
}

// A null clears `out`. Any other kind must be a string, and anything else fails with "expected a
// string".
bool RecordReader::read_optional_string(std::optional<std::string>& out) {
  if (peek_kind() == ValueKind::Null) {
    if (!parse_literal("null")) return false;
    out.reset();
    return true;
  }
  std::string s;
  if (!read_string(s)) return false;
  out = std::move(s);
  return true;
}

// A negative integer is an invalid value, while a float is an invalid type. An integer beyond 64
// bits was read as a float, so 18446744073709551616 reports "floating point
// `18446744073709552000.0`".
bool RecordReader::read_number_as_u64(uint64_t& out) {
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::PosInt: out = n.pos; return true;
    case Number::Kind::NegInt: return fail_here("invalid value: " + n.describe() + ", expected u64");
    case Number::Kind::Float: return fail_here("invalid type: " + n.describe() + ", expected u64");
  }
  return false;
}

bool RecordReader::read_u64(uint64_t& out) {
  if (peek_kind() != ValueKind::Number) return fail_invalid_type("u64");
  return read_number_as_u64(out);
}

bool RecordReader::read_optional_u64(std::optional<uint64_t>& out) {
  const ValueKind kind = peek_kind();
  if (kind == ValueKind::Null) {
    if (!parse_literal("null")) return false;
    out.reset();
    return true;
  }
  if (kind != ValueKind::Number) return fail_invalid_type("u64");
  uint64_t v = 0;
  if (!read_number_as_u64(v)) return false;
  out = v;
  return true;
}

bool RecordReader::read_bool(bool& out) {
  if (peek_kind() != ValueKind::Bool) return fail_invalid_type("a boolean");
  out = text_[pos_] == 't';
  return parse_literal(out ? "true" : "false");
}

// The depth test runs before the bracket is consumed, so the error points at that bracket. The
// pushed true flag means no comma is expected before the first element.
bool RecordReader::enter_container() {
  if (first_in_container_.size() >= kMaxDepth) return fail_peek("recursion limit exceeded");
  ++pos_;
  first_in_container_.push_back(true);
  return true;
}

bool RecordReader::begin_array(std::string_view expected) {
  if (peek_kind() != ValueKind::Array) return fail_invalid_type(expected);
  return enter_container();
}

bool RecordReader::begin_object(std::string_view expected) {
  if (peek_kind() != ValueKind::Object) return fail_invalid_type(expected);
  return enter_container();
}

// Returns false both at the closing bracket, after popping the level, and on error. Callers tell
// the two apart with ok().
bool RecordReader::next_element() {
  if (!ok()) return false;
  skip_whitespace();
  if (pos_ >= text_.size()) return fail_here("EOF while parsing a list");
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    first_in_container_.pop_back();
    return false;
  }
  if (!first_in_container_.back()) {
    if (c != ',') return fail_peek("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    // A comma directly followed by "]" is rejected rather than read as an empty element.
    if (text_[pos_] == ']') return fail_peek("trailing comma");
  }
  first_in_container_.back() = false;
  return true;
}

// Returns false at "}" or on error, as next_element does. After a key, the caller must read or
// skip its value before asking for the next key, because the pending colon is only settled by the
// value read.
bool RecordReader::next_key(std::string& key) {
  if (!ok()) return false;
  skip_whitespace();
  if (pos_ >= text_.size()) return fail_here("EOF while parsing an object");
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    first_in_container_.pop_back();
    return false;
  }
  if (!first_in_container_.back()) {
    if (c != ',') return fail_peek("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    c = text_[pos_];
    if (c == '}') return fail_peek("trailing comma");
  }
  if (c != '"') return fail_peek("key must be a string");
  first_in_container_.back() = false;
  if (!parse_string(key)) return false;
  colon_pending_ = true;
  return true;
}

// Recursion follows the nesting of the text, and enter_container caps it at kMaxDepth levels.
bool RecordReader::skip_value() {
  const ValueKind kind = peek_kind();
  if (!ok()) return false;
  switch (kind) {
    case ValueKind::Null: return parse_literal("null");
    case ValueKind::Bool: return parse_literal(text_[pos_] == 't' ? "true" : "false");
    case ValueKind::Number: {
      Number n;
      return parse_number(n);
    }
    case ValueKind::String: {
      std::string s;
      return parse_string(s);
    }
    case ValueKind::Array:
      if (!enter_container()) return false;
      while (next_element()) {
        if (!skip_value()) return false;
      }
      return ok();
    case ValueKind::Object: {
      if (!enter_container()) return false;
      std::string key;
      while (next_key(key)) {
        if (!skip_value()) return false;
      }
      return ok();
    }
    case ValueKind::End: return fail_here("EOF while parsing a value");
    case ValueKind::Invalid: return fail_peek("expected value");
  }
  return false;
}

bool RecordReader::read_string_list(std::vector<std::string>& out) {
  out.clear();
  if (!begin_array("a sequence")) return false;
  while (next_element()) {
    // The element is appended before it is read, so on failure `out` holds the elements read so
    // far plus the one that failed.
    if (!read_string(out.emplace_back())) return false;
  }
  return ok();
}

// index maps each key to the position of its latest value, and repeated is set once a key is seen
// twice. The compaction pass runs only when needed.
bool RecordReader::read_string_map(std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  if (!begin_object("a map")) return false;
  absl::flat_hash_map<std::string, size_t> index;
  std::string key;
  bool repeated = false;
  while (next_key(key)) {
    std::string value;
    if (!read_string(value)) return false;
    repeated |= !index.insert_or_assign(key, out.size()).second;
    out.emplace_back(std::move(key), std::move(value));
  }
  if (!ok()) return false;
  if (repeated) {
    // A repeated key keeps its later value, at the place where that value stands.
    size_t kept = 0;
    // For example, {"a":"1","b":"2","a":"3"} first collects [(a,1),(b,2),(a,3)] with index a→2 and
    // b→1. Entry 0 is dropped, leaving [(b,2),(a,3)].
    for (size_t i = 0; i < out.size(); ++i) {
      if (index.find(out[i].first)->second != i) continue;
      if (kept != i) out[kept] = std::move(out[i]);
      ++kept;
    }
    out.resize(kept);
  }
  return true;
}

// A third element fails as trailing characters before it is read. Fewer than two elements fail
// with their count; for example, a single element gives invalid length 1.
bool RecordReader::read_string_pair(std::pair<std::string, std::string>& out) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (!begin_array(kExpected)) return false;
  std::string* slots[] = {&out.first, &out.second};
  size_t n = 0;
  while (next_element()) {
    if (n == 2) return fail_peek("trailing characters");
    if (!read_string(*slots[n])) return false;
    ++n;
  }
  if (!ok()) return false;
  if (n < 2) return fail_invalid_length(n, kExpected);
  return true;
}

// An object is matched to fields by name, using a linear search. Unknown keys are skipped,
// repeated known keys are rejected, and required fields are checked after the closing brace. An
// array is matched by position, extra elements are rejected, and each missing position marked
// required_in_array fails with its index. For example, with three fields, two elements and field 2
// required, the error is invalid length 2.
bool RecordReader::read_record(const RecordShape& shape, absl::FunctionRef<bool(size_t field)> read_field) {
  const ValueKind kind = peek_kind();
  if (!ok()) return false;
  const size_t count = shape.fields.size();
  if (kind == ValueKind::Object) {
    if (!enter_container()) return false;
    std::vector<bool> seen(count, false);
    std::string key;
    while (next_key(key)) {
      size_t field = count;
      for (size_t i = 0; i < count; ++i) {
        if (shape.fields[i].name == key) {
          field = i;
          break;
        }
      }
      if (field == count) {
        if (!skip_value()) return false;
        continue;
      }
      if (seen[field]) return fail_here("duplicate field `" + key + "`");
      seen[field] = true;
      // The !ok() test catches a field reader that recorded an error but still returned true.
      if (!read_field(field) || !ok()) return field_failed();
    }
    if (!ok()) return false;
    for (size_t i = 0; i < count; ++i) {
      if (shape.fields[i].required && !seen[i]) {
        return fail_here("missing field `" + std::string(shape.fields[i].name) + "`");
      }
    }
    return true;
  }
  if (kind == ValueKind::Array) {
    if (!enter_container()) return false;
    size_t n = 0;
    while (next_element()) {
      if (n == count) return fail_peek("trailing characters");
      if (!read_field(n) || !ok()) return field_failed();
      ++n;
    }
    if (!ok()) return false;
    for (size_t i = n; i < count; ++i) {
      if (shape.fields[i].required_in_array) {
        return fail_invalid_length(
            i, "struct " + std::string(shape.name) + " with " + std::to_string(count) + " elements");
      }
    }
    return true;
  }
  return fail_invalid_type("struct " + std::string(shape.name));
}

bool RecordReader::field_failed() {
  // A field reader that refuses a value without saying why still stops the document.
  if (ok()) fail("invalid value");
  return false;
}

// Only whitespace may follow the last value; anything else fails as trailing characters.
bool RecordReader::finish() {
  if (!ok()) return false;
  skip_whitespace();
  if (pos_ < text_.size()) return fail_peek("trailing characters");
  return true;
}

}  // namespace quorvel::json
