#pragma once

// The row-level predicate of a policy: its constraint made into a condition the database can
// evaluate where rows are filtered. Conjuncts are handled one by one; aggregates with a
// single-row form take it, and aggregates that need the whole source table become scalar
// subqueries over it. Also the accessor through which every enforcement builder obtains a
// constraint, and the recognisers of the distinct-count shapes the UNIQUE shorthand produces.
//
// A predicate never holds an aggregate outside a subquery: where one would be left, the
// policy needs the Partial-Push strategy and building it fails.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/result.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// How a builder obtains one policy's constraint as an expression: the compiled expression of
// an active, compiled policy, else the text parsed now (counted in `stats` when given).
struct ConstraintExprCtx {
  const policy_store::PolicyStore& store;
  policy_store::PolicyId policy_id = 0;
  diagnostics::RewriteStatsCell* stats = nullptr;

  Result<sql_syntax::AstExpr> expr(std::string_view constraint) const;
  // The stored scan-ready form first (an active policy's single-row form), then as expr().
  Result<sql_syntax::AstExpr> scan_policy_base_expr(std::string_view constraint) const;
};

// The row-level predicate of a constraint already put into the query's terms.
//   tables: the policy's source names as written (the tables scalar subqueries may read);
//   registry, has_sink: the scope's aggregate registry and whether the statement writes a sink;
//   aliases: base key -> the alias the query uses; its inverse restores base qualifiers in
//            whatever leaves the query's FROM list (the scalar subqueries);
//   scan_ready: `expr` is the policy's stored scan-ready form.
// The AND chain is split without recursion, so constraints of any length are safe.
Result<sql_syntax::AstExpr> scan_policy_expr(sql_syntax::AstExpr expr, std::span<const std::string> tables,
                                             const sql::AggregateRegistry& registry, bool has_sink,
                                             const names::AliasByBase& aliases, bool scan_ready);

// Whole-table evaluation: (SELECT expr FROM t), or one subquery per side of a comparison over
// two tables. Fails with "non-distributive multi-source aggregate predicate requires
// Partial-Push" when no single table can be chosen.
Result<sql_syntax::AstExpr> scalar_policy_subquery_expr(sql_syntax::AstExpr expr,
                                                        std::span<const std::string> tables);

// The sources among `tables` (ASCII lower-cased) that qualify a column of `expr`, sorted,
// each once.
std::vector<std::string> referenced_source_tables(const sql_syntax::AstExpr& expr,
                                                  std::span<const std::string> tables);
// Adds to `out` every first qualifier part (ASCII lower-cased, without quotes) of a qualified
// column reference that is in `sources`. Subqueries are not entered.
void collect_referenced_source_tables(const sql_syntax::AstExpr& expr, const std::vector<std::string>& sources,
                                      std::vector<std::string>& out);

// The printed calls of the aggregates that are not distributive, in the order found.
Result<std::vector<std::string>> non_distributive_aggregates(const sql_syntax::AstExpr& expr,
                                                             const sql::AggregateRegistry& registry);

// Whether a column is referenced outside every aggregate call (`inside`: the walk starts
// inside one). A FILTER condition is outside its call.
bool expr_has_column_outside_aggregate(const sql_syntax::AstExpr& expr, bool inside,
                                       const sql::AggregateRegistry& registry);

// count(DISTINCT x) compared (= != < > <= >=) with the number 1, under any number of
// parentheses.
bool is_count_distinct_cardinality_one_check(const sql_syntax::AstExpr& expr);
// The cardinality-one check written with != under at most one pair of parentheses (NOT UNIQUE).
bool is_count_distinct_not_unique_check(const sql_syntax::AstExpr& expr);
// count(DISTINCT x) compared (> < >= <=) with any literal, without parentheses.
bool is_count_distinct_threshold_comparison(const sql_syntax::AstExpr& expr);

}  // namespace quorvel::rewriter
