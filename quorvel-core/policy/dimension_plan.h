#pragma once

// The join plan of a policy's dimension tables, compiled once from its constraint's equalities
// when the policy is registered: which equality links a dimension to a source column, and which
// equalities link dimensions to one another. The enforcement rewrites read it when they join
// dimension tables into a query; the policy store only keeps it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/policy_record.h"
#include "sql-syntax/ast.h"

namespace quorvel::policy {

using TableKeySet = absl::flat_hash_set<names::TableKey>;

// One equality of the constraint between columns of two dimensions.
struct DimensionJoinEdge {
  sql_syntax::AstExpr equality;  // a = b as the constraint wrote it
  names::TableKey left_table;    // the key of a's first part
  names::TableKey right_table;   // the key of b's first part
  // Whether left_table / right_table names the same table as one of the policy's sources
  // (names::table_keys_match): such a side links wherever the policy applies.
  bool left_names_source = false;
  bool right_names_source = false;
  bool operator==(const DimensionJoinEdge&) const = default;
};

// Dimension key -> the first equality found that links one of its columns to a source column,
// always written dimension column = source column. Iterates in the order the links were found.
class DimensionSourceLinks {
 public:
  using Entry = std::pair<names::TableKey, sql_syntax::AstExpr>;

  // Keeps `equality` under `key` unless the key already has one; true when it was stored.
  bool insert_first(names::TableKey key, sql_syntax::AstExpr equality);
  const sql_syntax::AstExpr* find(const names::TableKey& key) const;
  // The position of the entry under `key` in entries(), or nothing.
  std::optional<size_t> index_of(const names::TableKey& key) const;
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  bool operator==(const DimensionSourceLinks& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<names::TableKey, size_t> index_;
};

// The normalised column of an equality side that is a column of the dimension table `name`:
// a reference of two or more parts whose first part is the name, or one of the policy's aliases
// for it (ASCII case-insensitively); its second part is the column. Nothing for any other side.
// Whether a join on the equality is one-to-one is then one catalog lookup of that column.
std::optional<std::string> dimension_key_column(const sql_syntax::AstExpr& side, std::string_view name,
                                                const TextMap& dimension_aliases);

// The dimension_key_column of each side of an equality a = b (a's first), for a dimension
// table; none when the expression is not an equality.
struct DimensionKeyColumns {
  std::optional<std::string> left;
  std::optional<std::string> right;
  bool operator==(const DimensionKeyColumns&) const = default;
};
DimensionKeyColumns dimension_key_columns(const sql_syntax::AstExpr& equality, std::string_view name,
                                          const TextMap& dimension_aliases);

// One dimension table as the joins of a query read it, prepared with the plan so that joining
// a dimension normalises no name and looks up no link by hashing.
struct DimensionTableTarget {
  std::string name;                  // as the policy wrote it
  std::optional<std::string> alias;  // the first of the policy's aliases naming it
  names::TableKey key;               // what its columns are qualified with: the alias's key, else the name's
  // The name's key, then the key of every alias of the policy naming the table, in alias order.
  std::vector<names::TableKey> scope_keys;
  std::optional<size_t> source_link;  // its entry in source_links (found under `key`)
  std::vector<size_t> edges;          // the edges with `key` on either side, in edge order
  // The key columns of this table in the source link (its right side, the source's column, is
  // renamed per query and so looked at then), and in each of `edges` (in the same order).
  std::optional<std::string> link_key_column;
  std::vector<DimensionKeyColumns> edge_key_columns;
  // The targets (positions in the same list) whose name's key names the same table as one of
  // this one's scope keys (names::table_keys_match), in order: once one of them is joined,
  // this table is read.
  std::vector<size_t> read_when_joined;
  bool operator==(const DimensionTableTarget&) const = default;
};

struct DimensionJoinPlan {
  std::vector<DimensionJoinEdge> edges;  // in walk order
  DimensionSourceLinks source_links;
  std::vector<DimensionTableTarget> tables;  // one per dimension table, in the policy's order
  bool operator==(const DimensionJoinPlan&) const = default;
};

// The targets of the plan's `tables` for the given dimension tables and aliases, read against
// its source links and edges (already collected).
std::vector<DimensionTableTarget> dimension_table_targets(std::span<const std::string> dimension_tables,
                                                          const TextMap& dimension_aliases,
                                                          const DimensionSourceLinks& source_links,
                                                          std::span<const DimensionJoinEdge> edges);

// No plan when `dimension_tables` is empty (dimension subqueries alone give none). Otherwise
// the dimension keys are the keys of the dimension tables plus the normalised aliases whose
// table names one of them (ASCII case-insensitively), and the plan holds what the walk of the
// constraint's equalities finds; possibly nothing. Never fails.
std::optional<DimensionJoinPlan> compile_dimension_join_plan(const sql_syntax::AstExpr& constraint,
                                                             std::span<const std::string> dimension_tables,
                                                             const TextMap& dimension_aliases,
                                                             const TableKeySet& source_keys);

// Walks the constraint with kDimensionJoinWalk (predicate_walk.h): NOT stops; other unary
// operators, parentheses and IS [NOT] NULL go on with their operand; calls with their
// expression arguments, then FILTER; a two-operand
// operator other than "=" with its left, then its right operand. At an equality a = b, a
// dimension-to-source link is stored (first one per key wins), else an edge between two
// dimension columns is appended, with whether each side's key names a source; the sides of an
// equality are not entered. Every other node ends the walk there.
void collect_dimension_join_graph(const sql_syntax::AstExpr& expr, const TableKeySet& dimension_keys,
                                  const TableKeySet& source_keys, DimensionSourceLinks& source_links,
                                  std::vector<DimensionJoinEdge>& edges);

// (dimension key, dimension column = source column) when one side is a dimension column and
// the other a source column (or min / max of one); the dimension column is always on the left.
std::optional<std::pair<names::TableKey, sql_syntax::AstExpr>> dimension_equality_pair(
    const sql_syntax::AstExpr& left, const sql_syntax::AstExpr& right, const TableKeySet& dimension_keys,
    const TableKeySet& source_keys);

// (key, copy of e) when e is a column reference of two or more parts whose first part's key is
// a dimension key.
std::optional<std::pair<names::TableKey, sql_syntax::AstExpr>> dimension_equality_side(
    const sql_syntax::AstExpr& expr, const TableKeySet& dimension_keys);

// A copy of e when it is a column reference of two or more parts whose first part's key is a
// source key; for min(c) or max(c) of such a reference, a copy of c; otherwise nothing.
std::optional<sql_syntax::AstExpr> source_join_equivalence_expr(const sql_syntax::AstExpr& expr,
                                                                const TableKeySet& source_keys);

}  // namespace quorvel::policy
