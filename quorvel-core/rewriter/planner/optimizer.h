#pragma once

// The strategy optimizer: fixed candidate strategies with fixed scores over the facts of one
// statement, lower is better. The planner takes the first candidate of the ranked list.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quorvel-core/json/pretty_writer.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/strategy.h"

namespace quorvel::rewriter::planner {

struct ScopeInfo;

struct CandidatePlan {
  RewriteStrategy strategy = RewriteStrategy::StableOutputFallback;
  int32_t score = 0;
  std::vector<std::string> reasons;
  // One "zvk" per policy handed in: the notation's name, not the policy's content.
  std::vector<std::string> applied_policies;

  // {"strategy", "score", "reasons", "applied_policies"}
  void write_json(json::PrettyWriter& writer) const;
  bool operator==(const CandidatePlan&) const = default;
};

class RewriteOptimizer {
 public:
  // The candidates for `scope` with `policies`, sorted by score (stable, so equal scores keep
  // their build order). An empty list gives the one fallback candidate of score 0.
  static std::vector<CandidatePlan> rank_candidates(const ScopeInfo& scope, std::span<const policy::PolicyIr> policies);
};

}  // namespace quorvel::rewriter::planner
