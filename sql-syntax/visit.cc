/*
 * Implements the type-erased child and descendant walks for mutable and const node references, all
 * on the for_each_child_in_slot template. The descendant walk pops a node from an explicit stack,
 * calls visit, and only then gathers that node's children, so visit's answer and any in-place
 * replacement decide what is entered.
 */
#include "sql-syntax/visit.h"

#include "absl/container/inlined_vector.h"
#include "sql-syntax/visit_children.h"

namespace sql_syntax {

namespace {

template <class Ref>
void walk_preorder(Ref root, absl::FunctionRef<bool(Ref)> visit) {
  // Inline capacities keep most walks off the heap; deeper trees grow these vectors, not the call
  // stack.
  absl::InlinedVector<Ref, 32> pending;
  absl::InlinedVector<Ref, 16> children;
  pending.push_back(root);
  while (!pending.empty()) {
    Ref node = pending.back();
    pending.pop_back();
    if (!visit(node)) continue;
    // One scratch vector serves every node, so it must be emptied before this node's children are
    // gathered.
    children.clear();
    for_each_child_in_slot(node, [&children](Ref child, ChildSlot) { children.push_back(child); });
    // Pushed in reverse so the first child is visited next.
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
  }
}

}  // namespace

void for_each_descendant(AstNodeRef node, absl::FunctionRef<bool(AstNodeRef)> visit) {
  walk_preorder<AstNodeRef>(node, visit);
}

void for_each_descendant(AstConstNodeRef node, absl::FunctionRef<bool(AstConstNodeRef)> visit) {
  walk_preorder<AstConstNodeRef>(node, visit);
}

// The slot is dropped; callers here see only the child.
void for_each_child(AstNodeRef node, absl::FunctionRef<void(AstNodeRef)> visit) {
  for_each_child_in_slot(node, [visit](AstNodeRef child, ChildSlot) { visit(child); });
}

void for_each_child(AstConstNodeRef node, absl::FunctionRef<void(AstConstNodeRef)> visit) {
  for_each_child_in_slot(node, [visit](AstConstNodeRef child, ChildSlot) { visit(child); });
}

}  // namespace sql_syntax
