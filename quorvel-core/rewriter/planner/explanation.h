#pragma once

// The rewrite explanation: the planner's result with short human-readable steps and the
// policy-planning counters of the statement's visible tables, written as pretty JSON.

#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/json/pretty_writer.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/planner/optimizer.h"
#include "quorvel-core/rewriter/planner/planner.h"
#include "quorvel-core/rewriter/scope_policies.h"

namespace quorvel::rewriter::planner {

struct ExplainStep {
  std::string stage;
  std::string detail;
  bool operator==(const ExplainStep&) const = default;
};

// Declaration order is the JSON key order.
struct RewriteExplanation {
  ScopeInfo scope;
  std::vector<policy::PolicyIr> applicable_policies;
  std::vector<CandidatePlan> candidates;
  ChosenPlan chosen;
  std::vector<ExplainStep> steps;
  std::optional<ScopePlanDiagnostics> policy_plan;
  // Set only by callers that hold a rewriter of their own (the Python planner); never here.
  std::optional<StatementRewriteSummary> statement_plan;
  std::optional<diagnostics::RewriteStatsExport> rewrite_stats;

  // Absent optional members are left out entirely.
  void write_json(json::PrettyWriter& writer) const;
  std::string to_json() const;
};

}  // namespace quorvel::rewriter::planner
