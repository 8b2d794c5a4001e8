#include "quorvel-core/sql/query_analysis.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <variant>

#include "quorvel-core/sql/ast_stats.h"
#include "quorvel-core/sql/statement_tables.h"
#include "sql-syntax/visit.h"

namespace quorvel::sql {

using namespace sql_syntax;
using diagnostics::StatDuration;

namespace {

// Whether `p` lies inside the element storage of `items`.
template <class T>
bool stored_in(const void* p, const std::vector<T>& items) {
  if (items.empty()) return false;
  const std::less<const void*> before;
  return !before(p, items.data()) && before(p, items.data() + items.size());
}

class ScopeCollector {
 public:
  ScopeCollector(const AggregateRegistry& registry, std::vector<SelectAnalysis>& scopes, uint32_t next_id)
      : registry_(registry), scopes_(scopes), next_id_(next_id) {}

  uint32_t next_id() const { return next_id_; }

  void query(const AstQuery& query) {
    // CTEs, the body, then ORDER BY, LIMIT, OFFSET and FETCH: the enumeration's own order.
    for_each_child(AstConstNodeRef(&query), [this](AstConstNodeRef child) { node(child); });
  }

  void body(const AstQueryBody& body) {
    for_each_child(AstConstNodeRef(&body), [this](AstConstNodeRef child) { node(child); });
  }

  void select(const AstSelectBlock& select) {
    const uint32_t id = next_id_++;
    scopes_.push_back(SelectAnalysis::from_select_with_id(select, id, registry_));

    for (const AstFromEntry& entry : select.from) entry_sources(entry);
    if (select.selection) expr(*select.selection);
    if (select.having) expr(*select.having);
    for (const AstSelectListItem& item : select.projection) {
      if (item.kind == AstSelectItemKind::UnnamedExpr || item.kind == AstSelectItemKind::ExprWithAlias) {
        expr(item.expr);
      }
    }
    for (const AstFromEntry& entry : select.from) entry_conditions(entry);
    for (const AstExpr& e : select.group_by.exprs) expr(e);
    if (select.qualify) expr(*select.qualify);

    // Everything the steps above did not walk (named windows, DISTINCT ON, wildcard REPLACE
    // expressions and any clause the tree gains later), in the enumeration's order.
    for_each_child(AstConstNodeRef(&select), [&](AstConstNodeRef child) {
      if (std::holds_alternative<const AstFromEntry*>(child)) return;
      if (const auto* e = std::get_if<const AstExpr*>(&child)) {
        const AstExpr* p = *e;
        // Projection expressions and GROUP BY items are stored inline in their lists; REPLACE
        // expressions of wildcards live in boxes of their own and are not matched here.
        if (p == select.selection.get() || p == select.having.get() || p == select.qualify.get() ||
            stored_in(p, select.projection) || stored_in(p, select.group_by.exprs)) {
          return;
        }
      }
      node(child);
    });
  }

  // Pre-order over the expression on an explicit work stack, so that long operator chains
  // cannot exhaust the call stack; subqueries are numbered where they stand. One work stack
  // serves every nested walk: a walk started inside another (for a subquery) works above the
  // outer walk's entries and leaves the stack as it found it.
  void expr(const AstExpr& root) {
    const size_t base = stack_.size();
    stack_.emplace_back(&root);
    while (stack_.size() > base) {
      const AstConstNodeRef current = stack_.back();
      stack_.pop_back();
      if (!std::holds_alternative<const AstExpr*>(current)) {
        node(current);
        continue;
      }
      const size_t first = stack_.size();
      for_each_child(current, [this](AstConstNodeRef child) { stack_.push_back(child); });
      std::reverse(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
    }
  }

  // Any node in enumeration order.
  void node(AstConstNodeRef ref) {
    std::visit(
        [this](auto* n) {
          using T = std::remove_const_t<std::remove_pointer_t<decltype(n)>>;
          if (n == nullptr) return;
          if constexpr (std::is_same_v<T, AstQuery>) {
            query(*n);
          } else if constexpr (std::is_same_v<T, AstQueryBody>) {
            body(*n);
          } else if constexpr (std::is_same_v<T, AstSelectBlock>) {
            select(*n);
          } else if constexpr (std::is_same_v<T, AstExpr>) {
            expr(*n);
          } else {
            for_each_child(AstConstNodeRef(n), [this](AstConstNodeRef child) { node(child); });
          }
        },
        ref);
  }

  // The FROM phase of a block: what each source holds (derived tables, parenthesised joins,
  // arguments of table functions and UNNEST), sources in written order, conditions left out.
  void entry_sources(const AstFromEntry& entry) {
    for_each_child(AstConstNodeRef(&entry), [this](AstConstNodeRef child) {
      if (const auto* source = std::get_if<const AstTableSource*>(&child)) source_contents(**source);
    });
  }

  void source_contents(const AstTableSource& source) {
    for_each_child(AstConstNodeRef(&source), [this](AstConstNodeRef child) {
      if (const auto* entry = std::get_if<const AstFromEntry*>(&child)) {
        entry_sources(**entry);
      } else {
        node(child);
      }
    });
  }

  // The join-condition phase: each entry's conditions in written order, those of parenthesised
  // joins where the join stands.
  void entry_conditions(const AstFromEntry& entry) {
    for_each_child(AstConstNodeRef(&entry), [this](AstConstNodeRef child) {
      if (std::holds_alternative<const AstTableSource*>(child)) {
        for_each_child(child, [this](AstConstNodeRef inner) {
          if (const auto* nested = std::get_if<const AstFromEntry*>(&inner)) entry_conditions(**nested);
        });
      } else {
        node(child);
      }
    });
  }

  void update_scope(const AstUpdate& update) {
    SelectAnalysis analysis;
    analysis.scope_id = next_id_++;
    TableScope& scope = analysis.table_scope;
    scope.add_table_factor(update.target.relation, true);
    for (const AstJoin& join : update.target.joins) scope.add_table_factor(join.relation, true);
    for (const AstFromEntry& entry : update.from) {
      scope.add_table_factor(entry.relation, true);
      for (const AstJoin& join : entry.joins) scope.add_table_factor(join.relation, true);
    }
    scopes_.push_back(std::move(analysis));
  }

  void statement(const AstStatement& statement) {
    const AstTableSource* done = nullptr;
    if (const auto* update = statement.as<AstUpdate>()) {
      update_scope(*update);
    } else if (const auto* merge = statement.as<AstMerge>()) {
      if (const auto* derived = merge->source.as<AstDerivedTable>(); derived != nullptr && derived->subquery) {
        query(*derived->subquery);
        done = &merge->source;
      }
    }
    // Then every subquery in the rest of the statement, in written order.
    for_each_child(AstConstNodeRef(&statement), [&](AstConstNodeRef child) {
      if (const auto* source = std::get_if<const AstTableSource*>(&child); source != nullptr && *source == done) return;
      node(child);
    });
  }

 private:
  const AggregateRegistry& registry_;
  std::vector<SelectAnalysis>& scopes_;
  uint32_t next_id_;
  std::vector<AstConstNodeRef> stack_;
};

bool is_anti(AstJoinOperator op) {
  return op == AstJoinOperator::Anti || op == AstJoinOperator::LeftAnti || op == AstJoinOperator::RightAnti;
}

bool select_is_aggregate(const AstSelectBlock& select, const AggregateRegistry& registry) {
  if (select.group_by.kind == AstGroupByKind::All || !select.group_by.exprs.empty() || select.having) return true;
  for (const AstSelectListItem& item : select.projection) {
    if (item.kind != AstSelectItemKind::UnnamedExpr && item.kind != AstSelectItemKind::ExprWithAlias) continue;
    if (registry.expr_contains_aggregate(item.expr)) return true;
  }
  return false;
}

}  // namespace

SelectAnalysis SelectAnalysis::from_select_with_id(const AstSelectBlock& select, uint32_t scope_id,
                                                   const AggregateRegistry& registry) {
  SelectAnalysis analysis;
  analysis.table_scope = TableScope::from_select(select);
  analysis.nullable_tables = select_nullable_source_tables(select);
  analysis.is_aggregate = select_is_aggregate(select, registry);
  for (const AstFromEntry& entry : select.from) {
    for (const AstJoin& join : entry.joins) {
      if (join.kind.op == AstJoinOperator::FullOuter) analysis.has_full_outer_join = true;
      if (is_anti(join.kind.op)) analysis.has_anti_join = true;
    }
  }
  analysis.occurrence_counts = direct_source_occurrence_counts(select);
  analysis.scope_id = scope_id;
  return analysis;
}

StatementAnalysis StatementAnalysis::from_statement_with_registry(const AstStatement& statement,
                                                                  const AggregateRegistry& registry,
                                                                  diagnostics::RewriteStatsCell* stats) {
  using Clock = std::chrono::steady_clock;
  StatementAnalysis analysis;

  auto start = Clock::now();
  analysis.table_keys = statement_table_keys(statement);
  analysis.sink_key = statement_sink_key(statement);
  if (stats != nullptr) stats->add_elapsed_statement_tables(StatDuration::from_chrono(Clock::now() - start));

  start = Clock::now();
  ScopeCollector collector(registry, analysis.scopes, 0);
  collector.statement(statement);
  if (stats != nullptr) {
    stats->add_elapsed_scope_analysis(StatDuration::from_chrono(Clock::now() - start));
    stats->add_ast_nodes_visited_analysis(count_statement(statement));
  }
  return analysis;
}

uint32_t collect_query_scopes(const AstQuery& query, const AggregateRegistry& registry,
                              std::vector<SelectAnalysis>& scopes, uint32_t next_id) {
  ScopeCollector collector(registry, scopes, next_id);
  collector.query(query);
  return collector.next_id();
}

uint32_t collect_set_expr_scopes(const AstQueryBody& body, const AggregateRegistry& registry,
                                 std::vector<SelectAnalysis>& scopes, uint32_t next_id) {
  ScopeCollector collector(registry, scopes, next_id);
  collector.body(body);
  return collector.next_id();
}

uint32_t walk_expr_subqueries(const AstExpr& expr, const AggregateRegistry& registry,
                              std::vector<SelectAnalysis>& scopes, uint32_t next_id) {
  ScopeCollector collector(registry, scopes, next_id);
  collector.expr(expr);
  return collector.next_id();
}

}  // namespace quorvel::sql
