#pragma once

// How often a SELECT block reads each named table directly in its FROM list. A count above one
// means a self-join: a filter placed on one occurrence does not cover the others.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/names/intern.h"
#include "sql-syntax/ast.h"

namespace quorvel::sql {

// Printed table name (ASCII lower-cased, quotes kept) -> number of occurrences, iterated in the
// order the names were first met.
class OccurrenceCounts {
 public:
  using Entry = std::pair<std::string, uint64_t>;

  // Adds one occurrence of `name` (already in key form).
  void add(std::string name);
  // The count under `name`; 0 when it never occurred.
  uint64_t count(std::string_view name) const;
  // The occurrences of every name that names the table of `key` (names::table_keys_match):
  // main.payroll and payroll both count for a policy on payroll.
  uint64_t count_matching(const names::TableKey& key) const;
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  bool operator==(const OccurrenceCounts& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, size_t, names::TextHash, names::TextEq> index_;  // built past eight entries
};

// Counts every named table (also one called with arguments) among the block's FROM entries and
// their joins, including the tables of joins written in parentheses, however deeply nested,
// under its dotted name as written with ASCII letters lower-cased; aliases play no part.
// Derived tables, table functions, LATERAL functions, UNNEST and subqueries are not counted.
OccurrenceCounts direct_source_occurrence_counts(const sql_syntax::AstSelectBlock& select);

}  // namespace quorvel::sql
