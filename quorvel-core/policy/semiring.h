#pragma once

// The semiring analysis of constraints: every aggregate call is marked distributive (its
// partial results combine exactly, so it may be evaluated inside a rewritten query) or not;
// the non-distributive calls are listed by their SQL text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/policy/policy_record.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expected.h"

namespace quorvel::policy {

inline constexpr std::string_view kNotDistributiveReason = "aggregate is not distributive in the supported semiring";
inline constexpr std::string_view kUnparseableMarker = "unparseable::";

// One aggregate call of a constraint.
struct AggregateAnalysis {
  std::string name;                   // the called name as written, parts joined with "."
  std::string call_text;              // the whole call printed as SQL
  std::optional<std::string> reason;  // absent when distributive
  bool distributive = false;
  bool operator==(const AggregateAnalysis&) const = default;
};

// The analysis of one or more constraints.
struct SemiringAnalysis {
  std::vector<std::string> non_distributive_calls;  // call texts in walk order, or "unparseable::{text}"
  uint64_t aggregate_count = 0;
  bool all_distributive = true;
  bool operator==(const SemiringAnalysis&) const = default;
};

// Appends one analysis per aggregate call that the aggregate search reaches (a call before the
// aggregates nested in its arguments). A call is distributive when the registry classifies its
// name distributive_inline or decomposable_inline, except an average that the split into sum
// over count does not take (window clause, ORDER BY inside, several arguments, a quoted or
// schema-qualified name): it can only be evaluated whole.
void collect_aggregates(const sql_syntax::AstExpr& expr, const sql::AggregateRegistry& registry,
                        std::vector<AggregateAnalysis>& out);

// Whether every call collect_aggregates would list is distributive: the same walk, stopped at
// the first call that is not, printing nothing.
bool all_aggregates_distributive(const sql_syntax::AstExpr& expr, const sql::AggregateRegistry& registry);

SemiringAnalysis semiring_analysis_from_expr_with_registry(const sql_syntax::AstExpr& expr,
                                                           const sql::AggregateRegistry& registry);

// collect_aggregates into a new list.
std::vector<AggregateAnalysis> analyze_constraint_expr(const sql_syntax::AstExpr& expr,
                                                       const sql::AggregateRegistry& registry);

// The analyses of a constraint text taken exactly as given (neither preprocessed nor
// decomposed); a text that does not parse gives the parse error's display text.
sql_syntax::Expected<std::vector<AggregateAnalysis>, std::string> analyze_constraint_with_registry(
    std::string_view constraint, const sql::AggregateRegistry& registry);

// The merged analysis of the policies' constraint texts; an unparseable constraint adds the
// entry "unparseable::{text}" and makes the whole set non-distributive. Never fails.
SemiringAnalysis analyze_policies_with_registry(std::span<const PolicyIr> policies, const sql::AggregateRegistry& registry);

}  // namespace quorvel::policy
