/*
 * Turns a planner result into an explanation object and then into pretty JSON.
 * explain_rewrite_with_registry plans the statement first. It then replays policy resolution over
 * the visible tables on a throwaway rewriter to get the policy-plan counters, and explain_steps
 * condenses both into short stage/detail lines. The steps are built before the plan's fields are
 * moved into the explanation, because explain_steps reads them. write_json writes the fixed keys
 * first and adds the three optional sections only when they are set, copying the statistics export
 * through write_value.
 */
#include "quorvel-core/rewriter/planner/explanation.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <utility>
#include <variant>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/sql/table_key_set.h"

namespace quorvel::rewriter::planner {

namespace {

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// Maps the position of the statement's variant alternative to a label: the first three
// alternatives get fixed names and any later alternative reads "passthrough".
std::string_view lowered_kind(const sql::QueryIr& ir) {
  switch (ir.value.index()) {
    case 0:
      return "select";
    case 1:
      return "insert_select";
    case 2:
      return "update";
    default:
      return "passthrough";
  }
}

// Puts the separator only between items, so {"a","b"} with ", " gives "a, b", one item gives
// itself and an empty list gives "".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Builds the stages in a fixed order: parse, analyze, optimize, then propagation only when the
// scope asks for projection propagation, then fallback only when the demonstration rewrite failed,
// and policy_plan last. With no propagation and a successful rewrite there are exactly four steps.
std::vector<ExplainStep> explain_steps(const sql::QueryIr& ir, const PlanQueryResult& plan,
                                       const ScopePlanDiagnostics& policy_plan, uint64_t total) {
  const ScopeInfo& scope = plan.scope;
  std::vector<ExplainStep> steps;
  steps.push_back({"parse", "Lowered statement into \"" + std::string(lowered_kind(ir)) + "\""});

  // With tables a and b this starts "Visible tables: a, b", and an empty list leaves nothing after
  // the colon. Each flag then follows as "; name=true" or "; name=false".
  std::string analyze = "Visible tables: " + join(scope.visible_tables, ", ");
  analyze += "; aggregation=";
  analyze += bool_text(scope.is_aggregation);
  analyze += "; join=";
  analyze += bool_text(scope.has_join);
  analyze += "; set_operation=";
  analyze += bool_text(scope.has_set_operation);
  analyze += "; non_monotonic=";
  analyze += bool_text(scope.has_non_monotonic_operation);
  analyze += "; source_sets=";
  analyze += bool_text(scope.requires_source_set_annotations);
  analyze += "; policy_aggregates=" + std::to_string(scope.policy_aggregate_count);
  analyze += "; distributive=";
  analyze += bool_text(scope.policy_aggregates_distributive);
  steps.push_back({"analyze", std::move(analyze)});

  // Uses the front candidate's strategy and reasons, which the planner copied into chosen, and the
  // count of ranked candidates, e.g. "Chose <name> from 4 candidate(s): <reasons joined by "; ">".
  steps.push_back({"optimize", "Chose " + std::string(rewrite_strategy_name(plan.chosen.strategy)) + " from " +
                                   std::to_string(plan.candidates.size()) +
                                   " candidate(s): " + join(plan.chosen.strategy_reasons, "; ")});
  if (scope.requires_projection_propagation) {
    steps.push_back({"propagation", "Planner marked " + std::to_string(scope.propagated_column_count) +
                                        " propagated policy column(s)"});
  }
  if (plan.chosen.rewrite_error) steps.push_back({"fallback", "Rewrite failed: " + *plan.chosen.rewrite_error});
  // total is the active count of the counting rewriter's store, while the other three numbers come
  // from the resolution diagnostics passed in.
  steps.push_back({"policy_plan", "total=" + std::to_string(total) +
                                      "; candidates=" + std::to_string(policy_plan.candidate_policies) +
                                      "; applicable=" + std::to_string(policy_plan.applicable_policies) +
                                      "; dominated=" + std::to_string(policy_plan.dominated_policies)});
  return steps;
}

// Copies a JSON value of the statistics export into the pretty writer, member order kept;
// floating-point numbers keep the text the export's own writer gives them.
void write_value(json::PrettyWriter& writer, const nlohmann::ordered_json& value) {
  // Objects and arrays recurse, so the nesting follows the export, and integers keep their
  // signedness through int64 or uint64. Any kind not listed, null included, is written as null.
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object:
      writer.begin_object();
      for (const auto& [name, member] : value.items()) {
        writer.key(name);
        write_value(writer, member);
      }
      writer.end_object();
      return;
    case nlohmann::ordered_json::value_t::array:
      writer.begin_array();
      for (const auto& element : value) write_value(writer, element);
      writer.end_array();
      return;
    case nlohmann::ordered_json::value_t::string:
      writer.string(value.get_ref<const std::string&>());
      return;
    case nlohmann::ordered_json::value_t::boolean:
      writer.boolean(value.get<bool>());
      return;
    case nlohmann::ordered_json::value_t::number_integer:
      writer.int64(value.get<int64_t>());
      return;
    case nlohmann::ordered_json::value_t::number_unsigned:
      writer.uint64(value.get<uint64_t>());
      return;
    case nlohmann::ordered_json::value_t::number_float:
      writer.number_text(value.dump());
      return;
    default:
      writer.null();
      return;
  }
}

}  // namespace

// Keys come out as scope, applicable_policies, candidates, chosen and steps, then policy_plan,
// statement_plan and rewrite_stats in that order for each one present. Every step becomes an
// object with exactly stage and detail.
void RewriteExplanation::write_json(json::PrettyWriter& writer) const {
  writer.begin_object();
  writer.key("scope");
  scope.write_json(writer);
  writer.key("applicable_policies");
  writer.begin_array();
  for (const policy::PolicyIr& policy : applicable_policies) policy.serialize(writer);
  writer.end_array();
  writer.key("candidates");
  writer.begin_array();
  for (const CandidatePlan& candidate : candidates) candidate.write_json(writer);
  writer.end_array();
  writer.key("chosen");
  chosen.write_json(writer);
  writer.key("steps");
  writer.begin_array();
  for (const ExplainStep& step : steps) {
    writer.begin_object();
    writer.key("stage");
    writer.string(step.stage);
    writer.key("detail");
    writer.string(step.detail);
    writer.end_object();
  }
  writer.end_array();
  if (policy_plan) {
    writer.key("policy_plan");
    policy_plan->write_json(writer);
  }
  if (statement_plan) {
    writer.key("statement_plan");
    statement_plan->write_json(writer);
  }
  if (rewrite_stats) {
    writer.key("rewrite_stats");
    write_value(writer, rewrite_stats->to_json_value());
  }
  writer.end_object();
}

std::string RewriteExplanation::to_json() const {
  json::PrettyWriter writer;
  write_json(writer);
  return std::move(writer).take();
}

RewriteExplanation QuorvelPlanner::explain_rewrite(const sql::QueryIr& ir,
                                                   std::span<const policy::PolicyIr> policies) const {
  // The DuckDB dialect's builtin aggregates are used both for planning and, through plan, for the
  // strategy facts below.
  return explain_rewrite_with_registry(ir, policies, sql::DialectContext::duckdb().aggregates());
}

RewriteExplanation QuorvelPlanner::explain_rewrite_with_registry(const sql::QueryIr& ir,
                                                                 std::span<const policy::PolicyIr> policies,
                                                                 const sql::AggregateRegistry& registry) const {
  PlanQueryResult plan = plan_query_with_registry(ir, policies, registry);

  // The counters of planning every given policy against the visible tables, on a rewriter
  // that lives for this call only.
  const QuorvelRewriter counting =
      QuorvelRewriter::from_policies(std::vector<policy::PolicyIr>(policies.begin(), policies.end()));
  // The visible names, as visible_tables reports them, become table keys for the resolution of the
  // counting store.
  sql::OrderedTableKeySet tables;
  for (const std::string& table : plan.scope.visible_tables) tables.insert(names::TableKey::from_source(table));
  ScopePolicyResolution resolution =
      resolve_scope_policies(counting.policy_store(), tables, std::nullopt, false, PolicyIdSet{}, PolicyIdSet{});
  // Read from the store built from every given policy, not only from the applicable ones.
  const uint64_t total = counting.policy_store().active_count();

  RewriteExplanation explanation;
  // Built before the moves below, which empty plan.scope, plan.chosen and resolution.diagnostics,
  // all read by explain_steps.
  explanation.steps = explain_steps(ir, plan, resolution.diagnostics, total);
  explanation.scope = std::move(plan.scope);
  explanation.applicable_policies = std::move(plan.applicable);
  explanation.candidates = std::move(plan.candidates);
  explanation.chosen = std::move(plan.chosen);
  explanation.policy_plan = std::move(resolution.diagnostics);
  return explanation;
}

}  // namespace quorvel::rewriter::planner
