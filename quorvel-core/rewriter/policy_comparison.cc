/*
 * Reads a policy constraint as one binary comparison and prints its operands. comparison_text maps
 * the six comparison operators to fixed texts and refuses every other operator. comparison_of
 * checks the shape and renders the right operand, and the left one too when asked. The two public
 * entry points differ only in that flag. The store-backed one first obtains the constraint
 * expression from the policy store and passes its error through unchanged.
 */
#include "quorvel-core/rewriter/policy_comparison.h"

#include <optional>
#include <utility>

#include "quorvel-core/sql/render.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using sql_syntax::AstBinaryOperator;

namespace {

std::optional<std::string_view> comparison_text(AstBinaryOperator op) {
  switch (op) {
    case AstBinaryOperator::Gt: return ">";
    case AstBinaryOperator::Lt: return "<";
    case AstBinaryOperator::GtEq: return ">=";
    case AstBinaryOperator::LtEq: return "<=";
    case AstBinaryOperator::Eq: return "=";
    case AstBinaryOperator::NotEq: return "!=";
    // Any other binary operator, such as AND, OR or arithmetic, has no fixed text here, so the
    // constraint is refused.
    default: return std::nullopt;
  }
}

}  // namespace

namespace {

Result<PolicyComparison> comparison_of(const sql_syntax::AstExpr& constraint, bool with_left) {
  // Only the top node is examined: a comparison wrapped in parentheses or joined with AND does not
  // pass as one here.
  const auto* binary = constraint.as<sql_syntax::AstBinaryOp>();
  if (binary == nullptr) {
    return Result<PolicyComparison>::failure(
        RewriteError::unsupported_statement("partial-push policy constraint must be a comparison"));
  }
  const std::optional<std::string_view> op = comparison_text(binary->op);
  if (!op) {
    return Result<PolicyComparison>::failure(
        RewriteError::unsupported_statement("partial-push policy constraint uses unsupported comparison operator"));
  }
  // op views a string literal with static storage, so the result does not depend on the
  // expression's lifetime; with with_left false, `count(*) > 10` gives an empty left, the printed
  // `10` and ">".
  return PolicyComparison{with_left ? sql::render_expr(*binary->left) : std::string(), sql::render_expr(*binary->right),
                          *op};
}

}  // namespace

Result<PolicyComparison> policy_comparison_of(const sql_syntax::AstExpr& constraint) {
  return comparison_of(constraint, true);
}

Result<PolicyComparison> policy_threshold_of(const sql_syntax::AstExpr& constraint) {
  return comparison_of(constraint, false);
}

Result<PolicyComparison> extract_policy_comparison_for_policy(const policy_store::PolicyStore& store,
                                                              policy_store::PolicyId id, std::string_view constraint,
                                                              diagnostics::RewriteStatsCell* stats) {
  auto expr = store.constraint_expr(id, constraint, stats);
  if (!expr) return Result<PolicyComparison>::failure(std::move(expr).error());
  return policy_comparison_of(expr.value());
}

}  // namespace quorvel::rewriter
