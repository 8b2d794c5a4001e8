#include "sql-syntax/ast.h"

#include <memory>
#include <utility>

#include "absl/container/inlined_vector.h"

namespace sql_syntax {

// Binary operations form the long chains of the tree (a AND b AND c ..., built and parsed
// with any number of operands). Their copy, comparison and destruction walk nested binary
// operations with an explicit work list instead of recursion, on either side, so a chain of
// any length needs constant stack. Other node kinds recurse as usual: their nesting is bounded
// by the parser's depth limit.

AstBinaryOp::AstBinaryOp(AstExpr l, AstBinaryOperator o, AstExpr r)
    : left(std::move(l)), op(o), right(std::move(r)) {}

AstBinaryOp::AstBinaryOp(const AstBinaryOp& other) : op(other.op) {
  absl::InlinedVector<std::pair<AstBinaryOp*, const AstBinaryOp*>, 16> work;
  work.emplace_back(this, &other);
  while (!work.empty()) {
    auto [dst, src] = work.back();
    work.pop_back();
    auto copy_side = [&work](Box<AstExpr>& to, const Box<AstExpr>& from) {
      if (!from) return;
      if (const auto* b = from->as<AstBinaryOp>()) {
        // An empty binary node is created here and filled from the work list.
        AstBinaryOp shell;
        shell.op = b->op;
        to = AstExpr(std::move(shell));
        work.emplace_back(to->as<AstBinaryOp>(), b);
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
  auto is_binary = [](const Box<AstExpr>& b) { return b && b->kind() == AstExprKind::BinaryOp; };
  if (!is_binary(left) && !is_binary(right)) return;
  absl::InlinedVector<std::unique_ptr<AstExpr>, 16> work;
  if (is_binary(left)) work.push_back(left.release_owned());
  if (is_binary(right)) work.push_back(right.release_owned());
  while (!work.empty()) {
    std::unique_ptr<AstExpr> node = std::move(work.back());
    work.pop_back();
    auto* b = node->as<AstBinaryOp>();
    if (is_binary(b->left)) work.push_back(b->left.release_owned());
    if (is_binary(b->right)) work.push_back(b->right.release_owned());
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

namespace {

// Freed expression blocks of this thread, linked through their first bytes. The list is a
// plain (trivially destructible) thread-local, so it stays readable while the thread's other
// thread-locals are destroyed; the drain below runs once at thread exit and then stops the
// caching, so blocks freed later still go back to the global heap.
struct ExprBlockCache {
  void* head = nullptr;
  uint32_t count = 0;
  bool closed = false;
};
thread_local ExprBlockCache expr_blocks;

// Enough for the trees of several large statements; a thread freeing a huge tree returns the
// rest to the heap.
constexpr uint32_t kMaxCachedExprBlocks = 2048;

// Under AddressSanitizer every block goes back to the heap at once, so a use after free of a
// node is still reported instead of reading a recycled block.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheExprBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCacheExprBlocks = false;
#else
constexpr bool kCacheExprBlocks = true;
#endif
#else
constexpr bool kCacheExprBlocks = true;
#endif

struct ExprBlockCacheDrain {
  ExprBlockCacheDrain() = default;
  ExprBlockCacheDrain(const ExprBlockCacheDrain&) = delete;
  ExprBlockCacheDrain& operator=(const ExprBlockCacheDrain&) = delete;
  ~ExprBlockCacheDrain() {
    ExprBlockCache& cache = expr_blocks;
    cache.closed = true;
    while (cache.head != nullptr) {
      void* next = *static_cast<void**>(cache.head);
      ::operator delete(cache.head);
      cache.head = next;
    }
    cache.count = 0;
  }
};

}  // namespace

void* AstExpr::operator new(std::size_t size) {
  ExprBlockCache& cache = expr_blocks;
  if (kCacheExprBlocks && size == sizeof(AstExpr) && cache.head != nullptr) {
    void* block = cache.head;
    cache.head = *static_cast<void**>(block);
    --cache.count;
    return block;
  }
  return ::operator new(size);
}

void AstExpr::operator delete(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  ExprBlockCache& cache = expr_blocks;
  if (kCacheExprBlocks && size == sizeof(AstExpr) && !cache.closed && cache.count < kMaxCachedExprBlocks) {
    if (cache.count == 0 && cache.head == nullptr) {
      // First block cached on this thread: arrange for the list to be drained at thread exit.
      thread_local ExprBlockCacheDrain drain;
      (void)drain;
    }
    *static_cast<void**>(block) = cache.head;
    cache.head = block;
    ++cache.count;
    return;
  }
  ::operator delete(block);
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
