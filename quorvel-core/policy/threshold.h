#pragma once

// Threshold predicates: a constraint that compares one quantity with a number ("at least five
// contributing rows"), and the dominance rule that lets a stricter Remove policy make a looser
// one on the same quantity redundant.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/policy/policy_record.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expr_walk.h"

namespace quorvel::policy {

enum class ThresholdDirection : uint8_t {
  Lower = 0,     // > and >=
  Upper = 1,     // < and <=
  Equal = 2,     // =
  NotEqual = 3,  // <> and !=
};



struct ThresholdPredicate {
  // The printed compared quantity with supported aggregates replaced by their first argument
  // (for =, <> the left-hand side unchanged). Reported to users.
  std::string metric;
  ThresholdDirection direction = ThresholdDirection::Lower;
  double bound = 0.0;
  bool strict = false;
  // The printed left-hand side with its aggregates intact (name, DISTINCT, FILTER, window).
  // Dominance compares this, so count(t.x) and sum(t.x) are never taken for one quantity.
  std::string quantity;
  // The bound as printed. Two literals may round to one double while naming different exact
  // values (DECIMAL literals are exact), so only equal texts make a tie that strictness breaks.
  std::string bound_text;
  bool operator==(const ThresholdPredicate&) const = default;
};

// The predicate of an expression that is itself one comparison (>, <, >=, <=, =, <>) whose
// right-hand side is a number literal; anything else gives none.
std::optional<ThresholdPredicate> threshold_predicate_from_expr_with_registry(const sql_syntax::AstExpr& expr,
                                                                              const sql::AggregateRegistry& registry);

// What strip_supported_aggregates enters: parentheses, binary and unary operators.
inline constexpr sql_syntax::ExprWalk kStripAggregateWalk{
    {sql_syntax::AstExprKind::Nested, sql_syntax::AstExprKind::BinaryOp, sql_syntax::AstExprKind::UnaryOp}};

// Replaces every aggregate call reached through the kinds of kStripAggregateWalk by its first
// argument (when that is an unnamed expression); everything else stays as it is.
sql_syntax::AstExpr strip_supported_aggregates(sql_syntax::AstExpr expr, const sql::AggregateRegistry& registry);

// The predicate of constraint text, parsed in the constraint dialect and judged with the given
// aggregates. Text that does not parse gives none.
std::optional<ThresholdPredicate> threshold_predicate_from_policy_constraint(std::string_view constraint,
                                                                            const sql::AggregateRegistry& registry);

// Whether `a` is at least as strict as `b`, so a policy holding `b` may be dropped next to one
// holding `a`. Only predicates on the same quantity and direction compare; Equal and NotEqual
// predicates never dominate one another (= 3 does not imply = 7).
bool threshold_dominates(const ThresholdPredicate& a, const ThresholdPredicate& b);

// The dominance pruning over a list of policies, given for each the predicate of a Remove
// policy or nullptr (another resolution, or no predicate: never touched). Returns the keep
// flag of every position.
std::vector<bool> dominance_keep_flags(std::span<const ThresholdPredicate* const> remove_predicates);

// Copies of the policies that survive the dominance pruning of their Remove policies (each
// predicate taken from the constraint text), in input order.
std::vector<PolicyIr> prune_dominated_remove_policies(std::span<const PolicyIr> policies,
                                                     const sql::AggregateRegistry& registry);

}  // namespace quorvel::policy
