#include "sql-syntax/keywords.h"

#include <array>
#include <cstdint>

#include "sql-syntax/packed_word.h"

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

// Open-addressing table over the packed spellings: every word token of every statement is
// looked up.
constexpr size_t kTableBits = 10;
constexpr size_t kTableSize = size_t{1} << kTableBits;  // well above twice the keyword count

constexpr size_t slot_of(const PackedWord& p, size_t length) { return packed_word_slot(p, length, kTableBits); }

struct PackedEntry {
  PackedWord packed;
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
    t.packed[i] = PackedEntry{pack_word_upper(text.data(), text.size()), static_cast<uint8_t>(text.size()),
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
static_assert(kMaxKeywordLength <= kMaxPackedWordLength, "packed words hold 24 bytes");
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
  const PackedWord p = pack_word_upper(word.data(), n);
  size_t slot = slot_of(p, n);
  while (uint16_t index = kTable.slots[slot]) {
    const PackedEntry& e = kTable.packed[index - 1];
    if (e.packed == p && e.length == n) {
      if (e.has_underscore && word_has_del(word)) return Keyword::None;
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
