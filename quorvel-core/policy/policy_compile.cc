#include "quorvel-core/policy/policy_compile.h"

#include <utility>

#include "quorvel-core/policy/aggregate_decompose.h"
#include "quorvel-core/policy/preprocess.h"
#include "quorvel-core/sql/columns.h"
#include "quorvel-core/sql/expr.h"

namespace quorvel::policy {

namespace {

using sql_syntax::AstExpr;
using sql_syntax::AstExprKind;

}  // namespace

void UnqualifiedColumnCollector::visit(const AstExpr& expr) {
  // Pre-order with children taken in source order: the stack receives them last-first.
  std::vector<const AstExpr*> stack{&expr};
  auto push = [&stack](const sql_syntax::Box<AstExpr>& child) {
    if (child) stack.push_back(child.get());
  };
  while (!stack.empty()) {
    const AstExpr* node = stack.back();
    stack.pop_back();
    switch (node->kind()) {
      case AstExprKind::Identifier:
        columns.push_back(node->as<sql_syntax::AstIdent>()->value);
        break;
      case AstExprKind::CompoundIdentifier: {
        const auto& parts = node->as<sql_syntax::AstCompoundIdent>()->parts;
        if (parts.size() == 1) columns.push_back(parts.front().value);
        break;
      }
      case AstExprKind::IsNull:
        push(node->as<sql_syntax::AstIsNull>()->operand);
        break;
      case AstExprKind::UnaryOp:
        push(node->as<sql_syntax::AstUnaryOp>()->operand);
        break;
      case AstExprKind::Nested:
        push(node->as<sql_syntax::AstNested>()->inner);
        break;
      case AstExprKind::BinaryOp: {
        const auto& op = *node->as<sql_syntax::AstBinaryOp>();
        push(op.right);
        push(op.left);
        break;
      }
      case AstExprKind::FunctionCall: {
        if (const auto* list = node->as<sql_syntax::AstFunctionCall>()->arg_list()) {
          for (auto it = list->args.rbegin(); it != list->args.rend(); ++it) {
            if (const AstExpr* arg = it->expr()) stack.push_back(arg);
          }
        }
        break;
      }
      default:
        break;
    }
  }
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
