#pragma once

// Case-insensitive packing of short words for the keyword and reserved-word tables: a word of
// up to 24 bytes is upper-cased and folded into three machine words by fixed, possibly
// overlapping loads that depend only on its length, so two words of one length pack alike
// exactly when they are equal up to ASCII case (see kFoldMask for the one exception). No byte
// outside the word is read and no loop runs: a table lookup costs a few loads, one multiply
// and usually one comparison.

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace sql_syntax {

inline constexpr size_t kMaxPackedWordLength = 24;

struct PackedWord {
  uint64_t w[3] = {0, 0, 0};
  constexpr bool operator==(const PackedWord&) const = default;
};

namespace packed_word_detail {

constexpr uint64_t load_le(const char* p, size_t bytes) {
  if (!std::is_constant_evaluated() && bytes == 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian targets only, like the rest of the packing
  }
  if (!std::is_constant_evaluated() && bytes == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  uint64_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Clearing bit 5 of every byte upper-cases ASCII letters. It also turns DEL (0x7F) into '_'
// and moves every other byte off the letters, so a packed word equals a table word's packing
// exactly when it spells that word in any case, or spells it with DEL where the table word
// has '_': lookups of words with '_' rule that out with word_has_del.
inline constexpr uint64_t kFoldMask = ~0x2020202020202020ull;

}  // namespace packed_word_detail

// `n` must be at most kMaxPackedWordLength.
constexpr PackedWord pack_word_upper(const char* p, size_t n) {
  using packed_word_detail::load_le;
  PackedWord k;
  if (n >= 8) {
    k.w[0] = load_le(p, 8);
    k.w[1] = load_le(p + (n < 16 ? n : 16) - 8, 8);
    if (n > 16) k.w[2] = load_le(p + n - 8, 8);
  } else if (n >= 4) {
    k.w[0] = load_le(p, 4) | (load_le(p + n - 4, 4) << 32);
  } else if (n > 0) {
    k.w[0] = load_le(p, 1) | (load_le(p + n / 2, 1) << 8) | (load_le(p + n - 1, 1) << 16);
  }
  k.w[0] &= packed_word_detail::kFoldMask;
  k.w[1] &= packed_word_detail::kFoldMask;
  k.w[2] &= packed_word_detail::kFoldMask;
  return k;
}

// The top `bits` bits of a multiplicative hash of the packed word and its length.
constexpr size_t packed_word_slot(const PackedWord& p, size_t length, unsigned bits) {
  return static_cast<size_t>(((p.w[0] ^ (p.w[1] << 1) ^ (p.w[2] << 2)) + length) * 0x9E3779B97F4A7C15ull >>
                             (64 - bits));
}

inline bool word_has_del(std::string_view word) { return word.find('\x7F') != std::string_view::npos; }

}  // namespace sql_syntax
