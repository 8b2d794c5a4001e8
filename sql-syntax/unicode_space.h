#pragma once

#include <cstddef>
#include <string_view>

namespace sql_syntax {

// Unicode spaces DuckDB's scanner reads as white space (measured): U+00A0, U+2000-U+200B,
// U+202F, U+205F, U+2060, U+3000 and U+FEFF. The tokenizer reads them as white space in every
// grammar, and the printer never leaves one inside an unquoted name. Returns the UTF-8
// sequence's byte length at `i`, or 0.
inline size_t unicode_space_len(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned char { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char b0 = at(i);
  if (b0 < 0xC2) return 0;
  const unsigned char b1 = at(i + 1), b2 = at(i + 2);
  if (b0 == 0xC2) return b1 == 0xA0 ? 2 : 0;
  if (b0 == 0xE2 && b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8B) || b2 == 0xAF ? 3 : 0;
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F || b2 == 0xA0 ? 3 : 0;
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
  if (b0 == 0xEF) return b1 == 0xBB && b2 == 0xBF ? 3 : 0;
  return 0;
}

}  // namespace sql_syntax
