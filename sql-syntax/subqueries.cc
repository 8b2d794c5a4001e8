#include "sql-syntax/subqueries.h"

#include <algorithm>
#include <variant>

#include "absl/container/inlined_vector.h"
#include "sql-syntax/visit_children.h"

namespace sql_syntax {

namespace {

// Names and literals hold nothing; about half of all expression nodes are such leaves.
bool is_leaf(const AstExpr& expr) {
  const AstExprKind kind = expr.kind();
  return kind == AstExprKind::Identifier || kind == AstExprKind::CompoundIdentifier || kind == AstExprKind::Literal;
}

}  // namespace

void for_each_subquery(AstExpr& expr, absl::FunctionRef<void(AstQuery&)> visit) {
  absl::InlinedVector<AstNodeRef, 32> pending;
  auto push = [&pending](AstNodeRef child, ChildSlot) {
    if (AstExpr* const* e = std::get_if<AstExpr*>(&child); e != nullptr && is_leaf(**e)) return;
    pending.push_back(child);
  };
  pending.push_back(AstNodeRef(&expr));
  while (!pending.empty()) {
    const AstNodeRef node = pending.back();
    pending.pop_back();
    if (AstQuery* const* query = std::get_if<AstQuery*>(&node)) {
      visit(**query);
      continue;
    }
    const size_t first = pending.size();
    if (AstExpr* const* e = std::get_if<AstExpr*>(&node)) {
      for_each_expr_child_in_slot(**e, push);
    } else {
      // No expression holds anything but expressions and queries today; should one, its
      // children are walked as for_each_descendant walks them.
      for_each_child_in_slot(node, push);
    }
    // Pushed in order; reversed, the first child is taken next (pre-order).
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  }
}

}  // namespace sql_syntax
