#include "sql-syntax/ast.h"

namespace sql_syntax {

AstBinaryOp::AstBinaryOp(AstExpr l, AstBinaryOperator o, AstExpr r)
    : left(std::move(l)), op(o), right(std::move(r)) {}

// TODO(syntax): iterative copy/compare/destroy along the left spine.
AstBinaryOp::AstBinaryOp(const AstBinaryOp& other) : left(other.left), op(other.op), right(other.right) {}
AstBinaryOp& AstBinaryOp::operator=(const AstBinaryOp& other) {
  if (this != &other) {
    AstBinaryOp copy(other);
    *this = std::move(copy);
  }
  return *this;
}
AstBinaryOp& AstBinaryOp::operator=(AstBinaryOp&& other) noexcept {
  left = std::move(other.left);
  op = other.op;
  right = std::move(other.right);
  return *this;
}
AstBinaryOp::~AstBinaryOp() = default;
bool operator==(const AstBinaryOp& a, const AstBinaryOp& b) {
  return a.op == b.op && a.left == b.left && a.right == b.right;
}

const AstExpr* AstFunctionArg::expr() const {
  auto* e = std::get_if<Box<AstExpr>>(&value);
  return e ? e->get() : nullptr;
}
AstExpr* AstFunctionArg::expr() {
  auto* e = std::get_if<Box<AstExpr>>(&value);
  return e ? e->get() : nullptr;
}

}  // namespace sql_syntax
