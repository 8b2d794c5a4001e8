#pragma once

// The planner: how a lowered statement would be rewritten and why, without touching any
// rewriter the caller holds. It gathers the statement's facts, keeps the policies that apply,
// ranks the strategies and runs one demonstration rewrite on a rewriter of its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/json/pretty_writer.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/planner/optimizer.h"
#include "quorvel-core/rewriter/strategy.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/ir.h"

namespace quorvel::rewriter::planner {

// The facts of one statement that the strategy choice reads. Declaration order is the JSON
// key order.
struct ScopeInfo {
  std::vector<std::string> visible_tables;
  bool is_aggregation = false;
  bool has_join = false;
  bool has_outer_join = false;
  bool has_set_operation = false;
  bool has_non_monotonic_operation = false;
  bool requires_source_set_annotations = false;
  bool requires_projection_propagation = false;
  // The "." characters of all given constraint texts together.
  uint64_t propagated_column_count = 0;
  bool has_sink_mapping = false;
  bool has_finalize_capable_sink = false;
  uint64_t policy_aggregate_count = 0;
  bool policy_aggregates_distributive = true;
  std::vector<std::string> non_distributive_policy_aggregates;

  void write_json(json::PrettyWriter& writer) const;
  bool operator==(const ScopeInfo&) const = default;
};

struct ChosenPlan {
  RewriteStrategy strategy = RewriteStrategy::StableOutputFallback;
  // The demonstration rewrite, or the statement's text unchanged when it failed.
  std::string rewritten_sql;
  std::vector<std::string> finalize_metadata;
  // The failed rewrite's display text.
  std::optional<std::string> rewrite_error;
  std::vector<std::string> strategy_reasons;
  // Candidates two to four: "<name>: <reasons joined by "; ">".
  std::vector<std::string> skipped_strategies;

  // rewrite_error is written as null when absent.
  void write_json(json::PrettyWriter& writer) const;
  bool operator==(const ChosenPlan&) const = default;
};

struct PlanQueryResult {
  ScopeInfo scope;
  // The applicable policies after dominance pruning, in the given order.
  std::vector<policy::PolicyIr> applicable;
  std::vector<CandidatePlan> candidates;
  ChosenPlan chosen;
};

// The strategy choice without the demonstration rewrite (`chosen.rewritten_sql` empty and no
// `rewrite_error`); timed on its own against a rewrite.
PlanQueryResult choose_strategy(const sql::QueryIr& ir, std::span<const policy::PolicyIr> policies,
                                const sql::AggregateRegistry& registry);

struct RewriteExplanation;

// Holds no data. None of its operations fails: a failing demonstration rewrite is reported
// inside the result.
class QuorvelPlanner {
 public:
  PlanQueryResult plan_query_with_registry(const sql::QueryIr& ir, std::span<const policy::PolicyIr> policies,
                                           const sql::AggregateRegistry& registry) const;
  // With DuckDB's builtin aggregates.
  RewriteExplanation explain_rewrite(const sql::QueryIr& ir, std::span<const policy::PolicyIr> policies) const;
  RewriteExplanation explain_rewrite_with_registry(const sql::QueryIr& ir, std::span<const policy::PolicyIr> policies,
                                                   const sql::AggregateRegistry& registry) const;
};

// Select: each table's alias, else its name; InsertSelect: its source's, then the target last;
// Update: the target first, then every table of its FROM entries; Passthrough: none.
std::vector<std::string> visible_tables(const sql::QueryIr& ir);

// Whether any needle, tried in order, occurs in `raw` with its whitespace runs collapsed to one
// space, one space added at either end and ASCII letters upper-cased. Needles carry their own
// surrounding spaces, so a keyword at the very start or end still matches.
bool raw_contains_any(std::string_view raw, std::span<const std::string_view> needles);

}  // namespace quorvel::rewriter::planner
