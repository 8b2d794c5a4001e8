#pragma once

// Declared partial walks over expressions. Many operations look into only some kinds of
// expression (a column collector that enters operators and calls but not CASE, say), and which
// kinds they enter is part of what they mean. Here that set is data: an ExprWalk constant,
// named for its walk and declared beside it, lists the kinds whose children the walk takes and
// the slots it takes them from; the children themselves come from the one child enumeration
// (visit_children.h), in for_each_child's order. Walks keep their pending nodes on a small
// inline stack, so operator chains of any length are walked on a small call stack, with no
// allocation for ordinary expressions and no type-erased call per node.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>

#include "absl/container/inlined_vector.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/visit_children.h"

namespace sql_syntax {

// A set of expression kinds.
class ExprKindSet {
 public:
  constexpr ExprKindSet() = default;
  constexpr ExprKindSet(std::initializer_list<AstExprKind> kinds) {
    for (AstExprKind kind : kinds) bits_ |= bit(kind);
  }
  constexpr bool contains(AstExprKind kind) const { return (bits_ & bit(kind)) != 0; }
  constexpr ExprKindSet with(AstExprKind kind) const {
    ExprKindSet out = *this;
    out.bits_ |= bit(kind);
    return out;
  }
  constexpr bool operator==(const ExprKindSet&) const = default;

 private:
  static constexpr uint64_t bit(AstExprKind kind) { return uint64_t{1} << static_cast<unsigned>(kind); }
  uint64_t bits_ = 0;
};

// A set of child slots.
class ChildSlotSet {
 public:
  constexpr ChildSlotSet() = default;
  constexpr ChildSlotSet(std::initializer_list<ChildSlot> slots) {
    for (ChildSlot slot : slots) bits_ |= bit(slot);
  }
  constexpr bool contains(ChildSlot slot) const { return (bits_ & bit(slot)) != 0; }
  constexpr ChildSlotSet with(ChildSlot slot) const {
    ChildSlotSet out = *this;
    out.bits_ |= bit(slot);
    return out;
  }
  constexpr bool operator==(const ChildSlotSet&) const = default;

 private:
  static constexpr uint32_t bit(ChildSlot slot) { return uint32_t{1} << static_cast<unsigned>(slot); }
  uint32_t bits_ = 0;
};

// What a partial walk enters.
struct ExprWalk {
  // The kinds whose children are walked; every other node is visited but not looked into.
  ExprKindSet enters;
  // The slots children are taken from. The default takes a node's operands and a call's
  // expression arguments, and leaves out IN list items, the operand of IS [NOT] UNKNOWN, the
  // zone of AT TIME ZONE, and a call's parameters, argument names, inner ORDER BY, FILTER and
  // window. Subqueries are never entered: a walk over expressions stays in its own query.
  ChildSlotSet slots = {ChildSlot::Part, ChildSlot::CallArgument};
  // Takes a CASE as its operand, every WHEN condition, every THEN result, then ELSE, instead of
  // condition/result pairs in written order.
  bool case_conditions_first = false;

  constexpr bool enters_kind(AstExprKind kind) const { return enters.contains(kind); }
  constexpr bool takes(ChildSlot slot) const { return slots.contains(slot); }
};

// What a visit asks of the walk: take the node's children (when the walk enters its kind),
// leave them, or end the whole walk.
enum class WalkStep : uint8_t { Enter, Skip, Stop };

namespace expr_walk_detail {

struct NoContext {};

template <class E, class Context, class Visit>
bool run(const ExprWalk& walk, E& root, Context context, Visit& visit) {
  struct Frame {
    E* expr;
    Context context;
  };
  absl::InlinedVector<Frame, 32> stack;
  stack.push_back(Frame{&root, std::move(context)});
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    E& expr = *frame.expr;
    const WalkStep step = visit(expr, frame.context);
    if (step == WalkStep::Stop) return true;
    // The kind is read after the visit: a node replaced in place is entered by its new kind.
    if (step == WalkStep::Skip || !walk.enters_kind(expr.kind())) continue;
    const size_t first = stack.size();
    if (walk.case_conditions_first && expr.kind() == AstExprKind::Case) {
      auto& node = *expr.template as<AstCase>();
      if (node.operand) stack.push_back(Frame{node.operand.get(), frame.context});
      for (auto& c : node.conditions) stack.push_back(Frame{&c, frame.context});
      for (auto& r : node.results) stack.push_back(Frame{&r, frame.context});
      if (node.else_result) stack.push_back(Frame{node.else_result.get(), frame.context});
    } else {
      for_each_expr_child_in_slot(expr, [&](auto ref, ChildSlot slot) {
        if (!walk.takes(slot)) return;
        if (auto* child = std::get_if<E*>(&ref)) stack.push_back(Frame{*child, frame.context});
      });
    }
    // Children were pushed in order; reversed, the first is taken next (pre-order).
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
  return false;
}

}  // namespace expr_walk_detail

// Visits `root` and then, in pre-order, every expression reached through the kinds and slots of
// `walk`. visit(expr) returns a WalkStep; a mutable walk may replace `expr` in place before it
// returns. Returns true when a visit stopped the walk.
template <class E, class Visit>
  requires std::is_same_v<std::remove_const_t<E>, AstExpr>
bool walk_expr(const ExprWalk& walk, E& root, Visit&& visit) {
  auto adapt = [&visit](E& expr, expr_walk_detail::NoContext&) { return visit(expr); };
  return expr_walk_detail::run(walk, root, expr_walk_detail::NoContext{}, adapt);
}

// The same with a value handed down the tree: visit(expr, context) receives a copy of the
// context its parent's visit left (the root receives `context`), and may change it for the
// node's children.
template <class E, class Context, class Visit>
  requires std::is_same_v<std::remove_const_t<E>, AstExpr>
bool walk_expr_with(const ExprWalk& walk, E& root, Context context, Visit&& visit) {
  return expr_walk_detail::run(walk, root, std::move(context), visit);
}

}  // namespace sql_syntax
