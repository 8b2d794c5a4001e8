/*
 * Looks up SQL keywords by their spelling in any ASCII case, and holds the spelling table and the
 * reserved-word sets the parser checks. A local list of spellings is built from the same X-macro
 * as the enum, so entry i−1 belongs to keyword i; it serves keyword_text and gives the longest
 * spelling. Compile-time checks guard the list's order and the characters the hash key depends on.
 * lookup_keyword builds the same two-word key as key_of and probes keyword_table::find. For
 * spellings longer than sixteen bytes it also compares the length and the middle bytes.
 */
#include "sql-syntax/keywords.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace sql_syntax {

namespace {

struct Entry {
  std::string_view text;
  Keyword keyword;
};

// Counts one per macro entry, then fills in spelling_of's text, so NULL_ is stored as "NULL" and
// keyword_text gives that spelling.
constexpr auto kEntries = [] {
  std::array<Entry, 0
#define SQL_SYNTAX_KEYWORD_COUNT(k) +1
                        SQL_SYNTAX_KEYWORDS(SQL_SYNTAX_KEYWORD_COUNT)
#undef SQL_SYNTAX_KEYWORD_COUNT
             >
      entries{{
#define SQL_SYNTAX_KEYWORD_ENTRY(k) {keyword_table::spelling_of(#k), Keyword::k},
          SQL_SYNTAX_KEYWORDS(SQL_SYNTAX_KEYWORD_ENTRY)
#undef SQL_SYNTAX_KEYWORD_ENTRY
      }};
  return entries;
}();

// The list above is written in alphabetical order so lookups can bisect it.
static_assert([] {
  // A strict '<' also rejects a repeated spelling, not only a misordered one.
  for (size_t i = 1; i < kEntries.size(); ++i)
    if (!(kEntries[i - 1].text < kEntries[i].text)) return false;
  return true;
}());

// lookup_keyword rejects longer words before loading any bytes, since none of them can be a
// keyword.
constexpr size_t kMaxKeywordLength = [] {
  size_t longest = 0;
  for (const Entry& e : kEntries) longest = e.text.size() > longest ? e.text.size() : longest;
  return longest;
}();

// The key bytes are read as little-endian words, at run time by memcpy.
static_assert(std::endian::native == std::endian::little);

}  // namespace

namespace keyword_table {

// Keywords are upper-case letters and '_', which the fold leaves as they are; so no keyword
// has bit 5 set where the length tag goes.
static_assert([] {
  for (const auto& e : sql_syntax::kEntries) {
    if (e.text.empty()) return false;
    for (char c : e.text)
      if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}());

}  // namespace keyword_table

Keyword lookup_keyword(std::string_view word) {
  using namespace keyword_table;
  const size_t n = word.size();
  // Empty words and words longer than every keyword return None at once; this also keeps
  // length_tag_index and the loads below within their expected cases.
  if (n == 0 || n > kMaxKeywordLength) return Keyword::None;
  uint64_t lo = 0;
  uint64_t hi = 0;
  // memcpy into the zeroed words gives the same zero padding that key_of builds with
  // load_key_bytes. For n > 8, hi overlaps lo: for n = 10, hi holds bytes 2..9.
  if (n <= 8) {
    std::memcpy(&lo, word.data(), n);
  } else {
    std::memcpy(&lo, word.data(), 8);
    std::memcpy(&hi, word.data() + n - 8, 8);
  }
  // The length goes into bit 5 of hi's bytes. For n = 10 (binary 1010), bytes 1 and 3 get 0x20. Up
  // to sixteen bytes the key therefore fixes the length, and all longer words share tag 17.
  if (n > 8) hi = (hi & kFoldMask) | kLengthTags[length_tag_index(n)];
  // find returns entry 0, whose keyword is None, unless both key words match exactly.
  const keyword_table::Entry& e = find(lo & kFoldMask, hi);
  if (e.keyword == Keyword::None) return Keyword::None;
  const std::string_view text = keyword_text(e.keyword);
  // This can only differ for words over sixteen bytes, whose keys share one length tag.
  if (n != text.size()) return Keyword::None;
  // Bytes 8 through n−9 are in neither key word. For CURRENT_TIMESTAMP (17 bytes), lo covers 0..7
  // and hi covers 9..16, so only byte 8 is compared here. The loop does not run for n ≤ 16.
  for (size_t i = 8; i + 8 < n; ++i)
    if ((static_cast<unsigned char>(word[i]) & 0xDF) != static_cast<unsigned char>(text[i])) return Keyword::None;
  // The fold makes DEL match '_'; no keyword is spelled with DEL.
  if (e.has_underscore && word.find('\x7F') != std::string_view::npos) return Keyword::None;
  return e.keyword;
}

std::string_view keyword_text(Keyword keyword) {
  if (keyword == Keyword::None) return {};
  // The local list has no entry for None, so keyword k sits at index k−1.
  return kEntries[static_cast<size_t>(keyword) - 1].text;
}

// True only for the listed keywords; None and every other keyword fall to default and give false.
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

// Same pattern as above with a narrower set; None gives false.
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

// Listed keywords give true; None and all others give false.
bool is_function_only_keyword(Keyword k) {
  switch (k) {
    case Keyword::ANALYZE: case Keyword::ANTI: case Keyword::ANY: case Keyword::ARRAY: case Keyword::ASOF:
    case Keyword::AT: case Keyword::CASE: case Keyword::CAST: case Keyword::CREATE: case Keyword::DO:
    case Keyword::FALSE: case Keyword::GLOB: case Keyword::ILIKE: case Keyword::ISNULL: case Keyword::LATERAL:
    case Keyword::LEFT: case Keyword::LIKE: case Keyword::NOT: case Keyword::NOTNULL: case Keyword::NULL_:
    case Keyword::ONLY: case Keyword::POSITIONAL: case Keyword::RIGHT: case Keyword::SEMI: case Keyword::SIMILAR:
    case Keyword::SOME: case Keyword::TABLE: case Keyword::TABLESAMPLE: case Keyword::TO: case Keyword::TRUE:
    case Keyword::TRY_CAST: case Keyword::UNIQUE:
      return true;
    default:
      return false;
  }
}

}  // namespace sql_syntax
