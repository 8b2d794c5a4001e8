#pragma once

// The walk over a constraint's predicate structure that three policy checks share: the bare
// column collector of compilation, the uniqueness check of validation and the dimension-join
// planner. All three look through two- and one-operand operators, parentheses and
// IS [NOT] NULL, and nothing else but calls; they differ only in how far they look into calls,
// which is the walk's parameter. (Each visit may still stop at a node it handles itself: the
// planner leaves NOT and the sides of "=".)

#include <cstdint>

#include "sql-syntax/expr_walk.h"

namespace quorvel::policy {

enum class PredicateCalls : uint8_t {
  NotEntered,
  Arguments,           // the expression arguments
  ArgumentsAndFilter,  // the expression arguments, then FILTER
};

constexpr sql_syntax::ExprWalk predicate_walk(PredicateCalls calls) {
  using sql_syntax::AstExprKind;
  using sql_syntax::ChildSlot;
  sql_syntax::ExprWalk walk{{AstExprKind::BinaryOp, AstExprKind::UnaryOp, AstExprKind::Nested, AstExprKind::IsNull}};
  if (calls != PredicateCalls::NotEntered) walk.enters = walk.enters.with(AstExprKind::FunctionCall);
  if (calls == PredicateCalls::ArgumentsAndFilter) walk.slots = walk.slots.with(ChildSlot::CallFilter);
  return walk;
}

// UnqualifiedColumnCollector (policy_compile.h).
inline constexpr sql_syntax::ExprWalk kUnqualifiedColumnWalk = predicate_walk(PredicateCalls::Arguments);
// implicit_uniqueness_source_columns_expr (validation.h).
inline constexpr sql_syntax::ExprWalk kImplicitUniquenessWalk = predicate_walk(PredicateCalls::NotEntered);
// collect_dimension_join_graph (dimension_plan.h).
inline constexpr sql_syntax::ExprWalk kDimensionJoinWalk = predicate_walk(PredicateCalls::ArgumentsAndFilter);

}  // namespace quorvel::policy
