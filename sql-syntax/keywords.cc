#include "sql-syntax/keywords.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace sql_syntax {

namespace {

// NULL is spelled NULL_ in the enumeration (NULL is a macro).
constexpr std::string_view strip_underscore(std::string_view s) {
  if (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return s;
}

struct Entry {
  std::string_view text;
  Keyword keyword;
};

constexpr auto kEntries = [] {
  std::array<Entry, 0
#define SQL_SYNTAX_KEYWORD_COUNT(k) +1
                        SQL_SYNTAX_KEYWORDS(SQL_SYNTAX_KEYWORD_COUNT)
#undef SQL_SYNTAX_KEYWORD_COUNT
             >
      entries{{
#define SQL_SYNTAX_KEYWORD_ENTRY(k) {strip_underscore(#k), Keyword::k},
          SQL_SYNTAX_KEYWORDS(SQL_SYNTAX_KEYWORD_ENTRY)
#undef SQL_SYNTAX_KEYWORD_ENTRY
      }};
  return entries;
}();

// The list above is written in alphabetical order so lookups can bisect it.
static_assert([] {
  for (size_t i = 1; i < kEntries.size(); ++i)
    if (!(kEntries[i - 1].text < kEntries[i].text)) return false;
  return true;
}());

constexpr size_t kMaxKeywordLength = 24;

}  // namespace

namespace {

// A word of up to kMaxKeywordLength bytes, upper-cased and folded into three machine words by
// fixed, possibly overlapping loads that depend only on its length (so two words of one length
// fold alike exactly when they are equal). No byte outside the word is read and no loop runs,
// so a lookup costs a few loads, one multiply and usually one comparison.
struct Packed {
  uint64_t w[3] = {0, 0, 0};
  constexpr bool operator==(const Packed&) const = default;
};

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
// and moves other bytes off every letter, so a folded word equals a keyword's spelling exactly
// when the word spells it in any case, or spells it with DEL where the keyword has '_';
// lookup_keyword rules the latter out.
constexpr uint64_t kFoldMask = ~0x2020202020202020ull;

constexpr Packed pack_upper(const char* p, size_t n) {
  Packed k;
  if (n >= 8) {
    k.w[0] = load_le(p, 8);
    k.w[1] = load_le(p + (n < 16 ? n : 16) - 8, 8);
    if (n > 16) k.w[2] = load_le(p + n - 8, 8);
  } else if (n >= 4) {
    k.w[0] = load_le(p, 4) | (load_le(p + n - 4, 4) << 32);
  } else if (n > 0) {
    k.w[0] = load_le(p, 1) | (load_le(p + n / 2, 1) << 8) | (load_le(p + n - 1, 1) << 16);
  }
  k.w[0] &= kFoldMask;
  k.w[1] &= kFoldMask;
  k.w[2] &= kFoldMask;
  return k;
}

// Open-addressing table over the packed spellings: every word token of every statement is
// looked up.
constexpr size_t kTableBits = 10;
constexpr size_t kTableSize = size_t{1} << kTableBits;  // well above twice the keyword count

constexpr size_t slot_of(const Packed& p, size_t length) {
  return static_cast<size_t>(((p.w[0] ^ (p.w[1] << 1) ^ (p.w[2] << 2)) + length) * 0x9E3779B97F4A7C15ull >>
                             (64 - kTableBits));
}

struct PackedEntry {
  Packed packed;
  uint8_t length = 0;
  bool has_underscore = false;
};

struct KeywordTable {
  std::array<uint16_t, kTableSize> slots{};  // index into kEntries + 1; 0 = empty
  std::array<PackedEntry, kEntries.size()> packed{};
};

constexpr KeywordTable build_table() {
  KeywordTable t;
  for (size_t i = 0; i < kEntries.size(); ++i) {
    const std::string_view text = kEntries[i].text;
    t.packed[i] = PackedEntry{pack_upper(text.data(), text.size()), static_cast<uint8_t>(text.size()),
                              text.find('_') != std::string_view::npos};
    size_t slot = slot_of(t.packed[i].packed, text.size());
    while (t.slots[slot] != 0) slot = (slot + 1) & (kTableSize - 1);
    t.slots[slot] = static_cast<uint16_t>(i + 1);
  }
  return t;
}

constexpr KeywordTable kTable = build_table();

// Bit n of kLengthsByInitial[c] is set when some keyword starting with the letter c (either
// case) has n letters: most names are ruled out by this test, before any packing.
constexpr std::array<uint32_t, 256> kLengthsByInitial = [] {
  std::array<uint32_t, 256> masks{};
  for (const Entry& e : kEntries) {
    const auto c = static_cast<unsigned char>(e.text.front());
    masks[c] |= uint32_t{1} << e.text.size();
    if (c >= 'A' && c <= 'Z') masks[c - 'A' + 'a'] |= uint32_t{1} << e.text.size();
  }
  return masks;
}();

static_assert(kMaxKeywordLength < 32, "length masks hold 32 bits");
static_assert(kMaxKeywordLength <= 24, "packed words hold 24 bytes");
static_assert([] {
  for (const Entry& e : kEntries)
    if (e.text.size() > kMaxKeywordLength) return false;
  return true;
}());

}  // namespace

Keyword lookup_keyword(std::string_view word) {
  const size_t n = word.size();
  if (n == 0 || n > kMaxKeywordLength) return Keyword::None;
  if (!(kLengthsByInitial[static_cast<unsigned char>(word[0])] & (uint32_t{1} << n))) return Keyword::None;
  const Packed p = pack_upper(word.data(), n);
  size_t slot = slot_of(p, n);
  while (uint16_t index = kTable.slots[slot]) {
    const PackedEntry& e = kTable.packed[index - 1];
    if (e.packed == p && e.length == n) {
      if (e.has_underscore && word.find('\x7F') != std::string_view::npos) return Keyword::None;
      return kEntries[index - 1].keyword;
    }
    slot = (slot + 1) & (kTableSize - 1);
  }
  return Keyword::None;
}

std::string_view keyword_text(Keyword keyword) {
  if (keyword == Keyword::None) return {};
  return kEntries[static_cast<size_t>(keyword) - 1].text;
}

bool is_reserved_for_alias(Keyword k) {
  switch (k) {
    case Keyword::ALL: case Keyword::AND: case Keyword::ANTI: case Keyword::ANY: case Keyword::ARRAY:
    case Keyword::AS: case Keyword::ASC: case Keyword::ASOF: case Keyword::AT: case Keyword::BETWEEN:
    case Keyword::CASE: case Keyword::CAST: case Keyword::COLLATE: case Keyword::CROSS:
    case Keyword::CURRENT_DATE: case Keyword::CURRENT_TIME: case Keyword::CURRENT_TIMESTAMP:
    case Keyword::CURRENT_USER: case Keyword::DEFAULT: case Keyword::DESC: case Keyword::DISTINCT:
    case Keyword::DO: case Keyword::ELSE: case Keyword::END: case Keyword::ESCAPE: case Keyword::EXCEPT:
    case Keyword::EXISTS: case Keyword::FALSE: case Keyword::FETCH:
    case Keyword::FILTER: case Keyword::FINAL: case Keyword::FOR: case Keyword::FORMAT: case Keyword::FROM:
    case Keyword::FULL: case Keyword::GLOB: case Keyword::PREWHERE: case Keyword::SAMPLE:
    case Keyword::SETTINGS: case Keyword::TABLESAMPLE:
    case Keyword::GROUP: case Keyword::HAVING: case Keyword::ILIKE: case Keyword::IN: case Keyword::INNER:
    case Keyword::INTERSECT: case Keyword::INTERVAL: case Keyword::INTO: case Keyword::IS:
    case Keyword::ISNULL: case Keyword::JOIN: case Keyword::LATERAL: case Keyword::LEFT: case Keyword::LIKE:
    case Keyword::LIMIT: case Keyword::LOCALTIME: case Keyword::LOCALTIMESTAMP: case Keyword::NATURAL:
    case Keyword::NOT: case Keyword::NOTNULL: case Keyword::NULL_: case Keyword::OFFSET: case Keyword::ON:
    case Keyword::OR: case Keyword::ORDER: case Keyword::OUTER: case Keyword::OVER:
    case Keyword::POSITIONAL: case Keyword::QUALIFY: case Keyword::REGEXP:
    case Keyword::RETURNING: case Keyword::RIGHT: case Keyword::RLIKE: case Keyword::SELECT:
    case Keyword::SEMI: case Keyword::SESSION_USER: case Keyword::SET: case Keyword::SIMILAR:
    case Keyword::SOME: case Keyword::TABLE: case Keyword::THEN: case Keyword::TRUE: case Keyword::TRY_CAST:
    case Keyword::UNION: case Keyword::UNIQUE: case Keyword::USING: case Keyword::VALUES: case Keyword::WHEN:
    case Keyword::WHERE: case Keyword::WINDOW: case Keyword::WITH: case Keyword::WITHIN:
      return true;
    default:
      return false;
  }
}

bool is_reserved_for_expression(Keyword k) {
  switch (k) {
    case Keyword::ALL: case Keyword::AND: case Keyword::AS: case Keyword::ASC: case Keyword::BETWEEN:
    case Keyword::BY: case Keyword::COLLATE: case Keyword::CROSS: case Keyword::DEFAULT: case Keyword::DESC:
    case Keyword::DISTINCT: case Keyword::ELSE: case Keyword::END: case Keyword::ESCAPE:
    case Keyword::EXCEPT: case Keyword::FETCH: case Keyword::FOR: case Keyword::FROM: case Keyword::FULL:
    case Keyword::GROUP: case Keyword::HAVING: case Keyword::IN: case Keyword::INNER:
    case Keyword::INTERSECT: case Keyword::INTO: case Keyword::IS: case Keyword::JOIN:
    case Keyword::LIMIT: case Keyword::NATURAL: case Keyword::OFFSET: case Keyword::ON: case Keyword::OR:
    case Keyword::ORDER: case Keyword::OUTER: case Keyword::QUALIFY: case Keyword::RETURNING:
    case Keyword::SELECT: case Keyword::THEN: case Keyword::UNION: case Keyword::USING:
    case Keyword::WHEN: case Keyword::WHERE: case Keyword::WINDOW: case Keyword::WITH:
      return true;
    default:
      return false;
  }
}

}  // namespace sql_syntax
