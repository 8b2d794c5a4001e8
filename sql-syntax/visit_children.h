#pragma once

// The child enumeration behind for_each_child (visit.h), as a template, for walks that run on
// every query and cannot afford a type-erased call per node: the expression walks (expr_walk.h)
// and the scope walk (select_scopes.h). Each child is reported together with the slot it fills
// in its parent, so a partial walk can leave out a slot (the items of an IN list, a call's
// FILTER) without a list of its own. Code outside sql-syntax uses for_each_child or those walks.

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "sql-syntax/ast.h"
#include "sql-syntax/visit.h"

namespace sql_syntax {

// The slot a child fills in its parent. Part is every slot not named here; the others are the
// parts of an expression that partial walks tell apart.
enum class ChildSlot : uint8_t {
  Part,
  InListItem,          // an item of IN (a, b, ...), not the tested expression
  UnknownTestOperand,  // the operand of IS [NOT] UNKNOWN (IS TRUE / IS FALSE give Part)
  TimeZone,            // the zone of AT TIME ZONE
  CallArgument,        // an expression argument of a call (or of a table function)
  CallArgumentName,    // the name expression of an argument written expr => value
  CallParameter,       // a parameter of the parametric form quantile(0.9)(x)
  CallOrdering,        // ORDER BY inside a call's argument list or in WITHIN GROUP
  CallFilter,          // FILTER (WHERE ...)
  CallWindow,          // the partition, ordering and frame bounds of OVER (...)
};

namespace visit_detail {

// One enumeration for both constnesses: C selects const access and the const reference type.
// Every node family is dispatched with std::visit over overloads for exactly its alternatives,
// so adding a kind to the tree without teaching it here does not compile.
template <bool C, class Report>
class Children {
 public:
  template <class T>
  using Q = std::conditional_t<C, const T, T>;
  using Ref = std::conditional_t<C, AstConstNodeRef, AstNodeRef>;

  explicit Children(Report& report) : visit_(report) {}

  void of(Ref node) {
    std::visit(
        [this](auto* n) {
          if (n != nullptr) this->node(*n);
        },
        node);
  }
  // The children of one expression, without going through the node reference.
  void of_expr(Q<AstExpr>& e) { node(e); }

 private:
  // --- reporting -------------------------------------------------------------------------------
  void report(Q<AstExpr>& e, ChildSlot slot = ChildSlot::Part) { visit_(Ref(&e), slot); }
  void report(Q<Box<AstExpr>>& e, ChildSlot slot = ChildSlot::Part) {
    if (e) visit_(Ref(e.get()), slot);
  }
  void report(Q<Box<AstQuery>>& q) {
    if (q) visit_(Ref(q.get()), ChildSlot::Part);
  }
  void report_query(Q<AstQuery>& q) { visit_(Ref(&q), ChildSlot::Part); }
  void report_body(Q<Box<AstQueryBody>>& b) {
    if (b) visit_(Ref(b.get()), ChildSlot::Part);
  }
  void report_entry(Q<AstFromEntry>& e) { visit_(Ref(&e), ChildSlot::Part); }
  void report_source(Q<AstTableSource>& s) { visit_(Ref(&s), ChildSlot::Part); }
  void report_all(Q<std::vector<AstExpr>>& list, ChildSlot slot = ChildSlot::Part) {
    for (auto& e : list) report(e, slot);
  }
  void report_entries(Q<std::vector<AstFromEntry>>& list) {
    for (auto& e : list) report_entry(e);
  }

  // --- structures looked through ---------------------------------------------------------------
  void order_by(Q<std::vector<AstOrderByExpr>>& items, ChildSlot slot = ChildSlot::Part) {
    for (auto& item : items) report(item.expr, slot);
  }
  void window_spec(Q<AstWindowSpec>& spec, ChildSlot slot = ChildSlot::Part) {
    report_all(spec.partition_by, slot);
    order_by(spec.order_by, slot);
    if (spec.frame) {
      report(spec.frame->start.offset, slot);
      if (spec.frame->end) report(spec.frame->end->offset, slot);
    }
  }
  void function_arg(Q<AstFunctionArg>& arg) {
    if (arg.kind == AstFunctionArgKind::ExprNamed) report(arg.name_expr, ChildSlot::CallArgumentName);
    if (auto* e = std::get_if<Box<AstExpr>>(&arg.value)) report(*e, ChildSlot::CallArgument);
  }
  template <class ArgList>  // a call's AstList or a table function's std::vector
  void function_args(ArgList& args) {
    for (auto& a : args) function_arg(a);
  }
  void select_items(Q<std::vector<AstSelectListItem>>& items) {
    for (auto& item : items) {
      switch (item.kind) {
        case AstSelectItemKind::UnnamedExpr:
        case AstSelectItemKind::ExprWithAlias:
          report(item.expr);
          break;
        case AstSelectItemKind::Wildcard:
        case AstSelectItemKind::QualifiedWildcard:
          if (auto* parts = item.wildcard_if()) {
            for (auto& r : parts->options.replace) report(r.expr);
          }
          break;
      }
    }
  }
  void assignments(Q<std::vector<AstAssignment>>& list) {
    for (auto& a : list) report(a.value);
  }
  void sample(Q<HeapOptional<AstSample>>& s) {
    if (s) {
      report_all(s->args);
      report(s->seed);
    }
  }

  // --- statements ------------------------------------------------------------------------------
  void node(Q<AstStatement>& s) {
    std::visit([this](auto& n) { this->statement(n); }, s.node);
  }
  void statement(Q<AstQuery>& q) { report_query(q); }
  void with_clause(Q<HeapOptional<AstWith>>& with) {
    if (with) {
      for (auto& cte : with->ctes) report(cte.query);
    }
  }
  void statement(Q<AstInsert>& n) {
    with_clause(n.with);
    report(n.source);
    if (n.on_conflict) {
      report_all(n.on_conflict->target);
      report(n.on_conflict->target_where);
      assignments(n.on_conflict->assignments);
      report(n.on_conflict->selection);
    }
    select_items(n.returning);
  }
  void statement(Q<AstUpdate>& n) {
    with_clause(n.with);
    report_entry(n.target);
    assignments(n.assignments);
    report_entries(n.from);
    report(n.selection);
    select_items(n.returning);
  }
  void statement(Q<AstDelete>& n) {
    with_clause(n.with);
    report_entry(n.from);
    report_entries(n.using_);
    report(n.selection);
    select_items(n.returning);
  }
  void statement(Q<AstMerge>& n) {
    report_source(n.target);
    report_source(n.source);
    report(n.on);
    for (auto& clause : n.clauses) {
      report(clause.condition);
      std::visit([this](auto& action) { this->merge_action(action); }, clause.action);
    }
  }
  void statement(Q<AstOtherStatement>&) {}
  void merge_action(Q<AstMergeUpdate>& a) { assignments(a.assignments); }
  void merge_action(Q<AstMergeInsert>& a) { report_all(a.values); }
  void merge_action(Q<AstMergeDelete>&) {}
  void merge_action(Q<AstMergeDoNothing>&) {}

  // --- queries ---------------------------------------------------------------------------------
  void node(Q<AstQuery>& q) {
    with_clause(q.with);
    report_body(q.body);
    order_by(q.order_by);
    report(q.limit);
    if (q.offset) report(q.offset->value);
    if (q.fetch) report(q.fetch->quantity);
  }
  void node(Q<AstQueryBody>& b) {
    std::visit([this](auto& n) { this->body(n); }, b.node);
  }
  void body(Q<AstSelectBlock>& s) { visit_(Ref(&s), ChildSlot::Part); }
  void body(Q<AstQuery>& q) { report_query(q); }
  void body(Q<AstSetOperation>& s) {
    report_body(s.left);
    report_body(s.right);
  }
  void body(Q<AstValues>& v) {
    for (auto& row : v.rows) report_all(row);
  }
  void body(Q<AstTableRef>&) {}

  void node(Q<AstSelectBlock>& s) {
    if (!s.distinct.on.empty()) report_all(s.distinct.on.vec());
    select_items(s.projection);
    report_entries(s.from);
    report(s.selection);
    report_all(s.group_by.exprs);
    report(s.having);
    for (auto& w : s.windows) window_spec(w.spec);
    report(s.qualify);
    sample(s.sample);
  }

  // --- FROM ------------------------------------------------------------------------------------
  void node(Q<AstFromEntry>& e) {
    report_source(e.relation);
    for (auto& j : e.joins) {
      report_source(j.relation);
      report(j.kind.match_condition);
      std::visit([this](auto& c) { this->constraint(c); }, j.kind.constraint);
    }
  }
  void constraint(Q<AstJoinConstraintNone>&) {}
  void constraint(Q<AstJoinOn>& on) { report(on.expr); }
  void constraint(Q<AstJoinUsing>&) {}
  void constraint(Q<AstJoinNatural>&) {}

  void node(Q<AstTableSource>& s) {
    std::visit([this](auto& n) { this->source(n); }, s.node);
  }
  void source(Q<AstNamedTable>& t) {
    if (t.args) function_args(*t.args);
    sample(t.sample);
  }
  void source(Q<AstDerivedTable>& t) {
    report(t.subquery);
    sample(t.sample);
  }
  void source(Q<AstNestedJoin>& t) {
    if (t.entry) report_entry(*t.entry);
  }
  void source(Q<AstTableFunction>& t) { report(t.expr); }
  void source(Q<AstLateralFunction>& t) { function_args(t.args); }
  void source(Q<AstUnnest>& t) { report_all(t.exprs); }

  // --- expressions -----------------------------------------------------------------------------
  void node(Q<AstExpr>& e) {
    std::visit([this](auto& n) { this->expr(n); }, e.node);
  }
  void expr(Q<AstIdent>&) {}
  void expr(Q<AstCompoundIdent>&) {}
  void expr(Q<AstLiteral>&) {}
  void expr(Q<AstBinaryOp>& n) {
    report(n.left);
    report(n.right);
  }
  void expr(Q<AstUnaryOp>& n) { report(n.operand); }
  void expr(Q<AstNested>& n) { report(n.inner); }
  void expr(Q<AstIsNull>& n) { report(n.operand); }
  void expr(Q<AstIsBool>& n) {
    report(n.operand, n.value == AstTruthValue::Unknown ? ChildSlot::UnknownTestOperand : ChildSlot::Part);
  }
  void expr(Q<AstIsDistinctFrom>& n) {
    report(n.left);
    report(n.right);
  }
  void expr(Q<AstInList>& n) {
    report(n.expr);
    report_all(n.list, ChildSlot::InListItem);
  }
  void expr(Q<AstInSubquery>& n) {
    report(n.expr);
    report(n.subquery);
  }
  void expr(Q<AstBetween>& n) {
    report(n.expr);
    report(n.low);
    report(n.high);
  }
  void expr(Q<AstLike>& n) {
    report(n.expr);
    report(n.pattern);
    report(n.escape);
  }
  void expr(Q<AstAnyAll>& n) {
    report(n.left);
    report(n.right);
  }
  void expr(Q<AstCast>& n) { report(n.expr); }
  void expr(Q<AstAtTimeZone>& n) {
    report(n.timestamp);
    report(n.zone, ChildSlot::TimeZone);
  }
  void expr(Q<AstExtract>& n) { report(n.expr); }
  void expr(Q<AstCollate>& n) { report(n.expr); }
  void expr(Q<AstSubscript>& n) {
    report(n.expr);
    report(n.index);
    report(n.lower);
    report(n.upper);
    report(n.stride);
  }
  void expr(Q<AstStructLiteral>& n) {
    for (auto& f : n.fields) report(f.value);
  }
  void expr(Q<AstMapLiteral>& n) {
    for (auto& entry : n.entries) {
      report(entry.key);
      report(entry.value);
    }
  }
  void expr(Q<AstArrayLiteral>& n) { report_all(n.elements); }
  void expr(Q<AstTuple>& n) { report_all(n.elements); }
  void expr(Q<AstInterval>& n) { report(n.value); }
  void expr(Q<AstScalarSubquery>& n) { report(n.query); }
  void expr(Q<AstExists>& n) { report(n.subquery); }
  void expr(Q<AstCase>& n) {
    report(n.operand);
    // Source order: WHEN c1 THEN r1 WHEN c2 THEN r2 ...; unpaired entries still follow.
    const size_t pairs = std::min(n.conditions.size(), n.results.size());
    for (size_t i = 0; i < pairs; ++i) {
      report(n.conditions[i]);
      report(n.results[i]);
    }
    for (size_t i = pairs; i < n.conditions.size(); ++i) report(n.conditions[i]);
    for (size_t i = pairs; i < n.results.size(); ++i) report(n.results[i]);
    report(n.else_result);
  }
  void expr(Q<AstFunctionCall>& n) {
    auto* extras = n.extras_if();
    if (extras == nullptr) {  // most calls: the arguments alone
      std::visit([this](auto& args) { this->call_args(args); }, n.args);
      return;
    }
    if (extras->parameters) report_all(*extras->parameters, ChildSlot::CallParameter);
    std::visit([this](auto& args) { this->call_args(args); }, n.args);
    // The ORDER BY inside the list follows the arguments, as written.
    if (!extras->order_by.empty() && n.arg_list() != nullptr) order_by(extras->order_by, ChildSlot::CallOrdering);
    if (!extras->within_group.empty()) order_by(extras->within_group, ChildSlot::CallOrdering);
    report(extras->filter, ChildSlot::CallFilter);
    if (extras->over) {
      if (auto* spec = std::get_if<AstWindowSpec>(&*extras->over)) window_spec(*spec, ChildSlot::CallWindow);
    }
  }
  void call_args(Q<AstFunctionArgsNone>&) {}
  void call_args(Q<AstFunctionArgList>& list) { function_args(list.args); }
  void call_args(Q<AstFunctionArgsSubquery>& sub) { report(sub.query); }
  void expr(Q<AstGroupingSets>& n) {
    for (auto& set : n.sets) report_all(set);
  }
  void expr(Q<AstLambda>& n) { report(n.body); }
  void expr(Q<AstFieldAccess>& n) { report(n.expr); }
  void expr(Q<AstListComprehension>& n) {
    // Source order: the result is written before the list it draws from.
    report(n.result);
    report(n.list);
    report(n.condition);
  }
  void expr(Q<AstNamedOperator>& n) {
    report(n.left);
    report(n.right);
  }

  Report& visit_;
};


}  // namespace visit_detail

// Calls report(child, slot) for every direct child of `node`, in for_each_child's order.
template <class Report>
void for_each_child_in_slot(AstConstNodeRef node, Report&& report) {
  visit_detail::Children<true, std::remove_reference_t<Report>>(report).of(node);
}
template <class Report>
void for_each_child_in_slot(AstNodeRef node, Report&& report) {
  visit_detail::Children<false, std::remove_reference_t<Report>>(report).of(node);
}
template <class Report>
void for_each_expr_child_in_slot(const AstExpr& expr, Report&& report) {
  visit_detail::Children<true, std::remove_reference_t<Report>>(report).of_expr(expr);
}
template <class Report>
void for_each_expr_child_in_slot(AstExpr& expr, Report&& report) {
  visit_detail::Children<false, std::remove_reference_t<Report>>(report).of_expr(expr);
}

}  // namespace sql_syntax
