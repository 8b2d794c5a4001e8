#pragma once

// What the rewriter knows about a statement before it changes anything: every table it reads or
// writes, the table it writes into, and its SELECT scopes in pre-order. Every SELECT block of
// the statement is a scope, wherever it stands: in FROM, in any clause, inside any expression,
// in the values and conditions of data-changing statements. Scopes are found and numbered by
// for_each_select_scope, so analysis and enforcement agree on what a statement contains.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/occurrence_counts.h"
#include "quorvel-core/sql/source_tables.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/ast.h"

namespace quorvel::sql {

// Whether a block aggregates: GROUP BY ALL, GROUP BY expressions, HAVING, or a projection item
// holding an aggregate call without OVER (the arguments of a windowed call are still searched,
// so sum(count(*)) OVER () aggregates; subqueries are not entered). The one test of block
// aggregation: getting it wrong plans an aggregate policy as a row filter under the block's
// aggregation, or puts a HAVING on a block that cannot take one.
bool select_is_aggregate(const sql_syntax::AstSelectBlock& select, const AggregateRegistry& registry);

// A fact about a block, collected from it (`Collect`) when first read or given up front. Planning
// reads some facts only for a few blocks (the occurrence counts where a filter was pushed into the
// FROM list, the nullable tables where an outer join meets a Kill policy), so the walk, which
// plans each block right after analysing it, leaves them to the first read: a deferred fact reads
// its block then, and the block's FROM list must still be the one analysed (the walk adds only
// filters and projection items in between).
template <class T, T (*Collect)(const sql_syntax::AstSelectBlock&)>
class DeferredBlockFact {
 public:
  DeferredBlockFact() = default;
  explicit DeferredBlockFact(T value) : value_(std::move(value)) {}
  // Collected from `select` on the first read; `select` must outlive every read.
  static DeferredBlockFact deferred(const sql_syntax::AstSelectBlock& select) {
    DeferredBlockFact out;
    out.select_ = &select;
    return out;
  }

  const T& get() const {
    if (!value_) value_.emplace(select_ != nullptr ? Collect(*select_) : T{});
    return *value_;
  }

 private:
  const sql_syntax::AstSelectBlock* select_ = nullptr;
  mutable std::optional<T> value_;
};

// The tables an outer join of a block can replace by NULLs (select_nullable_source_tables).
using BlockNullableTables = DeferredBlockFact<OrderedTableKeySet, &select_nullable_source_tables>;

// How often a block names each table directly (direct_source_occurrence_counts).
class BlockOccurrenceCounts : public DeferredBlockFact<OccurrenceCounts, &direct_source_occurrence_counts> {
 public:
  using Fact = DeferredBlockFact<OccurrenceCounts, &direct_source_occurrence_counts>;
  BlockOccurrenceCounts() = default;
  explicit BlockOccurrenceCounts(OccurrenceCounts counts) : Fact(std::move(counts)) {}
  static BlockOccurrenceCounts deferred(const sql_syntax::AstSelectBlock& select) {
    return BlockOccurrenceCounts(Fact::deferred(select));
  }

  uint64_t count(std::string_view name) const { return get().count(name); }
  uint64_t count_matching(const names::TableKey& key) const { return get().count_matching(key); }
  const std::vector<OccurrenceCounts::Entry>& entries() const { return get().entries(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }

 private:
  explicit BlockOccurrenceCounts(Fact fact) : Fact(std::move(fact)) {}
};

struct SelectAnalysis {
  TableScope table_scope;
  // Tables an outer join of the block can replace by NULLs.
  BlockNullableTables nullable_tables;
  // How often the block names each table directly.
  BlockOccurrenceCounts occurrence_counts;
  // The block's number in the statement's pre-order.
  uint32_t scope_id = 0;
  // GROUP BY (ALL or with expressions), HAVING, or an aggregate call in the projection.
  bool is_aggregate = false;
  // Only the joins listed directly in the block's FROM entries count for these two.
  bool has_full_outer_join = false;
  bool has_anti_join = false;

  static SelectAnalysis from_select_with_id(const sql_syntax::AstSelectBlock& select, uint32_t scope_id,
                                            const AggregateRegistry& registry);
  // The same for a block that is planned while it stands as analysed: the nullable tables and
  // the occurrence counts are deferred (BlockNullableTables::deferred,
  // BlockOccurrenceCounts::deferred), so `select` must outlive every read of them.
  static SelectAnalysis for_planning(const sql_syntax::AstSelectBlock& select, uint32_t scope_id,
                                     const AggregateRegistry& registry);
  // The rest of for_planning on an analysis whose table scope holds start_from_select(select)'s
  // direct tables and `positions` (the block unchanged since): the analysis is then
  // for_planning's.
  void finish_for_planning(const sql_syntax::AstSelectBlock& select, uint32_t id, const AggregateRegistry& registry,
                           const TableScope::OwnKeyPositions& positions);
};

struct StatementAnalysis {
  OrderedTableKeySet table_keys;
  std::optional<names::TableKey> sink_key;
  // In scope_id order: 0, 1, 2, ... without gaps.
  std::vector<SelectAnalysis> scopes;

  // Records the statement-tables and scope-analysis timings and the analysed node count in
  // `stats` when given.
  static StatementAnalysis from_statement_with_registry(const sql_syntax::AstStatement& statement,
                                                        const AggregateRegistry& registry,
                                                        diagnostics::RewriteStatsCell* stats);
};

// Scope numbering (the order of for_each_select_scope, sql-syntax/select_scopes.h). Each appends
// the scopes it finds to `scopes`, numbered from `next_id`, and returns the next free id.
uint32_t collect_query_scopes(const sql_syntax::AstQuery& query, const AggregateRegistry& registry,
                              std::vector<SelectAnalysis>& scopes, uint32_t next_id);
uint32_t collect_set_expr_scopes(const sql_syntax::AstQueryBody& body, const AggregateRegistry& registry,
                                 std::vector<SelectAnalysis>& scopes, uint32_t next_id);
uint32_t walk_expr_subqueries(const sql_syntax::AstExpr& expr, const AggregateRegistry& registry,
                              std::vector<SelectAnalysis>& scopes, uint32_t next_id);

}  // namespace quorvel::sql
