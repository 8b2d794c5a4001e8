#pragma once

// One name normalisation for every table and column comparison, the key types built from it,
// the small types that carry names as written, and the alias map of a query scope.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quorvel-core/names/intern.h"
#include "sql-syntax/ast.h"

namespace quorvel::names {

// Normalises one name part: trim Unicode white space; strip one pair of surrounding quote
// characters ("...", `...`, [...] or '...') when the trimmed text is at least two bytes long,
// undoubling the closing character inside (""  ``  ]]  ''); lower-case ASCII letters only.
// Quoting never preserves case, and no quote style escapes the key it would have unquoted.
std::string normalize_ident_segment(std::string_view text);

// Normalises a possibly dotted name: split at every "." (dots inside quotes too, empty parts
// kept), normalise each part and join them with ".". Total: every text has a key.
std::string normalize_key(std::string_view text);

class TableName;

// The normalised key of a table name. Immutable and shared: copying copies a reference.
class TableKey {
 public:
  TableKey() = default;
  static TableKey from_table(const TableName& name);
  // The key of a table name in a tree: the same as from_table(TableName::from_object_name(name)).
  static TableKey from_object_name(const sql_syntax::AstQualifiedName& name);
  // The text from_object_name gives a name whose parts are all plain (ASCII letters, digits,
  // "_" and "$", whatever their quote style), written into `buffer` without allocating; nothing
  // for any other name, or one longer than the buffer. Lets a hot path probe maps keyed by key
  // text before it makes a key.
  using PlainKeyBuffer = std::array<char, 96>;
  static std::optional<std::string_view> plain_object_key_text(const sql_syntax::AstQualifiedName& name,
                                                               PlainKeyBuffer& buffer);
  // The same for the parts of a name held elsewhere, for example the qualifier of a column
  // reference (every part but the last): the key its printed parts would normalise to.
  static std::optional<std::string_view> plain_parts_key_text(std::span<const sql_syntax::AstIdent> parts,
                                                              PlainKeyBuffer& buffer);
  // The key of a policy's source name (any table name text).
  static TableKey from_source(std::string_view text);
  // Wraps a text that already is a key (for example one taken from an interner).
  static TableKey from_normalized(SharedString key) { return TableKey(std::move(key)); }

  // The first character (a whole UTF-8 code point) of the text's key followed by "_";
  // empty when the key is empty. Lets a rewrite recognise l_orderkey as lineitem's column.
  static std::string single_char_prefix(std::string_view text);

  std::string_view text() const noexcept { return key_.view(); }
  const SharedString& shared() const noexcept { return key_; }

  friend bool operator==(const TableKey& a, const TableKey& b) noexcept { return a.key_ == b.key_; }
  friend bool operator<(const TableKey& a, const TableKey& b) noexcept { return a.key_ < b.key_; }
  template <typename H>
  friend H AbslHashValue(H h, const TableKey& k) {
    return H::combine(std::move(h), k.text());
  }

 private:
  explicit TableKey(SharedString key) : key_(std::move(key)) {}
  SharedString key_;
};

// Where the segment of key `key` that starts at `start` ends: the position of the "." after it,
// or npos for the last segment. A segment that opens with a double quote runs to its closing
// quote first, so a dot inside a quoted name never ends it.
size_t key_segment_end(std::string_view key, size_t start) noexcept;

// key_bare_name walked segment by segment from the front, as a key holding a double quote
// after its last dot needs.
std::string_view quoted_key_bare_name(std::string_view key) noexcept;

// The last segment of a key: the bare table name, without schema or catalog. Read from the
// back: a dot with no quote after it cannot stand inside a quoted segment (that segment would
// close after it), so it ends the segment before the last one; a quote met first needs the
// walk from the front.
inline std::string_view key_bare_name(std::string_view key) noexcept {
  for (size_t i = key.size(); i > 0; --i) {
    const char c = key[i - 1];
    if (c == '.') return key.substr(i);
    if (c == '"') return quoted_key_bare_name(key);
  }
  return key;
}

// Whether a table reference and a policy's table (source, sink or dimension) name the same
// table: their keys are equal, or one is a suffix of the other made of whole segments
// (payroll ~ main.payroll ~ memory.main.payroll, but never xpayroll ~ payroll or
// hr.payroll ~ main.payroll). Which schema an unqualified name resolves to is the database's
// business (its search path); a policy therefore reaches every same-named table whose schema
// neither side rules out, which may apply it where it does not belong but never lets a
// qualified name slip past it. Every comparison of a statement's tables with a policy's goes
// through this. Keys of one length match only when equal, and unequal ones only as a suffix
// of whole segments, so with the same last byte: most pairs are told apart on those two
// tests, inline.
bool table_key_is_segment_suffix(std::string_view a, std::string_view b) noexcept;
inline bool table_key_texts_match(std::string_view a, std::string_view b) noexcept {
  if (a.size() == b.size()) return a == b;
  if (!a.empty() && !b.empty() && a.back() != b.back()) return false;
  return table_key_is_segment_suffix(a, b);
}
inline bool table_keys_match(const TableKey& a, const TableKey& b) noexcept {
  return table_key_texts_match(a.text(), b.text());
}

// The normalised key of a column name: the same text and behaviour as a TableKey, kept a
// distinct type so the two cannot be mixed up.
class ColumnKey {
 public:
  ColumnKey() = default;
  // The key of any name text (normalize_key of it).
  static ColumnKey create(std::string_view text);
  static ColumnKey from_normalized(SharedString key) { return ColumnKey(std::move(key)); }

  std::string_view text() const noexcept { return key_.view(); }
  const SharedString& shared() const noexcept { return key_; }

  friend bool operator==(const ColumnKey& a, const ColumnKey& b) noexcept { return a.key_ == b.key_; }
  friend bool operator<(const ColumnKey& a, const ColumnKey& b) noexcept { return a.key_ < b.key_; }
  template <typename H>
  friend H AbslHashValue(H h, const ColumnKey& k) {
    return H::combine(std::move(h), k.text());
  }

 private:
  explicit ColumnKey(SharedString key) : key_(std::move(key)) {}
  SharedString key_;
};

// A table name as written: dotted parts joined with ".", quotes and case kept.
class TableName {
 public:
  TableName() = default;
  explicit TableName(std::string text) : text_(std::move(text)) {}
  // Each part printed with its quote characters, joined with ".".
  static TableName from_object_name(const sql_syntax::AstQualifiedName& name);

  const std::string& text() const noexcept { return text_; }
  // True when both normalise to the same key.
  bool matches_name(std::string_view other) const;

  bool operator==(const TableName&) const = default;

 private:
  std::string text_;
};

// An identifier as written; prints its text unchanged.
class SqlIdent {
 public:
  SqlIdent() = default;
  explicit SqlIdent(std::string text) : text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }
  void print(std::string& out) const { out += text_; }
  bool operator==(const SqlIdent&) const = default;

 private:
  std::string text_;
};

// An identifier naming a sink table; prints its text unchanged.
class SinkName {
 public:
  SinkName() = default;
  explicit SinkName(SqlIdent ident) : ident_(std::move(ident)) {}
  explicit SinkName(std::string text) : ident_(std::move(text)) {}
  const SqlIdent& ident() const noexcept { return ident_; }
  const std::string& text() const noexcept { return ident_.text(); }
  void print(std::string& out) const { ident_.print(out); }
  bool operator==(const SinkName&) const = default;

 private:
  SqlIdent ident_;
};

// A column reference split at its last part; both texts keep the query's quotes and case.
struct QualifiedColumn {
  std::string qualifier;  // table name or alias, possibly dotted
  std::string column;

  // Absent for fewer than two parts. Parts are printed with their quotes; the qualifier is
  // trimmed of surrounding white space. No normalisation.
  static std::optional<QualifiedColumn> from_compound_identifier(std::span<const sql_syntax::AstIdent> parts);
  bool operator==(const QualifiedColumn&) const = default;
};

// The printed column name of a plain identifier, or of the last part of a compound one;
// absent for every other expression.
std::optional<std::string> column_name_from_expr(const sql_syntax::AstExpr& expr);

// A text-to-text map that keeps insertion order (a replaced value keeps its place), so that
// anything derived from iterating it is deterministic.
class OrderedTextMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Stores `value` under `key`; returns true when the key was new.
  bool insert_or_assign(std::string key, std::string value);
  const std::string* find(std::string_view key) const;
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  bool operator==(const OrderedTextMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, size_t, TextHash, TextEq> index_;  // built past eight entries
};

// Base table key -> the alias under which a query scope names that table; one alias per base,
// a later insert replacing the earlier alias. Iterates in insertion order. The alias is kept
// as the identifier the query wrote, quote style included, so that a qualifier built from it
// names exactly the relation the query named (`"X"` and `X` may be two relations).
class AliasByBase {
 public:
  using Entry = std::pair<std::string, sql_syntax::AstIdent>;

  AliasByBase() = default;
  // A map holding just `base` (trimmed and normalised) -> `alias`. A text alias becomes an
  // unquoted identifier holding the text (the printer quotes it when it is no plain name).
  static AliasByBase single(std::string_view base, std::string alias);
  static AliasByBase single(std::string_view base, sql_syntax::AstIdent alias);

  void insert(std::string_view base, std::string_view alias);
  void insert(std::string_view base, sql_syntax::AstIdent alias);
  // The same for a base whose key is already known: insert(text, a) is insert(key of text, a).
  void insert(const TableKey& base, sql_syntax::AstIdent alias);
  // Lookups find the base whose key equals the name's, or else the first base inserted that
  // names the same table (table_keys_match: main.payroll finds the alias of payroll).
  // The alias text (without quote characters).
  std::optional<std::string_view> get(const TableName& name) const;
  // Looks up the key of `text` (a text that already is a key is normalised once more).
  std::optional<std::string_view> get_by_table_key(std::string_view text) const;
  // The alias identifier as written, or null.
  const sql_syntax::AstIdent* get_ident(const TableName& name) const;
  const sql_syntax::AstIdent* get_ident_by_table_key(std::string_view text) const;
  // The same for a text that already is a key: it is not normalised again.
  const sql_syntax::AstIdent* get_ident_by_key(std::string_view key) const { return find_key(key); }
  // normalize_key(printed alias) -> base key, one entry per entry; when two bases share an
  // alias the base inserted last wins.
  OrderedTextMap inverted() const;
  // The same reverse direction as a map of its own: the key of each printed alias -> the base
  // key as an unquoted identifier. Turns alias qualifiers back into base-table qualifiers.
  AliasByBase inverse() const;

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  void insert_key(std::string key, sql_syntax::AstIdent alias);
  const sql_syntax::AstIdent* find_key(std::string_view key) const;

  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, size_t, TextHash, TextEq> index_;  // built past eight entries
};

}  // namespace quorvel::names

template <>
struct std::hash<quorvel::names::TableKey> {
  size_t operator()(const quorvel::names::TableKey& k) const noexcept {
    return std::hash<std::string_view>()(k.text());
  }
};

template <>
struct std::hash<quorvel::names::ColumnKey> {
  size_t operator()(const quorvel::names::ColumnKey& k) const noexcept {
    return std::hash<std::string_view>()(k.text());
  }
};
