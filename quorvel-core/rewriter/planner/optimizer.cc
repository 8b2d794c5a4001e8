/*
 * Ranks fixed rewrite strategies for the facts of one statement. rank_candidates adds one push
 * candidate picked by the scope's flags, then one shape candidate, then optional propagation and
 * sink candidates, and always the fallback. It then stable-sorts them by score. Scores that grow
 * with the propagated column count are formed on uint32 and cast back to int32.
 * CandidatePlan::write_json writes a candidate's four fields as one object.
 */
#include "quorvel-core/rewriter/planner/optimizer.h"

#include <algorithm>
#include <cstddef>

#include "quorvel-core/rewriter/planner/planner.h"

namespace quorvel::rewriter::planner {

namespace {

// Scores are 32-bit signed values; sums and products are formed on the unsigned type so that
// a column count beyond the range wraps instead of overflowing.
int32_t wrap_i32(uint32_t value) { return static_cast<int32_t>(value); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

void CandidatePlan::write_json(json::PrettyWriter& writer) const {
  writer.begin_object();
  writer.key("strategy");
  writer.string(rewrite_strategy_name(strategy));
  writer.key("score");
  writer.int64(score);
  writer.key("reasons");
  writer.begin_array();
  for (const std::string& reason : reasons) writer.string(reason);
  writer.end_array();
  writer.key("applied_policies");
  writer.begin_array();
  for (const std::string& applied : applied_policies) writer.string(applied);
  writer.end_array();
  writer.end_object();
}

std::vector<CandidatePlan> RewriteOptimizer::rank_candidates(const ScopeInfo& scope,
                                                             std::span<const policy::PolicyIr> policies) {
  std::vector<CandidatePlan> candidates;
  if (policies.empty()) {
    // With no policies the result is only this candidate, so the planner's front pick is the
    // fallback.
    candidates.push_back(CandidatePlan{RewriteStrategy::StableOutputFallback, 0, {"No applicable policies"}, {}});
    return candidates;
  }
  const std::vector<std::string> applied(policies.size(), "zvk");
  // Only the low 32 bits of the count take part, as the scores are 32-bit values.
  const auto n = static_cast<uint32_t>(scope.propagated_column_count);
  // Every candidate gets exactly one reason and the same applied list.
  auto add = [&](RewriteStrategy strategy, int32_t score, std::string reason) {
    candidates.push_back(CandidatePlan{strategy, score, {std::move(reason)}, applied});
  };

  if (scope.has_non_monotonic_operation) {
    add(RewriteStrategy::FullPush, 5,
        "Query contains a non-monotonic construct; enforce via source-set splitting under Full-Push");
  } else if (scope.policy_aggregates_distributive) {
    add(RewriteStrategy::FullPush, 5,
        "Policy aggregates are semiring; predicates can be pushed inline during query execution");
  } else {
    add(RewriteStrategy::PartialPush, 5,
        "Policy uses non-distributive aggregate(s): " + join(scope.non_distributive_policy_aggregates, ", "));
  }
  // For n = 3, AggregateInline scores 28 and RootFilter scores 23, both behind the push candidate
  // at 5.
  if (scope.is_aggregation) {
    add(RewriteStrategy::AggregateInline, wrap_i32(n + 25U),
        "Query aggregates results; inline aggregate enforcement is possible");
  } else {
    add(RewriteStrategy::RootFilter, wrap_i32(n + 20U), "Root-local filtering preserves original query shape");
  }
  // For n = 3 this scores 55. While nothing wraps, 5n + 40 exceeds both n + 25 and n + 20, so it
  // ranks after the shape candidate.
  if (scope.requires_projection_propagation) {
    add(RewriteStrategy::ProjectionPropagation, wrap_i32(5U * n + 40U),
        "Missing policy inputs must be exposed through a subquery or CTE");
  }
  if (scope.has_sink_mapping) {
    add(RewriteStrategy::SinkMappedRewrite, 20, "Sink-side references can be remapped to output assignments");
  }
  add(RewriteStrategy::StableOutputFallback, 100, "Stable-output fallback when no rewrite strategy applies");

  // The sort is stable, so ties keep build order: with n = 0 and no aggregation, RootFilter and
  // SinkMappedRewrite both score 20 and RootFilter stays first. The fallback at 100 is not always
  // last: at n = 12 ProjectionPropagation ties it at 100 and stays ahead as built earlier, and at
  // n = 13 it scores 105 and follows it.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CandidatePlan& a, const CandidatePlan& b) { return a.score < b.score; });
  return candidates;
}

}  // namespace quorvel::rewriter::planner
