#pragma once

// IN and EXISTS conjuncts over a table that a Remove policy governs, turned into inner joins
// with a derived table grouped by the subquery's key. The policy's aggregate then becomes a
// per-key column of the outer block, and its comparison an ordinary row filter there: a key
// whose group fails the policy loses its outer rows, exactly as if the subquery had kept only
// the groups that pass (x IN (SELECT k FROM t ... GROUP BY k HAVING <constraint>)).
//
// The two rewrites are methods of QuorvelRewriter (rewriter.h); this header holds what they
// return and the helpers they share with their callers.
//
// Contract for the callers (the query walk and the partial-push engine):
// - The walk runs the EXISTS rewrite, then the IN rewrite, on a SELECT block before planning it,
//   and hands the union of both `handled` sets to the scope plan, which then does not enforce
//   those policies on that block again.
// - Each rewrite reports, per conjunct it replaced, a SemijoinReplacement: the conjunct's
//   position among the top-level AND conjuncts of the WHERE that this call found (0-based,
//   left to right; the IN rewrite sees the WHERE the EXISTS rewrite left), the policy chosen
//   for it, and where its join went: join `join_index` of FROM entry `from_index`. Joins are
//   only ever appended, so positions reported by an earlier rewrite of the same block stay
//   valid. A replacement is reported whether or not its policy counts as handled.
// - The walk must enter every derived table an EXISTS replacement appended and plan it with
//   only that replacement's policy passed over: the subquery's table may carry other policies
//   (a second Remove policy, a Kill policy) that nothing else enforces. The IN rewrite's
//   in_subquery is walked like any other derived table.
// - The partial-push engine reads the (conjunct position, policy id) pairs.
// - The IN rewrite's filters are applied to the same block after its nested scopes are walked,
//   with apply_in_semijoin_policy_filters.
// - On an error the block may be partly changed; the caller abandons the statement.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


#include "quorvel-core/policy_store/policy_index.h"
#include "quorvel-core/rewriter/policy_comparison.h"
#include "quorvel-core/rewriter/policy_ids.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewrite_context.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// One conjunct a rewrite replaced by a join (see the contract above).
struct SemijoinReplacement {
  size_t conjunct_position = 0;
  policy_store::PolicyId policy_id = 0;
  size_t from_index = 0;
  size_t join_index = 0;
  bool operator==(const SemijoinReplacement&) const = default;
};

struct InSubqueryJoins {
  // Policies the joins enforce completely: every source inside the subquery, none outside.
  PolicyIdSet handled;
  // One filter per replaced conjunct, in conjunct order.
  std::vector<ExtraVktFilter> filters;
  // Only partial push reads these (the walk takes the filters). Made only when a conjunct is
  // replaced. (An inline vector here trips GCC's may-be-uninitialized check on the moves of
  // its empty inline storage once the unit inlines more.)
  std::vector<SemijoinReplacement> replacements;
  // Set by the caller before the rewrite: false leaves `replacements` empty, for the walk,
  // which never reads them and would allocate the list for each replaced conjunct.
  bool list_replacements = true;
};

struct ExistsSubqueryJoins {
  PolicyIdSet handled;
  std::vector<SemijoinReplacement> replacements;
};

// What the IN rewrite reads of a chosen policy's compiled constraint; the rewriter keeps it per
// policy (policy_facts_cache.h).
struct InSemijoinPolicyFacts {
  // The metric side (the comparison's left operand, else the whole constraint) has an aggregate
  // call and no column outside every aggregate: it has a value per key.
  bool metric_per_key = false;
  // Only with metric_per_key: the threshold as policy_threshold_of reads it, or its error.
  std::optional<Result<PolicyComparison>> threshold;
};

// The facts of `constraint` under `registry`.
InSemijoinPolicyFacts in_semijoin_policy_facts(const sql_syntax::AstExpr& constraint,
                                               const sql::AggregateRegistry& registry);

// Where apply_in_semijoin_policy_filters puts the comparison of an aggregating block.
enum class SemijoinFilterForm : uint8_t {
  // metric op threshold in WHERE: every joined row is checked against its own key's group.
  Where,
  // max(metric) op threshold in HAVING. Only for partial push's scan variant, whose block is
  // an aggregate over the whole joined input without GROUP BY: there a WHERE filter would
  // still leave the one aggregate row. In a grouped block it lets a group that mixes passing
  // and failing keys through, so nothing else may use it.
  HavingMax,
};

// Applies the IN rewrite's filters to `select`, in order; with C the column
// in_subquery.<metric column>:
// - while `context.limit_inner` is set and the block aggregates, projects
//   max(C) AS __quorvel_filter_filter_agg_<n> (n: the filters the context held before) and
//   hands the filter outward through `context.semijoin_filters`, for the limit-first wrapper;
// - with `form` HavingMax and an aggregating block, ANDs max(C) op threshold into HAVING;
// - otherwise ANDs C op threshold into WHERE.
// The threshold is parsed as an expression (its error is returned); an operator other than
// "=", "<", ">", ">=", "<=", "!=" ("<>" too in the HAVING form) fails with "IN semijoin
// policy rewrite uses unsupported comparison operator".
Status apply_in_semijoin_policy_filters(sql_syntax::AstSelectBlock& select, std::span<const ExtraVktFilter> filters,
                                        bool is_aggregate, RewriteContext& context,
                                        SemijoinFilterForm form = SemijoinFilterForm::Where);

// Whether a column reference names the policy table `table_key`: a qualified reference whose
// qualifier's key names the same table (names::table_keys_match), or a bare name starting with the key's first character and
// "_" (o_id for orders). Every other expression does not.
bool column_matches_policy_table(const sql_syntax::AstExpr& expr, std::string_view table_key);

// Replaces every bare identifier equal to `column` (ASCII case-insensitively) that stands
// under two-operand operators and parentheses by qualifier.column, both identifiers as given.
// Identifiers inside calls, CASE, casts, IN lists and other kinds are left alone.
void qualify_unqualified_column_in_expr(sql_syntax::AstExpr& expr, const sql_syntax::AstIdent& column,
                                        const sql_syntax::AstIdent& qualifier);

// Replaces every aggregate call of `registry` reached through two-operand operators and
// parentheses by the bare column exists_subquery.<column>. Any other node stops the walk.
void replace_aggregate_with_exists_subquery(sql_syntax::AstExpr& expr, const sql_syntax::AstIdent& column,
                                            const sql::AggregateRegistry& registry);

}  // namespace quorvel::rewriter
