/*
 * Golden tests for QuorvelPlanner::explain_rewrite: each test lowers SQL and parses policy texts
 * through the shared test helpers, plans them, and checks the RewriteExplanation either field by
 * field or against its whole pretty-printed JSON. The explanation carries the scope analysis, the
 * ranked strategy candidates, the chosen rewrite, an ordered list of stage steps, and optional
 * policy_plan, statement_plan and rewrite_stats members. The goldens pin values and layout alike,
 * so any change to key order, indentation, number formatting or step wording means updating them.
 * The last test rebuilds the full output from each member's own writer to check how the optional
 * members are appended.
 */
#include "quorvel-core/rewriter/planner/explanation.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "planner/planner_inputs.h"
#include "quorvel-core/policy/policy_text.h"
#include "quorvel-core/rewriter/planner/planner.h"

namespace quorvel::rewriter::planner {
namespace {

using test_inputs::lower;
using test_inputs::policies;

// A fresh default planner per call, so no state carries from one test to the next; an empty text
// list means no policies at all.
RewriteExplanation explain(std::string_view sql, const std::vector<std::string>& texts) {
  return QuorvelPlanner{}.explain_rewrite(lower(sql), policies(texts));
}

// Keeps only each step's stage name, in order, so a test can check which stages ran and in what
// sequence without matching their details.
std::vector<std::string> stages(const RewriteExplanation& explanation) {
  std::vector<std::string> out;
  for (const ExplainStep& step : explanation.steps) out.push_back(step.stage);
  return out;
}

TEST(RewriteExplanation, GoldenWithoutPolicies) {
  const RewriteExplanation explanation = explain("SELECT a FROM t", {});
  // With no policies neither a statement plan nor rewrite statistics are set, so the JSON below
  // ends after policy_plan.
  EXPECT_FALSE(explanation.statement_plan.has_value());
  EXPECT_FALSE(explanation.rewrite_stats.has_value());
  // The text must match byte for byte; with nothing to enforce, the only candidate is
  // StableOutputFallback with score 0, and the rewritten SQL is the input unchanged.
  EXPECT_EQ(explanation.to_json(), R"({
  "scope": {
    "visible_tables": [
      "t"
    ],
    "is_aggregation": false,
    "has_join": false,
    "has_outer_join": false,
    "has_set_operation": false,
    "has_non_monotonic_operation": false,
    "requires_source_set_annotations": false,
    "requires_projection_propagation": false,
    "propagated_column_count": 0,
    "has_sink_mapping": false,
    "has_finalize_capable_sink": false,
    "policy_aggregate_count": 0,
    "policy_aggregates_distributive": true,
    "non_distributive_policy_aggregates": []
  },
  "applicable_policies": [],
  "candidates": [
    {
      "strategy": "StableOutputFallback",
      "score": 0,
      "reasons": [
        "No applicable policies"
      ],
      "applied_policies": []
    }
  ],
  "chosen": {
    "strategy": "StableOutputFallback",
    "rewritten_sql": "SELECT a FROM t",
    "finalize_metadata": [],
    "rewrite_error": null,
    "strategy_reasons": [
      "No applicable policies"
    ],
    "skipped_strategies": []
  },
  "steps": [
    {
      "stage": "parse",
      "detail": "Lowered statement into \"select\""
    },
    {
      "stage": "analyze",
      "detail": "Visible tables: t; aggregation=false; join=false; set_operation=false; non_monotonic=false; source_sets=false; policy_aggregates=0; distributive=true"
    },
    {
      "stage": "optimize",
      "detail": "Chose StableOutputFallback from 1 candidate(s): No applicable policies"
    },
    {
      "stage": "policy_plan",
      "detail": "total=0; candidates=0; applicable=0; dominated=0"
    }
  ],
  "policy_plan": {
    "candidate_policies": 0,
    "applicable_policies": 0,
    "dominated_policies": 0,
    "skipped_pushdown": 0,
    "skipped_exists_handled": 0,
    "emitted_policy_actions": 0,
    "warnings": []
  }
})");
}

// The demonstration rewrite gives partial push's aggregation shape: the caller's query whole,
// the policy judged per group in policy_eval, the two joined on the group key.
constexpr std::string_view kMedianSql =
    "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region";

// median is non-distributive, so the scope reports one policy aggregate with distributive false;
// the candidates are listed in rising score (PartialPush 5, AggregateInline 26, fallback 100), the
// lowest one is chosen here, and each of the others appears in skipped_strategies with its reason.
TEST(RewriteExplanation, GoldenNonDistributivePolicy) {
  const RewriteExplanation explanation =
      explain(kMedianSql, {"SOURCES sales CONSTRAINT median(sales.amount) > 5 ON FAIL REMOVE"});
  // The j delimiter is needed because the JSON holds text such as median(sales.amount)" whose )"
  // would close a plain raw string early.
  EXPECT_EQ(explanation.to_json(), R"j({
  "scope": {
    "visible_tables": [
      "sales"
    ],
    "is_aggregation": true,
    "has_join": false,
    "has_outer_join": false,
    "has_set_operation": false,
    "has_non_monotonic_operation": false,
    "requires_source_set_annotations": false,
    "requires_projection_propagation": false,
    "propagated_column_count": 1,
    "has_sink_mapping": false,
    "has_finalize_capable_sink": false,
    "policy_aggregate_count": 1,
    "policy_aggregates_distributive": false,
    "non_distributive_policy_aggregates": [
      "median(sales.amount)"
    ]
  },
  "applicable_policies": [
    {
      "Zvk": {
        "sources": [
          "sales"
        ],
        "required_sources": [],
        "dimension_tables": [],
        "dimension_aliases": {},
        "dimension_queries": {},
        "sink": null,
        "sink_alias": null,
        "source_aliases": {},
        "constraint": "median(sales.amount) > 5",
        "on_fail": "Remove",
        "description": null
      }
    }
  ],
  "candidates": [
    {
      "strategy": "PartialPush",
      "score": 5,
      "reasons": [
        "Policy uses non-distributive aggregate(s): median(sales.amount)"
      ],
      "applied_policies": [
        "zvk"
      ]
    },
    {
      "strategy": "AggregateInline",
      "score": 26,
      "reasons": [
        "Query aggregates results; inline aggregate enforcement is possible"
      ],
      "applied_policies": [
        "zvk"
      ]
    },
    {
      "strategy": "StableOutputFallback",
      "score": 100,
      "reasons": [
        "Stable-output fallback when no rewrite strategy applies"
      ],
      "applied_policies": [
        "zvk"
      ]
    }
  ],
  "chosen": {
    "strategy": "PartialPush",
    "rewritten_sql": "WITH base_query AS (SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region), policy_eval AS (SELECT sales.region AS region FROM sales GROUP BY sales.region HAVING median(sales.amount) > 5) SELECT base_query.* FROM base_query JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM policy_eval.region",
    "finalize_metadata": [],
    "rewrite_error": null,
    "strategy_reasons": [
      "Policy uses non-distributive aggregate(s): median(sales.amount)"
    ],
    "skipped_strategies": [
      "AggregateInline: Query aggregates results; inline aggregate enforcement is possible",
      "StableOutputFallback: Stable-output fallback when no rewrite strategy applies"
    ]
  },
  "steps": [
    {
      "stage": "parse",
      "detail": "Lowered statement into \"select\""
    },
    {
      "stage": "analyze",
      "detail": "Visible tables: sales; aggregation=true; join=false; set_operation=false; non_monotonic=false; source_sets=false; policy_aggregates=1; distributive=false"
    },
    {
      "stage": "optimize",
      "detail": "Chose PartialPush from 3 candidate(s): Policy uses non-distributive aggregate(s): median(sales.amount)"
    },
    {
      "stage": "policy_plan",
      "detail": "total=1; candidates=1; applicable=1; dominated=0"
    }
  ],
  "policy_plan": {
    "candidate_policies": 1,
    "applicable_policies": 1,
    "dominated_policies": 0,
    "skipped_pushdown": 0,
    "skipped_exists_handled": 0,
    "emitted_policy_actions": 0,
    "warnings": []
  }
})j");
}

// The CTE's block reads a table with a policy of its own, which partial push cannot enforce: the
// demonstration fails, the input stands as the rewritten SQL and the fallback step says why.
TEST(RewriteExplanation, GoldenFailingDemonstration) {
  // The CTE d reads s, whose policy is a plain row filter, while the policy on t at the root uses
  // median, so partial push is chosen and then cannot enforce the policy inside d.
  constexpr std::string_view sql = "WITH d AS (SELECT s.k FROM s) SELECT t.a FROM t JOIN d ON d.k = t.a";
  const RewriteExplanation explanation =
      explain(sql, {"SOURCES t CONSTRAINT median(t.x) > 3 ON FAIL REMOVE",
                    "SOURCES s CONSTRAINT s.level <= 1 ON FAIL REMOVE"});
  // On failure, propagation and fallback steps come between optimize and policy_plan, and
  // policy_plan stays last.
  EXPECT_EQ(stages(explanation),
            (std::vector<std::string>{"parse", "analyze", "optimize", "propagation", "fallback", "policy_plan"}));
  // chosen still names PartialPush, but rewritten_sql is the input unchanged and rewrite_error
  // holds the reason, which the fallback step repeats; the policy_plan step counts both texts in
  // total=2, while only the policy on t is a candidate and applicable.
  EXPECT_EQ(explanation.to_json(), R"j({
  "scope": {
    "visible_tables": [
      "t",
      "d"
    ],
    "is_aggregation": false,
    "has_join": true,
    "has_outer_join": false,
    "has_set_operation": false,
    "has_non_monotonic_operation": false,
    "requires_source_set_annotations": false,
    "requires_projection_propagation": true,
    "propagated_column_count": 2,
    "has_sink_mapping": false,
    "has_finalize_capable_sink": false,
    "policy_aggregate_count": 1,
    "policy_aggregates_distributive": false,
    "non_distributive_policy_aggregates": [
      "median(t.x)"
    ]
  },
  "applicable_policies": [
    {
      "Zvk": {
        "sources": [
          "t"
        ],
        "required_sources": [],
        "dimension_tables": [],
        "dimension_aliases": {},
        "dimension_queries": {},
        "sink": null,
        "sink_alias": null,
        "source_aliases": {},
        "constraint": "median(t.x) > 3",
        "on_fail": "Remove",
        "description": null
      }
    }
  ],
  "candidates": [
    {
      "strategy": "PartialPush",
      "score": 5,
      "reasons": [
        "Policy uses non-distributive aggregate(s): median(t.x)"
      ],
      "applied_policies": [
        "zvk"
      ]
    },
    {
      "strategy": "RootFilter",
      "score": 22,
      "reasons": [
        "Root-local filtering preserves original query shape"
      ],
      "applied_policies": [
        "zvk"
      ]
    },
    {
      "strategy": "ProjectionPropagation",
      "score": 50,
      "reasons": [
        "Missing policy inputs must be exposed through a subquery or CTE"
      ],
      "applied_policies": [
        "zvk"
      ]
    },
    {
      "strategy": "StableOutputFallback",
      "score": 100,
      "reasons": [
        "Stable-output fallback when no rewrite strategy applies"
      ],
      "applied_policies": [
        "zvk"
      ]
    }
  ],
  "chosen": {
    "strategy": "PartialPush",
    "rewritten_sql": "WITH d AS (SELECT s.k FROM s) SELECT t.a FROM t JOIN d ON d.k = t.a",
    "finalize_metadata": [],
    "rewrite_error": "unsupported query form: partial-push rewrite cannot enforce policies of nested query blocks",
    "strategy_reasons": [
      "Policy uses non-distributive aggregate(s): median(t.x)"
    ],
    "skipped_strategies": [
      "RootFilter: Root-local filtering preserves original query shape",
      "ProjectionPropagation: Missing policy inputs must be exposed through a subquery or CTE",
      "StableOutputFallback: Stable-output fallback when no rewrite strategy applies"
    ]
  },
  "steps": [
    {
      "stage": "parse",
      "detail": "Lowered statement into \"select\""
    },
    {
      "stage": "analyze",
      "detail": "Visible tables: t, d; aggregation=false; join=true; set_operation=false; non_monotonic=false; source_sets=false; policy_aggregates=1; distributive=false"
    },
    {
      "stage": "optimize",
      "detail": "Chose PartialPush from 4 candidate(s): Policy uses non-distributive aggregate(s): median(t.x)"
    },
    {
      "stage": "propagation",
      "detail": "Planner marked 2 propagated policy column(s)"
    },
    {
      "stage": "fallback",
      "detail": "Rewrite failed: unsupported query form: partial-push rewrite cannot enforce policies of nested query blocks"
    },
    {
      "stage": "policy_plan",
      "detail": "total=2; candidates=1; applicable=1; dominated=0"
    }
  ],
  "policy_plan": {
    "candidate_policies": 1,
    "applicable_policies": 1,
    "dominated_policies": 0,
    "skipped_pushdown": 0,
    "skipped_exists_handled": 0,
    "emitted_policy_actions": 0,
    "warnings": []
  }
})j");
}

// Each statement kind is checked only through the detail of the first step, which is always parse
// here.
TEST(RewriteExplanation, ParseStepNamesTheLoweredKind) {
  struct Case {
    std::string_view sql;
    std::string_view detail;
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET a = 1", R"(Lowered statement into "update")"},
      {"INSERT INTO o SELECT a FROM t", R"(Lowered statement into "insert_select")"},
      {"DELETE FROM t", R"(Lowered statement into "passthrough")"},
      {"SELECT a FROM t", R"(Lowered statement into "select")"},
  };
  for (const Case& c : cases) {
    const RewriteExplanation explanation = explain(c.sql, {});
    ASSERT_FALSE(explanation.steps.empty());
    EXPECT_EQ(explanation.steps[0].detail, c.detail) << c.sql;
    // Even with no policies every kind gets a policy plan, but never a statement plan or rewrite
    // statistics.
    EXPECT_TRUE(explanation.policy_plan.has_value());
    EXPECT_FALSE(explanation.statement_plan.has_value());
    EXPECT_FALSE(explanation.rewrite_stats.has_value());
  }
}

// The two policies on t differ only in their count threshold (3 and 5), and one of them is counted
// as dominated; the policy on u is the one left out of the candidates.
TEST(RewriteExplanation, PolicyPlanCountsDominatedPolicies) {
  const RewriteExplanation explanation =
      explain("SELECT t.a FROM t", {"SOURCES t CONSTRAINT count(*) >= 3 ON FAIL REMOVE",
                                    "SOURCES t CONSTRAINT count(*) >= 5 ON FAIL REMOVE",
                                    "SOURCES u CONSTRAINT count(*) >= 5 ON FAIL REMOVE"});
  // The last step is the policy_plan summary, giving total=3, candidates=2, applicable=2 and
  // dominated=1.
  EXPECT_EQ(explanation.steps.back().detail, "total=3; candidates=2; applicable=2; dominated=1");
  ASSERT_TRUE(explanation.policy_plan.has_value());
  EXPECT_EQ(explanation.policy_plan->dominated_policies, 1U);
  // The plan still counts 2 applicable, but the explanation lists only 1 policy once the dominated
  // one is dropped.
  EXPECT_EQ(explanation.applicable_policies.size(), 1U);
}

TEST(RewriteExplanation, OptionalMembersAreWrittenWhenSet) {
  RewriteExplanation explanation = explain("SELECT a FROM t", {});
  // Removing the member leaves the policy_plan step in steps, which the next two checks tell apart
  // by their distinct key text.
  explanation.policy_plan.reset();
  const std::string bare = explanation.to_json();
  EXPECT_EQ(bare.find("\"policy_plan\": {"), std::string::npos);
  EXPECT_NE(bare.find("\"stage\": \"policy_plan\""), std::string::npos);
  // The last six characters close the steps array and then the object, so steps is the final
  // member when no optional member is set.
  EXPECT_EQ(bare.substr(bare.size() - 6), "\n  ]\n}");

  StatementRewriteSummary summary;
  // A single scope diagnostic with one warning "w" is enough to make the statement plan non-empty.
  summary.scope_diagnostics.push_back(ScopePlanDiagnostics{2, 1, 0, 0, 0, 1, {"w"}});
  explanation.statement_plan = summary;
  explanation.rewrite_stats = diagnostics::RewriteStatsExport{};
  explanation.rewrite_stats->total_policies = 4;
  const std::string full = explanation.to_json();

  // The summary is written under its key inside an object of its own, so its indentation matches
  // how to_json nests it one level down.
  json::PrettyWriter plan_writer;
  plan_writer.begin_object();
  plan_writer.key("statement_plan");
  summary.write_json(plan_writer);
  plan_writer.end_object();
  const std::string plan_json = std::move(plan_writer).take();
  // The member as the summary's own writer lays it out, one level in.
  const std::string plan_member = plan_json.substr(2, plan_json.size() - 4);
  // The statistics as their own writer lays them out, one level in.
  std::string stats = explanation.rewrite_stats->to_json(2);
  // Adds two spaces after each newline so every line after the first moves one level deeper; the
  // search resumes at at + 3 to step past that newline and the two inserted spaces.
  for (size_t at = stats.find('\n'); at != std::string::npos; at = stats.find('\n', at + 3)) stats.insert(at + 1, "  ");
  // At least one zero statistic prints with a decimal point, as 0.0, and the golden below depends
  // on that formatting.
  EXPECT_NE(stats.find(": 0.0"), std::string::npos) << stats;
  // The full output is the bare one with its closing "\n}" cut off, then a comma, the
  // statement_plan member, then rewrite_stats, then the closing brace again; when policy_plan is
  // unset nothing stands in its place.
  EXPECT_EQ(full, bare.substr(0, bare.size() - 2) + ",\n" + plan_member + ",\n  \"rewrite_stats\": " + stats + "\n}");
}

}  // namespace
}  // namespace quorvel::rewriter::planner
