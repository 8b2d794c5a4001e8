/*
 * Builds the enforcement plans for UPDATE and MERGE and applies the UPDATE plan. For an UPDATE,
 * update_table_scope collects the tables read, plan_update_scope turns each applicable policy into
 * a predicate, and apply_update_scope_plan hands each predicate to apply_update_resolution, which
 * extends the WHERE. For a MERGE, plan_merge_source_filters filters the source rows, and
 * plan_merge_target_condition reuses plan_update_scope on a scope holding only the target. Both
 * MERGE plans map each resolution through merge_source_filter, so they accept and refuse the same
 * resolutions. Plans carry policy ids and are looked up in the store again when applied.
 */
#include "quorvel-core/rewriter/write_plans.h"

#include <utility>
#include <vector>
#include <variant>

#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/filter_builders.h"
#include "quorvel-core/rewriter/predicates.h"
#include "quorvel-core/rewriter/update_resolution.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using policy::Resolution;
using sql_syntax::AstExpr;

sql::TableScope update_table_scope(const sql_syntax::AstUpdate& update) {
  sql::TableScope scope;
  // Each relation, whether the FROM entry's own or a join's, is added with the same flag, so no
  // table the UPDATE reads is treated differently from the target.
  const auto add_entry = [&](const sql_syntax::AstFromEntry& entry) {
    scope.add_table_factor(entry.relation, true);
    for (const sql_syntax::AstJoin& join : entry.joins) scope.add_table_factor(join.relation, true);
  };
  add_entry(update.target);
  for (const sql_syntax::AstFromEntry& entry : update.from) add_entry(entry);
  return scope;
}

Result<UpdateScopePlan> plan_update_scope(const policy_store::PolicyStore& store,
                                          diagnostics::RewriteStatsCell* stats, const sql::TableScope& scope,
                                          std::optional<std::string_view> sink, const RewriteContext& context) {
  ScopePolicyResolution resolved = resolve_scope_policies(store, scope.direct_tables, sink, false, {}, {});
  UpdateScopePlan plan;
  plan.diagnostics = std::move(resolved.diagnostics);
  plan.actions.reserve(resolved.applicable.size());
  // The actions keep the order of resolved.applicable, which is the ascending policy-id order the
  // plan promises.
  for (const ApplicablePolicy& entry : resolved.applicable) {
    const policy::PolicyIr::Zvk& policy = entry.policy->zvk();
    AstExpr predicate;
    // A constant false predicate makes every row fail, so the resolution decides the outcome:
    // Remove leaves no row to update, and Kill aborts when a row would be changed.
    if (entry.verdict == ApplicabilityVerdict::RequiredSourceMissing) {
      predicate = AstExpr(sql_syntax::AstLiteral::boolean_value(false));
    } else {
      const ConstraintExprCtx ctx{store, entry.id, stats};
      auto prepared = prepare_constraint(policy.constraint, policy.sink_alias, policy.source_aliases, policy.sources,
                                         context, true, ctx);
      // Any constraint that cannot be prepared fails the whole plan, and no partial list of
      // actions is returned.
      if (!prepared) return Result<UpdateScopePlan>::failure(std::move(prepared).error());
      AstExpr expr = std::move(prepared.value().expr);
      // Base-table qualifiers become the scope's aliases before the scan, and the scan is given
      // the same alias map.
      rewrite_column_qualifiers(expr, scope.alias_by_base);
      auto scanned = scan_policy_expr(std::move(expr), policy.sources, context.aggregate_registry,
                                      context.sink.has_value(), scope.alias_by_base, prepared.value().scan_ready);
      if (!scanned) return Result<UpdateScopePlan>::failure(std::move(scanned).error());
      predicate = std::move(scanned).value();
    }
    plan.actions.push_back(UpdatePolicyAction{policy.on_fail, std::move(predicate), policy.description, entry.id});
  }
  // This count includes the false-predicate actions, since each applicable policy yields exactly
  // one action.
  plan.diagnostics.emitted_policy_actions = plan.actions.size();
  return plan;
}

Status apply_update_scope_plan(const UpdateScopePlan& plan, std::span<const sql_syntax::AstAssignment> assignments,
                               sql_syntax::Box<AstExpr>& where, const RewriteContext& context,
                               const policy_store::PolicyStore& store, const sql::TableScope& scope,
                               const policy::TableCatalog& catalog, std::string_view target,
                               UiFollowupCell& followup) {
  for (const UpdatePolicyAction& action : plan.actions) {
    // The plan holds only ids, so the policy is looked up again here, and the policy IR passed on
    // comes from the current entry rather than from planning time.
    const policy_store::CompiledPolicy* entry = store.entry(action.policy_id);
    if (entry == nullptr || !entry->active) continue;
    // The plan is const and its predicate is passed by value, so the plan itself is left
    // unchanged.
    const Status applied =
        apply_update_resolution(assignments, where, action.predicate, action.resolution, action.description, context,
                                store, action.policy_id, entry->policy, scope, catalog, target, followup);
    // Filters added by earlier actions stay in `where` when a later one fails; the caller abandons
    // the statement.
    if (!applied) return applied;
  }
  return ok_status();
}

namespace {

// The filter a MERGE source carries for one resolution, or the refusal of a resolution that
// has no place in a MERGE: the source has no result to hand to a relation function or a
// review, and another tuple function would have to replace source rows the MERGE then writes.
Result<AstExpr> merge_source_filter(AstExpr predicate, const Resolution& resolution) {
  // Under Remove the predicate itself is the filter: failing rows are dropped from the source.
  if (std::holds_alternative<Resolution::Remove>(resolution.value)) return predicate;
  if (std::holds_alternative<Resolution::Kill>(resolution.value)) {
    return sql::quorvel_kill_pass_filter(std::move(predicate));
  }
  if (const auto* udf = std::get_if<Resolution::Udf>(&resolution.value)) {
    // The names are matched in any ASCII case, the same test update_tuple_udf_pass_filter applies
    // on UPDATE.
    if (text::ascii_iequals(udf->name, "kill") || text::ascii_iequals(udf->name, "quorvel_kill")) {
      return sql::quorvel_kill_pass_filter(std::move(predicate));
    }
    return Result<AstExpr>::failure(RewriteError::unsupported_statement(
        "tuple UDF resolution '" + udf->name + "' on MERGE is not supported yet; use ON FAIL REMOVE or KILL"));
  }
  if (std::holds_alternative<Resolution::RelationUdf>(resolution.value)) {
    return Result<AstExpr>::failure(
        RewriteError::unsupported_statement("relation UDF resolution on MERGE is not supported yet"));
  }
  // Whatever resolution is left, a Ui resolution among them, is refused.
  return Result<AstExpr>::failure(RewriteError::unsupported_statement("UI resolution on MERGE is not supported yet"));
}

}  // namespace

Result<MergeSourcePlan> plan_merge_source_filters(const policy_store::PolicyStore& store,
                                                  diagnostics::RewriteStatsCell* stats,
                                                  const sql::OrderedTableKeySet& source_tables,
                                                  const sql_syntax::AstTableSource& source,
                                                  const names::TableKey* target) {
  MergeSourcePlan plan;
  // The MERGE writes into its target, so the target's sink policies are candidates as for an
  // INSERT; sink policies of other tables say nothing about this statement.
  const std::vector<policy_store::PolicyId> candidates =
      store.candidate_scope_lookup(source_tables, target, false).iter().collect();
  // Candidates are counted before the pruning below, so this count can exceed applicable_policies.
  plan.diagnostics.candidate_policies = candidates.size();

  // Only a plain table is filtered where it is read (a derived source is walked as a query),
  // so only there must every resolution be carried or refused.
  const auto* named = source.as<sql_syntax::AstNamedTable>();
  // A named table that has arguments does not count as a plain table, and neither does a derived
  // source.
  const bool plain_table = named != nullptr && !named->args;
  names::AliasByBase aliases;
  // The alias map is filled only for an aliased plain table; otherwise it stays empty and
  // qualifiers keep their base names.
  if (plain_table && named->alias) {
    aliases = names::AliasByBase::single(names::TableName::from_object_name(named->name).text(), named->alias->name);
  }

  // A default context is used, so there is no output mapping; this matches the false passed for
  // the sink flag to scan_policy_expr below.
  const RewriteContext context;
  for (const policy_store::PolicyId id : candidates) {
    const policy_store::CompiledPolicy* entry = store.entry(id);
    if (entry == nullptr || !entry->active) continue;
    // Every source read by the MERGE source, or a sink policy of the target whose required
    // sources the source does not read: no row may pass then.
    const ApplicabilityVerdict verdict = compiled_policy_applicability(*entry, source_tables, target, false);
    if (verdict == ApplicabilityVerdict::NotApplicable) continue;
    const policy::PolicyIr::Zvk& policy = entry->policy.zvk();
    const bool remove = std::holds_alternative<Resolution::Remove>(policy.on_fail.value);
    // For example, a Kill policy over a derived source is skipped here and left uncounted, because
    // walking that source as a query enforces it.
    if (!remove && !plain_table) continue;
    plan.diagnostics.applicable_policies += 1;

    if (verdict == ApplicabilityVerdict::RequiredSourceMissing) {
      // Under Remove, the false literal drops every source row; under Kill it becomes a kill
      // filter, which aborts on the first source row.
      auto filter = merge_source_filter(AstExpr(sql_syntax::AstLiteral::boolean_value(false)), policy.on_fail);
      if (!filter) return Result<MergeSourcePlan>::failure(std::move(filter).error());
      plan.filters.push_back(std::move(filter).value());
      continue;
    }
    const ConstraintExprCtx ctx{store, id, stats};
    auto prepared =
        prepare_constraint(policy.constraint, policy.sink_alias, policy.source_aliases, policy.sources, context, true,
                           ctx);
    if (!prepared) return Result<MergeSourcePlan>::failure(std::move(prepared).error());
    AstExpr expr = std::move(prepared.value().expr);
    rewrite_column_qualifiers(expr, aliases);
    auto predicate = scan_policy_expr(std::move(expr), policy.sources, context.aggregate_registry, false, aliases,
                                      prepared.value().scan_ready);
    if (!predicate) return Result<MergeSourcePlan>::failure(std::move(predicate).error());
    // The resolution is mapped only after the predicate has been scanned, so a constraint error is
    // reported before a resolution refusal.
    auto filter = merge_source_filter(std::move(predicate).value(), policy.on_fail);
    if (!filter) return Result<MergeSourcePlan>::failure(std::move(filter).error());
    plan.filters.push_back(std::move(filter).value());
  }
  return plan;
}

Result<std::optional<AstExpr>> plan_merge_target_condition(const policy_store::PolicyStore& store,
                                                            diagnostics::RewriteStatsCell* stats,
                                                            const sql_syntax::AstTableSource& target) {
  sql::TableScope scope;
  // The scope holds only the target, so only policies over the target's table can apply, and with
  // no sink no sink policy is selected.
  scope.add_table_factor(target, true);
  auto plan = plan_update_scope(store, stats, scope, std::nullopt, RewriteContext{});
  if (!plan) return Result<std::optional<AstExpr>>::failure(std::move(plan).error());
  std::vector<AstExpr> conditions;
  conditions.reserve(plan.value().actions.size());
  // The plan is local, so its predicates are moved out rather than copied.
  for (UpdatePolicyAction& action : plan.value().actions) {
    auto condition = merge_source_filter(std::move(action.predicate), action.resolution);
    if (!condition) return Result<std::optional<AstExpr>>::failure(std::move(condition).error());
    conditions.push_back(std::move(condition).value());
  }
  // An empty optional tells the caller to add no condition, which differs from a condition that is
  // always true.
  if (conditions.empty()) return std::optional<AstExpr>();
  // The conditions are joined with AND in plan order, so a row is touched only when it passes
  // every policy.
  return std::optional<AstExpr>(join_conjuncts(std::move(conditions)));
}

}  // namespace quorvel::rewriter
