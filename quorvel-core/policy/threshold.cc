/*
 * Recognises constraints of the form quantity, comparison, number literal, and uses them to drop
 * Remove policies made redundant by a stricter one. Constraint text is parsed as a SELECT
 * projection, and its first item becomes a ThresholdPredicate. That predicate carries the printed
 * quantity with aggregates intact and, for ordering comparisons, a metric with aggregates
 * stripped. dominance_keep_flags keeps one representative per quantity and direction.
 * prune_dominated_remove_policies builds a predicate or nullptr for each policy, runs
 * dominance_keep_flags over them and copies the kept policies in input order.
 */
#include "quorvel-core/policy/threshold.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/printer.h"

namespace quorvel::policy {

namespace {

using sql_syntax::AstBinaryOperator;
using sql_syntax::AstExpr;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Ordinary decimal notation: [sign] (digits [. digits] | . digits) [e [sign] digits], or the
// words inf, infinity, nan in any case. Nothing else (no blanks, no hex, no digit separators).
std::optional<double> parse_decimal_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is removed first, so "-inf" and "+NaN" are accepted; the words match in any ASCII
  // case.
  if (text::ascii_iequals(s, "inf") || text::ascii_iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (text::ascii_iequals(s, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  size_t i = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // An empty string or a lone "." has no digits and is rejected, while ".5" and "5." pass.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent marker needs at least one digit after it, so "1e" and "1e+" are rejected.
    if (exp_digits == 0) return std::nullopt;
  }
  // Any trailing byte, white space included, rejects the whole text.
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero; strtod gives exactly those.
    const std::string copy(s);
    // strtod needs a NUL-terminated string, which a string_view does not provide, hence the copy.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  // from_chars only saw the unsigned digits, so the sign is applied here; "-0" gives negative
  // zero.
  return negative ? -value : value;
}

// How an operator maps to a threshold: which side the bound limits, whether reaching the bound
// already fails, and whether the metric uses the stripped quantity.
struct Comparison {
  ThresholdDirection direction;
  bool strict;
  bool strips;  // ordering comparisons name the aggregated expression, not the aggregate
};

std::optional<Comparison> comparison_of(AstBinaryOperator op) {
  switch (op) {
    case AstBinaryOperator::Gt: return Comparison{ThresholdDirection::Lower, true, true};
    case AstBinaryOperator::GtEq: return Comparison{ThresholdDirection::Lower, false, true};
    case AstBinaryOperator::Lt: return Comparison{ThresholdDirection::Upper, true, true};
    case AstBinaryOperator::LtEq: return Comparison{ThresholdDirection::Upper, false, true};
    // The strict flag of = and <> is never consulted, because threshold_dominates returns false
    // for these directions.
    case AstBinaryOperator::Eq: return Comparison{ThresholdDirection::Equal, true, false};
    case AstBinaryOperator::NotEq: return Comparison{ThresholdDirection::NotEqual, true, false};
    // Any other operator means the expression is not a threshold.
    default: return std::nullopt;
  }
}

// The first argument of an aggregate call when it can stand for the call's quantity.
AstExpr* strippable_argument(sql_syntax::AstFunctionCall& call, const sql::AggregateRegistry& registry) {
  auto* list = call.arg_list();
  if (list == nullptr || list->args.empty()) return nullptr;
  auto& first = list->args.front();
  if (first.kind != sql_syntax::AstFunctionArgKind::Unnamed) return nullptr;
  AstExpr* arg = first.expr();
  if (arg == nullptr) return nullptr;
  if (!registry.is_aggregate_name(sql::function_name(call))) return nullptr;
  return arg;
}

}  // namespace

AstExpr strip_supported_aggregates(AstExpr expr, const sql::AggregateRegistry& registry) {
  // Non-call nodes are entered so that calls under operators are reached. A call is never looked
  // into, whether or not it was replaced.
  sql_syntax::walk_expr(kStripAggregateWalk, expr, [&registry](AstExpr& node) {
    auto* call = node.as<sql_syntax::AstFunctionCall>();
    if (call == nullptr) return sql_syntax::WalkStep::Enter;
    if (AstExpr* arg = strippable_argument(*call, registry)) {
      // Detach the argument before the call that owns it is overwritten; the argument is not
      // looked into.
      AstExpr replacement = std::move(*arg);
      node = std::move(replacement);
    }
    return sql_syntax::WalkStep::Skip;
  });
  // expr was taken by value, so the caller's tree is left unchanged.
  return expr;
}

std::optional<ThresholdPredicate> threshold_predicate_from_expr_with_registry(const AstExpr& expr,
                                                                              const sql::AggregateRegistry& registry) {
  const auto* binary = expr.as<sql_syntax::AstBinaryOp>();
  if (binary == nullptr || !binary->left || !binary->right) return std::nullopt;
  const std::optional<Comparison> comparison = comparison_of(binary->op);
  if (!comparison) return std::nullopt;

  // Only a literal on the right counts, so "5 < sum(t.x)" gives nothing.
  if (binary->right->kind() != sql_syntax::AstExprKind::Literal) return std::nullopt;
  // The literal is printed back to SQL, and that printed form must read as plain decimal notation.
  std::string bound_text = sql_syntax::to_sql(*binary->right);
  const std::optional<double> bound = parse_decimal_float(bound_text);
  if (!bound) return std::nullopt;

  ThresholdPredicate predicate;
  predicate.bound_text = std::move(bound_text);
  // For sum(t.amount) >= 100 the quantity is the printed sum(t.amount) and the metric t.amount;
  // for = and <> both are the printed left-hand side.
  predicate.quantity = sql_syntax::to_sql(*binary->left);
  predicate.metric = comparison->strips ? sql_syntax::to_sql(strip_supported_aggregates(*binary->left, registry))
                                        : predicate.quantity;
  predicate.direction = comparison->direction;
  predicate.bound = *bound;
  predicate.strict = comparison->strict;
  return predicate;
}

std::optional<ThresholdPredicate> threshold_predicate_from_policy_constraint(std::string_view constraint,
                                                                            const sql::AggregateRegistry& registry) {
  // Prefixing SELECT lets the query parser read the constraint as a projection. Only the first
  // item is judged, so in "a > 1, b > 2" only "a > 1" counts.
  std::string sql = "SELECT ";
  sql.append(constraint);
  auto parsed = sql::parse_query_with_dialect(sql, sql::constraint_dialect().dialect());
  if (!parsed) return std::nullopt;
  const auto* query = parsed->as<sql_syntax::AstQuery>();
  if (query == nullptr || !query->body) return std::nullopt;
  const auto* block = query->body->as<sql_syntax::AstSelectBlock>();
  if (block == nullptr || block->projection.empty()) return std::nullopt;
  const auto& item = block->projection.front();
  // A plain or aliased expression counts; every other kind of item gives nothing.
  if (item.kind != sql_syntax::AstSelectItemKind::UnnamedExpr && item.kind != sql_syntax::AstSelectItemKind::ExprWithAlias) {
    return std::nullopt;
  }
  return threshold_predicate_from_expr_with_registry(item.expr, registry);
}

bool threshold_dominates(const ThresholdPredicate& a, const ThresholdPredicate& b) {
  // Quantities are compared as printed text, so two texts that differ never compare.
  if (a.direction != b.direction || a.quantity != b.quantity) return false;
  // Strictness breaks a tie only between equal bounds: "> 0" does not imply ">= 1e-16", however
  // close the two bounds are, and "> 0.1" does not imply ">= 0.10000000000000001" on an exact
  // DECIMAL sum although both bounds read as one double. (A larger double is always a larger
  // exact value, since rounding to the nearest double keeps the order.)
  const bool tie_broken_by_strictness =
      a.bound == b.bound && a.bound_text == b.bound_text && a.strict && !b.strict;
  switch (a.direction) {
    // x > 10 dominates x > 5 and x >= 5. With the same bound text, x > 5 dominates x >= 5, but x
    // >= 5 never dominates x > 5.
    case ThresholdDirection::Lower: return a.bound > b.bound || tie_broken_by_strictness;
    // For upper bounds the smaller bound is stricter: x < 3 dominates x <= 3 and x < 7.
    case ThresholdDirection::Upper: return a.bound < b.bound || tie_broken_by_strictness;
    case ThresholdDirection::Equal:
    case ThresholdDirection::NotEqual: return false;
  }
  return false;
}

std::vector<bool> dominance_keep_flags(std::span<const ThresholdPredicate* const> remove_predicates) {
  // Every position starts kept; nullptr positions are never changed.
  std::vector<bool> keep(remove_predicates.size(), true);
  // The position of the policy that currently stands for each (quantity, direction).
  absl::flat_hash_map<std::pair<std::string_view, ThresholdDirection>, size_t> representative;
  for (size_t i = 0; i < remove_predicates.size(); ++i) {
    const ThresholdPredicate* candidate = remove_predicates[i];
    if (candidate == nullptr) continue;
    const std::pair<std::string_view, ThresholdDirection> key{candidate->quantity, candidate->direction};
    // The first predicate seen for a key becomes its representative.
    auto [slot, inserted] = representative.try_emplace(key, i);
    if (inserted) continue;
    const size_t j = slot->second;
    const ThresholdPredicate& existing = *remove_predicates[j];
    // Each predicate is compared only with the current representative. For x>5, x>10, x>3:
    // position 0 is dropped when x>10 arrives and becomes the representative, then x>3 is dropped
    // against it, giving [false, true, false]. Two identical predicates dominate neither way, so
    // both stay.
    if (threshold_dominates(existing, *candidate)) {
      keep[i] = false;
    } else if (threshold_dominates(*candidate, existing)) {
      keep[j] = false;
      slot->second = i;
    }
  }
  return keep;
}

std::vector<PolicyIr> prune_dominated_remove_policies(std::span<const PolicyIr> policies,
                                                     const sql::AggregateRegistry& registry) {
  // Pointers into predicates are taken only after it is complete, so no later push_back can move
  // the elements they point to.
  std::vector<std::optional<ThresholdPredicate>> predicates;
  predicates.reserve(policies.size());
  std::vector<const ThresholdPredicate*> candidates;
  candidates.reserve(policies.size());
  for (const PolicyIr& policy : policies) {
    const auto& zvk = policy.zvk();
    // Only Remove policies get a predicate; every other policy is passed as nullptr and kept.
    predicates.push_back(zvk.on_fail.is_remove() ? threshold_predicate_from_policy_constraint(zvk.constraint, registry)
                                                 : std::nullopt);
  }
  for (const auto& predicate : predicates) candidates.push_back(predicate ? &*predicate : nullptr);

  const std::vector<bool> keep = dominance_keep_flags(candidates);
  std::vector<PolicyIr> kept;
  for (size_t i = 0; i < policies.size(); ++i) {
    // keep has one flag per policy, so its positions line up with the input.
    if (keep[i]) kept.push_back(policies[i]);
  }
  return kept;
}

}  // namespace quorvel::policy
