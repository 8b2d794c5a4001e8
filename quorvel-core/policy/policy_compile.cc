/*
 * Compiles one policy constraint text into a ParsedPolicyConstraint, or fails with an
 * UnsupportedStatement error quoting the preprocessed text when it does not parse as a single
 * expression. UnqualifiedColumnCollector supplies the bare column names by walking the finished
 * expression after the qualified references have been gathered.
 */
#include "quorvel-core/policy/policy_compile.h"

#include <utility>

#include "quorvel-core/policy/aggregate_decompose.h"
#include "quorvel-core/policy/predicate_walk.h"
#include "quorvel-core/policy/preprocess.h"
#include "quorvel-core/sql/columns.h"
#include "quorvel-core/sql/expr.h"

namespace quorvel::policy {

using sql_syntax::AstExpr;

// Each bare identifier met by the walk adds its name, and a compound identifier counts as bare
// only when it has exactly one part; longer compounds add nothing here. Repeats are kept, so a
// column used twice is listed twice.
void UnqualifiedColumnCollector::visit(const AstExpr& expr) {
  sql_syntax::walk_expr(kUnqualifiedColumnWalk, expr, [this](const AstExpr& node) {
    if (const auto* ident = node.as<sql_syntax::AstIdent>()) {
      columns.push_back(ident->value);
    } else if (const auto* compound = node.as<sql_syntax::AstCompoundIdent>()) {
      if (compound->parts.size() == 1) columns.push_back(compound->parts.front().value);
    }
    // Enter is returned for every node, so matching a column never cuts the walk short: it goes on
    // into whatever children kUnqualifiedColumnWalk allows.
    return sql_syntax::WalkStep::Enter;
  });
}

sql_syntax::Expected<ParsedPolicyConstraint, diagnostics::RewriteError> parse_policy_constraint_with_registry(
    std::string_view constraint, const sql::AggregateRegistry& registry) {
  using Result = sql_syntax::Expected<ParsedPolicyConstraint, diagnostics::RewriteError>;
  ParsedPolicyConstraint out;
  out.text = preprocess_policy_constraint(constraint);

  auto parsed = sql::parse_projection_expr(out.text, sql::constraint_dialect());
  if (!parsed.ok()) {
    // The parser's own message is not shown: the policy author sees the text that was compiled.
    std::string message = "Invalid constraint SQL expression '";
    message += out.text;
    message += '\'';
    return Result::failure(diagnostics::RewriteError::unsupported_statement(message));
  }

  // Every later field reads out.expr, so the column lists, semiring analysis and threshold all
  // describe the split expression rather than the parsed one.
  out.expr = decompose_composed_aggregates_recursive(std::move(parsed).value(), registry.dialect());
  sql::visit_expr(out.expr, out.qualified_columns);
  UnqualifiedColumnCollector collector;
  collector.visit(out.expr);
  out.unqualified_columns = std::move(collector.columns);
  out.semiring = semiring_analysis_from_expr_with_registry(out.expr, registry);
  out.threshold = threshold_predicate_from_expr_with_registry(out.expr, registry);
  return out;
}

}  // namespace quorvel::policy
