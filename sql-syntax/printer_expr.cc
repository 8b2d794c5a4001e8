// Printing of expressions, identifiers and literals.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "sql-syntax/precedence.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/packed_word.h"
#include "sql-syntax/printer_internal.h"
#include "sql-syntax/unicode_space.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sql_syntax {

namespace {

// The level a kind has whatever its fields hold, or kLevelFromFields for the kinds whose level
// depends on them (the operator, a sign, a cast's spelling, NOT EXISTS).
constexpr uint8_t kLevelFromFields = 0xFF;

constexpr uint8_t fixed_level(AstExprKind kind) {
  switch (kind) {
    case AstExprKind::BinaryOp:
    case AstExprKind::UnaryOp:
    case AstExprKind::Literal:
    case AstExprKind::Cast:
    case AstExprKind::Exists:
      return kLevelFromFields;
    case AstExprKind::IsNull:
    case AstExprKind::IsBool:
    case AstExprKind::IsDistinctFrom:
      return static_cast<uint8_t>(Precedence::Is);
    case AstExprKind::AnyAll:
      return static_cast<uint8_t>(Precedence::Comparison);
    case AstExprKind::InList:
    case AstExprKind::InSubquery:
    case AstExprKind::Between:
    case AstExprKind::Like:
      return static_cast<uint8_t>(Precedence::Like);
    case AstExprKind::AtTimeZone:
      return static_cast<uint8_t>(Precedence::AtTimeZone);
    case AstExprKind::Collate:
      return static_cast<uint8_t>(Precedence::Collate);
    case AstExprKind::Subscript:
      return static_cast<uint8_t>(Precedence::Postfix);
    case AstExprKind::Lambda:
      return static_cast<uint8_t>(Precedence::Lambda);
    case AstExprKind::FieldAccess:
      return static_cast<uint8_t>(Precedence::Postfix);
    case AstExprKind::NamedOperator:
      return static_cast<uint8_t>(Precedence::Other);
    case AstExprKind::ListComprehension:
    case AstExprKind::Identifier:
    case AstExprKind::CompoundIdentifier:
    case AstExprKind::Nested:
    case AstExprKind::Extract:
    case AstExprKind::StructLiteral:
    case AstExprKind::MapLiteral:
    case AstExprKind::ArrayLiteral:
    case AstExprKind::Tuple:
    case AstExprKind::Interval:
    case AstExprKind::ScalarSubquery:
    case AstExprKind::Case:
    case AstExprKind::FunctionCall:
    case AstExprKind::GroupingSets:
      return static_cast<uint8_t>(Precedence::Atom);
  }
  return static_cast<uint8_t>(Precedence::Atom);
}

// The fixed levels by kind: read with one load, where a switch over the kinds jumps through a
// table and so predicts poorly (operands of every kind pass through here).
constexpr auto kFixedLevels = [] {
  std::array<uint8_t, std::variant_size_v<AstExpr::Node>> t{};
  for (size_t k = 0; k < t.size(); ++k) t[k] = fixed_level(static_cast<AstExprKind>(k));
  return t;
}();

}  // namespace

Precedence expr_precedence(const AstExpr& expr) {
  const AstExprKind kind = expr.kind();
  const uint8_t fixed = kFixedLevels[static_cast<size_t>(kind)];
  if (fixed != kLevelFromFields) return static_cast<Precedence>(fixed);
  if (kind == AstExprKind::BinaryOp) {
    // DuckDB reads `->` below every other operator, with all that follows as its right side,
    // so as an operand of anything it must stand in parentheses.
    const AstBinaryOperator op = std::get_if<AstBinaryOp>(&expr.node)->op;
    return op == AstBinaryOperator::JsonArrow ? Precedence::Lambda : binary_precedence(op);
  }
  if (kind == AstExprKind::Literal) {
    // A number built with a leading sign reads back as a prefix operator over the digits.
    const auto& lit = *std::get_if<AstLiteral>(&expr.node);
    if (lit.kind == AstLiteralKind::Number && !lit.text.empty() && (lit.text[0] == '-' || lit.text[0] == '+')) {
      return Precedence::Prefix;
    }
    return Precedence::Atom;
  }
  if (kind == AstExprKind::UnaryOp) {
    return std::get_if<AstUnaryOp>(&expr.node)->op == AstUnaryOperator::Not ? Precedence::Not : Precedence::Prefix;
  }
  if (kind == AstExprKind::Cast) {
    return std::get_if<AstCast>(&expr.node)->kind == AstCastKind::DoubleColon ? Precedence::Postfix : Precedence::Atom;
  }
  return std::get_if<AstExists>(&expr.node)->negated ? Precedence::Not : Precedence::Atom;
}

namespace printer_detail {

using namespace std::string_view_literals;

namespace {

// Sorted, lower case. Words that some grammar reads as a keyword where a name could stand.
constexpr std::string_view kReserved[] = {
    "all", "analyse", "analyze", "and", "anti", "any", "array", "as", "asc", "asof", "asymmetric",
    "at", "authorization", "between", "binary", "both", "by", "case", "cast", "check", "collate",
    "collation", "column", "concurrently", "constraint", "create", "cross", "current_catalog",
    "current_date", "current_role", "current_schema", "current_time", "current_timestamp",
    "current_user", "default", "deferrable", "delete", "desc", "distinct", "do", "else", "end",
    "escape", "except", "exists", "extract", "false", "fetch", "filter", "for", "foreign", "freeze",
    "from", "full", "glob", "grant", "group", "having", "ilike", "in", "initially", "inner",
    "insert", "intersect", "interval", "into", "is", "isnull", "join", "lateral", "leading", "left",
    "like", "limit", "localtime", "localtimestamp", "merge", "natural", "not", "notnull", "null",
    "offset", "on", "only", "or", "order", "outer", "over", "overlaps", "pivot", "placing",
    "positional", "primary", "qualify", "recursive", "references", "regexp", "returning", "right",
    "rlike", "select", "semi", "session_user", "set", "similar", "some", "symmetric", "table",
    "tablesample", "then", "to", "trailing", "true", "try_cast", "union", "unique", "unpivot",
    "update", "user", "using", "values", "variadic", "verbose", "when", "where", "window", "with",
    "within",
};
static_assert(std::is_sorted(std::begin(kReserved), std::end(kReserved)), "kReserved must stay sorted");

// Bytes of multi-byte UTF-8 characters count as letters: every SQL token character is ASCII,
// so they cannot form syntax, and the grammars read them as part of a name. Quoting such a
// name would change its meaning where quoted names are case-sensitive.
constexpr bool is_word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
constexpr bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9') || c == '$'; }

// Characters that could glue onto a preceding prefix operator and form another token
// (`--` starts a comment, `-+` may be one operator).
constexpr bool is_operator_char(char c) {
  switch (c) {
    case '+': case '-': case '*': case '/': case '<': case '>': case '=': case '~': case '!':
    case '@': case '#': case '%': case '^': case '&': case '|': case '`': case '?':
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// Name characters by byte, so the scan tests one table entry per byte.
enum : uint8_t { kWordStart = 1, kWordChar = 2, kAsciiWordChar = 4 };
constexpr std::array<uint8_t, 256> kNameClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (is_word_start(ch)) t[c] |= kWordStart;
    if (is_word_char(ch)) t[c] |= kWordChar;
    if (is_word_char(ch) && c < 0x80) t[c] |= kAsciiWordChar;
  }
  return t;
}();

// The reserved words in an open-addressing table of packed spellings: names are printed on
// every comparison of expression keys, so the test is a length check, a few loads, one
// multiply and usually at most one comparison.
constexpr unsigned kReservedTableBits = 9;
constexpr size_t kReservedTableSize = size_t{1} << kReservedTableBits;  // over three times the word count

struct ReservedSlot {
  PackedWord packed;
  uint8_t size = 0;  // 0 = empty
  bool has_underscore = false;
};

constexpr size_t ends_index(char first, char last) {
  return (static_cast<size_t>(static_cast<unsigned char>(first) & 31) << 5) | (static_cast<unsigned char>(last) & 31);
}

struct ReservedTable {
  std::array<ReservedSlot, kReservedTableSize> slots{};
  // Bit n of lengths_by_ends[f * 32 + l] is set when a reserved word of n letters starts with a
  // byte whose low five bits are f and ends with one whose low five bits are l. A word equal to a
  // reserved one up to case (bit 5) has the same first and last low bits, so it is never ruled
  // out; nearly every other name is, by this test alone.
  std::array<uint32_t, 32 * 32> lengths_by_ends{};
};

constexpr ReservedTable make_reserved_table() {
  ReservedTable t;
  for (std::string_view word : kReserved) {
    const PackedWord p = pack_word_upper(word.data(), word.size());
    size_t slot = packed_word_slot(p, word.size(), kReservedTableBits);
    while (t.slots[slot].size != 0) slot = (slot + 1) & (kReservedTableSize - 1);
    t.slots[slot] = ReservedSlot{p, static_cast<uint8_t>(word.size()), word.find('_') != std::string_view::npos};
    t.lengths_by_ends[ends_index(word.front(), word.back())] |= uint32_t{1} << word.size();
  }
  return t;
}

constexpr ReservedTable kReservedTable = make_reserved_table();

static_assert([] {
  for (std::string_view word : kReserved)
    if (word.size() < 2 || word.size() > kMaxPackedWordLength || word.size() >= 32) return false;
  return true;
}());

}  // namespace

namespace {

// The table lookup behind reserved_word, out of line: most names never get this far.
[[gnu::noinline]] bool reserved_lookup(std::string_view word) {
  const size_t n = word.size();
  const PackedWord p = pack_word_upper(word.data(), n);
  for (size_t slot = packed_word_slot(p, n, kReservedTableBits); kReservedTable.slots[slot].size != 0;
       slot = (slot + 1) & (kReservedTableSize - 1)) {
    const ReservedSlot& s = kReservedTable.slots[slot];
    if (s.size == n && s.packed == p) return !(s.has_underscore && word_has_del(word));
  }
  return false;
}

// False when no reserved word has the length and the first and last letters of `word`: most
// names.
inline bool may_be_reserved(std::string_view word) {
  const size_t n = word.size();
  return n >= 2 && n <= kMaxPackedWordLength &&
         (kReservedTable.lengths_by_ends[ends_index(word[0], word[n - 1])] & (uint32_t{1} << n)) != 0;
}

inline bool reserved_word(std::string_view word) { return may_be_reserved(word) && reserved_lookup(word); }

// The tables of the short-name check, in one object so that code using them all needs one
// base address: not_name_byte[c] is 1 when byte c cannot continue a plain ASCII name,
// not_name_start[c] when it cannot start one; lengths_by_ends as in ReservedTable.
struct ShortNameTables {
  std::array<uint8_t, 256> not_name_byte{};
  std::array<uint8_t, 256> not_name_start{};
  std::array<uint32_t, 32 * 32> lengths_by_ends{};
};
constexpr ShortNameTables kShortName = [] {
  ShortNameTables t;
  for (int c = 0; c < 256; ++c) {
    t.not_name_byte[c] = !(c < 0x80 && is_word_char(static_cast<char>(c)));
    t.not_name_start[c] = !(c < 0x80 && is_word_start(static_cast<char>(c)));
  }
  t.lengths_by_ends = kReservedTable.lengths_by_ends;
  return t;
}();
constexpr const std::array<uint8_t, 256>& kNotNameByte = kShortName.not_name_byte;
constexpr const std::array<uint8_t, 256>& kNotNameStart = kShortName.not_name_start;

#if defined(__SSE2__)
// Bit k set when byte k of `v` is an ASCII name character [A-Za-z0-9_$] (kNotNameByte 0): two
// range tests (letters after folding case, digits), two equality tests, one mask.
[[gnu::always_inline]] inline uint32_t ascii_word_byte_mask(__m128i v) {
  // A byte b is in [lo, lo + len) exactly when b - lo + 0x80, wrapped to a byte and read as
  // signed, is below -128 + len. Setting bit 5 maps A-Z onto a-z and no other byte onto a-z.
  auto in_range = [](__m128i b, char lo, int len) {
    const __m128i shifted = _mm_add_epi8(b, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + len)));
  };
  const __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
  const __m128i digit = in_range(v, '0', 10);
  const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8('$')));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), other)));
}

[[gnu::always_inline]] inline bool all_ascii_word_bytes(__m128i v) { return ascii_word_byte_mask(v) == 0xFFFF; }
#endif

}  // namespace

template <ByteScan Scan>
[[gnu::always_inline]] inline char* write_short_word(const AstIdent& id, char* to, bool& resembles) {
  if (id.quote_style != 0) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(id.value.data());
  const size_t n = id.value.size();
#if defined(__SSE2__)
  if constexpr (Scan == ByteScan::Sse2) {
    // A name kept inline (up to 15 bytes: nearly all) lies in sixteen readable bytes, its own
    // and the zeroed rest of the room: tested and copied whole, with no branch on its length,
    // which follows the names of the statement and so predicts poorly. The bytes written past
    // the name are overwritten by whatever the writer puts next.
    static_assert(sizeof(CompactText) == 16 && CompactText::kInlineCapacity == 15,
                  "an inline name is read as the sixteen bytes of its text object");
    if (!id.value.on_heap()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned first = p[0];
      const unsigned last = p[(n - 1) & 15];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
      // The bytes after the name are zero and the last one holds its length (below 16): none is
      // a name byte, so the name bytes are all name bytes exactly when the name bytes found are
      // the first n and no others. An empty name has a zero first byte, which cannot start one.
      // One branch for both tests: which names are refused follows the text.
      if ((((ascii_word_byte_mask(v) + 1) ^ (uint32_t{1} << n)) | kNotNameStart[first]) != 0) return nullptr;
      // As below: no reserved word has one letter, so the filter needs no test of n.
      resembles = (kShortName.lengths_by_ends[ends_index(static_cast<char>(first), static_cast<char>(last))] >> n) & 1;
      return to + n;
    }
  }
#endif
  // The first and last bytes, for the reserved-word filter, are read before any byte is
  // written: a write through `to` could otherwise change them, as far as the compiler knows.
  unsigned first, last;
  if (n - 4 < 13) {  // 4 to 16 bytes
    first = p[0];
    last = p[n - 1];
    if (kNotNameStart[first] != 0) return nullptr;
    if (n >= 9) {  // the first eight and the last eight
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      std::memcpy(to, &a, 8);
      std::memcpy(to + n - 8, &b, 8);
      if constexpr (Scan == ByteScan::Sse2) {
#if defined(__SSE2__)
        if (!all_ascii_word_bytes(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a)))) return nullptr;
#else
        static_assert(Scan != ByteScan::Sse2, "SSE2 scans need an SSE2 target");
#endif
      } else {
        auto at = [&](size_t k) { return kNotNameByte[p[k]]; };
        if ((at(1) | at(2) | at(3) | at(4) | at(5) | at(6) | at(7) | at(n - 8) | at(n - 7) | at(n - 6) | at(n - 5) |
             at(n - 4) | at(n - 3) | at(n - 2) | at(n - 1)) != 0) {
          return nullptr;
        }
      }
    } else {  // the first four and the last four
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      std::memcpy(to, &a, 4);
      std::memcpy(to + n - 4, &b, 4);
      if constexpr (Scan == ByteScan::Sse2) {
#if defined(__SSE2__)
        if (!all_ascii_word_bytes(_mm_set1_epi64x(static_cast<long long>((uint64_t{b} << 32) | a)))) return nullptr;
#else
        static_assert(Scan != ByteScan::Sse2, "SSE2 scans need an SSE2 target");
#endif
      } else {
        auto at = [&](size_t k) { return kNotNameByte[p[k]]; };
        if ((at(1) | at(2) | at(3) | at(n - 4) | at(n - 3) | at(n - 2) | at(n - 1)) != 0) return nullptr;
      }
    }
  } else if (n - 1 < 3) {  // 1 to 3 bytes
    first = p[0];
    last = p[n - 1];
    const unsigned char middle = p[n / 2];
    to[0] = static_cast<char>(first);
    to[n / 2] = static_cast<char>(middle);
    to[n - 1] = static_cast<char>(last);
    if ((kNotNameStart[first] | kNotNameByte[middle] | kNotNameByte[last]) != 0) return nullptr;
  } else {
    return nullptr;  // empty or longer
  }
  // may_be_reserved without its range checks: n is at most 16, and no reserved word has one
  // letter.
  resembles = (kShortName.lengths_by_ends[ends_index(static_cast<char>(first), static_cast<char>(last))] >> n) & 1;
  return to + n;
}

bool is_reserved_for_unquoted_name(std::string_view word) { return reserved_word(word); }

bool is_well_formed_name(std::string_view text, bool allow_reserved) {
  size_t i = 0;
  const size_t n = text.size();
  if (n == 0) return false;
  // Nearly every name is one plain ASCII word: decided in one tight scan.
  if (const auto c0 = static_cast<unsigned char>(text[0]); c0 < 0x80 && (kNameClasses[c0] & kWordStart)) {
    size_t k = 1;
    while (k < n && (kNameClasses[static_cast<unsigned char>(text[k])] & kAsciiWordChar)) ++k;
    if (k == n) return allow_reserved || !reserved_word(text);
  }
  while (true) {
    if (i >= n) return false;  // empty segment (trailing dot)
    if (text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        ++i;
      }
      if (!closed) return false;
    } else {
      if (!(kNameClasses[static_cast<unsigned char>(text[i])] & kWordStart)) return false;
      const size_t start = i;
      for (; i < n; ++i) {
        const uint8_t cls = kNameClasses[static_cast<unsigned char>(text[i])];
        if (cls & kAsciiWordChar) continue;
        if (!(cls & kWordChar)) break;
        // A byte above ASCII may start a Unicode space, which would split the name in two.
        if (unicode_space_len(text, i) != 0) return false;
      }
      if (!allow_reserved && reserved_word(text.substr(start, i - start))) return false;
    }
    if (i == n) return true;
    if (text[i] != '.') return false;
    ++i;
  }
}

// Texts the tree keeps verbatim (number and placeholder spellings, type names, date parts,
// escape and dollar-quoted string bodies) are printed verbatim only when they cannot end the
// construct they stand in; a tree built from untrusted text then still prints one inert value
// or name, never SQL of its own. Parsed trees always pass these checks.
namespace {

constexpr bool is_alnum_ascii(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// 1, 1.5, .5, 1e-5, 0x1F, 1_000, -5 (built with its sign)
bool is_safe_number(std::string_view t) {
  if (t.empty()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (is_alnum_ascii(c) || c == '_' || c == '.') continue;
    if ((c == '-' || c == '+') && (i == 0 || t[i - 1] == 'e' || t[i - 1] == 'E') && i + 1 < t.size() &&
        t[i + 1] != '-' && t[i + 1] != '+') {
      continue;
    }
    return false;
  }
  return true;
}

// ?, ?1, $1, :name, @name, $name
// The characters after the sigil are exactly those the tokenizer keeps in one placeholder
// token: digits after '?'; name characters (non-ASCII bytes included) otherwise, with '$'
// allowed except after a '$' sigil, where it would open a dollar-quoted string.
bool is_safe_placeholder(std::string_view t) {
  if (t.empty() || (t[0] != '?' && t[0] != '$' && t[0] != ':' && t[0] != '@')) return false;
  for (size_t i = 1; i < t.size(); ++i) {
    const char c = t[i];
    if (t[0] == '?') {
      if (c < '0' || c > '9') return false;
      continue;
    }
    const bool name_char = is_alnum_ascii(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
    if (!name_char && !(c == '$' && t[0] != '$')) return false;
  }
  return true;
}

// YEAR, DAY, TIMESTAMP, REPLACE, a dollar tag: words separated by single blanks.
bool is_safe_words(std::string_view t, bool allow_empty) {
  if (t.empty()) return allow_empty;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (is_alnum_ascii(c) || c == '_') continue;
    if (c == ' ' && i > 0 && i + 1 < t.size() && t[i - 1] != ' ') continue;
    return false;
  }
  return true;
}

// The raw body of E'...': every quote doubled or escaped, no backslash left to escape the
// closing quote.
bool is_safe_escape_body(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\') {
      if (i + 1 >= t.size()) return false;
      ++i;
    } else if (t[i] == '\'') {
      if (i + 1 >= t.size() || t[i + 1] != '\'') return false;
      ++i;
    }
  }
  return true;
}

// INTEGER, VARCHAR(10), DECIMAL(10, 2), INTEGER[], STRUCT(a INTEGER, "b c" VARCHAR),
// ENUM('x', 'y'), TIMESTAMP WITH TIME ZONE: balanced brackets, closed quotes, no comment or
// statement separator.
bool is_safe_type_text(std::string_view t) {
  if (t.empty()) return false;
  int parens = 0;
  int brackets = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t j = i + 1;
      while (true) {
        if (j >= t.size()) return false;
        if (t[j] == c) {
          if (j + 1 < t.size() && t[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      i = j;
      continue;
    }
    if (is_alnum_ascii(c) || c == '_' || c == '$' || c == ' ' || c == ',' || c == '.' ||
        static_cast<unsigned char>(c) >= 0x80) {
      continue;
    }
    // A negative number parameter (-1, -.5); never "--", which would open a comment.
    auto digit_at = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
    if (c == '-' && (digit_at(i + 1) || (i + 1 < t.size() && t[i + 1] == '.' && digit_at(i + 2)))) continue;
    if (c == '(') {
      ++parens;
    } else if (c == ')') {
      if (--parens < 0) return false;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      if (--brackets < 0) return false;
    } else {
      return false;
    }
  }
  return parens == 0 && brackets == 0;
}

}  // namespace

void Writer::data_type(const AstDataType& t) {
  if (is_safe_type_text(t.text)) {
    put(t.text);
  } else {
    quoted(t.text, '"', '"');
  }
}

void Writer::word_text(std::string_view text, char quote) {
  if (is_safe_words(text, false)) {
    put(text);
  } else {
    quoted(text, quote, quote);
  }
}

namespace {

constexpr std::string_view operator_spelling(AstBinaryOperator op) {
  switch (op) {
    case AstBinaryOperator::Or: return "OR";
    case AstBinaryOperator::And: return "AND";
    case AstBinaryOperator::Eq: return "=";
    case AstBinaryOperator::NotEq: return "<>";
    case AstBinaryOperator::Lt: return "<";
    case AstBinaryOperator::LtEq: return "<=";
    case AstBinaryOperator::Gt: return ">";
    case AstBinaryOperator::GtEq: return ">=";
    case AstBinaryOperator::NullSafeEq: return "<=>";
    case AstBinaryOperator::Plus: return "+";
    case AstBinaryOperator::Minus: return "-";
    case AstBinaryOperator::Multiply: return "*";
    case AstBinaryOperator::Divide: return "/";
    case AstBinaryOperator::IntegerDivide: return "//";
    case AstBinaryOperator::Modulo: return "%";
    case AstBinaryOperator::StringConcat: return "||";
    case AstBinaryOperator::BitwiseAnd: return "&";
    case AstBinaryOperator::BitwiseOr: return "|";
    case AstBinaryOperator::BitwiseXor: return "#";
    case AstBinaryOperator::ShiftLeft: return "<<";
    case AstBinaryOperator::ShiftRight: return ">>";
    case AstBinaryOperator::Exponent: return "^";
    case AstBinaryOperator::RegexMatch: return "~";
    case AstBinaryOperator::RegexIMatch: return "~*";
    case AstBinaryOperator::RegexNotMatch: return "!~";
    case AstBinaryOperator::RegexNotIMatch: return "!~*";
    case AstBinaryOperator::JsonArrow: return "->";
    case AstBinaryOperator::JsonLongArrow: return "->>";
    case AstBinaryOperator::Contains: return "@>";
    case AstBinaryOperator::ContainedBy: return "<@";
    case AstBinaryOperator::Overlaps: return "&&";
  }
  return "?";
}

// Each operator with a blank on either side, padded so that it is copied with one 8-byte move.
struct SpacedOperator {
  char text[8] = {};
  uint8_t size = 0;
};
constexpr size_t kOperatorCount = static_cast<size_t>(AstBinaryOperator::Overlaps) + 1;
constexpr std::array<SpacedOperator, kOperatorCount> kSpacedOperators = [] {
  std::array<SpacedOperator, kOperatorCount> t{};
  for (size_t i = 0; i < kOperatorCount; ++i) {
    const std::string_view op = operator_spelling(static_cast<AstBinaryOperator>(i));
    t[i].text[0] = ' ';
    for (size_t k = 0; k < op.size(); ++k) t[i].text[k + 1] = op[k];
    t[i].text[op.size() + 1] = ' ';
    t[i].size = static_cast<uint8_t>(op.size() + 2);
  }
  return t;
}();
static_assert([] {
  for (const SpacedOperator& o : kSpacedOperators)
    if (o.size > 6) return false;
  return true;
}());

}  // namespace

std::string_view binary_operator_sql(AstBinaryOperator op) { return operator_spelling(op); }

[[gnu::always_inline]] inline void Writer::put_spaced_operator(AstBinaryOperator op) {
  const auto i = static_cast<size_t>(op);
  if (i >= kOperatorCount) {
    put(' ');
    put(operator_spelling(op));
    put(' ');
    return;
  }
  if (end_ - cur_ < 8) flush();
  std::memcpy(cur_, kSpacedOperators[i].text, 8);
  cur_ += kSpacedOperators[i].size;
}

// ---------------------------------------------------------------------------------------------
// Names

void Writer::flush() {
  out_.append(buffer_, static_cast<size_t>(cur_ - buffer_));
  cur_ = buffer_;
}

void Writer::put_long(std::string_view text) {
  // A name of more than 16 bytes that still fits is copied into the buffer as it stands: the
  // buffer is handed over only when full, not before every long name.
  if (text.size() <= static_cast<size_t>(end_ - cur_)) {
    std::memcpy(cur_, text.data(), text.size());
    cur_ += text.size();
    return;
  }
  flush();
  if (text.size() >= kBufferSize) {
    out_.append(text);
  } else {
    std::memcpy(cur_, text.data(), text.size());
    cur_ += text.size();
  }
}

void Writer::insert_space(size_t at) {
  flush();
  out_.insert(at, 1, ' ');
}

// Whether the text holds `close` is tested with the same loads as copy_short, each 8-byte word
// tested for it all at once. (An SSE2 form of this test measured no faster in the printer
// benchmarks, so there is only this one.)
[[gnu::always_inline]] inline char* put_short_quoted(std::string_view text, char open, char close, char* to) {
  const size_t n = text.size();
  const char* const p = text.data();
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  auto has_zero_byte = [](uint64_t v) { return ((v - kOnes) & ~v & (kOnes << 7)) != 0; };
  const uint64_t pattern = kOnes * static_cast<unsigned char>(close);
  bool has_close;
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    has_close = has_zero_byte(a ^ pattern) || has_zero_byte(b ^ pattern);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    has_close = has_zero_byte(((uint64_t{b} << 32) | a) ^ pattern);
  } else {
    has_close = n > 0 && (p[0] == close || p[n / 2] == close || p[n - 1] == close);
  }
  if (has_close) return nullptr;
  to[0] = open;
  copy_short(to + 1, p, n);
  to[n + 1] = close;
  return to + n + 2;
}

char* write_short_quoted(std::string_view text, char open, char close, char* to) {
  return put_short_quoted(text, open, close, to);
}

char* write_short_word_with(ByteScan scan, const AstIdent& id, char* to, bool& resembles) {
#if defined(__SSE2__)
  if (scan == ByteScan::Sse2) return write_short_word<ByteScan::Sse2>(id, to, resembles);
#endif
  (void)scan;
  return write_short_word<ByteScan::Portable>(id, to, resembles);
}

void Writer::quoted(std::string_view text, char open, char close) {
  const size_t n = text.size();
  // A short text without the closing character, the usual case, is copied whole.
  if (n <= 16 && static_cast<size_t>(end_ - cur_) >= n + 2) {
    if (char* end = put_short_quoted(text, open, close, cur_)) {
      cur_ = end;
      return;
    }
  }
  quoted_runs(text, open, close);
}

// Appended in runs, each closing character doubled.
void Writer::quoted_runs(std::string_view text, char open, char close) {
  put(open);
  size_t from = 0;
  for (size_t at = text.find(close); at != std::string_view::npos; at = text.find(close, from)) {
    put(text.substr(from, at + 1 - from));
    put(close);
    from = at + 1;
  }
  put(text.substr(from));
  put(close);
}

// The common name, an unquoted short plain word that is not reserved, is decided and copied
// here; everything else goes to ident_checked. A name that resembles a reserved word is
// written all the same and looked up afterwards, so that no call is made on the way.
void Writer::ident(const AstIdent& id) {
  if (end_ - cur_ >= 16) {
    bool resembles = false;
    char* const start = cur_;
    if (char* end = write_short_word<kByteScan>(id, start, resembles)) {
      cur_ = end;
      if (resembles) recheck_ident(id, start);
      return;
    }
  }
  ident_checked(id);
}

// A short plain name written by ident that resembles a reserved word: when it is one, it is
// taken back and printed by the general path.
void Writer::recheck_ident(const AstIdent& id, char* start) {
  if (reserved_lookup(id.value)) {
    cur_ = start;
    ident_checked(id);
  }
}

void Writer::ident_checked(const AstIdent& id) {
  switch (id.quote_style) {
    case 0:
      if (is_well_formed_name(id.value, /*allow_reserved=*/false)) {
        put(id.value);
      } else {
        quoted(id.value, '"', '"');
      }
      return;
    case '[':
      quoted(id.value, '[', ']');
      return;
    case '`':
      quoted(id.value, '`', '`');
      return;
    case '\'':
      quoted(id.value, '\'', '\'');
      return;
    default:
      quoted(id.value, '"', '"');
      return;
  }
}

namespace {

// Reserved words that are also function names, read as the function where a call stands:
// printed bare, they still call it. Any other reserved word before "(" reads as something else
// (not(x) negates, interval(x) casts, distinct(x) and all(x) mark a select item), so such a
// name is printed quoted.
constexpr std::string_view kReservedFunctionNames[] = {
    "array", "current_catalog", "current_date", "current_role", "current_schema", "current_time", "current_timestamp",
    "current_user", "filter", "glob", "left", "localtime", "localtimestamp", "right", "session_user", "user"};

bool is_leading_reserved_non_function(std::string_view value) {
  const std::string_view first = value.substr(0, value.find('.'));
  if (!reserved_word(first)) return false;
  for (std::string_view name : kReservedFunctionNames) {
    if (name.size() != first.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = (first[i] >= 'A' && first[i] <= 'Z' ? static_cast<char>(first[i] - 'A' + 'a') : first[i]) == name[i];
    if (same) return false;
  }
  return true;
}

}  // namespace

// quotes_unquoted_name, by the same tests ident and function_name_part make.
bool quotes_unquoted_name_checked(std::string_view word, bool leading_function_name) {
  if (!leading_function_name) return !is_well_formed_name(word, /*allow_reserved=*/false);
  return !is_well_formed_name(word, /*allow_reserved=*/true) || is_leading_reserved_non_function(word);
}

void Writer::function_name_part(const AstIdent& id, bool leading) {
  // As in ident: a short plain word prints bare unless, leading, it may be reserved.
  if (end_ - cur_ >= 16) {
    bool resembles = false;
    char* const end = write_short_word<kByteScan>(id, cur_, resembles);
    if (end != nullptr && !(leading && resembles)) {
      cur_ = end;
      return;
    }
  }
  function_name_part_checked(id, leading);
}

void Writer::function_name_part_checked(const AstIdent& id, bool leading) {
  if (id.quote_style == 0 && is_well_formed_name(id.value, /*allow_reserved=*/true) &&
      !(leading && is_leading_reserved_non_function(id.value))) {
    put(id.value);
  } else if (id.quote_style == 0) {
    quoted(id.value, '"', '"');
  } else {
    ident(id);
  }
}

void Writer::qualified_name(const AstQualifiedName& name) {
  // The usual one-part name is handed on; longer ones take the loop.
  if (name.parts.size() == 1) {
    ident(name.parts[0]);
    return;
  }
  qualified_name_parts(name);
}

void Writer::qualified_name_parts(const AstQualifiedName& name) {
  bool first = true;
  for (const auto& part : name.parts) {
    if (!first) put('.');
    first = false;
    ident(part);
  }
}

// ---------------------------------------------------------------------------------------------
// Expressions

void Writer::operand(const AstExpr& e, Precedence min) {
  // Names and calls bind tightest: no need to work out their precedence.
  switch (e.kind()) {
    case AstExprKind::Identifier:
      ident(*std::get_if<AstIdent>(&e.node));
      return;
    case AstExprKind::CompoundIdentifier:
      compound_ident(*std::get_if<AstCompoundIdent>(&e.node));
      return;
    case AstExprKind::FunctionCall:
      function_call(*std::get_if<AstFunctionCall>(&e.node));
      return;
    default:
      break;
  }
  operand_other(e, min);
}

// Out of line, so that operand itself only ever hands on and saves no registers.
void Writer::operand_other(const AstExpr& e, Precedence min) {
  if (expr_precedence(e) < min) {
    put('(');
    expr(e);
    put(')');
  } else {
    expr(e);
  }
}

namespace {
// Asks for both ends of an expression node's block: its kind is stored at the end, its fields
// at the start.
[[gnu::always_inline]] inline void prefetch_node(const AstExpr& e) {
  __builtin_prefetch(&e);
  __builtin_prefetch(reinterpret_cast<const char*>(&e) + sizeof(AstExpr) - 1);
}
}  // namespace

// The operator and the right operand of one link.
[[gnu::always_inline]] inline void Writer::binary_right(const AstBinaryOp& b) {
  put_spaced_operator(b.op);
  if (!b.right) return;
  const AstBinaryOp* rb = b.right->as<AstBinaryOp>();
  if (rb != nullptr && rb->op == b.op && is_associative(b.op)) {
    expr(*b.right);
  } else {
    operand(*b.right, next_level(binary_precedence(b.op)));
  }
}

void Writer::binary_chain(const AstBinaryOp& top) {
  // Most operations stand alone (a = b): their left operand is no link of a chain, and no
  // spine needs walking.
  const AstBinaryOp* lb = top.left ? top.left->as<AstBinaryOp>() : nullptr;
  if (lb != nullptr && bare_left_operand(top.op, lb->op)) {
    binary_spine(top);
    return;
  }
  if (top.left) operand(*top.left, left_min(top.op));
  binary_right(top);
}

void Writer::binary_spine(const AstBinaryOp& top) {
  // A left-deep chain (a AND b AND c ...) is walked along its left spine without recursion,
  // so chains of any accepted length print on a small stack.
  // The first links stay in a fixed array; a longer chain continues in a heap vector.
  constexpr size_t kLocal = 16;
  const AstBinaryOp* local[kLocal];
  std::vector<const AstBinaryOp*> more;
  size_t depth = 0;
  const AstBinaryOp* cur = &top;
  local[depth++] = cur;
  while (cur->left) {
    const AstBinaryOp* lb = cur->left->as<AstBinaryOp>();
    if (lb == nullptr || !bare_left_operand(cur->op, lb->op)) break;
    if (depth < kLocal) {
      local[depth] = lb;
    } else {
      more.push_back(lb);
    }
    ++depth;
    cur = lb;
  }
  if (cur->left) operand(*cur->left, left_min(cur->op));
  // A long chain is far larger than the caches: the walk back up asks for the links (and then
  // their right operands) a few links ahead, so each is in the cache when its turn comes.
  constexpr size_t kLinksAhead = 16;
  auto link = [&](size_t d) -> const AstBinaryOp* { return d < kLocal ? local[d] : more[d - kLocal]; };
  while (depth > 0) {
    --depth;
    if (depth >= kLinksAhead) {
      __builtin_prefetch(link(depth - kLinksAhead));
      const AstBinaryOp* near = link(depth - kLinksAhead / 2);
      if (near->right) prefetch_node(*near->right);
    }
    binary_right(*link(depth));
  }
}

void Writer::unary(const AstUnaryOp& u) {
  if (u.op == AstUnaryOperator::Not) {
    put("NOT ");
    if (u.operand) operand(*u.operand, Precedence::Not);
    return;
  }
  put(u.op == AstUnaryOperator::Minus ? '-' : u.op == AstUnaryOperator::Plus ? '+' : '~');
  if (!u.operand) return;
  const size_t at = position();
  operand(*u.operand, Precedence::Prefix);
  // `- -5` must not become `--5`, which starts a comment.
  if (position() > at && is_operator_char(byte_at(at))) insert_space(at);
}

namespace {

// Bytes a number is made of when it has no sign: digits, letters (exponents, hex digits,
// suffixes), '_' and '.'.
constexpr std::array<bool, 256> kNumberBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = is_alnum_ascii(static_cast<char>(c)) || c == '_' || c == '.';
  return t;
}();

// A number spelled with these bytes only, the usual case, is safe without further checks.
inline bool is_unsigned_number_text(std::string_view t) {
  bool all = !t.empty();
  for (const char c : t) all &= kNumberBytes[static_cast<unsigned char>(c)];
  return all;
}

}  // namespace

// Strings and plain numbers here; the other kinds in literal_other.
void Writer::literal(const AstLiteral& lit) {
  if (lit.kind == AstLiteralKind::String) {
    quoted(lit.text, '\'', '\'');
    return;
  }
  if (lit.kind == AstLiteralKind::Number && is_unsigned_number_text(lit.text)) {
    put(lit.text);
    return;
  }
  literal_other(lit);
}

void Writer::literal_other(const AstLiteral& lit) {
  switch (lit.kind) {
    case AstLiteralKind::Number:
      if (is_safe_number(lit.text)) {
        put(lit.text);
      } else {
        quoted(lit.text, '\'', '\'');
      }
      return;
    case AstLiteralKind::Placeholder:
      if (is_safe_placeholder(lit.text)) {
        put(lit.text);
      } else {
        quoted(lit.text, '\'', '\'');
      }
      return;
    case AstLiteralKind::String:
      quoted(lit.text, '\'', '\'');
      return;
    case AstLiteralKind::Boolean:
      put(lit.boolean ? "true"sv : "false"sv);
      return;
    case AstLiteralKind::Null:
      put("NULL");
      return;
    case AstLiteralKind::TypedString:
      if (is_safe_words(lit.type_name, false)) {
        put(lit.type_name);
        put(' ');
      }
      quoted(lit.text, '\'', '\'');
      return;
    case AstLiteralKind::EscapeString:
      // The text between the quotes is kept raw (backslash escapes and doubled quotes as written).
      if (is_safe_escape_body(lit.text)) {
        put("E'");
        put(lit.text);
        put('\'');
      } else {
        quoted(lit.text, '\'', '\'');
      }
      return;
    case AstLiteralKind::NationalString:
      put('N');
      quoted(lit.text, '\'', '\'');
      return;
    case AstLiteralKind::HexString:
      put('X');
      quoted(lit.text, '\'', '\'');
      return;
    case AstLiteralKind::DollarString:
      if (!is_safe_words(lit.type_name, true) || lit.type_name.find(' ') != std::string::npos ||
          (!lit.type_name.empty() && lit.type_name[0] >= '0' && lit.type_name[0] <= '9') ||
          lit.text.find('$' + lit.type_name.str() + '$') != std::string::npos ||
          // Only with the empty tag can a body's last '$' and the closing "$$" be read as "$$"
          // plus a stray '$'; a tag starts with a letter, so "$" + "$tag$" closes where it should.
          (lit.type_name.empty() && !lit.text.empty() && lit.text.back() == '$')) {
        quoted(lit.text, '\'', '\'');
        return;
      }
      put('$');
      put(lit.type_name);
      put('$');
      put(lit.text);
      put('$');
      put(lit.type_name);
      put('$');
      return;
    case AstLiteralKind::Default:
      put("DEFAULT");
      return;
  }
}

void Writer::expr_list(const std::vector<AstExpr>& list) {
  bool first = true;
  for (const auto& e : list) {
    if (!first) put(", ");
    first = false;
    expr(e);
  }
}

void Writer::order_by_item(const AstOrderByExpr& item) {
  if (item.expr) expr(*item.expr);
  if (item.using_op) {
    put(" USING ");
    put(binary_operator_sql(*item.using_op));
  } else if (item.asc) {
    put(*item.asc ? " ASC"sv : " DESC"sv);
  }
  if (item.nulls_first) put(*item.nulls_first ? " NULLS FIRST"sv : " NULLS LAST"sv);
}

void Writer::order_by_list(const std::vector<AstOrderByExpr>& items) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) put(", ");
    first = false;
    order_by_item(item);
  }
}

void Writer::frame_bound(const AstFrameBound& b) {
  switch (b.kind) {
    case AstFrameBoundKind::CurrentRow:
      put("CURRENT ROW");
      return;
    case AstFrameBoundKind::UnboundedPreceding:
      put("UNBOUNDED PRECEDING");
      return;
    case AstFrameBoundKind::UnboundedFollowing:
      put("UNBOUNDED FOLLOWING");
      return;
    case AstFrameBoundKind::Preceding:
    case AstFrameBoundKind::Following:
      // The offset stands before a keyword and inside BETWEEN ... AND: keep boolean
      // operators from reaching across.
      if (b.offset) operand(*b.offset, Precedence::Other);
      put(b.kind == AstFrameBoundKind::Preceding ? " PRECEDING"sv : " FOLLOWING"sv);
      return;
  }
}

void Writer::window_spec(const AstWindowSpec& spec) {
  put('(');
  bool any = false;
  auto sep = [&] {
    if (any) put(' ');
    any = true;
  };
  if (spec.base_window) {
    sep();
    ident(*spec.base_window);
  }
  if (!spec.partition_by.empty()) {
    sep();
    put("PARTITION BY ");
    expr_list(spec.partition_by);
  }
  if (!spec.order_by.empty()) {
    sep();
    put("ORDER BY ");
    order_by_list(spec.order_by);
  }
  if (spec.frame) {
    sep();
    const AstWindowFrame& f = *spec.frame;
    put(f.units == AstFrameUnits::Rows ? "ROWS "sv : f.units == AstFrameUnits::Range ? "RANGE "sv : "GROUPS "sv);
    if (f.end) {
      put("BETWEEN ");
      frame_bound(f.start);
      put(" AND ");
      frame_bound(*f.end);
    } else {
      frame_bound(f.start);
    }
    switch (f.exclude) {
      case AstFrameExclude::None: break;
      case AstFrameExclude::CurrentRow: put(" EXCLUDE CURRENT ROW"); break;
      case AstFrameExclude::Group: put(" EXCLUDE GROUP"); break;
      case AstFrameExclude::Ties: put(" EXCLUDE TIES"); break;
      case AstFrameExclude::NoOthers: put(" EXCLUDE NO OTHERS"); break;
    }
  }
  put(')');
}

void Writer::function_arg(const AstFunctionArg& arg) {
  auto arg_operator = [&] {
    switch (arg.arg_operator) {
      case AstArgOperator::Assign:
        put(" := ");
        return;
      case AstArgOperator::Equals:
        put(" = ");
        return;
      case AstArgOperator::None:
      case AstArgOperator::Arrow:
        put(" => ");
        return;
    }
  };
  switch (arg.kind) {
    case AstFunctionArgKind::Unnamed:
      break;
    case AstFunctionArgKind::Named:
      ident(arg.name);
      arg_operator();
      break;
    case AstFunctionArgKind::ExprNamed:
      // The name expression stands before an operator of its own: keep it one operand.
      if (arg.name_expr) operand(*arg.name_expr, Precedence::Postfix);
      arg_operator();
      break;
  }
  if (const auto* e = std::get_if<Box<AstExpr>>(&arg.value)) {
    if (*e) expr(**e);
  } else if (std::holds_alternative<AstWildcardArg>(arg.value)) {
    put('*');
  } else if (const auto* q = std::get_if<AstQualifiedWildcardArg>(&arg.value)) {
    qualified_name(q->qualifier);
    put(".*");
  }
}

namespace {

std::string_view null_treatment_text(AstNullTreatment t) {
  return t == AstNullTreatment::IgnoreNulls ? " IGNORE NULLS" : " RESPECT NULLS";
}

}  // namespace

void Writer::function_call(const AstFunctionCall& call) {
  bool first = true;
  for (const auto& part : call.name.parts) {
    if (!first) put('.');
    function_name_part(part, first);
    first = false;
  }
  if (call.parameters()) {
    put('(');
    expr_list(*call.parameters());
    put(')');
  }
  // IGNORE / RESPECT NULLS goes inside the parentheses after the arguments (DuckDB's place);
  // with no argument list or no argument there is nothing for it to follow, so it stays after
  // the call, where the parser also reads it.
  const auto* arg_list = std::get_if<AstFunctionArgList>(&call.args);
  if (call.syntax != AstCallSyntax::Plain && arg_list != nullptr) {
    standard_call_args(call.syntax, call.trim_side, *arg_list);
    return;
  }
  const bool null_treatment_inside = call.null_treatment && arg_list && !arg_list->args.empty();
  if (const auto* list = arg_list) {
    put('(');
    if (list->duplicate_treatment) {
      put(*list->duplicate_treatment == AstDuplicateTreatment::Distinct ? "DISTINCT "sv : "ALL "sv);
    }
    bool first_arg = true;
    for (const auto& arg : list->args) {
      if (!first_arg) put(", ");
      first_arg = false;
      // The usual argument, a plain expression, without the general argument writer.
      const auto* value = std::get_if<Box<AstExpr>>(&arg.value);
      if (arg.kind == AstFunctionArgKind::Unnamed && value != nullptr) {
        if (*value) expr(**value);
      } else {
        function_arg(arg);
      }
    }
    if (!call.order_by().empty()) {
      put(" ORDER BY ");
      order_by_list(call.order_by());
    }
    if (null_treatment_inside) put(null_treatment_text(*call.null_treatment));
    put(')');
  } else if (const auto* sub = std::get_if<AstFunctionArgsSubquery>(&call.args)) {
    put('(');
    if (sub->query) query(*sub->query);
    put(')');
  }
  if (!call.within_group().empty()) {
    put(" WITHIN GROUP (ORDER BY ");
    order_by_list(call.within_group());
    put(')');
  }
  if (call.filter()) {
    put(" FILTER (WHERE ");
    expr(*call.filter());
    put(')');
  }
  if (call.null_treatment && !null_treatment_inside) put(null_treatment_text(*call.null_treatment));
  if (call.over()) {
    put(" OVER ");
    if (const auto* spec = std::get_if<AstWindowSpec>(&*call.over())) {
      window_spec(*spec);
    } else {
      ident(std::get<AstIdent>(*call.over()));
    }
  }
}

void Writer::standard_call_args(AstCallSyntax syntax, AstTrimSide side, const AstFunctionArgList& list) {
  // The arguments in order, each behind its keyword; a built call with fewer arguments than
  // its form names prints what it has.
  const auto& args = list.args;
  size_t next = 0;
  auto arg = [&](std::string_view before) {
    if (next >= args.size()) return;
    put(before);
    function_arg(args[next++]);
  };
  put('(');
  switch (syntax) {
    case AstCallSyntax::Plain:
      break;
    case AstCallSyntax::SubstringFrom:
      arg("");
      arg(" FROM ");
      arg(" FOR ");
      break;
    case AstCallSyntax::SubstringFor:
      arg("");
      arg(" FOR ");
      break;
    case AstCallSyntax::Position:
      // The first operand must not read as an IN test.
      if (!args.empty()) {
        const AstExpr* first = args[0].expr();
        if (first != nullptr) {
          operand(*first, Precedence::Other);
        } else {
          function_arg(args[0]);
        }
        next = 1;
      }
      arg(" IN ");
      break;
    case AstCallSyntax::Overlay:
      arg("");
      arg(" PLACING ");
      arg(" FROM ");
      arg(" FOR ");
      break;
    case AstCallSyntax::TrimFrom:
    case AstCallSyntax::TrimSide: {
      std::string_view side_word = side == AstTrimSide::Both       ? "BOTH"sv
                                   : side == AstTrimSide::Leading  ? "LEADING"sv
                                   : side == AstTrimSide::Trailing ? "TRAILING"sv
                                                                   : ""sv;
      put(side_word);
      if (syntax == AstCallSyntax::TrimSide) {
        arg(side_word.empty() ? ""sv : " "sv);
        while (next < args.size()) arg(", ");
        break;
      }
      if (args.size() >= 2) arg(side_word.empty() ? ""sv : " "sv);
      put(side_word.empty() && args.size() < 2 ? "FROM "sv : " FROM "sv);
      arg("");
      while (next < args.size()) arg(", ");
      break;
    }
  }
  put(')');
}

void Writer::case_expr(const AstCase& c) {
  put("CASE");
  if (c.operand) {
    put(' ');
    expr(*c.operand);
  }
  const size_t n = std::min(c.conditions.size(), c.results.size());
  for (size_t i = 0; i < n; ++i) {
    put(" WHEN ");
    expr(c.conditions[i]);
    put(" THEN ");
    expr(c.results[i]);
  }
  if (c.else_result) {
    put(" ELSE ");
    expr(*c.else_result);
  }
  put(" END");
}

void Writer::subscript(const AstSubscript& s) {
  if (s.expr) {
    // x::T[1] would read as a cast to an array type.
    const auto* cast = s.expr->as<AstCast>();
    if (cast != nullptr && cast->kind == AstCastKind::DoubleColon) {
      put('(');
      expr(*s.expr);
      put(')');
    } else {
      operand(*s.expr, Precedence::Postfix);
    }
  }
  put('[');
  if (s.is_slice) {
    if (s.lower) expr(*s.lower);
    put(':');
    if (s.upper) {
      expr(*s.upper);
    } else if (s.stride) {
      put(' ');  // `1::2` would read as a cast
    }
    if (s.stride) {
      put(':');
      expr(*s.stride);
    }
  } else if (s.index) {
    expr(*s.index);
  }
  put(']');
}

// The frequent kinds are handed on from a small function that keeps no state of its own; the
// rest are printed by expr_other. Tested one by one, most frequent first, not by a jump table:
// an indirect jump whose target changes from node to node is mispredicted most of the time by a
// predictor that other code has just trained, and a test per kind costs less than that.
void Writer::expr(const AstExpr& e) {
  const AstExprKind kind = e.kind();
  if (kind == AstExprKind::CompoundIdentifier) {
    compound_ident(*std::get_if<AstCompoundIdent>(&e.node));
    return;
  }
  if (kind == AstExprKind::BinaryOp) {
    binary_chain(*std::get_if<AstBinaryOp>(&e.node));
    return;
  }
  if (kind == AstExprKind::FunctionCall) {
    function_call(*std::get_if<AstFunctionCall>(&e.node));
    return;
  }
  if (kind == AstExprKind::Identifier) {
    ident(*std::get_if<AstIdent>(&e.node));
    return;
  }
  if (kind == AstExprKind::Literal) {
    literal(*std::get_if<AstLiteral>(&e.node));
    return;
  }
  expr_other(e);
}

void Writer::compound_ident(const AstCompoundIdent& c) {
  // The usual qualified name, two short plain parts: one check for room, the copies made
  // through a local cursor, no call on the way. Any other name starts over in the general
  // path.
  if (c.parts.size() == 2 && end_ - cur_ >= 34) {
    const AstIdent* part = c.parts.data();
    bool resembles_first = false;
    bool resembles_second = false;
    if (char* dot = write_short_word<kByteScan>(part[0], cur_, resembles_first)) {
      *dot = '.';
      if (char* after = write_short_word<kByteScan>(part[1], dot + 1, resembles_second)) {
        if (resembles_first || resembles_second) {
          recheck_compound_ident(c);
        } else {
          cur_ = after;
        }
        return;
      }
    }
  }
  compound_ident_general(c);
}

// A two-part name written by compound_ident, not yet taken into the output, with a part that
// resembles a reserved word: kept when neither part is one, printed by the general path when
// one is.
void Writer::recheck_compound_ident(const AstCompoundIdent& c) {
  const std::string_view first = c.parts[0].value;
  const std::string_view second = c.parts[1].value;
  if (reserved_word(first) || reserved_word(second)) {
    compound_ident_general(c);
  } else {
    cur_ += first.size() + 1 + second.size();
  }
}

void Writer::compound_ident_general(const AstCompoundIdent& c) {
  const AstIdent* part = c.parts.data();
  const AstIdent* const end = part + c.parts.size();
  if (part == end) return;
  ident(*part);
  for (++part; part != end; ++part) {
    put('.');
    ident(*part);
  }
}

void Writer::expr_other(const AstExpr& e) {
  switch (e.kind()) {
    case AstExprKind::Identifier:
    case AstExprKind::CompoundIdentifier:
    case AstExprKind::Literal:
    case AstExprKind::BinaryOp:
    case AstExprKind::FunctionCall:
      expr(e);
      return;
    case AstExprKind::UnaryOp:
      unary(std::get<AstUnaryOp>(e.node));
      return;
    case AstExprKind::Nested: {
      const auto& n = std::get<AstNested>(e.node);
      put('(');
      if (n.inner) expr(*n.inner);
      put(')');
      return;
    }
    case AstExprKind::IsNull: {
      const auto& n = std::get<AstIsNull>(e.node);
      if (n.operand) operand(*n.operand, Precedence::Is);
      put(n.negated ? " IS NOT NULL"sv : " IS NULL"sv);
      return;
    }
    case AstExprKind::IsBool: {
      const auto& n = std::get<AstIsBool>(e.node);
      if (n.operand) operand(*n.operand, Precedence::Is);
      put(n.negated ? " IS NOT "sv : " IS "sv);
      put(n.value == AstTruthValue::True ? "TRUE"sv : n.value == AstTruthValue::False ? "FALSE"sv : "UNKNOWN"sv);
      return;
    }
    case AstExprKind::IsDistinctFrom: {
      const auto& n = std::get<AstIsDistinctFrom>(e.node);
      if (n.left) operand(*n.left, Precedence::Is);
      if (n.is_form) {
        put(n.negated ? " IS "sv : " IS NOT "sv);
      } else {
        put(n.negated ? " IS NOT DISTINCT FROM "sv : " IS DISTINCT FROM "sv);
      }
      if (n.right) operand(*n.right, Precedence::Comparison);
      return;
    }
    case AstExprKind::InList: {
      const auto& n = std::get<AstInList>(e.node);
      if (n.expr) operand(*n.expr, Precedence::Other);
      put(n.negated ? " NOT IN ("sv : " IN ("sv);
      expr_list(n.list);
      put(')');
      return;
    }
    case AstExprKind::InSubquery: {
      const auto& n = std::get<AstInSubquery>(e.node);
      if (n.expr) operand(*n.expr, Precedence::Other);
      put(n.negated ? " NOT IN ("sv : " IN ("sv);
      if (n.subquery) query(*n.subquery);
      put(')');
      return;
    }
    case AstExprKind::Between: {
      const auto& n = std::get<AstBetween>(e.node);
      if (n.expr) operand(*n.expr, Precedence::Other);
      put(n.negated ? " NOT BETWEEN "sv : " BETWEEN "sv);
      if (n.low) operand(*n.low, Precedence::Other);
      put(" AND ");
      if (n.high) operand(*n.high, Precedence::Other);
      return;
    }
    case AstExprKind::Like: {
      const auto& n = std::get<AstLike>(e.node);
      if (n.expr) operand(*n.expr, Precedence::Other);
      put(n.negated ? " NOT "sv : " "sv);
      switch (n.kind) {
        case AstLikeKind::Like: put("LIKE "); break;
        case AstLikeKind::ILike: put("ILIKE "); break;
        case AstLikeKind::SimilarTo: put("SIMILAR TO "); break;
        case AstLikeKind::RLike: put("RLIKE "); break;
        case AstLikeKind::Glob: put("GLOB "); break;
      }
      if (n.pattern) operand(*n.pattern, Precedence::Other);
      if (n.escape) {
        put(" ESCAPE ");
        operand(*n.escape, Precedence::Other);
      }
      return;
    }
    case AstExprKind::AnyAll: {
      const auto& n = std::get<AstAnyAll>(e.node);
      if (n.left) operand(*n.left, Precedence::Like);
      put(' ');
      put(binary_operator_sql(n.op));
      put(n.quantifier == AstQuantifier::Any ? " ANY "sv : n.quantifier == AstQuantifier::Some ? " SOME "sv : " ALL "sv);
      // The parentheses belong to the syntax; a subquery, a parenthesised expression or a
      // tuple brings its own.
      const AstExprKind rk = n.right ? n.right->kind() : AstExprKind::Literal;
      if (n.right && (rk == AstExprKind::ScalarSubquery || rk == AstExprKind::Nested || rk == AstExprKind::Tuple)) {
        expr(*n.right);
      } else {
        put('(');
        if (n.right) expr(*n.right);
        put(')');
      }
      return;
    }
    case AstExprKind::Cast: {
      const auto& n = std::get<AstCast>(e.node);
      if (n.kind == AstCastKind::DoubleColon) {
        if (n.expr) operand(*n.expr, Precedence::Postfix);
        put("::");
        data_type(n.type);
        return;
      }
      put(n.kind == AstCastKind::TryCast ? "TRY_CAST("sv : "CAST("sv);
      if (n.expr) expr(*n.expr);
      put(" AS ");
      data_type(n.type);
      put(')');
      return;
    }
    case AstExprKind::AtTimeZone: {
      const auto& n = std::get<AstAtTimeZone>(e.node);
      if (n.timestamp) operand(*n.timestamp, Precedence::AtTimeZone);
      put(" AT TIME ZONE ");
      if (n.zone) operand(*n.zone, Precedence::Collate);
      return;
    }
    case AstExprKind::Extract: {
      const auto& n = std::get<AstExtract>(e.node);
      put("EXTRACT(");
      word_text(n.field, '\'');
      put(" FROM ");
      if (n.expr) expr(*n.expr);
      put(')');
      return;
    }
    case AstExprKind::Collate: {
      const auto& n = std::get<AstCollate>(e.node);
      if (n.expr) operand(*n.expr, Precedence::Collate);
      put(" COLLATE ");
      qualified_name(n.collation);
      return;
    }
    case AstExprKind::Subscript:
      subscript(std::get<AstSubscript>(e.node));
      return;
    case AstExprKind::StructLiteral: {
      put('{');
      bool first = true;
      for (const auto& f : std::get<AstStructLiteral>(e.node).fields) {
        if (!first) put(", ");
        first = false;
        ident(f.key);
        put(": ");
        if (f.value) expr(*f.value);
      }
      put('}');
      return;
    }
    case AstExprKind::MapLiteral: {
      put("MAP {");
      bool first = true;
      for (const auto& entry : std::get<AstMapLiteral>(e.node).entries) {
        if (!first) put(", ");
        first = false;
        if (entry.key) expr(*entry.key);
        put(": ");
        if (entry.value) expr(*entry.value);
      }
      put('}');
      return;
    }
    case AstExprKind::ArrayLiteral: {
      const auto& n = std::get<AstArrayLiteral>(e.node);
      if (n.named) put("ARRAY");
      put('[');
      expr_list(n.elements);
      put(']');
      return;
    }
    case AstExprKind::Tuple: {
      const auto& n = std::get<AstTuple>(e.node);
      // A one-element list in plain parentheses would read back as a parenthesised expression.
      if (n.row_keyword || n.elements.size() == 1) put("ROW");
      put('(');
      expr_list(n.elements);
      put(')');
      return;
    }
    case AstExprKind::Interval: {
      const auto& n = std::get<AstInterval>(e.node);
      put("INTERVAL ");
      // The value is read as a single primary, or a signed one.
      if (n.value) operand(*n.value, expr_precedence(*n.value) == Precedence::Prefix ? Precedence::Prefix : Precedence::Atom);
      if (!n.leading_unit.empty()) {
        put(' ');
        word_text(n.leading_unit, '"');
      }
      if (!n.trailing_unit.empty()) {
        put(" TO ");
        word_text(n.trailing_unit, '"');
      }
      return;
    }
    case AstExprKind::ScalarSubquery: {
      const auto& n = std::get<AstScalarSubquery>(e.node);
      put('(');
      if (n.query) query(*n.query);
      put(')');
      return;
    }
    case AstExprKind::Exists: {
      const auto& n = std::get<AstExists>(e.node);
      put(n.negated ? "NOT EXISTS ("sv : "EXISTS ("sv);
      if (n.subquery) query(*n.subquery);
      put(')');
      return;
    }
    case AstExprKind::Case:
      case_expr(std::get<AstCase>(e.node));
      return;
    case AstExprKind::GroupingSets: {
      put("GROUPING SETS (");
      bool first = true;
      for (const auto& set : std::get<AstGroupingSets>(e.node).sets) {
        if (!first) put(", ");
        first = false;
        put('(');
        expr_list(set);
        put(')');
      }
      put(')');
      return;
    }
    case AstExprKind::Lambda: {
      const auto& n = std::get<AstLambda>(e.node);
      if (n.keyword_form) {
        put("lambda ");
        ident_list(n.params);
        put(": ");
        if (n.body) expr(*n.body);
        return;
      }
      const bool parens = n.parenthesized || n.params.size() != 1;
      if (parens) put('(');
      ident_list(n.params);
      if (parens) put(')');
      put(" -> ");
      // A body that is itself `->` or a lambda would be read as the left side of an arrow.
      if (n.body) operand(*n.body, Precedence::Or);
      return;
    }
    case AstExprKind::FieldAccess:
      field_access(std::get<AstFieldAccess>(e.node));
      return;
    case AstExprKind::ListComprehension: {
      const auto& n = std::get<AstListComprehension>(e.node);
      put('[');
      if (n.result) expr(*n.result);
      put(" FOR ");
      ident_list(n.variables);
      put(" IN ");
      if (n.list) expr(*n.list);
      if (n.condition) {
        put(" IF ");
        expr(*n.condition);
      }
      put(']');
      return;
    }
    case AstExprKind::NamedOperator:
      named_operator(std::get<AstNamedOperator>(e.node));
      return;
  }
}

void Writer::field_access(const AstFieldAccess& f) {
  if (f.expr) {
    // A name before the dot would read as a qualified column, a call or a cast as another
    // form: only these bases stand bare before it.
    const AstExprKind kind = f.expr->kind();
    const bool bare = kind == AstExprKind::Nested || kind == AstExprKind::ScalarSubquery ||
                      kind == AstExprKind::FieldAccess || kind == AstExprKind::Subscript;
    if (!bare) put('(');
    expr(*f.expr);
    if (!bare) put(')');
  }
  put('.');
  ident(f.field);
}

void Writer::named_operator(const AstNamedOperator& n) {
  if (n.left) {
    operand(*n.left, Precedence::Other);
    put(' ');
  }
  if (n.operator_keyword) {
    put("OPERATOR(");
    for (const AstIdent& part : n.schema) {
      ident(part);
      put('.');
    }
    put(n.symbol);
    put(')');
  } else {
    put(n.symbol);
  }
  // Always a space after the operator: `@ -5` written `@-5` is the operator @- applied to 5.
  put(' ');
  if (n.right) operand(*n.right, next_level(Precedence::Other));
}

}  // namespace printer_detail

// ---------------------------------------------------------------------------------------------
// Entry points for expression-level nodes

using printer_detail::print_with;
using printer_detail::Writer;

void print(const AstExpr& expr, std::string& out) { print_with(out, &Writer::expr, expr); }
void print(const AstFunctionArg& arg, std::string& out) { print_with(out, &Writer::function_arg, arg); }
void print(const AstOrderByExpr& order_by, std::string& out) { print_with(out, &Writer::order_by_item, order_by); }
void print(const AstIdent& ident, std::string& out) { print_with(out, &Writer::ident, ident); }
void print(const AstQualifiedName& name, std::string& out) { print_with(out, &Writer::qualified_name, name); }

bool quotes_unquoted_name(std::string_view word, bool leading_function_name) {
  return printer_detail::quotes_unquoted_name_checked(word, leading_function_name);
}

}  // namespace sql_syntax
