/*
 * Trims Unicode white space from UTF-8 text and maps ASCII case. decode_utf8 reads one code point
 * at a time and falls back to U+FFFD with a length of one byte for anything malformed. The trim
 * functions step through the text with it and test each code point against is_unicode_whitespace.
 * Trimmed results are views into the caller's string, never copies.
 */
#include "quorvel-core/text/unicode.h"

namespace quorvel::text {

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Precondition: pos < s.size(), since s[pos] is read unchecked. Lead bytes 0xC0, 0xC1 and those
// above 0xF4 fall through to U+FFFD. cont yields the six payload bits of a continuation byte, or
// -1 when that byte is past the end or is not of the form 10xxxxxx.
char32_t decode_utf8(std::string_view s, size_t pos, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  auto cont = [&](size_t i) -> int {
    if (pos + i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  len = 1;
  if (b0 < 0x80) return b0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xFFFD;
    len = 2;
    return ((b0 & 0x1F) << 6) | c1;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0xFFFD;
    const char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Rejects overlong three-byte forms and UTF-16 surrogates; len stays 1, so a caller resumes at
    // the very next byte.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    len = 3;
    return cp;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0xFFFD;
    const char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (cp < 0x10000 || cp > 0x10FFFF) return 0xFFFD;
    len = 4;
    return cp;
  }
  return 0xFFFD;
}

std::string_view trim_unicode_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 0;
    if (!is_unicode_whitespace(decode_utf8(s, pos, len))) break;
    pos += len;
  }
  return s.substr(pos);
}

std::string_view trim_unicode_end(std::string_view s) {
  // Walk forward so multi-byte sequences are decoded from their first byte.
  size_t pos = 0, keep = 0;
  while (pos < s.size()) {
    size_t len = 0;
    const bool ws = is_unicode_whitespace(decode_utf8(s, pos, len));
    pos += len;
    if (!ws) keep = pos;
  }
  // keep is the end of the last non-space code point. For "ab" followed by U+3000 (three bytes),
  // the loop ends with keep at 2 and the view is "ab".
  return s.substr(0, keep);
}

std::string_view trim_unicode(std::string_view s) { return trim_unicode_end(trim_unicode_start(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quorvel::text
