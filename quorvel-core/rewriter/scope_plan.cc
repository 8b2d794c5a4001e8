#include "quorvel-core/rewriter/scope_plan.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <absl/functional/function_ref.h>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/filter_builders.h"
#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/rewriter/predicates.h"
#include "quorvel-core/rewriter/scan_transform.h"
#include "quorvel-core/rewriter/statement_candidates.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/source_tables.h"
#include "quorvel-core/sql/table_scope.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::rewriter {

using sql_syntax::AstExpr;
using sql_syntax::AstJoinOperator;
using sql_syntax::AstSelectBlock;
using sql_syntax::AstTableSource;

namespace {

bool has_dimensions(const policy::PolicyIr::Zvk& policy) {
  return !policy.dimension_tables.empty() || !policy.dimension_queries.empty();
}

// Whether the policy's compiled constraint holds an aggregate call (inside casts too). A
// constraint without any call holds none under any registry, and is not searched.
bool constraint_aggregates(const policy_store::CompiledPolicy& entry, const sql::AggregateRegistry& registry) {
  return entry.constraint && entry.constraint_calls_functions &&
         sql::contains_aggregate_call(entry.constraint->expr, registry, true);
}

// The qualifier a single-source policy's filter on a plain table uses: the table's alias; without
// one, when the policy names the table with other schema parts than the query, the name the
// block knows it by (the last part of the query's name); otherwise none, and the policy's own
// qualifiers stand.
std::optional<sql_syntax::AstIdent> pushdown_qualifier(const sql_syntax::AstNamedTable& table, std::string_view key,
                                                       const policy_store::CompiledPolicy& entry) {
  if (table.alias) return table.alias->name;
  if (entry.source_keys.size() == 1 && entry.source_keys.front().text() != key && !table.name.parts.empty()) {
    const sql_syntax::AstIdent& last = table.name.parts.back();
    return sql_syntax::AstIdent{last.value, last.quote_style, {}};
  }
  return std::nullopt;
}

// Pushes every pushdown policy of one plain table into it. `reaches_output`: the relation's
// columns reach the block's output, so in an aggregating scope an aggregate policy must be
// checked per group (HAVING) and not row by row here.
struct Pusher {
  const policy_store::PolicyStore& store;
  const policy::TableCatalog& catalog;
  diagnostics::RewriteStatsCell* stats;
  const RewriteContext& context;
  bool scope_aggregates;
  // The block's pushdown policies (join_pushdown_policies of its candidate lookup) and the tables
  // that lookup read: a table among them takes its policies from this list rather than from a
  // lookup of its own.
  std::span<const policy_store::PolicyId> block_pushdowns;
  const sql::OrderedTableKeySet& looked_up;

  Status push(const AstTableSource& relation, bool reaches_output, PushdownCounts& counts,
              absl::FunctionRef<void(AstExpr)> emit) const {
    const auto* table = relation.as<sql_syntax::AstNamedTable>();
    if (table == nullptr || table->args) return ok_status();
    // The usual plain name keys without an allocation.
    names::TableKey::PlainKeyBuffer buffer;
    std::optional<names::TableKey> full_key;
    std::string_view key;
    if (std::optional<std::string_view> plain = names::TableKey::plain_object_key_text(table->name, buffer)) {
      key = *plain;
    } else {
      full_key = names::TableKey::from_object_name(table->name);
      key = full_key->text();
    }
    const bool in_lookup = std::any_of(looked_up.begin(), looked_up.end(),
                                       [&](const names::TableKey& looked) { return looked.text() == key; });
    // Printed only for a table that has a policy to push: most tables of a block have none.
    std::optional<std::string> base;
    const auto push_policy = [&](policy_store::PolicyId id) -> Status {
      const policy_store::CompiledPolicy* entry = store.entry(id);
      if (entry == nullptr || !entry->active) return ok_status();
      // A dimension must be joined before the constraint can be read; only an action joins it.
      if (has_dimensions(entry->policy.zvk())) return ok_status();
      if (scope_aggregates && reaches_output && constraint_aggregates(*entry, context.aggregate_registry)) {
        return ok_status();
      }
      const ConstraintExprCtx ctx{store, id, stats};
      if (!base) base = names::TableName::from_object_name(table->name).text();
      auto predicate = join_pushdown_expr(entry->policy, ctx, *base, pushdown_qualifier(*table, key, *entry), catalog,
                                          context);
      if (!predicate) return Status::failure(std::move(predicate).error());
      emit(std::move(predicate).value());
      counts.add(id);
      return ok_status();
    };
    if (in_lookup) {
      // The ids join_pushdown_policies_of gives, in its order, without a list per table.
      for (policy_store::PolicyId id : block_pushdowns) {
        if (!join_pushdown_names_table(store, id, key)) continue;
        if (Status pushed = push_policy(id); !pushed) return pushed;
      }
      return ok_status();
    }
    if (!full_key) full_key = names::TableKey::from_object_name(table->name);
    for (policy_store::PolicyId id : store.join_pushdown_candidates(*full_key)) {
      if (Status pushed = push_policy(id); !pushed) return pushed;
    }
    return ok_status();
  }
};

// Which relations of one FROM item an outer join can replace by NULLs: index 0 is the item's
// own relation, index j + 1 the relation of join j.
std::vector<bool> nullable_relations(const sql_syntax::AstFromEntry& entry) {
  std::vector<bool> nullable(entry.joins.size() + 1, false);
  for (size_t j = 0; j < entry.joins.size(); ++j) {
    const AstJoinOperator op = entry.joins[j].kind.op;
    if (op == AstJoinOperator::LeftOuter || op == AstJoinOperator::FullOuter) nullable[j + 1] = true;
    if (op == AstJoinOperator::RightOuter || op == AstJoinOperator::FullOuter) {
      std::fill(nullable.begin(), nullable.begin() + static_cast<std::ptrdiff_t>(j + 1), true);
    }
  }
  return nullable;
}

bool projects_wildcard(const AstSelectBlock& select) {
  return std::any_of(select.projection.begin(), select.projection.end(), [](const sql_syntax::AstSelectListItem& item) {
    return item.kind == sql_syntax::AstSelectItemKind::Wildcard ||
           item.kind == sql_syntax::AstSelectItemKind::QualifiedWildcard;
  });
}

const std::string& matched_marker_name() {
  static const std::string name = sql::quorvel_filter_temp_column("matched");
  return name;
}

// (count(q.__quorvel_filter_matched) = 0 OR predicate): a group none of whose rows the table
// matched passes, since none of its data comes from the table.
AstExpr unless_unmatched(const sql_syntax::AstIdent& qualifier, AstExpr predicate) {
  std::vector<AstExpr> args;
  args.push_back(sql::qualified_column_ident(qualifier, sql_syntax::AstIdent::plain(matched_marker_name())));
  AstExpr unmatched = sql::binary_comparison(sql::function_call("count", std::move(args)),
                                             sql_syntax::AstBinaryOperator::Eq, sql::int_literal(0));
  // A predicate joined by AND or OR is grouped so the text reads as the tree does.
  if (predicate.as<sql_syntax::AstBinaryOp>() != nullptr &&
      (predicate.as<sql_syntax::AstBinaryOp>()->op == sql_syntax::AstBinaryOperator::And ||
       predicate.as<sql_syntax::AstBinaryOp>()->op == sql_syntax::AstBinaryOperator::Or)) {
    predicate = sql_syntax::AstNested{sql_syntax::Box<AstExpr>(std::move(predicate))};
  }
  return sql_syntax::AstNested{sql_syntax::Box<AstExpr>(
      sql_syntax::AstBinaryOp(std::move(unmatched), sql_syntax::AstBinaryOperator::Or, std::move(predicate)))};
}

// The key of a plain named table, or none.
std::optional<names::TableKey> plain_table_key(const AstTableSource& relation) {
  const auto* table = relation.as<sql_syntax::AstNamedTable>();
  if (table == nullptr || table->args) return std::nullopt;
  return names::TableKey::from_object_name(table->name);
}

// Whether the relation is a plain named table that `key` names.
bool names_table(const AstTableSource& relation, const names::TableKey& key) {
  const std::optional<names::TableKey> own = plain_table_key(relation);
  return own && names::table_keys_match(*own, key);
}

// A Kill policy judged per group (an aggregate constraint in an aggregating scope) whose
// table an outer join may extend with NULLs: the table gets the matched marker and the
// policy's action passes the groups the table did not match. Only for a table the block reads
// once, as a plain table of its FROM list, and a block without wildcards (which would show
// the marker); otherwise the policy stays an ordinary action.
Status plan_matched_marker_kill(const ConstraintExprCtx& ctx, const AstSelectBlock& select,
                                const sql::SelectAnalysis& analysis, const RewriteContext& context,
                                const policy_store::CompiledPolicy& entry, SelectRewritePlan& plan) {
  const names::TableKey& key = entry.source_keys.front();
  const sql::OccurrenceQualifiers qualifiers = analysis.table_scope.qualifiers_of(key);
  if (qualifiers.size() != 1 || projects_wildcard(select)) return ok_status();
  std::optional<MatchedMarkerAction> target;
  for (size_t i = 0; i < select.from.size() && !target; ++i) {
    const std::vector<bool> nullable = nullable_relations(select.from[i]);
    for (size_t r = 0; r < nullable.size(); ++r) {
      const AstTableSource& relation = r == 0 ? select.from[i].relation : select.from[i].joins[r - 1].relation;
      if (!names_table(relation, key)) continue;
      if (nullable[r]) target = MatchedMarkerAction{i, r == 0 ? std::nullopt : std::optional<size_t>(r - 1)};
      break;
    }
  }
  if (!target) return ok_status();
  const policy::PolicyIr::Zvk& policy = entry.policy.zvk();
  auto predicate = build_zvk_filter_expr(policy.sources, policy.constraint, policy.sink_alias, policy.source_aliases,
                                         false, context, analysis.table_scope, true, ctx);
  if (!predicate) return Status::failure(std::move(predicate).error());
  // Held in the plan's actions until the scope's own actions are built, then appended to them.
  plan.actions.push_back(PolicyResolutionAction{PolicyResolutionAction::TupleResolution{
      unless_unmatched(qualifiers.front(), std::move(predicate).value()), "quorvel_kill"}});
  plan.matched_markers.push_back(*target);
  plan.fully_pushed.insert(entry.id);
  return ok_status();
}

bool is_semi_or_anti(AstJoinOperator op) {
  return op == AstJoinOperator::Semi || op == AstJoinOperator::LeftSemi || op == AstJoinOperator::RightSemi ||
         op == AstJoinOperator::Anti || op == AstJoinOperator::LeftAnti || op == AstJoinOperator::RightAnti;
}

// The plain tables a semi or anti join reads without showing them: the joined side, or the
// item's own relation for RIGHT SEMI and RIGHT ANTI. None of their columns is visible above
// the join.
sql::OrderedTableKeySet unseen_side_tables(const AstSelectBlock& select) {
  sql::OrderedTableKeySet out;
  for (const sql_syntax::AstFromEntry& from : select.from) {
    for (const sql_syntax::AstJoin& join : from.joins) {
      if (!is_semi_or_anti(join.kind.op)) continue;
      const bool right = join.kind.op == AstJoinOperator::RightSemi || join.kind.op == AstJoinOperator::RightAnti;
      if (std::optional<names::TableKey> key = plain_table_key(right ? from.relation : join.relation)) {
        out.insert(std::move(*key));
      }
    }
  }
  return out;
}

// Kill policies of tables an outer join may extend with NULLs, and of tables a semi or anti
// join reads without showing. Checked above the join, the kill filter would read those NULLs
// as a failing row and abort on compliant data, or could not read the hidden table's columns
// at all, so the check is made where the table is read: the filtered table keeps its rows or
// aborts, and the join then sees only what passed. Every plain occurrence of the table takes
// the filter (a check left above the join would read the NULLs again); the policy is fully
// pushed when every occurrence took it. A policy that can only be judged per group (an
// aggregate constraint in an aggregating scope) is left to its action.
Status push_nullable_side_kill_filters(const policy_store::PolicyStore& store, const policy::TableCatalog& catalog,
                                       diagnostics::RewriteStatsCell* stats, const AstSelectBlock& select,
                                       const sql::SelectAnalysis& analysis, const RewriteContext& context,
                                       std::span<const policy_store::PolicyId> block_candidates,
                                       SelectRewritePlan& plan) {
  // Most blocks have no outer, semi or anti join: look before collecting any table.
  bool any_outer = false;
  bool any_unseen = false;
  for (const sql_syntax::AstFromEntry& from : select.from) {
    for (const sql_syntax::AstJoin& join : from.joins) {
      const AstJoinOperator op = join.kind.op;
      any_outer = any_outer || op == AstJoinOperator::LeftOuter || op == AstJoinOperator::RightOuter ||
                  op == AstJoinOperator::FullOuter;
      any_unseen = any_unseen || is_semi_or_anti(op);
    }
  }
  if ((!any_outer && !any_unseen) || store.active_count() == 0) return ok_status();
  // Only an active Kill policy is pushed below (the count covers Kill and UDF policies alike):
  // without one, no table needs collecting.
  if (store.kill_or_udf_count() == 0) return ok_status();
  // The analysis has the block's nullable tables already (its FROM list is the one analysed).
  sql::OrderedTableKeySet nullable_tables;
  if (any_outer) nullable_tables = analysis.nullable_tables.get();
  sql::OrderedTableKeySet unseen_tables;
  if (any_unseen) unseen_tables = unseen_side_tables(select);
  nullable_tables.insert_all(unseen_tables);
  if (nullable_tables.empty()) return ok_status();
  // Only single-source policies are pushed here, and the block's candidates hold every one whose
  // source names a table of its lookup: when that lookup read each of these tables, its
  // candidates stand for a lookup of their own (the checks below pick the same policies).
  const sql::OrderedTableKeySet& looked_up = analysis.table_scope.direct_tables;
  const bool all_looked_up = std::all_of(nullable_tables.begin(), nullable_tables.end(),
                                         [&](const names::TableKey& key) { return looked_up.contains(key); });
  std::vector<policy_store::PolicyId> own_lookup;
  if (!all_looked_up) own_lookup = store.candidate_ids_for_tables(nullable_tables);
  const std::span<const policy_store::PolicyId> ids = all_looked_up ? block_candidates : own_lookup;
  PushdownCounts counts;
  for (policy_store::PolicyId id : ids) {
    if (plan.fully_pushed.contains(id)) continue;
    const policy_store::CompiledPolicy* entry = store.entry(id);
    if (entry == nullptr || !entry->active) continue;
    const policy::PolicyIr::Zvk& policy = entry->policy.zvk();
    if (!std::holds_alternative<policy::Resolution::Kill>(policy.on_fail.value)) continue;
    if (entry->source_keys.size() != 1 || !policy.required_sources.empty() || policy.sink || has_dimensions(policy)) {
      continue;
    }
    const names::TableKey& key = entry->source_keys.front();
    if (!nullable_tables.contains_matching(key)) continue;
    const ConstraintExprCtx ctx{store, id, stats};
    if (analysis.is_aggregate && constraint_aggregates(*entry, context.aggregate_registry)) {
      // A table the block does not show has no group of its own to judge.
      if (unseen_tables.contains_matching(key)) continue;
      const Status marked = plan_matched_marker_kill(ctx, select, analysis, context, *entry, plan);
      if (!marked) return marked;
      continue;
    }
    for (size_t i = 0; i < select.from.size(); ++i) {
      const sql_syntax::AstFromEntry& from = select.from[i];
      for (size_t r = 0; r <= from.joins.size(); ++r) {
        const AstTableSource& relation = r == 0 ? from.relation : from.joins[r - 1].relation;
        if (!names_table(relation, key)) continue;
        const auto& table = *relation.as<sql_syntax::AstNamedTable>();
        const names::TableKey table_key = names::TableKey::from_object_name(table.name);
        auto predicate = join_pushdown_expr(entry->policy, ctx, names::TableName::from_object_name(table.name).text(),
                                            pushdown_qualifier(table, table_key.text(), *entry), catalog, context);
        if (!predicate) return Status::failure(std::move(predicate).error());
        std::optional<size_t> join_index;
        if (r > 0) join_index = r - 1;
        plan.table_factor_filters.push_back(
            TableFactorFilterAction{i, join_index, sql::quorvel_kill_pass_filter(std::move(predicate).value())});
        counts.add(id);
      }
    }
  }
  record_fully_pushed(store, analysis.table_scope, counts, plan.fully_pushed);
  return ok_status();
}

}  // namespace

void record_fully_pushed(const policy_store::PolicyStore& store, const sql::TableScope& scope,
                         const PushdownCounts& counts, PolicyIdSet& fully_pushed) {
  for (const auto& [id, pushed] : counts) {
    const policy_store::CompiledPolicy* entry = store.entry(id);
    if (entry == nullptr || !entry->active || entry->source_keys.empty()) continue;
    // Every occurrence of every name of the table must have taken the filter; a source that
    // does not occur leaves the policy to the scope filter.
    const uint64_t occurs = scope.occurrences_matching(entry->source_keys.front());
    if (occurs > 0 && pushed >= occurs) fully_pushed.insert(id);
  }
}

void block_candidate_policies(const policy_store::PolicyStore& store, const sql::OrderedTableKeySet& tables,
                              const names::TableKey* sink, const RewriteContext& context, BlockPolicyIds& candidates) {
  const StatementCandidates::Ids* known =
      context.statement_candidates == nullptr
          ? nullptr
          : context.statement_candidates->ids_for(store, tables, sink, context.cross_source_branch);
  if (known != nullptr) {
    candidates.assign(known->begin(), known->end());
  } else if (context.statement_candidates != nullptr &&
             context.statement_candidates->narrow_into(store, tables, sink, context.cross_source_branch, candidates)) {
    // A nested block reads some of the statement's tables: its candidates are among the
    // request's, told apart without merging the indexes again.
  } else {
    const policy_store::MergedPolicyIndexView view = store.candidate_scope_lookup(tables, sink,
                                                                                  context.cross_source_branch);
    auto ids = view.iter();
    while (std::optional<policy_store::PolicyId> id = ids.next()) candidates.push_back(*id);
  }
}

bool planning_may_leave_block_unchanged(const policy_store::PolicyStore& store, const AstSelectBlock& select,
                                        const RewriteContext& context, bool in_filters) {
  // Each test stands for a step of planning or of its caller that could act on a block without
  // a candidate of its own: a sink's policies, a cross-source branch's wider lookup, the
  // wrapper's findings, the IN filters, the output mapping (which can fail), and the outer,
  // semi and anti joins (the null-supplying split with its own store, the table pushdowns with
  // lookups of their own).
  if (context.sink || context.cross_source_branch || context.limit_inner || in_filters) return false;
  if (context.output_mapping.empty() && store.output_reading_count() > 0) return false;
  for (const sql_syntax::AstFromEntry& entry : select.from) {
    for (const sql_syntax::AstJoin& join : entry.joins) {
      if (join.kind.op != AstJoinOperator::Inner && join.kind.op != AstJoinOperator::Cross) return false;
    }
  }
  return true;
}

bool planning_leaves_block_unchanged(const policy_store::PolicyStore& store, const AstSelectBlock& select,
                                     const RewriteContext& context, bool in_filters,
                                     std::span<const policy_store::PolicyId> candidates) {
  // Without a candidate every step below finds nothing: the pushdowns take the block's
  // candidates for its own tables (each plain table of an inner join is one of them), the scan
  // filters take the candidates without a sink or cross-source flag, and the resolution has none
  // to count.
  return candidates.empty() && planning_may_leave_block_unchanged(store, select, context, in_filters);
}

Status plan_select_rewrite_into(const policy_store::PolicyStore& store, const policy::TableCatalog& catalog,
                                diagnostics::RewriteStatsCell* stats, AstSelectBlock& select,
                                const sql::SelectAnalysis& analysis, const RewriteContext& context,
                                const PolicyIdSet& exists_handled, const BlockPolicyIds* looked_up,
                                SelectRewritePlan& plan) {
  using Out = Status;
  const sql::OrderedTableKeySet& tables = analysis.table_scope.direct_tables;
  std::optional<names::TableKey> sink_key;
  if (context.sink) sink_key = names::TableKey::from_source(*context.sink);
  const names::TableKey* sink = sink_key ? &*sink_key : nullptr;
  // The block's candidates, looked up once (or by the caller): the resolution takes them whole,
  // the pushdowns and scan filters below the part they need.
  BlockPolicyIds own;
  if (looked_up == nullptr) block_candidate_policies(store, tables, sink, context, own);
  const BlockPolicyIds& candidates = looked_up != nullptr ? *looked_up : own;

  if (!context.limit_inner) {
    const BlockPolicyIds block_pushdowns = join_pushdown_policies(store, candidates);
    const Pusher pusher{store, catalog, stats, context, analysis.is_aggregate, block_pushdowns, tables};
    // 1. Outer and anti joins: the table itself is filtered, so the join sees only its
    //    compliant rows and an unmatched row is never invented from a removed one.
    if ((analysis.has_full_outer_join || analysis.has_anti_join) && store.active_count() > 0) {
      PushdownCounts counts;
      for (size_t i = 0; i < select.from.size(); ++i) {
        const auto& entry = select.from[i];
        bool own = false;
        bool own_reaches_output = false;
        for (const auto& join : entry.joins) {
          if (join.kind.op == AstJoinOperator::FullOuter) own = own_reaches_output = true;
          if (join.kind.op == AstJoinOperator::RightAnti) own = true;
        }
        // The own side of a RIGHT ANTI join never reaches the output; any other join may.
        for (const auto& join : entry.joins) {
          if (join.kind.op != AstJoinOperator::RightAnti && join.kind.op != AstJoinOperator::RightSemi) {
            own_reaches_output = true;
          }
        }
        if (own) {
          auto pushed = pusher.push(entry.relation, own_reaches_output, counts, [&](AstExpr p) {
            plan.table_factor_filters.push_back(TableFactorFilterAction{i, std::nullopt, std::move(p)});
          });
          if (!pushed) return Out::failure(std::move(pushed).error());
        }
        for (size_t j = 0; j < entry.joins.size(); ++j) {
          const AstJoinOperator op = entry.joins[j].kind.op;
          if (op != AstJoinOperator::FullOuter && op != AstJoinOperator::Anti && op != AstJoinOperator::LeftAnti) {
            continue;
          }
          auto pushed = pusher.push(entry.joins[j].relation, op == AstJoinOperator::FullOuter, counts, [&](AstExpr p) {
            plan.table_factor_filters.push_back(TableFactorFilterAction{i, j, std::move(p)});
          });
          if (!pushed) return Out::failure(std::move(pushed).error());
        }
      }
      record_fully_pushed(store, analysis.table_scope, counts, plan.fully_pushed);
    }

    // Kill policies of the tables outer joins extend with NULLs.
    const Status kill_filters = push_nullable_side_kill_filters(store, catalog, stats, select, analysis, context,
                                                                candidates, plan);
    if (!kill_filters) return Out::failure(kill_filters.error());

    // 2. Join conditions.
    PushdownCounts counts;
    for (size_t i = 0; i < select.from.size(); ++i) {
      const auto& entry = select.from[i];
      if (entry.joins.empty()) continue;
      bool all_inner = true;
      for (const auto& join : entry.joins) all_inner = all_inner && join.kind.op == AstJoinOperator::Inner;
      if (all_inner) {
        auto pushed = pusher.push(entry.relation, true, counts,
                                  [&](AstExpr p) { plan.where_filters.push_back(std::move(p)); });
        if (!pushed) return Out::failure(std::move(pushed).error());
      }
      for (size_t j = 0; j < entry.joins.size(); ++j) {
        const auto& join = entry.joins[j];
        if (join.kind.on() == nullptr) continue;
        const AstTableSource* target = nullptr;
        bool reaches_output = true;
        switch (join.kind.op) {
          case AstJoinOperator::Inner:
          case AstJoinOperator::LeftOuter:
            target = &join.relation;
            break;
          case AstJoinOperator::Semi:
          case AstJoinOperator::LeftSemi:
            target = &join.relation;
            reaches_output = false;
            break;
          case AstJoinOperator::RightOuter:
            target = &entry.relation;
            break;
          case AstJoinOperator::RightSemi:
            target = &entry.relation;
            reaches_output = false;
            break;
          default:
            break;
        }
        if (target == nullptr) continue;
        auto pushed = pusher.push(*target, reaches_output, counts, [&](AstExpr p) {
          plan.join_on_filters.push_back(JoinOnFilterAction{std::move(p), i, j});
        });
        if (!pushed) return Out::failure(std::move(pushed).error());
      }
    }

    // 3. Multi-source scan filters on the join that brings every source together. Only a FROM
    //    item of inner joins ending in an ON condition can take one: a block without such an
    //    item looks no candidate up.
    const auto takes_scan_filter = [](const sql_syntax::AstFromEntry& from) {
      if (from.joins.empty() || from.joins.back().kind.on() == nullptr) return false;
      return std::all_of(from.joins.begin(), from.joins.end(),
                         [](const sql_syntax::AstJoin& join) { return join.kind.op == AstJoinOperator::Inner; });
    };
    const bool any_scan_target = std::any_of(select.from.begin(), select.from.end(), takes_scan_filter);
    // The candidates without a sink and of covered source sets only: those of the block's
    // lookup, unless a sink or the cross-source flag widened it.
    std::vector<policy_store::PolicyId> own_lookup;
    if (any_scan_target && (sink != nullptr || context.cross_source_branch)) {
      own_lookup = store.candidate_ids_for_tables(tables);
    }
    const std::span<const policy_store::PolicyId> scan_candidates =
        !any_scan_target ? std::span<const policy_store::PolicyId>()
        : sink != nullptr || context.cross_source_branch ? std::span<const policy_store::PolicyId>(own_lookup)
                                                          : std::span<const policy_store::PolicyId>(candidates);
    for (policy_store::PolicyId id : scan_candidates) {
      if (plan.fully_pushed.contains(id)) continue;
      const policy_store::CompiledPolicy* entry = store.entry(id);
      if (entry == nullptr || !entry->active) continue;
      const policy::PolicyIr::Zvk& policy = entry->policy.zvk();
      if (!std::holds_alternative<policy::Resolution::Remove>(policy.on_fail.value)) continue;
      if (!policy.required_sources.empty() || policy.sink || policy.sources.size() < 2 || has_dimensions(policy)) {
        continue;
      }
      // The compiled constraint is read in place (most policies here are only tested, not
      // pushed); a policy without one is parsed.
      std::optional<AstExpr> parsed;
      const AstExpr* constraint = entry->constraint ? &entry->constraint->expr : nullptr;
      if (constraint == nullptr) {
        auto expr = store.constraint_expr(id, policy.constraint, stats);
        if (!expr) return Out::failure(std::move(expr).error());
        constraint = &parsed.emplace(std::move(expr).value());
      }
      // In an aggregating scope an aggregate policy is checked per group, in HAVING.
      const bool may_aggregate = parsed.has_value() || entry->constraint_calls_functions;
      if (analysis.is_aggregate && may_aggregate &&
          sql::contains_aggregate_call(*constraint, context.aggregate_registry, true)) {
        continue;
      }
      auto non_distributive = non_distributive_aggregates(*constraint, context.aggregate_registry);
      if (!non_distributive) return Out::failure(std::move(non_distributive).error());
      if (!non_distributive.value().empty()) continue;
      for (size_t i = 0; i < select.from.size(); ++i) {
        const auto& from = select.from[i];
        if (!takes_scan_filter(from)) continue;
        const sql::OrderedTableKeySet bases = table_with_joins_base_tables(from);
        bool covers = true;
        for (const names::TableKey& source : entry->source_keys) covers = covers && bases.contains_matching(source);
        if (!covers) continue;
        auto row_form = transform_scan_aggregates(*constraint, context.aggregate_registry);
        if (!row_form) return Out::failure(std::move(row_form).error());
        if (context.aggregate_registry.expr_contains_aggregate(row_form.value())) continue;
        AstExpr predicate = std::move(row_form).value();
        rewrite_column_qualifiers(predicate, analysis.table_scope.alias_by_base);
        plan.scan_filters.push_back(JoinOnFilterAction{std::move(predicate), i, from.joins.size() - 1});
        plan.fully_pushed.insert(id);
        break;
      }
    }

    // 4.
    record_fully_pushed(store, analysis.table_scope, counts, plan.fully_pushed);
  }

  // 5. and 6.
  ScopePolicyResolution resolved = resolve_scope_policies(store, tables, sink, context.cross_source_branch, candidates,
                                                          plan.fully_pushed, exists_handled);
  if (context.limit_inner && context.limited_findings != nullptr && plan.fully_pushed.empty() &&
      exists_handled.empty()) {
    context.limited_findings->keep_applicable(select, store, resolved.applicable);
  }
  plan.diagnostics = std::move(resolved.diagnostics);
  if (!resolved.applicable.empty()) {
    // Nothing above changed the block, which `analysis` describes.
    auto actions = build_policy_resolution_actions(store, catalog, stats, select, context, analysis.is_aggregate,
                                                   std::move(resolved.applicable), plan.diagnostics,
                                                   &analysis.table_scope);
    if (!actions) return Out::failure(std::move(actions).error());
    PolicyResolutionActions marked_kills = std::move(plan.actions);
    plan.actions = std::move(actions).value();
    for (PolicyResolutionAction& action : marked_kills) plan.actions.push_back(std::move(action));
  }
  plan.diagnostics.emitted_policy_actions = plan.actions.size();
  return ok_status();
}

Result<SelectRewritePlan> plan_select_rewrite(const policy_store::PolicyStore& store,
                                              const policy::TableCatalog& catalog,
                                              diagnostics::RewriteStatsCell* stats, AstSelectBlock& select,
                                              const sql::SelectAnalysis& analysis, const RewriteContext& context,
                                              const PolicyIdSet& exists_handled, const BlockPolicyIds* looked_up) {
  SelectRewritePlan plan;
  Status planned =
      plan_select_rewrite_into(store, catalog, stats, select, analysis, context, exists_handled, looked_up, plan);
  if (!planned) return Result<SelectRewritePlan>::failure(std::move(planned).error());
  return plan;
}

namespace {

// ON (existing) AND predicate on a join that takes it; a planned target must exist.
void add_to_on(sql_syntax::AstJoin& join, AstExpr predicate) {
  AstExpr* on = join.kind.on();
  diagnostics::check_invariant(on != nullptr, "planned ON filter without its join condition");
  *on = and_expr(std::move(*on), std::move(predicate));
}

}  // namespace

Status apply_select_rewrite_plan(AstSelectBlock& select, SelectRewritePlan&& plan, bool into_having,
                                 const RewriteContext& context, const policy_store::PolicyStore& store,
                                 const policy::TableCatalog& catalog) {
  // 1. Filtered tables, one derived table per target however many policies it takes.
  std::vector<std::pair<std::pair<size_t, std::optional<size_t>>, std::vector<AstExpr>>> groups;
  for (TableFactorFilterAction& action : plan.table_factor_filters) {
    const auto target = std::make_pair(action.from_index, action.join_index);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == target; });
    if (it == groups.end()) it = groups.insert(groups.end(), {target, {}});
    it->second.push_back(std::move(action.predicate));
  }
  for (auto& [target, predicates] : groups) {
    diagnostics::check_invariant(target.first < select.from.size(), "planned table filter without its FROM item");
    auto& entry = select.from[target.first];
    AstTableSource* source = &entry.relation;
    if (target.second) {
      diagnostics::check_invariant(*target.second < entry.joins.size(), "planned table filter without its join");
      source = &entry.joins[*target.second].relation;
    }
    const Status filtered = filter_table_factor(*source, join_conjuncts(std::move(predicates)));
    if (!filtered) return filtered;
  }
  // The matched markers, into the filtered table where there is one.
  for (const MatchedMarkerAction& marker : plan.matched_markers) {
    diagnostics::check_invariant(marker.from_index < select.from.size(), "planned marker without its FROM item");
    auto& entry = select.from[marker.from_index];
    AstTableSource* source = &entry.relation;
    if (marker.join_index) {
      diagnostics::check_invariant(*marker.join_index < entry.joins.size(), "planned marker without its join");
      source = &entry.joins[*marker.join_index].relation;
    }
    // A table without a filter of its own becomes (SELECT * FROM t) AS t first: the derived
    // table is wanted, not a filter.
    const bool unfiltered = source->as<sql_syntax::AstNamedTable>() != nullptr;
    if (unfiltered) {
      const Status wrapped = filter_table_factor(*source, sql_syntax::AstLiteral::boolean_value(true));
      if (!wrapped) return wrapped;
    }
    auto* derived = source->as<sql_syntax::AstDerivedTable>();
    diagnostics::check_invariant(derived != nullptr, "planned marker on a table that is not filterable");
    auto* inner = derived->subquery->body->as<AstSelectBlock>();
    diagnostics::check_invariant(inner != nullptr, "planned marker on a derived table without a SELECT body");
    if (unfiltered) inner->selection = sql_syntax::Box<AstExpr>();
    inner->projection.push_back(sql::alias_expr(sql_syntax::AstLiteral::boolean_value(true), matched_marker_name()));
  }
  // 2. and 3. ON conditions, the scan filters on the join recorded when planning.
  auto join_at = [&](size_t from, size_t join) -> sql_syntax::AstJoin& {
    diagnostics::check_invariant(from < select.from.size() && join < select.from[from].joins.size(),
                                 "planned ON filter without its join");
    return select.from[from].joins[join];
  };
  for (JoinOnFilterAction& action : plan.join_on_filters) {
    add_to_on(join_at(action.from_index, action.join_index), std::move(action.predicate));
  }
  for (JoinOnFilterAction& action : plan.scan_filters) {
    sql_syntax::AstJoin& join = join_at(action.from_index, action.join_index);
    diagnostics::check_invariant(join.kind.op == AstJoinOperator::Inner, "planned scan filter on a join not INNER");
    add_to_on(join, std::move(action.predicate));
  }
  // 4.
  for (AstExpr& predicate : plan.where_filters) {
    const Status added = add_filter(select, std::move(predicate), false);
    if (!added) return added;
  }
  // 5.
  return apply_policy_resolution_actions(select, std::move(plan.actions), into_having, context, store, catalog);
}

}  // namespace quorvel::rewriter
