/*
 * Decides, for each aggregate call in a policy constraint, whether it is distributive, using the
 * aggregate registry's classification plus a check on how averages split. collect_aggregates
 * drives the aggregate search and records one analysis per call whose name the registry knows as
 * an aggregate. all_aggregates_distributive runs the same search without printing and stops at the
 * first failing call. The remaining functions wrap collect_aggregates for a parsed expression, for
 * constraint text parsed with the DuckDB policy parser, and for a set of policies merged into one
 * SemiringAnalysis.
 */
#include "quorvel-core/policy/semiring.h"

#include <string>
#include <string_view>
#include <utility>

#include "quorvel-core/policy/aggregate_decompose.h"
#include "quorvel-core/sql/expr.h"
#include "sql-syntax/printer.h"

namespace quorvel::policy {

namespace {

using sql_syntax::AstExpr;
using sql_syntax::AstFunctionCall;

// The check is on the registry entry's name, so an alias the registry maps to that entry is caught
// too.
bool is_average_entry(const sql::AggregateFunction& entry) { return entry.name == "avg" || entry.name == "mean"; }

// Whether an aggregate call, `entry` being its registry entry (or null), is distributive.
bool call_is_distributive(const AstFunctionCall& call, const sql::AggregateFunction* entry) {
  const bool distributive = entry != nullptr && sql::is_distributive(entry->classification);
  // An average is only distributive through its split into sum and count. One the split does
  // not take (a window, ORDER BY inside, several arguments, a quoted or qualified name) keeps
  // its value only when evaluated whole.
  if (distributive && is_average_entry(*entry) && !(is_average_call(call) && average_splits_exactly(call))) {
    // For example, avg(x) with an OVER clause is rejected here even when the registry classifies
    // avg as distributive.
    return false;
  }
  return distributive;
}

}  // namespace

void collect_aggregates(const AstExpr& expr, const sql::AggregateRegistry& registry, std::vector<AggregateAnalysis>& out) {
  sql::walk_aggregate_search_call_exprs(expr, [&](const AstExpr& call_expr, const AstFunctionCall& call) {
    std::string name = sql::function_name(call);
    // A name the registry does not know as an aggregate is neither listed nor counted; returning
    // false lets the search go on.
    if (!registry.is_aggregate_name(name)) return false;
    const bool distributive = call_is_distributive(call, registry.lookup(name));
    AggregateAnalysis analysis;
    analysis.name = std::move(name);
    // The printed text is what non_distributive_calls reports for this call.
    sql_syntax::print(call_expr, analysis.call_text);
    if (!distributive) analysis.reason = std::string(kNotDistributiveReason);
    analysis.distributive = distributive;
    out.push_back(std::move(analysis));
    return false;
  });
}

bool all_aggregates_distributive(const AstExpr& expr, const sql::AggregateRegistry& registry) {
  const bool stopped = sql::walk_aggregate_search_calls(expr, [&](const AstFunctionCall& call) {
    // A one-part name is its own joined text; a name the registry holds is looked up once.
    std::string joined;
    // joined is declared outside the conditional so that the view into it stays valid for the rest
    // of the callback.
    const std::string_view name = call.name.parts.size() == 1 ? std::string_view(call.name.parts.front().value)
                                                               : std::string_view(joined = sql::function_name(call));
    const sql::AggregateFunction* entry = registry.lookup(name);
    // A name known as an aggregate but without a registry entry reaches call_is_distributive with
    // a null entry and counts as non-distributive, stopping the walk.
    if (entry == nullptr && !registry.is_aggregate_name(name)) return false;
    return !call_is_distributive(call, entry);
  });
  // The walk stops only when the callback returns true, so a stop means some call was not
  // distributive.
  return !stopped;
}

SemiringAnalysis semiring_analysis_from_expr_with_registry(const AstExpr& expr, const sql::AggregateRegistry& registry) {
  std::vector<AggregateAnalysis> analyses;
  collect_aggregates(expr, registry, analyses);
  SemiringAnalysis out;
  // Counts every listed call, distributive or not.
  out.aggregate_count = analyses.size();
  for (AggregateAnalysis& analysis : analyses) {
    if (analysis.distributive) continue;
    out.all_distributive = false;
    out.non_distributive_calls.push_back(std::move(analysis.call_text));
  }
  return out;
}

std::vector<AggregateAnalysis> analyze_constraint_expr(const AstExpr& expr, const sql::AggregateRegistry& registry) {
  std::vector<AggregateAnalysis> out;
  collect_aggregates(expr, registry, out);
  return out;
}

sql_syntax::Expected<std::vector<AggregateAnalysis>, std::string> analyze_constraint_with_registry(
    std::string_view constraint, const sql::AggregateRegistry& registry) {
  auto parsed = sql::parse_policy_expr_duckdb(constraint);
  if (!parsed.ok()) {
    return sql_syntax::Expected<std::vector<AggregateAnalysis>, std::string>::failure(parsed.error().to_string());
  }
  std::vector<AggregateAnalysis> out;
  collect_aggregates(parsed.value(), registry, out);
  return out;
}

SemiringAnalysis analyze_policies_with_registry(std::span<const PolicyIr> policies, const sql::AggregateRegistry& registry) {
  SemiringAnalysis out;
  for (const PolicyIr& policy : policies) {
    const std::string& constraint = policy.zvk().constraint;
    auto analyses = analyze_constraint_with_registry(constraint, registry);
    // A failed parse adds nothing to aggregate_count, only the marker entry.
    if (!analyses.ok()) {
      out.all_distributive = false;
      std::string marker(kUnparseableMarker);
      marker += constraint;
      out.non_distributive_calls.push_back(std::move(marker));
      continue;
    }
    out.aggregate_count += analyses.value().size();
    for (AggregateAnalysis& analysis : analyses.value()) {
      if (analysis.distributive) continue;
      out.all_distributive = false;
      out.non_distributive_calls.push_back(std::move(analysis.call_text));
    }
  }
  return out;
}

}  // namespace quorvel::policy
