#include "sql-syntax/keywords.h"

#include <array>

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

constexpr char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Open-addressing table over the upper-case spellings: one hash and usually one comparison per
// word, which matters because every word token of every statement is looked up.
constexpr size_t kTableSize = 1024;  // a power of two, well above twice the keyword count

constexpr uint32_t keyword_hash(std::string_view upper) {
  uint32_t h = 2166136261u;
  for (char c : upper) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

struct KeywordTable {
  std::array<uint16_t, kTableSize> slots{};  // index into kEntries + 1; 0 = empty
};

constexpr KeywordTable build_table() {
  KeywordTable t;
  for (size_t i = 0; i < kEntries.size(); ++i) {
    size_t slot = keyword_hash(kEntries[i].text) & (kTableSize - 1);
    while (t.slots[slot] != 0) slot = (slot + 1) & (kTableSize - 1);
    t.slots[slot] = static_cast<uint16_t>(i + 1);
  }
  return t;
}

constexpr KeywordTable kTable = build_table();

// Bit n of kLengthsByInitial[c - 'A'] is set when some keyword starting with c has n letters,
// and likewise for the final letter: most names are ruled out by these two tests, before any
// hashing.
constexpr std::array<uint32_t, 26> kLengthsByInitial = [] {
  std::array<uint32_t, 26> masks{};
  for (const Entry& e : kEntries) masks[e.text.front() - 'A'] |= uint32_t{1} << e.text.size();
  return masks;
}();
constexpr std::array<uint32_t, 27> kLengthsByFinal = [] {  // index 26: "_"
  std::array<uint32_t, 27> masks{};
  for (const Entry& e : kEntries) {
    char c = e.text.back();
    masks[c == '_' ? 26 : c - 'A'] |= uint32_t{1} << e.text.size();
  }
  return masks;
}();

static_assert(kMaxKeywordLength < 32, "length masks hold 32 bits");

}  // namespace

Keyword lookup_keyword(std::string_view word) {
  if (word.empty() || word.size() > kMaxKeywordLength) return Keyword::None;
  char initial = upper_ascii(word[0]);
  if (initial < 'A' || initial > 'Z') return Keyword::None;
  const uint32_t length_bit = uint32_t{1} << word.size();
  if (!(kLengthsByInitial[initial - 'A'] & length_bit)) return Keyword::None;
  char final = upper_ascii(word.back());
  if (final == '_') {
    if (!(kLengthsByFinal[26] & length_bit)) return Keyword::None;
  } else if (final < 'A' || final > 'Z' || !(kLengthsByFinal[final - 'A'] & length_bit)) {
    return Keyword::None;
  }
  char buf[kMaxKeywordLength];
  for (size_t i = 0; i < word.size(); ++i) buf[i] = upper_ascii(word[i]);
  std::string_view upper(buf, word.size());
  size_t slot = keyword_hash(upper) & (kTableSize - 1);
  while (uint16_t index = kTable.slots[slot]) {
    const Entry& e = kEntries[index - 1];
    if (e.text == upper) return e.keyword;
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
