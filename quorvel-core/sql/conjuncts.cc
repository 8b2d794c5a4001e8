/*
 * Cuts a condition into its AND terms with an explicit work list, and joins terms back through
 * and_exprs.
 */
#include "quorvel-core/sql/conjuncts.h"

#include <utility>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/sql/builders.h"

namespace quorvel::sql {

using namespace sql_syntax;

std::vector<AstExpr> split_conjuncts(AstExpr expr) {
  // Explicit work list, right operands waiting on it, so deep chains use no stack.
  std::vector<AstExpr> conjuncts;
  std::vector<AstExpr> pending;
  pending.push_back(std::move(expr));
  while (!pending.empty()) {
    AstExpr current = std::move(pending.back());
    pending.pop_back();
    while (true) {
      // The right operand waits on the list while the loop descends left, so (a AND b) AND c
      // yields a, b, c in order.
      if (auto* op = current.as<AstBinaryOp>(); op != nullptr && op->op == AstBinaryOperator::And) {
        pending.push_back(std::move(*op->right));
        AstExpr left = std::move(*op->left);
        current = std::move(left);
      } else if (auto* nested = current.as<AstNested>()) {
        // The inner node is moved into a local first, because assigning to current destroys the
        // AstNested that owns it.
        AstExpr inner = std::move(*nested->inner);
        current = std::move(inner);
      } else {
        conjuncts.push_back(std::move(current));
        break;
      }
    }
  }
  return conjuncts;
}

AstExpr join_conjunct_chain(std::vector<AstExpr> conjuncts) {
  auto chain = and_exprs(std::move(conjuncts));
  // An empty list is the only case where and_exprs gives nothing.
  if (!chain) diagnostics::invariant_failed("conjunct chain of no conjuncts");
  return std::move(*chain);
}

}  // namespace quorvel::sql
