#pragma once

// A policy constraint read as one comparison: the metric on one side, the threshold on the
// other. Rewrites that evaluate the metric elsewhere (a joined subquery, a derived table, a
// separate policy query) compare it there with these texts.

#include <string>
#include <string_view>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/result.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

struct PolicyComparison {
  std::string left;     // left operand as printed
  std::string right;    // right operand as printed
  std::string_view op;  // ">", "<", ">=", "<=", "=" or "!=" (fixed text)
  bool operator==(const PolicyComparison&) const = default;
};

// The comparison a constraint expression makes; anything but a comparison of two operands is
// refused.
Result<PolicyComparison> policy_comparison_of(const sql_syntax::AstExpr& constraint);
// The same without printing the left operand (`left` stays empty), for a caller that computes
// the metric from the expression itself.
Result<PolicyComparison> policy_threshold_of(const sql_syntax::AstExpr& constraint);

// The comparison of the policy's compiled constraint, or of `constraint` parsed now when the
// policy is inactive or unknown (one constraint parse counted in `stats` when given). Anything
// but a comparison of two operands is refused.
Result<PolicyComparison> extract_policy_comparison_for_policy(const policy_store::PolicyStore& store,
                                                              policy_store::PolicyId id, std::string_view constraint,
                                                              diagnostics::RewriteStatsCell* stats);

}  // namespace quorvel::rewriter
