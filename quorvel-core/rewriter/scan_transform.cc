#include "quorvel-core/rewriter/scan_transform.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel-core/policy/aggregate_decompose.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/predicates.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/visit.h"

namespace quorvel::rewriter {

using namespace sql_syntax;
using sql::AggregateClassification;

namespace {

// The kinds whose parts are SQL operands a single-row form can stand in. Subqueries and
// EXISTS aggregate over their own rows; scalar functions keep their arguments (an aggregate
// inside one has no single-row form the rest of the call could use).
bool entered_kind(AstExprKind kind) {
  switch (kind) {
    case AstExprKind::BinaryOp:
    case AstExprKind::UnaryOp:
    case AstExprKind::Nested:
    case AstExprKind::Case:
    case AstExprKind::IsNull:
    case AstExprKind::IsBool:
    case AstExprKind::IsDistinctFrom:
    case AstExprKind::Between:
    case AstExprKind::InList:
    case AstExprKind::Like:
    case AstExprKind::Cast:
    case AstExprKind::AtTimeZone:
    case AstExprKind::Collate:
    case AstExprKind::Extract:
    case AstExprKind::Subscript:
    case AstExprKind::StructLiteral:
    case AstExprKind::ArrayLiteral:
    case AstExprKind::Tuple:
      return true;
    default:
      return false;
  }
}

std::string lowered_name(const AstFunctionCall& call) { return text::ascii_lower(to_sql(call.name)); }

std::string_view last_part(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool is_named(const AstFunctionCall& call, std::string_view name) {
  return text::ascii_iequals(to_sql(call.name), name);
}

bool is_distinct(const AstFunctionCall& call) {
  const AstFunctionArgList* list = call.arg_list();
  return list != nullptr && list->duplicate_treatment == AstDuplicateTreatment::Distinct;
}

// Over one row a count is 1 when none of its arguments is NULL, else 0; count(*) is 1.
AstExpr single_row_count(const AstFunctionCall& call) {
  std::vector<AstExpr> not_null;
  if (const AstFunctionArgList* list = call.arg_list()) {
    for (const AstFunctionArg& arg : list->args) {
      const AstExpr* e = arg.expr();
      if (e == nullptr) return sql::int_literal(1);
      not_null.push_back(sql::is_not_null(*e));
    }
  }
  std::optional<AstExpr> all = sql::and_exprs(std::move(not_null));
  if (!all) return sql::int_literal(1);
  return sql::case_when(std::move(*all), sql::int_literal(1), sql::int_literal(0));
}

struct SingleRowForm {
  AstExpr form;
  AstExpr empty;  // the value over no row, for a failing FILTER
};

std::optional<SingleRowForm> single_row_form(const AstFunctionCall& call, const sql::AggregateRegistry& registry) {
  const std::string lowered = lowered_name(call);
  const std::string_view last = last_part(lowered);
  if (sql::is_count_like_name(lowered) || sql::is_count_like_name(last)) {
    return SingleRowForm{single_row_count(call), sql::int_literal(0)};
  }
  if (lowered == "count_if" || lowered == "countif" || last == "count_if" || last == "countif") {
    // DuckDB's count_if over no row, or over rows whose condition is NULL, is NULL, not 0: a
    // NULL condition must make the single-row form NULL too, or `count_if(x) = 0` would pass a
    // row whose own group fails.
    std::optional<AstExpr> first = first_function_expr(call);
    if (!first) return SingleRowForm{sql::int_literal(0), AstExpr(AstLiteral::null())};
    AstExpr known = sql::is_not_null(*first);
    std::vector<std::pair<AstExpr, AstExpr>> branches;
    branches.emplace_back(std::move(*first), sql::int_literal(1));
    branches.emplace_back(std::move(known), sql::int_literal(0));
    return SingleRowForm{sql::case_when_or_null(std::move(branches)), AstExpr(AstLiteral::null())};
  }
  // DuckDB's list is array_agg: one row gives a one-element list.
  if (lowered == "array_agg" || lowered == "list" || last == "array_agg" || last == "list") {
    std::optional<AstExpr> first = first_function_expr(call);
    return SingleRowForm{sql::duckdb_array(first ? std::move(*first) : AstExpr(AstLiteral::null())),
                         AstExpr(AstLiteral::null())};
  }
  const sql::AggregateFunction* entry = registry.lookup(lowered);
  const bool takes_argument =
      (entry != nullptr && entry->classification == AggregateClassification::distributive_inline) ||
      (registry.is_scan_transformable(lowered) &&
       !(entry != nullptr && entry->classification == AggregateClassification::decomposable_inline));
  if (!takes_argument) return std::nullopt;
  std::optional<AstExpr> first = first_function_expr(call);
  if (!first) return std::nullopt;
  return SingleRowForm{std::move(*first), AstExpr(AstLiteral::null())};
}

}  // namespace

AstExpr transform_scan_aggregate_function(AstFunctionCall call, const sql::AggregateRegistry& registry) {
  if (policy::is_average_call(call)) {
    // Either the sum over count quotient, kept whole, or (when the average does not split
    // exactly) the call itself: an average has no single-row form of its own.
    return policy::avg_as_sum_over_count(std::move(call), registry.dialect());
  }
  std::optional<SingleRowForm> single = single_row_form(call, registry);
  if (!single) return AstExpr(std::move(call));
  if (!call.filter()) return std::move(single->form);
  // Over one row, agg(x) FILTER (WHERE f) is the row's value when f holds, else the value of
  // the aggregate over no row.
  return sql::case_when(std::move(*call.extras_if()->filter), std::move(single->form), std::move(single->empty));
}

AstExpr transform_scan_aggregates_recursive(AstExpr expr, const sql::AggregateRegistry& registry) {
  for_each_descendant(AstNodeRef(&expr), [&](AstNodeRef node) -> bool {
    auto* const* slot = std::get_if<AstExpr*>(&node);
    if (slot == nullptr) return false;
    AstExpr& e = **slot;
    if (auto* call = e.as<AstFunctionCall>()) {
      e = transform_scan_aggregate_function(std::move(*call), registry);
      return false;
    }
    if (const auto* binary = e.as<AstBinaryOp>();
        binary != nullptr && binary->op == AstBinaryOperator::Divide && is_sum_count_quotient(*binary->left, *binary->right)) {
      return false;
    }
    return entered_kind(e.kind());
  });
  return expr;
}

Result<AstExpr> transform_scan_aggregates(AstExpr expr, const sql::AggregateRegistry& registry) {
  if (const auto* eq = expr.as<AstBinaryOp>(); eq != nullptr && eq->op == AstBinaryOperator::Eq) {
    const auto* call = eq->left->as<AstFunctionCall>();
    const auto* one = eq->right->as<AstLiteral>();
    if (call != nullptr && one != nullptr && !call->filter() && lowered_name(*call) == "count" && is_distinct(*call) &&
        to_sql(*eq->right) == "1") {
      // Exactly one distinct value over one row: the value is there.
      if (std::optional<AstExpr> first = first_function_expr(*call)) return sql::is_not_null(std::move(*first));
    }
  }
  return transform_scan_aggregates_recursive(std::move(expr), registry);
}

bool is_sum_count_quotient(const AstExpr& left, const AstExpr& right) {
  const auto* sum = left.as<AstFunctionCall>();
  if (sum == nullptr) {
    // sum(a) * 1.0: the widened quotient every split average has.
    const auto* widened = left.as<AstBinaryOp>();
    if (widened == nullptr || widened->op != AstBinaryOperator::Multiply) return false;
    const auto* factor = widened->right->as<AstLiteral>();
    if (factor == nullptr || factor->kind != AstLiteralKind::Number || factor->text != "1.0") return false;
    sum = widened->left->as<AstFunctionCall>();
  }
  const auto* count = right.as<AstFunctionCall>();
  if (sum == nullptr || count == nullptr || !is_named(*sum, "sum") || !is_named(*count, "count")) return false;
  std::optional<AstExpr> a = first_function_expr(*sum);
  std::optional<AstExpr> b = first_function_expr(*count);
  return a && b && to_sql(*a) == to_sql(*b);
}

void finalize_policy_scan_ready(policy_store::PolicyStore& store, policy_store::PolicyId id,
                                const sql::AggregateRegistry& registry) {
  const policy_store::CompiledPolicy* entry = store.entry(id);
  if (entry == nullptr || !entry->active || !entry->constraint || !entry->semiring.all_distributive ||
      entry->semiring.aggregate_count == 0) {
    return;
  }
  const AstExpr& compiled = entry->constraint->expr;
  if (is_count_distinct_cardinality_one_check(compiled)) return;
  Result<AstExpr> single = transform_scan_aggregates(compiled, registry);
  if (!single) return;
  if (sql::contains_aggregate_call(*single, registry, /*windowed_counts=*/true)) return;
  store.set_scan_ready_expr(id, std::move(single).value());
}

}  // namespace quorvel::rewriter
