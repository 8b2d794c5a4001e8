#include "quorvel-core/sql/ast_stats.h"

#include "sql-syntax/expr_walk.h"

namespace quorvel::sql {

using namespace sql_syntax;

namespace {

uint64_t count_box(const Box<AstExpr>& expr) { return expr ? count_expr(*expr) : 0; }

uint64_t count_query_box(const Box<AstQuery>& query) { return query ? count_query(*query) : 0; }

// A FROM source: 1, plus the query of a derived table.
uint64_t count_source(const AstTableSource& source) {
  uint64_t n = 1;
  if (const auto* derived = source.as<AstDerivedTable>()) n += count_query_box(derived->subquery);
  return n;
}

// An entry's source (1 or 1 + query) and each join (2 or 2 + query).
uint64_t count_entry(const AstFromEntry& entry) {
  uint64_t n = count_source(entry.relation);
  for (const AstJoin& join : entry.joins) n += 1 + count_source(join.relation);
  return n;
}

}  // namespace

uint64_t count_expr(const AstExpr& expr) {
  uint64_t n = 0;
  walk_expr(kNodeCountWalk, expr, [&n](const AstExpr& e) {
    n += 1;
    if (const auto* call = e.as<AstFunctionCall>()) {
      // A call counts twice (the call and its name); an argument that is no expression (a
      // wildcard) once.
      n += 1;
      if (const AstFunctionArgList* list = call->arg_list()) {
        for (const AstFunctionArg& arg : list->args) n += arg.expr() == nullptr ? 1 : 0;
      }
    } else if (const auto* in = e.as<AstInSubquery>()) {
      n += count_query_box(in->subquery);  // the tested expression is not counted
    } else if (const auto* exists = e.as<AstExists>()) {
      n += count_query_box(exists->subquery);
    } else if (const auto* scalar = e.as<AstScalarSubquery>()) {
      n += count_query_box(scalar->query);
    }
    return WalkStep::Enter;
  });
  return n;
}

uint64_t count_select(const AstSelectBlock& select) {
  uint64_t n = 1;
  for (const AstFromEntry& entry : select.from) n += count_entry(entry);
  n += count_box(select.selection);
  n += count_box(select.having);
  for (const AstSelectListItem& item : select.projection) {
    const bool has_expr =
        item.kind == AstSelectItemKind::UnnamedExpr || item.kind == AstSelectItemKind::ExprWithAlias;
    n += has_expr ? count_expr(item.expr) : 1;
  }
  return n;
}

uint64_t count_set_expr(const AstQueryBody& body) {
  if (const auto* select = body.as<AstSelectBlock>()) return count_select(*select);
  if (const auto* query = body.as<AstQuery>()) return count_query(*query);
  if (const auto* set_op = body.as<AstSetOperation>()) {
    return 1 + (set_op->left ? count_set_expr(*set_op->left) : 0) +
           (set_op->right ? count_set_expr(*set_op->right) : 0);
  }
  return 1;
}

uint64_t count_query(const AstQuery& query) {
  uint64_t n = 1;
  if (query.with) {
    for (const AstCommonTableExpr& cte : query.with->ctes) n += 1 + count_query_box(cte.query);
  }
  if (query.body) n += count_set_expr(*query.body);
  return n;
}

uint64_t count_statement(const AstStatement& statement) {
  if (const auto* query = statement.as<AstQuery>()) return count_query(*query);
  if (const auto* insert = statement.as<AstInsert>()) return 1 + count_query_box(insert->source);
  if (const auto* update = statement.as<AstUpdate>()) {
    uint64_t n = count_entry(update->target);
    // UPDATE ... FROM has at most one entry in the tree the rewriter accepts; every entry is
    // counted the same way.
    for (const AstFromEntry& entry : update->from) n += count_entry(entry);
    return n + 1 + count_box(update->selection);
  }
  if (const auto* merge = statement.as<AstMerge>()) {
    if (const auto* derived = merge->source.as<AstDerivedTable>()) return 1 + count_query_box(derived->subquery);
    return 1;
  }
  return 1;
}

}  // namespace quorvel::sql
