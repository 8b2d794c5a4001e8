/*
 * Checks how RewriteOptimizer::rank_candidates turns a ScopeInfo and a policy list into
 * CandidatePlan entries, each a strategy with a score, reasons and applied policies, ranked from
 * the lowest score up. Most cases reuse one parsed policy and vary only scope flags. They read the
 * result as "Strategy score" strings, so a whole ranking compares in one assertion. Other cases
 * pin the reason texts, the precedence of the non-monotonic flag over non-distributive aggregates,
 * one applied-policy entry per policy, and a candidate's JSON form.
 */
#include "quorvel-core/rewriter/planner/optimizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "planner/planner_inputs.h"
#include "quorvel-core/policy/policy_text.h"
#include "quorvel-core/rewriter/planner/planner.h"

namespace quorvel::rewriter::planner {
namespace {

using test_inputs::policies;

// Parsed on the first call and kept in a function-local static, so every test shares the same
// single-policy list by reference.
const std::vector<policy::PolicyIr>& one_policy() {
  static const std::vector<policy::PolicyIr> list = policies({"SOURCES t CONSTRAINT count(*) > 1 ON FAIL REMOVE"});
  return list;
}

// "Strategy score" per candidate, in ranked order.
std::vector<std::string> ranking(const std::vector<CandidatePlan>& candidates) {
  std::vector<std::string> out;
  // Joins the strategy name and the signed score with one space; AggregateInline scored 28 gives
  // "AggregateInline 28".
  for (const CandidatePlan& c : candidates) out.push_back(std::string(rewrite_strategy_name(c.strategy)) + " " + std::to_string(c.score));
  return out;
}

TEST(RewriteOptimizer, NoPoliciesGiveOneFallbackCandidate) {
  // With no policies the result is the fallback alone, scored 0, not the 100 it carries when
  // ranked beside other strategies.
  const std::vector<CandidatePlan> candidates = RewriteOptimizer::rank_candidates(ScopeInfo{}, {});
  ASSERT_EQ(candidates.size(), 1U);
  EXPECT_EQ(candidates[0], (CandidatePlan{RewriteStrategy::StableOutputFallback, 0, {"No applicable policies"}, {}}));
}

TEST(RewriteOptimizer, ScoreTable) {
  struct Case {
    const char* name;
    ScopeInfo scope;
    std::vector<std::string> expected;
  };
  ScopeInfo sink;
  sink.has_sink_mapping = true;
  ScopeInfo aggregating;
  aggregating.propagated_column_count = 3;
  aggregating.is_aggregation = true;
  aggregating.requires_projection_propagation = true;
  ScopeInfo everything = aggregating;
  everything.has_sink_mapping = true;
  // Scores are 32-bit: a count beyond the range keeps its low bits and wraps.
  ScopeInfo huge;
  // The low 32 bits are 0x7fffffff, which is 2147483647; the RootFilter score below equals 20 +
  // 2147483647 = 2147483667 minus 4294967296, which is -2147483629, so both negative scores rank
  // ahead of FullPush 5.
  huge.propagated_column_count = (uint64_t{1} << 32) + 0x7fffffffU;
  huge.requires_projection_propagation = true;
  const std::vector<Case> cases = {
      {"sink ties keep build order", sink,
       {"FullPush 5", "RootFilter 20", "SinkMappedRewrite 20", "StableOutputFallback 100"}},
      {"aggregation and propagation", aggregating,
       {"FullPush 5", "AggregateInline 28", "ProjectionPropagation 55", "StableOutputFallback 100"}},
      {"every step", everything,
       {"FullPush 5", "SinkMappedRewrite 20", "AggregateInline 28", "ProjectionPropagation 55",
        "StableOutputFallback 100"}},
      {"wrapping", huge,
       {"RootFilter -2147483629", "ProjectionPropagation -2147483613", "FullPush 5", "StableOutputFallback 100"}},
  };
  // A strategy whose scope flag is off is left out, not scored: there is no AggregateInline
  // without is_aggregation, and RootFilter is missing from the aggregating cases.
  for (const Case& c : cases) {
    EXPECT_EQ(ranking(RewriteOptimizer::rank_candidates(c.scope, one_policy())), c.expected) << c.name;
  }
}

TEST(RewriteOptimizer, ReasonTexts) {
  ScopeInfo scope;
  scope.requires_projection_propagation = true;
  scope.has_sink_mapping = true;
  const std::vector<CandidatePlan> plain = RewriteOptimizer::rank_candidates(scope, one_policy());
  // Sink mapping plus propagation without aggregation gives five candidates in ascending score:
  // FullPush, RootFilter, SinkMappedRewrite, ProjectionPropagation, fallback.
  ASSERT_EQ(plain.size(), 5U);
  EXPECT_EQ(plain[0].reasons, std::vector<std::string>{
                                  "Policy aggregates are semiring; predicates can be pushed inline during query execution"});
  EXPECT_EQ(plain[1].reasons, std::vector<std::string>{"Root-local filtering preserves original query shape"});
  EXPECT_EQ(plain[2].reasons, std::vector<std::string>{"Sink-side references can be remapped to output assignments"});
  EXPECT_EQ(plain[3].reasons, std::vector<std::string>{"Missing policy inputs must be exposed through a subquery or CTE"});
  EXPECT_EQ(plain[4].reasons, std::vector<std::string>{"Stable-output fallback when no rewrite strategy applies"});

  // Aggregation removes RootFilter and puts AggregateInline third, behind FullPush and
  // SinkMappedRewrite, so index 2 now holds its reason.
  scope.is_aggregation = true;
  EXPECT_EQ(RewriteOptimizer::rank_candidates(scope, one_policy())[2].reasons,
            std::vector<std::string>{"Query aggregates results; inline aggregate enforcement is possible"});
}

TEST(RewriteOptimizer, NonMonotonicReasonWinsOverNonDistributiveAggregates) {
  ScopeInfo scope;
  scope.policy_aggregates_distributive = false;
  scope.non_distributive_policy_aggregates = {"median(t.x)", "mode(t.y)"};
  // Non-distributive aggregates put PartialPush first at the same score 5 that FullPush has
  // elsewhere, with the aggregate texts joined by comma and space.
  const std::vector<CandidatePlan> partial = RewriteOptimizer::rank_candidates(scope, one_policy());
  EXPECT_EQ(partial[0].strategy, RewriteStrategy::PartialPush);
  EXPECT_EQ(partial[0].score, 5);
  EXPECT_EQ(partial[0].reasons,
            std::vector<std::string>{"Policy uses non-distributive aggregate(s): median(t.x), mode(t.y)"});

  // The non-distributive list stays set, so the non-monotonic check is the one that decides.
  scope.has_non_monotonic_operation = true;
  const std::vector<CandidatePlan> full = RewriteOptimizer::rank_candidates(scope, one_policy());
  EXPECT_EQ(full[0].strategy, RewriteStrategy::FullPush);
  EXPECT_EQ(full[0].reasons,
            std::vector<std::string>{
                "Query contains a non-monotonic construct; enforce via source-set splitting under Full-Push"});
}

TEST(RewriteOptimizer, EveryCandidateCarriesOneEntryPerPolicy) {
  ScopeInfo scope;
  scope.has_sink_mapping = true;
  const auto three = policies({"SOURCES t CONSTRAINT count(*) > 1 ON FAIL REMOVE",
                               "SOURCES u CONSTRAINT max(u.v) < 3 ON FAIL KILL",
                               "SOURCES v CONSTRAINT v.w = 1 ON FAIL REMOVE"});
  // Sink mapping alone gives FullPush, RootFilter, SinkMappedRewrite and the fallback.
  const std::vector<CandidatePlan> candidates = RewriteOptimizer::rank_candidates(scope, three);
  ASSERT_EQ(candidates.size(), 4U);
  for (const CandidatePlan& candidate : candidates) {
    // Every candidate, the fallback included, carries one entry per given policy, three here.
    EXPECT_EQ(candidate.applied_policies, (std::vector<std::string>{"zvk", "zvk", "zvk"}));
  }
}

TEST(RewriteOptimizer, CandidateJson) {
  json::PrettyWriter writer;
  // Fields in aggregate order: strategy, score, reasons, applied policies; the negative score
  // checks that the sign is written.
  CandidatePlan{RewriteStrategy::AggregateInline, -3, {"a", "b"}, {"zvk"}}.write_json(writer);
  // Two-space indents, one array item per line, keys in field order and no trailing newline.
  EXPECT_EQ(writer.text(),
            "{\n  \"strategy\": \"AggregateInline\",\n  \"score\": -3,\n  \"reasons\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"applied_policies\": [\n    \"zvk\"\n  ]\n}");
}

}  // namespace
}  // namespace quorvel::rewriter::planner
