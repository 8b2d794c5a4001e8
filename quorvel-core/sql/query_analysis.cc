#include "quorvel-core/sql/query_analysis.h"

#include <chrono>

#include "quorvel-core/sql/ast_stats.h"
#include "quorvel-core/sql/statement_tables.h"
#include "sql-syntax/select_scopes.h"

namespace quorvel::sql {

using namespace sql_syntax;
using diagnostics::StatDuration;

namespace {

// The analysis of an UPDATE's own scope: its target and FROM list.
SelectAnalysis update_scope_analysis(const AstUpdate& update, uint32_t scope_id) {
  SelectAnalysis analysis;
  analysis.scope_id = scope_id;
  TableScope& scope = analysis.table_scope;
  scope.add_table_factor(update.target.relation, true);
  for (const AstJoin& join : update.target.joins) scope.add_table_factor(join.relation, true);
  for (const AstFromEntry& entry : update.from) {
    scope.add_table_factor(entry.relation, true);
    for (const AstJoin& join : entry.joins) scope.add_table_factor(join.relation, true);
  }
  return analysis;
}

// Appends the analysis of each scope the walk reports.
auto collect_into(std::vector<SelectAnalysis>& scopes, const AggregateRegistry& registry) {
  return [&scopes, &registry](const SelectScope& scope) {
    if (scope.select != nullptr) {
      scopes.push_back(SelectAnalysis::from_select_with_id(*scope.select, scope.id, registry));
    } else {
      scopes.push_back(update_scope_analysis(*scope.update, scope.id));
    }
  };
}

bool is_anti(AstJoinOperator op) {
  return op == AstJoinOperator::Anti || op == AstJoinOperator::LeftAnti || op == AstJoinOperator::RightAnti;
}

}  // namespace

// A block aggregates when it groups, has HAVING, or projects an aggregate call. The search
// looks through every expression kind (a cast or list around a sum still aggregates the block)
// except subqueries, which aggregate over their own rows; a call with OVER is evaluated per row
// and does not count, though its arguments are searched (sum(count(*)) OVER () aggregates).
bool select_is_aggregate(const AstSelectBlock& select, const AggregateRegistry& registry) {
  if (select.group_by.kind == AstGroupByKind::All || !select.group_by.exprs.empty() || select.having) return true;
  for (const AstSelectListItem& item : select.projection) {
    if (item.kind != AstSelectItemKind::UnnamedExpr && item.kind != AstSelectItemKind::ExprWithAlias) continue;
    if (contains_aggregate_call(item.expr, registry, /*windowed_counts=*/false)) return true;
  }
  return false;
}

namespace {

void set_join_flags(const AstSelectBlock& select, SelectAnalysis& analysis) {
  for (const AstFromEntry& entry : select.from) {
    for (const AstJoin& join : entry.joins) {
      if (join.kind.op == AstJoinOperator::FullOuter) analysis.has_full_outer_join = true;
      if (is_anti(join.kind.op)) analysis.has_anti_join = true;
    }
  }
}

}  // namespace

SelectAnalysis SelectAnalysis::from_select_with_id(const AstSelectBlock& select, uint32_t scope_id,
                                                   const AggregateRegistry& registry) {
  // Each part is built in its place: assigned, the scope's maps and lists would be moved in
  // and the emptied ones torn down, for every block of every statement.
  SelectAnalysis analysis{
      .table_scope = TableScope::from_select(select),
      .nullable_tables = BlockNullableTables(select_nullable_source_tables(select)),
      .occurrence_counts = BlockOccurrenceCounts(direct_source_occurrence_counts(select)),
      .scope_id = scope_id,
      .is_aggregate = select_is_aggregate(select, registry),
  };
  set_join_flags(select, analysis);
  return analysis;
}

SelectAnalysis SelectAnalysis::for_planning(const AstSelectBlock& select, uint32_t scope_id,
                                            const AggregateRegistry& registry) {
  SelectAnalysis analysis{
      .table_scope = TableScope::from_select(select),
      .nullable_tables = BlockNullableTables::deferred(select),
      .occurrence_counts = BlockOccurrenceCounts::deferred(select),
      .scope_id = scope_id,
      .is_aggregate = select_is_aggregate(select, registry),
  };
  set_join_flags(select, analysis);
  return analysis;
}

void SelectAnalysis::finish_for_planning(const AstSelectBlock& select, uint32_t id, const AggregateRegistry& registry,
                                         const TableScope::OwnKeyPositions& positions) {
  table_scope.finish_from_select(select, positions);
  nullable_tables = BlockNullableTables::deferred(select);
  occurrence_counts = BlockOccurrenceCounts::deferred(select);
  scope_id = id;
  is_aggregate = select_is_aggregate(select, registry);
  set_join_flags(select, *this);
}

StatementAnalysis StatementAnalysis::from_statement_with_registry(const AstStatement& statement,
                                                                  const AggregateRegistry& registry,
                                                                  diagnostics::RewriteStatsCell* stats) {
  using Clock = std::chrono::steady_clock;
  StatementAnalysis analysis;

  // The clock is read only for statistics.
  auto start = stats != nullptr ? Clock::now() : Clock::time_point{};
  analysis.table_keys = statement_table_keys(statement);
  analysis.sink_key = statement_sink_key(statement);
  if (stats != nullptr) stats->add_elapsed_statement_tables(StatDuration::from_chrono(Clock::now() - start));

  if (stats != nullptr) start = Clock::now();
  analysis.scopes.reserve(8);  // most statements have a few scopes; growing moves every analysis
  for_each_select_scope(statement, collect_into(analysis.scopes, registry));
  if (stats != nullptr) {
    stats->add_elapsed_scope_analysis(StatDuration::from_chrono(Clock::now() - start));
    stats->add_ast_nodes_visited_analysis(count_statement(statement));
  }
  return analysis;
}

uint32_t collect_query_scopes(const AstQuery& query, const AggregateRegistry& registry,
                              std::vector<SelectAnalysis>& scopes, uint32_t next_id) {
  return for_each_select_scope(query, next_id, collect_into(scopes, registry));
}

uint32_t collect_set_expr_scopes(const AstQueryBody& body, const AggregateRegistry& registry,
                                 std::vector<SelectAnalysis>& scopes, uint32_t next_id) {
  return for_each_select_scope(body, next_id, collect_into(scopes, registry));
}

uint32_t walk_expr_subqueries(const AstExpr& expr, const AggregateRegistry& registry,
                              std::vector<SelectAnalysis>& scopes, uint32_t next_id) {
  return for_each_select_scope(expr, next_id, collect_into(scopes, registry));
}

}  // namespace quorvel::sql
