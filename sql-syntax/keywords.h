#pragma once

// The words the grammars give a meaning to. A word token carries its keyword (or None), so the
// parser compares small integers instead of strings. Whether a keyword may still be used as a
// name depends on the position; `is_reserved_for_alias` answers it for bare aliases.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace sql_syntax {

#define SQL_SYNTAX_KEYWORDS(X)                                                                         \
  X(ALL) X(ALTER) X(ANALYZE) X(AND) X(ANTI) X(ANY) X(ARRAY) X(AS) X(ASC) X(ASOF) X(AT) X(ATTACH)        \
  X(BEGIN) X(BETWEEN) X(BY) X(CALL) X(CASE) X(CAST) X(CHECKPOINT) X(COLLATE) X(COMMENT) X(COMMIT)      \
  X(COPY) X(CREATE) X(CROSS) X(CUBE) X(CURRENT) X(CURRENT_DATE) X(CURRENT_TIME) X(CURRENT_TIMESTAMP)  \
  X(CURRENT_USER) X(DATE) X(DEFAULT) X(DELETE) X(DESC) X(DESCRIBE) X(DETACH) X(DISTINCT) X(DO)       \
  X(DROP) X(ELSE) X(END) X(ESCAPE) X(EXCEPT) X(EXCLUDE) X(EXECUTE) X(EXISTS) X(EXPLAIN) X(EXPORT)    \
  X(EXTRACT) X(FALSE) X(FETCH) X(FILTER) X(FINAL) X(FIRST) X(FOLLOWING) X(FOR) X(FORMAT) X(FROM) X(FULL) X(GLOB)         \
  X(GRANT) X(GROUP) X(GROUPING) X(GROUPS) X(HAVING) X(IGNORE) X(ILIKE) X(IMPORT) X(IN) X(INNER)      \
  X(INSERT) X(INSTALL) X(INTERSECT) X(INTERVAL) X(INTO) X(IS) X(ISNULL) X(JOIN) X(LAMBDA) X(LAST)    \
  X(LATERAL) X(LEFT) X(LIKE) X(LIMIT) X(LOAD) X(LOCALTIME) X(LOCALTIMESTAMP) X(MAP) X(MATCHED)       \
  X(MATERIALIZED) X(MERGE) X(NAME) X(NATURAL) X(NEXT) X(NOT) X(NOTHING) X(NOTNULL) X(NULL_)          \
  X(NULLS) X(OF) X(OFFSET) X(ON) X(ONLY) X(OR) X(ORDER) X(ORDINALITY) X(OUTER) X(OVER)              \
  X(PARTITION) X(PERCENT) X(POSITIONAL) X(PRAGMA) X(PRECEDING) X(PREPARE) X(PREWHERE) X(QUALIFY) X(RANGE)       \
  X(RECURSIVE) X(REGEXP) X(RELEASE) X(REPLACE) X(RESET) X(RESPECT) X(RETURNING) X(REVOKE) X(RIGHT)   \
  X(RLIKE) X(ROLLBACK) X(ROLLUP) X(ROW) X(ROWS) X(SAMPLE) X(SAVEPOINT) X(SELECT) X(SEMI) X(SESSION_USER)      \
  X(SET) X(SETS) X(SETTINGS) X(SHOW) X(SIMILAR) X(SOME) X(SOURCE) X(START) X(SUMMARIZE) X(TABLE) X(TABLESAMPLE) X(TARGET)       \
  X(TEMP) X(TEMPORARY) X(THEN) X(TIES) X(TIME) X(TIMESTAMP) X(TIMESTAMPTZ) X(TO) X(TOTALS)           \
  X(TRUE) X(TRUNCATE) X(TRY_CAST) X(UNBOUNDED) X(UNION) X(UNIQUE) X(UNKNOWN) X(UNNEST) X(UPDATE)     \
  X(USE) X(USING) X(VACUUM) X(VALUES) X(VIEW) X(WHEN) X(WHERE) X(WINDOW) X(WITH) X(WITHIN) X(ZONE)

enum class Keyword : uint16_t {
  None,
#define SQL_SYNTAX_KEYWORD_ENUM(k) k,
  SQL_SYNTAX_KEYWORDS(SQL_SYNTAX_KEYWORD_ENUM)
#undef SQL_SYNTAX_KEYWORD_ENUM
};

// The keyword a word spells (ASCII case-insensitive), or Keyword::None.
Keyword lookup_keyword(std::string_view word);

// The hash table behind lookup_keyword, open here so the tokenizer's lookup inlines. A spelling
// is upper-cased by clearing bit 5 of each byte and keyed by two words: `lo`, its first eight
// bytes (zero padded), and `hi`: 0 for up to eight bytes (the padding tells the lengths of
// names apart), else its last eight bytes (overlapping `lo`) with its length in the bits the
// upper-casing cleared. Clearing bit 5 folds no other byte onto a letter; it folds DEL onto '_'
// (see lookup_keyword).
namespace keyword_table {

struct alignas(32) Entry {
  uint64_t lo = 0;
  uint64_t hi = 0;  // entry 0 (all zero) matches only keys of NUL and blank bytes
  Keyword keyword = Keyword::None;
  bool has_underscore = false;
};

inline constexpr uint64_t kFoldMask = ~0x2020202020202020ull;
// Spellings of up to 16 bytes are told apart by their key alone; longer ones share the length
// tag 17 and need their length and middle compared.
inline constexpr size_t kMaxKeyLength = 16;
constexpr size_t length_tag_index(size_t n) { return n <= kMaxKeyLength ? n : kMaxKeyLength + 1; }

// kLengthTags[n]: n written into bit 5 of the bytes of a word.
inline constexpr auto kLengthTags = [] {
  std::array<uint64_t, kMaxKeyLength + 2> tags{};
  for (size_t n = 0; n < tags.size(); ++n)
    for (size_t bit = 0; bit < 8; ++bit)
      if (n >> bit & 1) tags[n] |= uint64_t{0x20} << (8 * bit);
  return tags;
}();

// kPrefixMasks[n]: the first n bytes of a word, folded.
inline constexpr auto kPrefixMasks = [] {
  std::array<uint64_t, 9> masks{};
  for (size_t n = 1; n <= 8; ++n) masks[n] = (~uint64_t{0} >> (64 - 8 * n)) & kFoldMask;
  return masks;
}();

// A perfect hash: every keyword has a slot of its own, so a lookup reads one slot and compares
// one entry. 4096 one-byte slots for under 256 keywords let a multiplier be found quickly.
inline constexpr unsigned kSlotBits = 12;
inline constexpr size_t kSlotCount = size_t{1} << kSlotBits;
inline constexpr size_t kEntryCount = 1
#define SQL_SYNTAX_KEYWORD_COUNT(k) +1
    SQL_SYNTAX_KEYWORDS(SQL_SYNTAX_KEYWORD_COUNT)
#undef SQL_SYNTAX_KEYWORD_COUNT
    ;
static_assert(kEntryCount <= 256, "slots hold one-byte entry numbers");

// The tables are built at compile time and defined here, so the lookup inlined into the
// tokenizer multiplies by a constant and reads them without an indirection.
constexpr size_t slot_of(uint64_t lo, uint64_t hi, uint64_t multiplier) {
  return static_cast<size_t>((lo + (hi >> 3)) * multiplier >> (64 - kSlotBits));
}

constexpr uint64_t load_key_bytes(std::string_view text, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(text[at + i]);
  return v;
}

// The key of a spelling (for one over kMaxKeyLength bytes, without its middle and exact length).
constexpr void key_of(std::string_view text, uint64_t& lo, uint64_t& hi) {
  const size_t n = text.size();
  lo = load_key_bytes(text, 0, n < 8 ? n : 8) & kFoldMask;
  hi = n > 8 ? (load_key_bytes(text, n - 8, 8) & kFoldMask) | kLengthTags[length_tag_index(n)] : 0;
}

// NULL is spelled NULL_ in the enumeration (NULL is a macro).
constexpr std::string_view spelling_of(std::string_view name) {
  if (!name.empty() && name.back() == '_') name.remove_suffix(1);
  return name;
}

// Entry n is keyword n's (entry 0 is None's).
inline constexpr std::array<Entry, kEntryCount> kEntries = [] {
  std::array<Entry, kEntryCount> entries{};
  size_t i = 0;
  auto add = [&](std::string_view name, Keyword keyword) {
    Entry& e = entries[++i];
    const std::string_view text = spelling_of(name);
    key_of(text, e.lo, e.hi);
    e.has_underscore = text.find('_') != std::string_view::npos;
    e.keyword = keyword;
  };
#define SQL_SYNTAX_KEYWORD_ENTRY(k) add(#k, Keyword::k);
  SQL_SYNTAX_KEYWORDS(SQL_SYNTAX_KEYWORD_ENTRY)
#undef SQL_SYNTAX_KEYWORD_ENTRY
  return entries;
}();

// The first multiplier (of a fixed pseudo-random series) that gives every keyword its own slot.
inline constexpr uint64_t kHashMultiplier = [] {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int attempt = 0; attempt < 100000; ++attempt) {
    // splitmix64, made odd
    state += 0x9E3779B97F4A7C15ull;
    uint64_t m = state;
    m = (m ^ (m >> 30)) * 0xBF58476D1CE4E5B9ull;
    m = (m ^ (m >> 27)) * 0x94D049BB133111EBull;
    m = (m ^ (m >> 31)) | 1;
    std::array<bool, kSlotCount> taken{};
    bool collision = false;
    for (size_t i = 1; i < kEntryCount && !collision; ++i) {
      const size_t slot = slot_of(kEntries[i].lo, kEntries[i].hi, m);
      collision = taken[slot];
      taken[slot] = true;
    }
    if (!collision) return m;
  }
  return uint64_t{0};
}();
static_assert(kHashMultiplier != 0, "no perfect hash multiplier found: widen kSlotBits");

// The entry number in each slot, 0 when empty.
inline constexpr std::array<uint8_t, kSlotCount> kSlots = [] {
  std::array<uint8_t, kSlotCount> slots{};
  for (size_t i = 1; i < kEntryCount; ++i)
    slots[slot_of(kEntries[i].lo, kEntries[i].hi, kHashMultiplier)] = static_cast<uint8_t>(i);
  return slots;
}();


static_assert([] {
  for (size_t i = 0; i < kEntryCount; ++i)
    if (kEntries[i].keyword != static_cast<Keyword>(i)) return false;
  return true;
}(), "entry n is keyword n's: a slot's entry number is its keyword");

// The key of each keyword of up to eight bytes by entry number, ~0 for a longer one (no key
// equals it: every key byte has bit 5 clear). Names of up to eight bytes, most of those looked
// up, read these 8-byte keys instead of the 32-byte entries: a quarter of the cache lines.
inline constexpr std::array<uint64_t, kEntryCount> kShortKeys = [] {
  std::array<uint64_t, kEntryCount> keys{};
  for (size_t i = 0; i < kEntryCount; ++i) keys[i] = kEntries[i].hi == 0 ? kEntries[i].lo : ~uint64_t{0};
  return keys;
}();

// The entry keyed by (lo, hi), or entry 0 (Keyword::None).
inline const Entry& find(uint64_t lo, uint64_t hi) {
  const Entry& e = kEntries[kSlots[slot_of(lo, hi, kHashMultiplier)]];
  return e.lo == lo && e.hi == hi ? e : kEntries[0];
}

}  // namespace keyword_table

// lookup_keyword for a name the tokenizer scanned: `n` (at least 1) name bytes at `p`, which
// hold neither NUL nor DEL, and all bytes up to `end` readable. Names of up to sixteen bytes
// (nearly all) are keyed by one or two loads and found without a call.
inline Keyword lookup_name_keyword(const char* p, size_t n, const char* end) {
  using namespace keyword_table;
  uint64_t lo;
  uint64_t hi;
  if (n <= 8) {
    if (end - p < 8) return lookup_keyword(std::string_view(p, n));
    std::memcpy(&lo, p, 8);
    lo &= kPrefixMasks[n];
    // Its own table: the key's high word is known to be zero.
    const uint8_t entry = kSlots[slot_of(lo, 0, kHashMultiplier)];
    // Keyword or not by a mask, not a branch: which names are keywords follows the text and
    // predicts poorly. Entry 0 is None.
    return static_cast<Keyword>(entry & -static_cast<unsigned>(kShortKeys[entry] == lo));
  }
  if (n <= kMaxKeyLength) {
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + n - 8, 8);
    lo &= kFoldMask;
    hi = (hi & kFoldMask) | kLengthTags[n];
  } else {
    return lookup_keyword(std::string_view(p, n));
  }
  return find(lo, hi).keyword;
}

// The keyword's upper-case spelling ("" for None).
std::string_view keyword_text(Keyword keyword);

// Words that end an expression or a table source and so cannot be a bare (AS-less) alias:
// `SELECT a FROM t` must not read FROM as the alias of a. Table modifiers that no tree holds
// (ClickHouse FINAL / SAMPLE / PREWHERE / SETTINGS / FORMAT, TABLESAMPLE) are here too, so a
// statement using them fails to parse instead of losing them as an alias.
bool is_reserved_for_alias(Keyword keyword);

// Words that cannot start an expression as a plain name: `SELECT FROM` is missing its item.
bool is_reserved_for_expression(Keyword keyword);

// Keywords beyond is_reserved_for_expression that DuckDB reads as no unquoted column name, only as
// the name of a called function (of its reserved and type_function keyword categories, those the
// printer quotes as names, so a built tree naming such a column still reads back).
bool is_function_only_keyword(Keyword keyword);

}  // namespace sql_syntax
