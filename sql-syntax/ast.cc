#include "sql-syntax/ast.h"

#include <memory>
#include <utility>

#include "absl/container/inlined_vector.h"

namespace sql_syntax {

// Every projection, FROM entry, join, CTE and subquery holds these nodes; a field added to one
// of them is paid for in every tree, so a growth must be a decision.
static_assert(sizeof(AstSelectListItem) <= 168, "a select item grew");
static_assert(sizeof(AstTableAlias) <= 48, "a table alias grew");
static_assert(sizeof(AstCommonTableExpr) <= 64, "a CTE grew");
static_assert(sizeof(AstQuery) <= 80, "a query grew");
static_assert(sizeof(AstFromEntry) <= 128, "a FROM entry grew");

// Binary operations form the long chains of the tree (a AND b AND c ..., built and parsed
// with any number of operands). Their copy, comparison and destruction walk nested binary
// operations with an explicit work list instead of recursion, on either side, so a chain of
// any length needs constant stack. Other node kinds recurse as usual: their nesting is bounded
// by the parser's depth limit.

AstBinaryOp::AstBinaryOp(AstExpr l, AstBinaryOperator o, AstExpr r)
    : left(std::move(l)), op(o), right(std::move(r)) {}

namespace {

[[gnu::always_inline]] inline bool is_binary(const Box<AstExpr>& b) {
  return b && b->kind() == AstExprKind::BinaryOp;
}

// A binary side whose own sides are no binary operations: its copy recurses once at most.
[[gnu::always_inline]] inline bool is_shallow(const Box<AstExpr>& b) {
  if (!is_binary(b)) return true;
  const auto* op = b->as<AstBinaryOp>();
  return !is_binary(op->left) && !is_binary(op->right);
}

}  // namespace

AstBinaryOp::AstBinaryOp(const AstBinaryOp& other) : op(other.op) {
  // Most binary nodes are comparisons of two leaves, or a pair of such comparisons (a policy's
  // `a = x AND b <> y`): copied directly, one level of recursion at most, without a work list.
  if (is_shallow(other.left) && is_shallow(other.right)) {
    left = other.left;
    right = other.right;
    return;
  }
  absl::InlinedVector<std::pair<AstBinaryOp*, const AstBinaryOp*>, 16> work;
  work.emplace_back(this, &other);
  while (!work.empty()) {
    auto [dst, src] = work.back();
    work.pop_back();
    auto copy_side = [&work](Box<AstExpr>& to, const Box<AstExpr>& from) {
      if (!from) return;
      if (const auto* b = from->as<AstBinaryOp>()) {
        // An empty binary node is built in its block and filled from the work list.
        to.build([]() -> AstExpr { return AstExpr(std::in_place_type<AstBinaryOp>); });
        auto* shell = to->as<AstBinaryOp>();
        shell->op = b->op;
        work.emplace_back(shell, b);
      } else {
        to = from;
      }
    };
    copy_side(dst->left, src->left);
    copy_side(dst->right, src->right);
  }
}

AstBinaryOp& AstBinaryOp::operator=(const AstBinaryOp& other) {
  if (this != &other) {
    AstBinaryOp copy(other);
    *this = std::move(copy);
  }
  return *this;
}

AstBinaryOp& AstBinaryOp::operator=(AstBinaryOp&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this node's own subtree (replacing a node by one of its
  // children): take everything out of it before the old children are released.
  Box<AstExpr> l = std::move(other.left);
  Box<AstExpr> r = std::move(other.right);
  const AstBinaryOperator o = other.op;
  Box<AstExpr> old_left = std::move(left);
  Box<AstExpr> old_right = std::move(right);
  left = std::move(l);
  right = std::move(r);
  op = o;
  // old_left / old_right are destroyed here through ~AstExpr, which is iterative for chains.
  return *this;
}

AstBinaryOp::~AstBinaryOp() {
  // Detach every nested binary operation so each node is destroyed with empty binary links.
  if (!is_binary(left) && !is_binary(right)) return;
  absl::InlinedVector<Box<AstExpr>, 16> work;
  if (is_binary(left)) work.push_back(std::move(left));
  if (is_binary(right)) work.push_back(std::move(right));
  // A long chain is far larger than the caches, and each link is only found from the one
  // before: both children's blocks are asked for as soon as they are known, so their reads
  // overlap with the teardown of the other side instead of waiting one after the other.
  auto prefetch = [](const Box<AstExpr>& b) {
    if (!b) return;
    __builtin_prefetch(b.get());
    __builtin_prefetch(reinterpret_cast<const char*>(b.get()) + sizeof(AstExpr) - 1);
  };
  while (!work.empty()) {
    Box<AstExpr> node = std::move(work.back());
    work.pop_back();
    auto* b = node->as<AstBinaryOp>();
    prefetch(b->left);
    prefetch(b->right);
    if (is_binary(b->left)) work.push_back(std::move(b->left));
    if (is_binary(b->right)) work.push_back(std::move(b->right));
    // `node` goes out of scope here; its binary children were moved out, so no recursion.
  }
}

bool operator==(const AstBinaryOp& a, const AstBinaryOp& b) {
  absl::InlinedVector<std::pair<const AstBinaryOp*, const AstBinaryOp*>, 16> work;
  work.emplace_back(&a, &b);
  auto same_side = [&work](const Box<AstExpr>& x, const Box<AstExpr>& y) {
    if (!x || !y) return !x && !y;
    const auto* bx = x->as<AstBinaryOp>();
    const auto* by = y->as<AstBinaryOp>();
    if (bx != nullptr || by != nullptr) {
      if (bx == nullptr || by == nullptr) return false;
      work.emplace_back(bx, by);
      return true;
    }
    return *x == *y;
  };
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->op != y->op) return false;
    if (!same_side(x->left, y->left) || !same_side(x->right, y->right)) return false;
  }
  return true;
}

detail::TreePtr<AstExpr> clone_tree_node(const AstExpr& expr) {
  void* block = detail::allocate_tree_block(sizeof(AstExpr));
  AstExpr* copy = nullptr;
  try {
    // Column references, literals and binary operations are most of every tree; each is
    // copy-constructed as its own kind in the block. The other kinds take the generic copy.
    switch (expr.kind()) {
      case AstExprKind::CompoundIdentifier: {
        const auto& from = expr.as<AstCompoundIdent>()->parts;
        copy = ::new (block) AstExpr(std::in_place_type<AstCompoundIdent>);
        auto& to = copy->as<AstCompoundIdent>()->parts;
        to.reserve(from.size());
        for (const AstIdent& part : from) to.emplace_back(part);
        break;
      }
      case AstExprKind::Identifier:
        copy = ::new (block) AstExpr(*expr.as<AstIdent>());
        break;
      case AstExprKind::Literal:
        copy = ::new (block) AstExpr(*expr.as<AstLiteral>());
        break;
      case AstExprKind::BinaryOp: {
        // A comparison of two leaves is filled in here; a node with binary sides takes its
        // own copy, which walks chains without recursion.
        const auto& from = *expr.as<AstBinaryOp>();
        if (is_binary(from.left) || is_binary(from.right)) {
          copy = ::new (block) AstExpr(from);
          break;
        }
        copy = ::new (block) AstExpr(std::in_place_type<AstBinaryOp>);
        auto& to = *copy->as<AstBinaryOp>();
        to.op = from.op;
        to.left = from.left;
        to.right = from.right;
        break;
      }
      default:
        copy = ::new (block) AstExpr(expr);
        break;
    }
  } catch (...) {
    // A kind filled in after its node was made may have thrown half-way: what it holds so far
    // goes with it.
    if (copy != nullptr) copy->~AstExpr();
    detail::free_tree_block(block, sizeof(AstExpr));
    throw;
  }
  return detail::TreePtr<AstExpr>(copy);
}

void* AstExpr::operator new(std::size_t size) { return detail::allocate_tree_block(size); }

void AstExpr::operator delete(void* block, std::size_t size) noexcept {
  if (block != nullptr) detail::free_tree_block(block, size);
}

AstQueryBody::AstQueryBody() : node(AstSelectBlock{}) {}

const AstExpr* AstFunctionArg::expr() const {
  auto* e = std::get_if<Box<AstExpr>>(&value);
  return e ? e->get() : nullptr;
}
AstExpr* AstFunctionArg::expr() {
  auto* e = std::get_if<Box<AstExpr>>(&value);
  return e ? e->get() : nullptr;
}

}  // namespace sql_syntax
