/*
 * Test code builds AST values by hand, without going through the parser, so printer, visit and
 * tree tests control the exact shape of the tree they check. The expression helpers wrap names,
 * literals and operators into AstExpr, and every named binary operator goes through bin. call and
 * distinct_call build function calls from a one-part name. select, item, from and query assemble a
 * statement from those parts. run_on_small_stack runs a callback on a thread with a fixed stack
 * and blocks until it finishes.
 */
#pragma once

// Small constructors for syntax trees in the printer, visit and tree tests. They build trees
// the way the system's own builders do: unquoted identifiers, all-zero positions, no
// parentheses unless a Nested node is asked for.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>

#include "sql-syntax/ast.h"

namespace sql_syntax::test_trees {

inline AstExpr id(std::string name) { return AstIdent::plain(std::move(name)); }
// The quote character defaults to a double quote; pass another character to build names quoted in
// other styles.
inline AstExpr qid(std::string name, char quote = '"') { return AstIdent::quoted(std::move(name), quote); }
// The result is a two-part compound identifier such as t.a, not a field access on an expression.
inline AstExpr col(std::string q, std::string c) {
  return AstCompoundIdent{{AstIdent::plain(std::move(q)), AstIdent::plain(std::move(c))}};
}
inline AstExpr num(std::string text) { return AstLiteral::number(std::move(text)); }
inline AstExpr str(std::string value) { return AstLiteral::string(std::move(value)); }
inline AstExpr boolean(bool b) { return AstLiteral::boolean_value(b); }
inline AstExpr null() { return AstLiteral::null(); }

// Grouping comes only from how the calls nest: times(plus(a, b), c) stores the sum as the left
// operand with no Nested node around it.
inline AstExpr bin(AstExpr l, AstBinaryOperator op, AstExpr r) { return AstBinaryOp(std::move(l), op, std::move(r)); }
inline AstExpr and_(AstExpr l, AstExpr r) { return bin(std::move(l), AstBinaryOperator::And, std::move(r)); }
inline AstExpr or_(AstExpr l, AstExpr r) { return bin(std::move(l), AstBinaryOperator::Or, std::move(r)); }
inline AstExpr eq(AstExpr l, AstExpr r) { return bin(std::move(l), AstBinaryOperator::Eq, std::move(r)); }
inline AstExpr gt(AstExpr l, AstExpr r) { return bin(std::move(l), AstBinaryOperator::Gt, std::move(r)); }
inline AstExpr plus(AstExpr l, AstExpr r) { return bin(std::move(l), AstBinaryOperator::Plus, std::move(r)); }
inline AstExpr minus(AstExpr l, AstExpr r) { return bin(std::move(l), AstBinaryOperator::Minus, std::move(r)); }
inline AstExpr times(AstExpr l, AstExpr r) { return bin(std::move(l), AstBinaryOperator::Multiply, std::move(r)); }
inline AstExpr not_(AstExpr e) { return AstUnaryOp{AstUnaryOperator::Not, std::move(e)}; }
inline AstExpr neg(AstExpr e) { return AstUnaryOp{AstUnaryOperator::Minus, std::move(e)}; }
inline AstExpr nested(AstExpr e) { return AstNested{std::move(e)}; }

inline AstFunctionArg arg(AstExpr e) {
  AstFunctionArg a;
  a.value = Box<AstExpr>(std::move(e));
  return a;
}
// The argument is a wildcard rather than a boxed expression, as in count(*).
inline AstFunctionArg star_arg() {
  AstFunctionArg a;
  a.value = AstWildcardArg{};
  return a;
}

// Each expression is moved out of args and wrapped by arg, and the name is a single unquoted part.
inline AstExpr call(std::string name, std::vector<AstExpr> args) {
  AstFunctionCall c;
  c.name.parts.push_back(AstIdent::plain(std::move(name)));
  AstFunctionArgList list;
  for (auto& a : args) list.args.push_back(arg(std::move(a)));
  c.args = std::move(list);
  return c;
}
// This starts from an empty call and marks its argument list Distinct before adding the one
// argument, which yields count(DISTINCT x). It relies on call having just stored an
// AstFunctionArgList, which arg_list reaches.
inline AstExpr distinct_call(std::string name, AstExpr e) {
  AstExpr c = call(std::move(name), {});
  auto* fc = c.as<AstFunctionCall>();
  fc->arg_list()->duplicate_treatment = AstDuplicateTreatment::Distinct;
  fc->arg_list()->args.push_back(arg(std::move(e)));
  return c;
}

inline AstQualifiedName name(std::string n) { return AstQualifiedName{{AstIdent::plain(std::move(n))}}; }
// Both optional parts start empty, so no sample and no alias are attached.
inline AstTableSource table(std::string n) { return AstNamedTable{name(std::move(n)), std::nullopt, std::nullopt}; }
inline AstTableSource table_as(std::string n, std::string alias) {
  // The alias carries an empty column list.
  return AstNamedTable{name(std::move(n)), std::nullopt, AstTableAlias{AstIdent::plain(std::move(alias)), {}}};
}
inline AstFromEntry from(AstTableSource s) { return AstFromEntry{std::move(s), {}}; }

inline AstSelectBlock select(std::vector<AstSelectListItem> items, std::vector<AstFromEntry> from_list = {},
                             std::optional<AstExpr> where = std::nullopt) {
  AstSelectBlock b;
  b.projection = std::move(items);
  b.from = std::move(from_list);
  // When where is absent, selection stays unset.
  if (where) b.selection = std::move(*where);
  return b;
}
inline AstQuery query(AstQueryBody body) {
  AstQuery q;
  q.body = std::move(body);
  return q;
}
inline AstSelectListItem item(AstExpr e) { return AstSelectListItem::unnamed(std::move(e)); }
inline AstSelectListItem item_as(AstExpr e, std::string alias) {
  return AstSelectListItem::with_alias(std::move(e), AstIdent::plain(std::move(alias)));
}
inline AstSelectListItem star() {
  AstSelectListItem i;
  i.kind = AstSelectItemKind::Wildcard;
  return i;
}
// The kind is set first, and the qualifier is then stored through wildcard(), giving forms such as
// t.*.
inline AstSelectListItem qualified_star(std::string q) {
  AstSelectListItem i;
  i.kind = AstSelectItemKind::QualifiedWildcard;
  i.wildcard().qualifier = name(std::move(q));
  return i;
}

// With no operator given, the join is an inner join with an ON constraint.
inline AstJoin join_on(AstTableSource s, AstExpr on, AstJoinOperator op = AstJoinOperator::Inner) {
  AstJoin j;
  j.relation = std::move(s);
  j.kind.op = op;
  j.kind.constraint = AstJoinOn{std::move(on)};
  return j;
}

// Runs `fn` on a thread with a 1 MB stack, the budget a deep tree must fit in.
inline void run_on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 << 20 is 1,048,576 bytes.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // pthread_create takes a void pointer, so const is cast away. The pointer stays valid because
  // the join below waits for the thread before fn's owner can return.
  pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace sql_syntax::test_trees
