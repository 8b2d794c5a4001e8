/*
 * Turns the policies that apply to one SELECT block into resolution actions and then applies them
 * to that block. plan_policy_filter_actions asks resolve_scope_policies which policies apply to
 * the scope's tables and sink. build_policy_resolution_actions then joins any dimension tables,
 * builds each policy's predicate and, through add_action, files it under the kind its on_fail
 * resolution picks: a plain filter, a tuple wrapper (KILL or a UDF), a relation wrapper or a UI
 * review. apply_policy_resolution_actions checks how those kinds combine, adds filters and review
 * filters to WHERE or HAVING, and wraps the block at most once. Relation actions are only counted
 * there, to refuse mixing them with a wrapper; they are never applied to the block.
 */
#include "quorvel-core/rewriter/resolution_actions.h"

#include <optional>
#include <utility>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/dimensions.h"
#include "quorvel-core/rewriter/filter_builders.h"
#include "quorvel-core/rewriter/predicates.h"
#include "quorvel-core/rewriter/resolution_wrappers.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/table_scope.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using sql_syntax::AstExpr;
using sql_syntax::AstSelectBlock;
using Action = PolicyResolutionAction;

namespace {

Status refuse(std::string message) { return Status::failure(RewriteError::unsupported_statement(message)); }

bool has_dimensions(const policy::PolicyIr::Zvk& policy) {
  return !policy.dimension_tables.empty() || !policy.dimension_queries.empty();
}

// The action is made in its slot at the end of the list and the predicate moved once, into
// it: an action built aside would move the predicate into its kind, the kind into the action
// and the action into the list, and every move of a node leaves one to tear down.
void add_action(PolicyResolutionActions& actions, const policy::PolicyIr& policy, policy_store::PolicyId id,
                AstExpr&& predicate) {
  using policy::Resolution;
  const policy::PolicyIr::Zvk& zvk = policy.zvk();
  Action& action = actions.emplace_back();
  std::visit(
      [&](const auto& on_fail) {
        using T = std::decay_t<decltype(on_fail)>;
        if constexpr (std::is_same_v<T, Resolution::Remove>) {
          // Relies on a freshly made action holding a Filter; std::get throws
          // std::bad_variant_access if it holds any other alternative.
          std::get<Action::Filter>(action.value).predicate = std::move(predicate);
        } else if constexpr (std::is_same_v<T, Resolution::Kill>) {
          Action::TupleResolution& tuple = action.value.emplace<Action::TupleResolution>();
          tuple.predicate = std::move(predicate);
          // KILL is a tuple resolution with the kill function as its UDF;
          // apply_policy_resolution_actions recognises KILL only by this name.
          tuple.udf_name = kKillFunction;
        } else if constexpr (std::is_same_v<T, Resolution::Udf>) {
          Action::TupleResolution& tuple = action.value.emplace<Action::TupleResolution>();
          tuple.predicate = std::move(predicate);
          tuple.udf_name = on_fail.name;
        } else if constexpr (std::is_same_v<T, Resolution::RelationUdf>) {
          Action::RelationResolution& relation = action.value.emplace<Action::RelationResolution>();
          relation.predicate = std::move(predicate);
          relation.udf_name = on_fail.name;
        } else {
          // The remaining resolution is a UI review: it keeps the policy and a spec made from its
          // constraint, description, sink and id, which check_ui_sink and ui_pass_filter read
          // later.
          Action::UiResolution& ui = action.value.emplace<Action::UiResolution>();
          ui.predicate = std::move(predicate);
          ui.review = std::make_unique<Action::UiResolution::Review>(
              Action::UiResolution::Review{policy, UiResolutionSpec{zvk.constraint, zvk.description, zvk.sink, id}});
        }
      },
      zvk.on_fail.value);
}

// The checks of a review action against the statement's write target.
Status check_ui_sink(const UiResolutionSpec& spec, const RewriteContext& context) {
  const bool insert = context.ui_mode == UiScopeMode::InsertTarget;
  const bool update = context.ui_mode == UiScopeMode::UpdateApproval || context.ui_mode == UiScopeMode::UpdateEditedRows;
  // Only INSERT ... SELECT and the two UPDATE modes have a write target to check; any other mode
  // passes.
  if (!insert && !update) return ok_status();
  if (!context.sink) {
    return refuse(insert ? "UI resolution for INSERT ... SELECT requires an insert target"
                         : "UI resolution for UPDATE requires an update target table");
  }
  if (!spec.sink) {
    // A policy without a sink is refused only for INSERT; under UPDATE it passes without a target
    // comparison.
    if (insert) return refuse("UI resolution for INSERT ... SELECT requires a policy sink");
    return ok_status();
  }
  if (!names::table_keys_match(names::TableKey::from_source(*spec.sink), names::TableKey::from_source(*context.sink))) {
    return refuse("UI policy sink " + *spec.sink + " does not match " + (insert ? "insert" : "update") + " target " +
                  *context.sink);
  }
  return ok_status();
}

}  // namespace

Result<PolicyResolutionActions> build_policy_resolution_actions(
    const policy_store::PolicyStore& store, const policy::TableCatalog& catalog, diagnostics::RewriteStatsCell* stats,
    AstSelectBlock& select, const RewriteContext& context, bool is_aggregate, ApplicablePolicies applicable,
    ScopePlanDiagnostics& diagnostics, const sql::TableScope* select_scope, PolicyPredicateCache* kept_fallback,
    KeptPredicates* kept_out) {
  using Out = Result<PolicyResolutionActions>;
  // The check runs over every applicable policy, including any listed in derived_policy_ids that
  // the loop below skips, and before any dimension is joined.
  if (is_aggregate) {
    for (const ApplicablePolicy& entry : applicable) {
      if (std::holds_alternative<policy::Resolution::Ui>(entry.policy->zvk().on_fail.value)) {
        return Out::failure(
            RewriteError::unsupported_statement("UI resolution for aggregate INSERT ... SELECT is not supported yet"));
      }
    }
  }
  PolicyResolutionActions actions;
  // kept_out is cleared even on the early return, so it always ends with one entry per action, in
  // the same order.
  if (kept_out != nullptr) kept_out->clear();
  // No policies, or a scope marked limit_inner, gives no actions and leaves the block untouched.
  if (applicable.empty() || context.limit_inner) return actions;
  actions.reserve(applicable.size());
  if (kept_out != nullptr) kept_out->reserve(applicable.size());
  // The scope of the block, built once for all policies (or the caller's); joining a dimension
  // changes the block, so the scope is built again after that.
  std::optional<sql::TableScope> built;
  const sql::TableScope* scope = select_scope;
  for (const ApplicablePolicy& entry : applicable) {
    // A derived policy gets neither an action nor a kept entry, so both lists still line up.
    if (context.derived_policy_ids.contains(entry.id)) continue;
    const policy::PolicyIr::Zvk& policy = entry.policy->zvk();
    // The constraint may read dimension columns: those dimensions are joined into the block
    // first, and a constraint that needs one that could not be joined passes nothing.
    bool needs_missing_dimension = false;
    if (has_dimensions(policy)) {
      // The compiled join plan is used only for an active entry; otherwise the dimensions are
      // joined with no plan (nullptr).
      const policy_store::CompiledPolicy* compiled = store.entry(entry.id);
      const bool usable = compiled != nullptr && compiled->active;
      const policy::DimensionJoinPlan* plan =
          usable && compiled->dimension_plan ? &*compiled->dimension_plan : nullptr;
      auto not_joined = inject_policy_dimensions(select, *entry.policy, catalog, diagnostics.warnings, plan, stats);
      // The scope is dropped before the error check and even when nothing was joined, because the
      // injection may have changed the block. The caller's select_scope is not used again after
      // this.
      scope = nullptr;
      built.reset();
      if (!not_joined) return Out::failure(std::move(not_joined).error());
      if (!not_joined.value().empty()) {
        // Whether the constraint reads a skipped dimension is read from the compiled expression
        // when there is one; otherwise the constraint text is parsed, and that parse is counted in
        // the stats.
        if (usable && compiled->constraint) {
          needs_missing_dimension = expr_references_dimension_keys(
              compiled->constraint->expr, skipped_dimension_keys(not_joined.value(), policy.dimension_aliases));
        } else {
          if (stats != nullptr) stats->record_constraint_parse();
          needs_missing_dimension = constraint_references_skipped_dimensions(policy.constraint, not_joined.value(),
                                                                            policy.dimension_aliases);
        }
      }
    }
    if (needs_missing_dimension) {
      // The FALSE literal still goes through add_action, so the policy's own resolution kind
      // decides what happens to the rows it fails. kept_out gets an empty pointer for it.
      add_action(actions, *entry.policy, entry.id, AstExpr(sql_syntax::AstLiteral::boolean_value(false)));
      if (kept_out != nullptr) kept_out->emplace_back();
      continue;
    }
    if (scope == nullptr) {
      // Built lazily and reused. With policies A (no dimensions), B (dimensions) and C (none), the
      // scope is built for A, dropped by B's join, rebuilt for B and reused for C.
      if (!built) built.emplace(sql::TableScope::from_select(select));
      scope = &*built;
    }
    const ConstraintExprCtx ctx{store, entry.id, stats};
    // In an aggregating scope the builder already gives HAVING-valid conjuncts, a NULL counting
    // as failing; no guard is added in front of them.
    std::shared_ptr<const AstExpr> kept;
    // A RequiredSourceMissing verdict reaches the builder only as this flag.
    auto predicate = build_zvk_filter_expr(policy.sources, policy.constraint, policy.sink_alias,
                                           policy.source_aliases,
                                           entry.verdict == ApplicabilityVerdict::RequiredSourceMissing, context,
                                           *scope, is_aggregate, ctx, kept_fallback,
                                           kept_out != nullptr ? &kept : nullptr);
    if (!predicate) return Out::failure(std::move(predicate).error());
    add_action(actions, *entry.policy, entry.id, std::move(predicate).value());
    if (kept_out != nullptr) kept_out->push_back(std::move(kept));
  }
  return actions;
}

Result<PlannedPolicyActions> plan_policy_filter_actions(
    const policy_store::PolicyStore& store, const policy::TableCatalog& catalog, diagnostics::RewriteStatsCell* stats,
    AstSelectBlock& select, const sql::OrderedTableKeySet& tables, std::optional<std::string_view> sink,
    const RewriteContext& context, bool is_aggregate, const PolicyIdSet& pushed, const PolicyIdSet& exists_handled) {
  // The resolution's diagnostics are kept even when no policy applies.
  ScopePolicyResolution resolved =
      resolve_scope_policies(store, tables, sink, context.cross_source_branch, pushed, exists_handled);
  PlannedPolicyActions planned;
  planned.diagnostics = std::move(resolved.diagnostics);
  if (resolved.applicable.empty()) return planned;
  // No scope or kept_out is passed, so the scope is built from the block and no kept predicates
  // are returned.
  auto actions = build_policy_resolution_actions(store, catalog, stats, select, context, is_aggregate,
                                                 std::move(resolved.applicable), planned.diagnostics);
  if (!actions) return Result<PlannedPolicyActions>::failure(std::move(actions).error());
  planned.actions = std::move(actions).value();
  return planned;
}

Status apply_policy_resolution_actions(AstSelectBlock& select, PolicyResolutionActions actions, bool into_having,
                                       const RewriteContext& context, const policy_store::PolicyStore& store,
                                       const policy::TableCatalog& catalog) {
  if (actions.empty()) return ok_status();

  size_t reviews = 0;
  for (const Action& action : actions) reviews += std::holds_alternative<Action::UiResolution>(action.value);
  // A bool adds as 0 or 1, so reviews counts the UI actions.
  if (reviews >= 2) return refuse("multiple UI resolution policies in one SELECT scope are not supported yet");

  // A wrapper replaces the block, so every filter must be in it before it is wrapped, and a
  // second wrapper would meet a block that only says SELECT *: the KILL predicates are checked
  // together by one wrapper, and anything more is refused.
  Action::TupleResolution* first_kill = nullptr;
  size_t kills = 0;
  Action::TupleResolution* udf = nullptr;
  size_t udfs = 0;
  bool relation = false;
  for (Action& action : actions) {
    if (auto* tuple = std::get_if<Action::TupleResolution>(&action.value)) {
      if (tuple->udf_name == kKillFunction) {
        if (kills++ == 0) first_kill = tuple;
      } else {
        udf = tuple;
        ++udfs;
      }
    } else if (std::holds_alternative<Action::RelationResolution>(action.value)) {
      relation = true;
    }
  }
  // Each non-KILL tuple UDF needs its own wrapper, and all KILLs share one. Two KILLs give 1
  // wrapper and pass; one KILL plus one UDF give 2 and are refused.
  const size_t wrappers = udfs + (kills == 0 ? 0 : 1);
  if (wrappers > 1) return refuse("multiple tuple UDF resolutions in one SELECT scope are not supported yet");
  // A relation action alone passes here; it is left in the list unapplied.
  if (relation && wrappers > 0) {
    return refuse("relation UDF resolution cannot be combined with KILL or tuple UDF resolution in one SELECT scope");
  }
  // Every refusal runs before this function changes the block.
  for (const Action& action : actions) {
    if (const auto* review = std::get_if<Action::UiResolution>(&action.value)) {
      const Status sink = check_ui_sink(review->review->spec, context);
      if (!sink) return sink;
    }
  }

  // Filters and the single review are added in list order. The review's scope is built from the
  // block as it stands, with the earlier filters already in it.
  for (Action& action : actions) {
    if (auto* filter = std::get_if<Action::Filter>(&action.value)) {
      if (Status added = add_filter(select, std::move(filter->predicate), into_having); !added) return added;
    } else if (auto* ui = std::get_if<Action::UiResolution>(&action.value)) {
      const Action::UiResolution::Review& review = *ui->review;
      const sql::TableScope scope = sql::TableScope::from_select(select);
      auto built = ui_pass_filter(std::move(ui->predicate), select, review.spec, store, review.policy,
                                  context.ui_stream_endpoint, scope, catalog);
      if (!built) return Status::failure(std::move(built).error());
      if (Status added = add_filter(select, std::move(built).value(), into_having); !added) return added;
    }
  }

  if (wrappers == 0) return ok_status();
  // The predicate goes straight from its action into the wrapper; several KILL predicates are
  // joined first, in list order (a scope mostly has one, which needs no list).
  if (udf != nullptr) {
    // A UDF wrapper implies no KILL, since wrappers is at most 1.
    return wrap_select_with_tuple_resolution_in_place(select, std::move(udf->predicate), udf->udf_name);
  }
  // A single KILL predicate is moved straight into the wrapper without building a list.
  if (kills == 1) {
    return wrap_select_with_tuple_resolution_in_place(select, std::move(first_kill->predicate), kKillFunction);
  }
  // Only two or more KILL predicates reach this point, so the joined list is never empty.
  std::vector<AstExpr> kill_predicates;
  kill_predicates.reserve(kills);
  for (Action& action : actions) {
    auto* tuple = std::get_if<Action::TupleResolution>(&action.value);
    if (tuple != nullptr && tuple->udf_name == kKillFunction) kill_predicates.push_back(std::move(tuple->predicate));
  }
  std::optional<AstExpr> joined = sql::and_exprs(std::move(kill_predicates));
  return wrap_select_with_tuple_resolution_in_place(select, std::move(*joined), kKillFunction);
}

}  // namespace quorvel::rewriter
