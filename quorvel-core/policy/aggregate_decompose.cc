#include "quorvel-core/policy/aggregate_decompose.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/builders.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::policy {

namespace {

using sql_syntax::AstBinaryOp;
using sql_syntax::AstBinaryOperator;
using sql_syntax::AstExpr;
using sql_syntax::AstFunctionArg;
using sql_syntax::AstFunctionArgList;
using sql_syntax::AstFunctionCall;
using sql_syntax::AstLiteral;

// A fresh call `name(arg)` carrying the average's duplicate marker and filter.
AstExpr split_part(std::string name, AstExpr arg, const std::optional<sql_syntax::AstDuplicateTreatment>& duplicates,
                   sql_syntax::Box<AstExpr> filter) {
  AstExpr call = sql::function_call(std::move(name), {});
  auto& fn = *call.as<AstFunctionCall>();
  AstFunctionArgList& list = *fn.arg_list();
  list.duplicate_treatment = duplicates;
  AstFunctionArg a;
  a.value = sql_syntax::Box<AstExpr>(std::move(arg));
  list.args.push_back(std::move(a));
  if (filter) fn.extras().filter = std::move(filter);
  return call;
}

}  // namespace

bool is_average_call(const AstFunctionCall& call) {
  if (call.name.parts.size() != 1) return false;
  const sql_syntax::AstIdent& ident = call.name.parts.front();
  if (ident.quote_style != 0) return false;
  return text::ascii_iequals(ident.value, "avg") || text::ascii_iequals(ident.value, "mean");
}

bool average_splits_exactly(const AstFunctionCall& call) {
  const AstFunctionArgList* list = call.arg_list();
  if (list == nullptr) return false;
  return list->args.size() <= 1 && call.order_by().empty() && !call.over().has_value() && call.within_group().empty() &&
         !call.parameters().has_value() && !call.null_treatment.has_value();
}

AstExpr avg_as_sum_over_count(AstFunctionCall call, sql::SqlDialect /*dialect*/) {
  if (!average_splits_exactly(call)) return AstExpr(std::move(call));
  AstFunctionArgList& list = *call.arg_list();

  AstExpr arg = AstExpr(AstLiteral::null());
  if (!list.args.empty()) {
    if (AstExpr* first = list.args.front().expr()) arg = std::move(*first);
  }
  sql_syntax::Box<AstExpr> filter_copy = call.filter();
  AstExpr sum = split_part("sum", arg, list.duplicate_treatment, std::move(filter_copy));
  AstExpr count = split_part("count", std::move(arg), list.duplicate_treatment, call.extras_if() != nullptr ? std::move(call.extras_if()->filter) : sql_syntax::Box<AstExpr>());

  // sum(a) * 1.0 turns the sum into a fractional number before the division, in every
  // dialect: a compiled policy outlives the dialect it was compiled under (a later catalog
  // snapshot or a call may name one whose "/" truncates integers), and where "/" does not
  // truncate the widened quotient has the same value.
  sum = AstExpr(AstBinaryOp(std::move(sum), AstBinaryOperator::Multiply, AstExpr(AstLiteral::number("1.0"))));
  return AstExpr(AstBinaryOp(std::move(sum), AstBinaryOperator::Divide, std::move(count)));
}

AstExpr decompose_composed_aggregates_recursive(AstExpr expr, sql::SqlDialect dialect) {
  sql_syntax::walk_expr(kAverageSplitWalk, expr, [dialect](AstExpr& node) {
    auto* call = node.as<AstFunctionCall>();
    if (call == nullptr || !is_average_call(*call)) return sql_syntax::WalkStep::Enter;
    // An average is replaced where it splits exactly; either way its argument is left alone.
    if (average_splits_exactly(*call)) {
      AstFunctionCall taken = std::move(*call);
      node = avg_as_sum_over_count(std::move(taken), dialect);
    }
    return sql_syntax::WalkStep::Skip;
  });
  return expr;
}

}  // namespace quorvel::policy
