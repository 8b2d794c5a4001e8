#pragma once

// The table catalog: what the system knows of the database schema (column lists, column
// types, unique columns, row counts), built from the catalog snapshot document the host sends.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "quorvel-core/json/record_reader.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/names/matching_keys.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "sql-syntax/expected.h"

namespace quorvel::policy {

// One table of a snapshot.
struct CatalogTableInfo {
  std::vector<std::string> columns;  // as written, in order, repeats kept
  // Column name -> type text, in document order; a name given twice keeps its later value.
  std::vector<std::pair<std::string, std::string>> types;
  std::optional<uint64_t> row_count;

  bool operator==(const CatalogTableInfo&) const = default;
};

// One aggregate function the database offers; read here, interpreted by the aggregate registry.
struct AggregateFunctionSnapshot {
  std::string name;
  std::optional<std::string> schema;
  std::vector<std::string> aliases;
  std::optional<std::string> classification;
  std::optional<std::string> source;

  bool operator==(const AggregateFunctionSnapshot&) const = default;
};

// The catalog snapshot document.
struct CatalogSnapshot {
  std::optional<std::string> dialect;
  std::optional<std::string> default_schema;  // read for its type only
  std::vector<std::string> search_path;       // read for its type only
  // Table name -> entry, in document order; a name given twice keeps its later entry, placed
  // where that entry stands.
  std::vector<std::pair<std::string, CatalogTableInfo>> tables;
  std::vector<std::pair<std::string, std::string>> unique_columns;  // [table, column]
  std::vector<AggregateFunctionSnapshot> aggregate_functions;

  // Reads the whole text as one snapshot (only white space may follow it). Any error rejects
  // the whole document; its text() reads "{message} at line {line} column {column}".
  static sql_syntax::Expected<CatalogSnapshot, json::ReadError> from_json(std::string_view text);

  bool operator==(const CatalogSnapshot&) const = default;
};

// The snapshot's aggregate entries as the aggregate registry merges them, in list order.
std::vector<sql::AggregateMergeEntry> aggregate_merge_entries(std::span<const AggregateFunctionSnapshot> entries);

// The hash of the catalog's maps. Their keys are table and column names, short words, and a
// rewrite looks several up per dimension it joins: they are hashed inline a byte at a time
// (FNV-1a, the result then mixed so that both the high and the low bits the table reads depend
// on every byte) rather than by the general string hash.
class CatalogTextHash {
 public:
  CatalogTextHash& add(std::string_view text) noexcept {
    for (unsigned char c : text) hash_ = (hash_ ^ c) * 0x100000001b3u;
    return *this;
  }
  // Ends one text of several, so that ("ab", "c") and ("a", "bc") differ.
  CatalogTextHash& end_part() noexcept {
    hash_ = (hash_ ^ 0x100u) * 0x100000001b3u;
    return *this;
  }
  size_t value() const noexcept {
    uint64_t hash = hash_;
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdu;
    hash ^= hash >> 33;
    return static_cast<size_t>(hash);
  }

 private:
  uint64_t hash_ = 0xcbf29ce484222325u;
};

// Hashing and equality for (table key, normalised column) pairs that also accept a pair of
// plain texts, so lookups need not build a key.
struct KeyColumnHash {
  using is_transparent = void;
  size_t operator()(const std::pair<names::TableKey, std::string>& p) const noexcept {
    return (*this)(std::pair<std::string_view, std::string_view>(p.first.text(), p.second));
  }
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
    return CatalogTextHash().add(p.first).end_part().add(p.second).value();
  }
};
struct KeyColumnEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return text_of(a.first) == text_of(b.first) && std::string_view(a.second) == std::string_view(b.second);
  }

 private:
  static std::string_view text_of(const names::TableKey& k) noexcept { return k.text(); }
  static std::string_view text_of(std::string_view s) noexcept { return s; }
};

// Hashing and equality for table keys that also accept the key's text.
struct TableKeyHash {
  using is_transparent = void;
  size_t operator()(const names::TableKey& k) const noexcept { return (*this)(k.text()); }
  size_t operator()(std::string_view s) const noexcept { return CatalogTextHash().add(s).value(); }
};
struct TableKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return text_of(a) == text_of(b);
  }

 private:
  static std::string_view text_of(const names::TableKey& k) noexcept { return k.text(); }
  static std::string_view text_of(std::string_view s) noexcept { return s; }
};

// The catalog. Every table and column name is looked up by its normalised key; column lists
// keep the snapshot's spelling. Immutable once built; copies are independent.
struct TableCatalog {
  using ColumnKeyPair = std::pair<names::TableKey, std::string>;

  absl::flat_hash_map<names::TableKey, std::vector<std::string>, TableKeyHash, TableKeyEq> table_columns;
  absl::flat_hash_map<ColumnKeyPair, std::string, KeyColumnHash, KeyColumnEq> column_types;  // upper-cased types
  absl::flat_hash_set<ColumnKeyPair, KeyColumnHash, KeyColumnEq> unique_column_pairs;
  absl::flat_hash_map<names::TableKey, uint64_t, TableKeyHash, TableKeyEq> row_counts;
  // False in the empty catalog a new rewriter starts with, true once built from a snapshot.
  bool loaded = false;
  // The keys of table_columns, found by every name that names them (main.payroll finds payroll).
  names::MatchingKeyIndex table_keys;

  // Cannot fail. Tables are applied in document order, so when two names share a key the later
  // one's column list and row count win and their type entries merge (later values win).
  static TableCatalog from_snapshot(CatalogSnapshot snapshot);

  // Every lookup below finds the table under its own key, or else under the one catalog table
  // that names the same table (names::table_keys_match): a query's main.payroll is the
  // snapshot's payroll. Two such tables (hr.payroll and main.payroll for payroll) leave the
  // name unknown.
  // The key the catalog knows `table` by (its normalised key when none).
  std::string key_of(std::string_view table) const;
  // The column list of the table, as the snapshot wrote it; absent for an unknown table.
  std::optional<std::span<const std::string>> columns(std::string_view table) const;
  std::optional<uint64_t> table_row_count(std::string_view table) const;
  bool is_unique_column(std::string_view table, std::string_view column) const;
  // The same for a table whose key is already made (TableKey::from_source of its name), so
  // that the name is not normalised again.
  bool is_unique_column(const names::TableKey& table, std::string_view column) const;
  // The same for a column whose key is made too (names::normalize_key of its name).
  bool is_unique_column_key(const names::TableKey& table, std::string_view column_key) const;
  // The normalised unique columns of the table, sorted by bytes, without repeats.
  std::vector<std::string> unique_column_names(std::string_view table) const;

  bool operator==(const TableCatalog&) const = default;
};

}  // namespace quorvel::policy
