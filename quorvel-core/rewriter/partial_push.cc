/*
 * Rewrites a single-block SELECT whose tables carry enforcement policies into two queries joined
 * back together: a base query (the caller's query) and a policy evaluation query, joined on the
 * GROUP BY keys or on one constant key column. PartialPushEngine::rewrite first screens the
 * statement (options, sampled reads, nested blocks with policies, whether any policy applies at
 * all) and then takes the LIMIT, aggregation or scan path. build_policy_eval_query serves every
 * path: it copies the block, turns IN/EXISTS conjuncts into joins, replaces the projection with
 * keys, an optional metric and semijoin aggregates, and adds the policy HAVING. A top-level
 * IN/EXISTS subquery block with policies must have been converted, or the rewrite fails.
 */
#include "quorvel-core/rewriter/partial_push.h"

#include <string>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_set.h>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/rewriter/limit_first.h"
#include "quorvel-core/rewriter/order_by_mapping.h"
#include "quorvel-core/rewriter/pipeline.h"
#include "quorvel-core/rewriter/policy_comparison.h"
#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/rewriter/resolution_wrappers.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/sql/samples.h"
#include "quorvel-core/sql/table_scope.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/select_scopes.h"

namespace quorvel::rewriter {

namespace {

using diagnostics::ErrorKind;
using diagnostics::RewriteError;
using sql_syntax::AstExpr;
using sql_syntax::AstIdent;
using sql_syntax::AstQuery;
using sql_syntax::AstSelectBlock;
using sql_syntax::AstSelectListItem;
using sql_syntax::AstStatement;

constexpr std::string_view kPartialCte = "__quorvel_partial";
// Projected as the constant 1 when there are no join keys, so the evaluation query still has a
// column; key_names then stays empty.
constexpr std::string_view kKeyColumn = "__quorvel_partial_push_key";
// Returned when a key cannot be matched to exactly one named column of the base query, including
// when the base projection has a wildcard.
constexpr std::string_view kUnstableKeysMessage =
    "partial-push requires GROUP BY expressions to be projected in SELECT with stable output names";
// Projection items aliased with this prefix (ASCII case-insensitively) are left out of the LIMIT
// path's visible output columns.
constexpr std::string_view kHiddenPrefix = "__quorvel_filter_";

// Errors of this kind say this rewrite strategy does not apply, as distinct from the
// unsupported_statement errors raised elsewhere in this file.
RewriteError strategy_unavailable(std::string_view message) {
  return RewriteError::unsupported(ErrorKind::RewriteStrategyUnavailable, std::string(message));
}

// The body block of a query, or nullptr.
const AstSelectBlock* body_block(const AstStatement& statement) {
  // Any other body, and any other statement, yields nullptr, which the callers treat as "nothing
  // to rewrite" or as an error.
  const AstQuery* query = statement.as<AstQuery>();
  if (query == nullptr || !query->body) return nullptr;
  return query->body->as<AstSelectBlock>();
}

// The top-level AND conjuncts of `expr` (a parenthesised group is one), left to right, in place.
void collect_conjuncts(const AstExpr& expr, std::vector<const AstExpr*>& out) {
  // For a AND b AND c this yields a, b, c in that order. The positions in this list are the
  // conjunct positions used by SemijoinConjunct and SemijoinReplacement.
  if (const auto* op = std::get_if<sql_syntax::AstBinaryOp>(&expr.node);
      op != nullptr && op->op == sql_syntax::AstBinaryOperator::And) {
    collect_conjuncts(*op->left, out);
    collect_conjuncts(*op->right, out);
    return;
  }
  out.push_back(&expr);
}

// position indexes the list from collect_conjuncts, where other conjuncts are counted too, so it
// can be compared with SemijoinReplacement::conjunct_position.
struct SemijoinConjunct {
  size_t position = 0;
  const AstSelectBlock* block = nullptr;
};

// The block's top-level non-negated IN/EXISTS conjuncts whose subquery body is a SELECT block.
std::vector<SemijoinConjunct> semijoin_conjuncts(const AstSelectBlock& select) {
  std::vector<SemijoinConjunct> out;
  if (!select.selection) return out;
  std::vector<const AstExpr*> conjuncts;
  collect_conjuncts(*select.selection, conjuncts);
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    const sql_syntax::AstQuery* subquery = nullptr;
    if (const auto* in = std::get_if<sql_syntax::AstInSubquery>(&conjuncts[i]->node); in != nullptr && !in->negated) {
      subquery = &*in->subquery;
    } else if (const auto* exists = std::get_if<sql_syntax::AstExists>(&conjuncts[i]->node);
               exists != nullptr && !exists->negated) {
      subquery = &*exists->subquery;
    }
    // A subquery whose body is not a single SELECT block is not listed, so it is neither checked
    // nor exempted as a semijoin block.
    if (subquery == nullptr || !subquery->body) continue;
    if (const AstSelectBlock* block = subquery->body->as<AstSelectBlock>()) out.push_back({i, block});
  }
  return out;
}

ApplicablePolicies applicable_policies(const QuorvelRewriter& rewriter, const sql::OrderedTableKeySet& tables) {
  // One static empty set serves both PolicyIdSet arguments, so no call builds its own.
  static const PolicyIdSet kNone;
  return resolve_scope_policies(rewriter.policy_store(), tables, std::nullopt, false, kNone, kNone).applicable;
}

bool block_has_policies(const QuorvelRewriter& rewriter, const AstSelectBlock& block) {
  // Only the block's direct tables are consulted; nested blocks are judged on their own by
  // check_nested_blocks.
  return !applicable_policies(rewriter, sql::TableScope::from_select(block).direct_tables).empty();
}

// Each top-level IN/EXISTS subquery block enforces nothing, or
// exactly the one policy its conjunct's conversion took over. The aggregation variant cannot
// carry a conversion at all: base_query forms the caller's groups from every row, those of
// failing subquery keys included, and a join of whole groups cannot take those rows out.
Status check_semijoin_blocks(const QuorvelRewriter& rewriter, const AstSelectBlock& input,
                             std::span<const SemijoinReplacement> replacements, bool aggregation) {
  for (const SemijoinConjunct& conjunct : semijoin_conjuncts(input)) {
    const ApplicablePolicies applicable =
        applicable_policies(rewriter, sql::TableScope::from_select(*conjunct.block).direct_tables);
    if (applicable.empty()) continue;
    bool converted = false;
    // A conversion counts only when exactly one policy applies: with two, one matching replacement
    // would still leave the other policy unenforced. In the aggregation variant converted stays
    // false, so any policy on a subquery block fails.
    if (applicable.size() == 1 && !aggregation) {
      for (const SemijoinReplacement& replacement : replacements) {
        if (replacement.conjunct_position == conjunct.position && replacement.policy_id == applicable.front().id) {
          converted = true;
          break;
        }
      }
    }
    if (!converted) return Status::failure(strategy_unavailable(kNestedBlocksMessage));
  }
  return ok_status();
}

// The block a KILL or tuple wrapper encloses (its t1), or the block itself.
const AstSelectBlock& unwrapped_block(const AstSelectBlock& block) {
  // Only this shape is unwrapped: one FROM entry without joins, a derived table aliased kKillAlias
  // or kTupleResolutionAlias, whose first CTE has a SELECT block body. Every other block is
  // returned unchanged.
  if (block.from.size() != 1 || !block.from.front().joins.empty()) return block;
  const auto* derived = block.from.front().relation.as<sql_syntax::AstDerivedTable>();
  if (derived == nullptr || !derived->alias || !derived->subquery) return block;
  const std::string_view alias = derived->alias->name.value;
  if (alias != kKillAlias && alias != kTupleResolutionAlias) return block;
  const AstQuery& inner = *derived->subquery;
  if (!inner.with || inner.with->ctes.empty() || !inner.with->ctes.front().query) return block;
  const AstQuery& t1 = *inner.with->ctes.front().query;
  if (!t1.body) return block;
  const AstSelectBlock* wrapped = t1.body->as<AstSelectBlock>();
  return wrapped != nullptr ? *wrapped : block;
}

// Compares only the leading kHiddenPrefix.size() bytes, so a shorter alias can never match.
bool is_hidden_alias(const AstSelectListItem& item) {
  return item.kind == sql_syntax::AstSelectItemKind::ExprWithAlias &&
         item.alias.value.size() >= kHiddenPrefix.size() &&
         text::ascii_iequals(std::string_view(item.alias.value).substr(0, kHiddenPrefix.size()), kHiddenPrefix);
}

bool is_wildcard(const AstSelectListItem& item) {
  return item.kind == sql_syntax::AstSelectItemKind::Wildcard ||
         item.kind == sql_syntax::AstSelectItemKind::QualifiedWildcard;
}

std::string render_query(AstQuery query) { return sql::render_statement(sql::statement_from_query(std::move(query))); }

// The caller's ORDER BY over the split query's output (the base query's columns, by position).
// Nothing when an item names no single output column (`unmapped` then tells).
std::vector<sql_syntax::AstOrderByExpr> positional_order_by(const QuorvelRewriter& rewriter, const AstQuery& input,
                                                            const AstSelectBlock& base, bool& unmapped) {
  std::vector<sql_syntax::AstOrderByExpr> out;
  unmapped = false;
  // With no ORDER BY the result is empty and unmapped stays false, so an empty result is ambiguous
  // only together with the flag.
  if (input.order_by.empty()) return out;
  const MappedOrderBy mapped =
      map_order_by_items(input.order_by, base.projection, rewriter.aggregate_registry());
  out.reserve(mapped.size());
  for (size_t i = 0; i < mapped.size(); ++i) {
    // The item is copied, so its direction and other options are kept and only the expression may
    // be replaced.
    sql_syntax::AstOrderByExpr item = input.order_by[i];
    if (mapped[i].kind == OrderByItemClass::OutputIdentifier) {
      // The position is the 1-based place in the base projection: ORDER BY total, where total is
      // the base's third item, becomes ORDER BY 3.
      item.expr = sql_syntax::Box<AstExpr>(sql::int_literal(static_cast<int64_t>(mapped[i].position)));
    } else if (mapped[i].kind != OrderByItemClass::Literal) {
      unmapped = true;
      out.clear();
      return out;
    }
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::optional<std::string>> split_rewrite(const QuorvelRewriter& rewriter, const AstQuery& input,
                                                 const AstSelectBlock& block, bool aggregation) {
  // The base query is the caller's whole query, ORDER BY and WITH included; the split query's own
  // ORDER BY is set at the end.
  AstQuery base = input;
  std::vector<GroupByJoinSpec> specs;
  AstSelectBlock* base_block = base.body->as<AstSelectBlock>();
  if (aggregation) {
    // Aliases are added before the keys are found, because partial_push_join_keys matches each key
    // by output name in the base projection.
    ensure_projection_aliases(*base_block);
    auto keys = partial_push_join_keys(rewriter, block, *base_block);
    if (!keys) return Result<std::optional<std::string>>::failure(std::move(keys).error());
    specs = std::move(keys).value();
  }
  bool unmapped = false;
  std::vector<sql_syntax::AstOrderByExpr> order_by = positional_order_by(rewriter, input, *base_block, unmapped);
  // In the scan path an unmapped item instead leaves order_by empty, so the split query is built
  // without an ORDER BY.
  if (unmapped && aggregation) {
    return Result<std::optional<std::string>>::failure(RewriteError::unsupported_statement(kOrderByOutputMessage));
  }

  // No metric here. HAVING-form semijoin filters are requested only for the scan path.
  auto eval = build_policy_eval_query(rewriter, input, block, specs, false, std::nullopt, !aggregation);
  if (!eval) return Result<std::optional<std::string>>::failure(std::move(eval).error());
  PolicyEvalQuery policy = std::move(eval).value();
  // Runs after the evaluation is built, because the replacements the conversions made are known
  // only then.
  if (Status checked = check_semijoin_blocks(rewriter, block, policy.replacements, aggregation); !checked) {
    return Result<std::optional<std::string>>::failure(std::move(checked).error());
  }
  // No applied action and no conversion means nothing to enforce: an empty optional tells the
  // caller there is no rewrite.
  if (policy.applied_actions == 0 && policy.replacements.empty()) return std::optional<std::string>();
  // Without keys every base row joins the same evaluation rows; this is accepted only when the
  // evaluated block has a HAVING or an aggregate projection item.
  if (policy.key_names.empty()) {
    if (Status single = check_single_row_policy_eval(rewriter, *policy.query.body->as<AstSelectBlock>()); !single) {
      return Result<std::optional<std::string>>::failure(std::move(single).error());
    }
  }
  AstQuery split = sql::partial_push_split_query(std::move(base), std::move(policy.query), policy.key_names);
  split.order_by = std::move(order_by);
  return std::optional<std::string>(render_query(std::move(split)));
}

}  // namespace

bool has_applicable_enforcement_policies(const QuorvelRewriter& rewriter, const AstSelectBlock& select) {
  const sql::TableScope scope = sql::TableScope::from_select(select);
  sql::OrderedTableKeySet extra;
  // Tables read by top-level IN/EXISTS subquery blocks count as well, since their policies may be
  // converted into this block.
  for (const SemijoinConjunct& conjunct : semijoin_conjuncts(select)) {
    extra.insert_all(sql::TableScope::from_select(*conjunct.block).direct_tables);
  }
  return scope_has_enforcement_policies(rewriter.policy_store(), scope.direct_tables, extra);
}

Result<std::vector<GroupByJoinSpec>> partial_push_join_keys(const QuorvelRewriter& rewriter,
                                                            const AstSelectBlock& input, const AstSelectBlock& base) {
  using Out = Result<std::vector<GroupByJoinSpec>>;
  // A wildcard hides how many columns there are and what they are named, so no key could be
  // matched against the base output.
  for (const AstSelectListItem& item : base.projection) {
    if (is_wildcard(item)) return Out::failure(RewriteError::unsupported_statement(kUnstableKeysMessage));
  }
  std::vector<GroupByJoinSpec> specs;
  // Keys come from the input's projection, not from base, so generated_projection_aliases supplies
  // names for unnamed items.
  if (input.group_by.kind == sql_syntax::AstGroupByKind::All) {
    // GROUP BY ALL groups by the items without an aggregate call; they are the keys, so that
    // policy_eval (which keeps GROUP BY ALL) groups by exactly them.
    const std::vector<std::optional<std::string>> generated = generated_projection_aliases(input.projection);
    for (size_t i = 0; i < input.projection.size(); ++i) {
      const AstSelectListItem& item = input.projection[i];
      if (sql::contains_aggregate_call(item.expr, rewriter.aggregate_registry(), false)) continue;
      GroupByJoinSpec spec;
      if (const AstIdent* name = projection_item_output_name(item)) {
        spec.name = *name;
      } else if (generated[i]) {
        spec.name = AstIdent::plain(*generated[i]);
      } else {
        return Out::failure(RewriteError::unsupported_statement(kUnstableKeysMessage));
      }
      spec.expr = item.expr;
      specs.push_back(std::move(spec));
    }
  } else {
    // Any other GROUP BY form takes its keys from group_by_join_specs, whose error is passed on
    // unchanged.
    auto keyed = group_by_join_specs(input);
    if (!keyed) return keyed;
    specs = std::move(keyed).value();
  }
  // Each key must name one column of the base query: two columns under one name would make
  // the join compare the first of them twice.
  for (const GroupByJoinSpec& spec : specs) {
    // Matching is ASCII case-insensitive. Zero matches fail, and two items both named region give
    // 2 and fail as well.
    size_t matches = 0;
    for (const AstSelectListItem& item : base.projection) {
      const AstIdent* name = projection_item_output_name(item);
      if (name != nullptr && text::ascii_iequals(name->value, spec.name.value)) ++matches;
    }
    if (matches != 1) return Out::failure(RewriteError::unsupported_statement(kUnstableKeysMessage));
  }
  return specs;
}

Result<PolicyEvalQuery> build_policy_eval_query(const QuorvelRewriter& rewriter, const AstQuery& input,
                                                const AstSelectBlock& select,
                                                std::span<const GroupByJoinSpec> join_specs, bool with_metric,
                                                std::optional<std::pair<AstExpr, std::string>> metric,
                                                bool having_in_filters) {
  using Out = Result<PolicyEvalQuery>;
  PolicyEvalQuery out;
  AstSelectBlock copy = select;
  // HAVING is cleared on the copy, so whatever HAVING the evaluation query has comes from the
  // steps below.
  copy.having = sql_syntax::Box<AstExpr>();

  // EXISTS is rewritten first and IN second; the position remapping below depends on this order.
  auto exists = rewriter.rewrite_exists_subqueries_as_joins_impl(copy);
  if (!exists) return Out::failure(std::move(exists).error());
  auto in = rewriter.rewrite_in_subqueries_as_joins_impl(copy);
  if (!in) return Out::failure(std::move(in).error());
  ExistsSubqueryJoins exists_joins = std::move(exists).value();
  InSubqueryJoins in_joins = std::move(in).value();

  // The IN rewrite numbered the conjuncts the EXISTS rewrite left; map them back to the
  // conjuncts as written.
  absl::flat_hash_set<size_t> exists_positions;
  for (const SemijoinReplacement& r : exists_joins.replacements) exists_positions.insert(r.conjunct_position);
  out.replacements = exists_joins.replacements;
  // Example: five conjuncts where EXISTS converted 1 and 3. IN numbers 0, 2 and 4 as 0, 1 and 2,
  // so IN position 1 skips original 0 (remaining drops to 0), skips 1 as EXISTS, and stops at
  // original 2.
  for (SemijoinReplacement r : in_joins.replacements) {
    size_t remaining = r.conjunct_position;
    size_t original = 0;
    for (;; ++original) {
      if (exists_positions.contains(original)) continue;
      if (remaining == 0) break;
      --remaining;
    }
    r.conjunct_position = original;
    out.replacements.push_back(r);
  }

  // The caller's projection is dropped: the evaluation outputs only keys, the metric and semijoin
  // aggregates.
  copy.projection.clear();
  if (join_specs.empty()) {
    copy.projection.push_back(sql::alias_expr(sql::int_literal(1), std::string(kKeyColumn)));
  } else {
    for (const GroupByJoinSpec& spec : join_specs) {
      copy.projection.push_back(sql::alias_expr_ident(spec.expr, spec.name));
      out.key_names.push_back(spec.name);
    }
  }
  if (with_metric && metric) copy.projection.push_back(sql::alias_expr(std::move(metric->first), metric->second));
  // Each IN filter is projected as max(alias.metric_column) under its agg_column, which the LIMIT
  // path's outer WHERE compares.
  for (const ExtraVktFilter& filter : in_joins.filters) {
    std::vector<AstExpr> args;
    args.push_back(sql::qualified_column(filter.alias, filter.metric_column));
    copy.projection.push_back(sql::alias_expr(sql::function_call("max", std::move(args)), filter.agg_column));
  }
  // When asked, the filters become HAVING max conditions here. They are returned in
  // semijoin_filters either way, and the context is discarded afterwards.
  if (having_in_filters && !in_joins.filters.empty()) {
    RewriteContext context;
    if (Status applied = apply_in_semijoin_policy_filters(copy, in_joins.filters, true, context,
                                                          SemijoinFilterForm::HavingMax);
        !applied) {
      return Out::failure(std::move(applied).error());
    }
  }

  // The policies the EXISTS and IN conversions handled are pooled and passed to
  // apply_policy_having, which reports into out.applied_actions.
  PolicyIdSet handled = std::move(exists_joins.handled);
  handled.insert(in_joins.handled.begin(), in_joins.handled.end());
  if (Status applied = apply_policy_having(rewriter, copy, handled, &out.applied_actions); !applied) {
    return Out::failure(std::move(applied).error());
  }
  out.semijoin_filters = std::move(in_joins.filters);
  out.query = sql::query_from_select(std::move(copy));
  // The caller's WITH is copied, so CTEs that the block reads still resolve inside the evaluation
  // query.
  out.query.with = input.with;
  return out;
}

Status check_single_row_policy_eval(const QuorvelRewriter& rewriter, const AstSelectBlock& block) {
  // For a KILL or tuple wrapper, the enclosed t1 block is what gets inspected.
  const AstSelectBlock& evaluated = unwrapped_block(block);
  if (evaluated.having) return ok_status();
  for (const AstSelectListItem& item : evaluated.projection) {
    if (!is_wildcard(item) && sql::contains_aggregate_call(item.expr, rewriter.aggregate_registry(), false)) {
      return ok_status();
    }
  }
  return Status::failure(strategy_unavailable(kNoKeysNeedsAggregateMessage));
}

Result<std::optional<std::string>> partial_push_scan(const QuorvelRewriter& rewriter, const AstStatement& statement) {
  const AstQuery* query = statement.as<AstQuery>();
  if (query == nullptr) {
    return Result<std::optional<std::string>>::failure(
        RewriteError::unsupported_statement("partial-push scan rewrite requires a SELECT query"));
  }
  const AstSelectBlock* block = body_block(statement);
  if (block == nullptr) {
    return Result<std::optional<std::string>>::failure(
        RewriteError::unsupported_statement("partial-push scan rewrite requires a SELECT body"));
  }
  return split_rewrite(rewriter, *query, *block, false);
}

Result<std::optional<std::string>> partial_push_aggregation(const QuorvelRewriter& rewriter,
                                                            const AstStatement& statement) {
  const AstQuery* query = statement.as<AstQuery>();
  if (query == nullptr) {
    return Result<std::optional<std::string>>::failure(
        RewriteError::unsupported_statement("partial-push requires a SELECT query"));
  }
  const AstSelectBlock* block = body_block(statement);
  if (block == nullptr) {
    return Result<std::optional<std::string>>::failure(
        RewriteError::unsupported_statement("partial-push requires a SELECT body"));
  }
  return split_rewrite(rewriter, *query, *block, true);
}

Result<std::string> partial_push_limit_aggregation(const QuorvelRewriter& rewriter, const AstStatement& statement) {
  using Out = Result<std::string>;
  const AstQuery* input = statement.as<AstQuery>();
  if (input == nullptr) {
    return Out::failure(RewriteError::unsupported_statement("partial-push LIMIT rewrite requires a SELECT query"));
  }
  const AstSelectBlock* block = body_block(statement);
  if (block == nullptr) {
    return Out::failure(RewriteError::unsupported_statement("partial-push LIMIT rewrite requires a SELECT body"));
  }
  // The policy supplying the metric must be one that governs this block.
  const ApplicablePolicies applicable =
      applicable_policies(rewriter, sql::TableScope::from_select(*block).direct_tables);
  // The first applicable policy whose on-fail action is REMOVE supplies the metric; the others
  // play no part in choosing it.
  const ApplicablePolicy* chosen = nullptr;
  for (const ApplicablePolicy& policy : applicable) {
    if (policy.policy != nullptr && policy.policy->zvk().on_fail.is_remove()) {
      chosen = &policy;
      break;
    }
  }
  if (chosen == nullptr) {
    return Out::failure(RewriteError::unsupported_statement("partial-push LIMIT rewrite requires a REMOVE policy"));
  }

  AstQuery base = *input;
  AstSelectBlock& base_block = *base.body->as<AstSelectBlock>();
  ensure_projection_aliases(base_block);
  // The evaluation's metric joins the caller's columns as vkt, and the threshold reads vkt: a
  // caller's column of that name would be read in its place.
  for (const AstIdent& name : projection_output_names(base_block.projection)) {
    // A match is ASCII case-insensitive, so an output column named VKT is refused as well.
    if (text::ascii_iequals(name.value, "vkt")) {
      return Out::failure(RewriteError::unsupported_statement(
          "partial-push LIMIT rewrite cannot keep an output column named " + name.value));
    }
  }
  auto keys = partial_push_join_keys(rewriter, *block, base_block);
  if (!keys) return Out::failure(std::move(keys).error());
  const std::vector<GroupByJoinSpec> specs = std::move(keys).value();

  // The policy constraint is split into a comparison: its left side becomes the vkt metric and its
  // right side the threshold, both parsed in the constraint dialect.
  auto comparison = extract_policy_comparison_for_policy(rewriter.policy_store(), chosen->id,
                                                         chosen->policy->zvk().constraint, nullptr);
  if (!comparison) return Out::failure(std::move(comparison).error());
  auto metric = sql::parse_projection_expr(comparison.value().left, sql::constraint_dialect());
  if (!metric) return Out::failure(std::move(metric).error());
  auto right = sql::parse_projection_expr(comparison.value().right, sql::constraint_dialect());
  if (!right) return Out::failure(std::move(right).error());

  auto eval = build_policy_eval_query(rewriter, *input, *block, specs, true,
                                      std::make_pair(std::move(metric).value(), std::string("vkt")));
  if (!eval) return Out::failure(std::move(eval).error());
  PolicyEvalQuery policy = std::move(eval).value();

  // cte: the caller's groups with their evaluation, under the caller's ordering only: the
  // limit was applied inside base_query, and applying OFFSET again would skip rows twice.
  std::vector<AstSelectListItem> joined;
  // cte selects base_query.*, then policy_eval.vkt, then one max column per semijoin filter,
  // joined on key_names.
  AstSelectListItem base_wildcard;
  base_wildcard.kind = sql_syntax::AstSelectItemKind::QualifiedWildcard;
  base_wildcard.wildcard().qualifier = sql::object_name("base_query");
  joined.push_back(std::move(base_wildcard));
  joined.push_back(sql::alias_column("policy_eval", "vkt", "vkt"));
  for (const ExtraVktFilter& filter : policy.semijoin_filters) {
    joined.push_back(sql::alias_column("policy_eval", filter.agg_column, filter.agg_column));
  }
  std::vector<sql_syntax::AstFromEntry> from;
  from.push_back(sql::partial_push_join_from("base_query", "policy_eval", policy.key_names));
  AstQuery cte_query = sql::query_from_select(sql::grouped_select(std::move(joined), std::move(from), std::nullopt, {}));
  // The ORDER BY is copied as written rather than mapped by position; LIMIT and OFFSET are not
  // copied.
  cte_query.order_by = input->order_by;

  // The outer SELECT returns the caller's visible columns.
  AstSelectBlock visible_source = *block;
  ensure_projection_aliases(visible_source);
  std::vector<AstSelectListItem> visible;
  visible.reserve(visible_source.projection.size());
  for (const AstSelectListItem& item : visible_source.projection) {
    if (is_hidden_alias(item)) continue;
    if (const AstIdent* name = projection_item_output_name(item)) {
      visible.push_back(AstSelectListItem::unnamed(AstExpr(AstIdent{name->value, name->quote_style, {}})));
    } else {
      // An item with no output name is referenced by an identifier whose text is the item's
      // printed expression.
      visible.push_back(AstSelectListItem::unnamed(AstExpr(AstIdent::plain(sql_syntax::to_sql(item.expr)))));
    }
  }

  std::vector<AstExpr> conditions;
  auto unsupported_operator = [] {
    return Out::failure(
        RewriteError::unsupported_statement("partial-push LIMIT rewrite uses unsupported comparison operator"));
  };
  // column_comparison yields nothing for an operator it cannot build, and that fails the whole
  // rewrite.
  std::optional<AstExpr> vkt = sql::column_comparison("vkt", comparison.value().op, std::move(right).value());
  if (!vkt) return unsupported_operator();
  conditions.push_back(std::move(*vkt));
  for (const ExtraVktFilter& filter : policy.semijoin_filters) {
    auto threshold = sql::parse_projection_expr(filter.threshold, sql::constraint_dialect());
    if (!threshold) return Out::failure(std::move(threshold).error());
    std::optional<AstExpr> condition = sql::column_comparison(filter.agg_column, filter.op, std::move(threshold).value());
    if (!condition) return unsupported_operator();
    conditions.push_back(std::move(*condition));
  }
  std::vector<sql_syntax::AstFromEntry> outer_from;
  sql_syntax::AstFromEntry cte_entry;
  cte_entry.relation = sql::table_factor("cte");
  outer_from.push_back(std::move(cte_entry));
  // The WHERE ANDs the vkt comparison with one comparison per semijoin filter, so a group is kept
  // only when all of them hold.
  AstSelectBlock outer =
      sql::grouped_select(std::move(visible), std::move(outer_from), sql::and_exprs(std::move(conditions)), {});

  std::vector<sql_syntax::AstCommonTableExpr> ctes;
  ctes.reserve(3);
  // The CTEs are listed base_query, policy_eval, cte, since cte reads the other two.
  ctes.push_back(sql::cte("base_query", std::move(base)));
  ctes.push_back(sql::cte("policy_eval", std::move(policy.query)));
  ctes.push_back(sql::cte("cte", std::move(cte_query)));
  return render_query(sql::with_ctes(std::move(ctes), sql_syntax::AstQueryBody(std::move(outer))));
}

Status check_nested_blocks(const QuorvelRewriter& rewriter, const AstStatement& statement,
                           const sql::StatementAnalysis* analysis, bool exempt_semijoins) {
  const AstSelectBlock* body = body_block(statement);
  absl::flat_hash_set<const AstSelectBlock*> exempt;
  if (body != nullptr) {
    exempt.insert(body);
    // Semijoin subquery blocks are exempted only when the caller will check them itself (split
    // paths); the LIMIT path leaves them subject to this check.
    if (exempt_semijoins) {
      for (const SemijoinConjunct& conjunct : semijoin_conjuncts(*body)) exempt.insert(conjunct.block);
    }
  }
  bool found = false;
  sql_syntax::for_each_select_scope(
      statement,
      [&](const sql_syntax::SelectScope& scope) {
        if (found || scope.select == nullptr || exempt.contains(scope.select)) return;
        // Uses the precomputed table scope when the analysis has this scope id, and otherwise
        // computes it from the block.
        if (analysis != nullptr && scope.id < analysis->scopes.size()) {
          found = !applicable_policies(rewriter, analysis->scopes[scope.id].table_scope.direct_tables).empty();
        } else {
          found = block_has_policies(rewriter, *scope.select);
        }
      },
      [&](const sql_syntax::AstTableRef& table) {
        // TABLE t reads a table with no block around it: judged as SELECT * FROM t would be.
        if (found) return;
        AstSelectBlock probe;
        sql_syntax::AstFromEntry entry;
        entry.relation = sql_syntax::AstNamedTable{table.name, std::nullopt, std::nullopt, {}};
        probe.from.push_back(std::move(entry));
        found = block_has_policies(rewriter, probe);
      });
  if (found) return Status::failure(strategy_unavailable(kNestedBlocksMessage));
  return ok_status();
}

// ---- The engine -----------------------------------------------------------------------------

Result<std::optional<std::string>> PartialPushEngine::rewrite(const QuorvelRewriter& rewriter,
                                                              RewriteRequest& request) const {
  using Out = Result<std::optional<std::string>>;
  // This engine declines when partial push is not requested and the semiring is all distributive.
  if (!request.options.use_partial_push && request.semiring.all_distributive) return std::optional<std::string>();
  if (request.statement == nullptr) return std::optional<std::string>();
  const AstStatement& statement = *request.statement;
  const AstSelectBlock* block = body_block(statement);
  if (block == nullptr) return std::optional<std::string>();
  // Its base query is read by more than one CTE: a sample would be drawn more than once.
  if (sql::draws_sample(&statement)) {
    return Out::failure(RewriteError::unsupported_statement(
        "partial-push rewrites do not support sampled reads (USING SAMPLE, TABLESAMPLE)"));
  }
  // The LIMIT path wraps the query as written, converting no IN/EXISTS conjunct, so there the
  // subquery blocks of those conjuncts must enforce nothing either.
  if (Status nested = check_nested_blocks(rewriter, statement, &request.full_analysis(), !request.has_limit); !nested) {
    return Out::failure(std::move(nested).error());
  }
  if (!has_applicable_enforcement_policies(rewriter, *block)) return std::optional<std::string>();
  // The request's own answer is preferred; select_is_aggregation decides only when it gives none.
  const std::optional<bool> block_aggregation = request.aggregation();
  const bool aggregating =
      block_aggregation ? *block_aggregation : select_is_aggregation(*block, rewriter.aggregate_registry());

  if (request.has_limit) {
    // A failure from the try is returned as is, and so is a rendered wrapper. An empty result
    // falls through to the aggregation or plain LIMIT forms.
    auto wrapped = try_render_limited_policy_wrapper(rewriter, statement, kPartialCte);
    if (!wrapped) return wrapped;
    if (wrapped.value()) return wrapped;
    if (aggregating) {
      auto limited = partial_push_limit_aggregation(rewriter, statement);
      if (!limited) return Out::failure(std::move(limited).error());
      return std::optional<std::string>(std::move(limited).value());
    }
    auto rendered = render_limited_policy_wrapper(rewriter, statement, kPartialCte);
    if (!rendered) return Out::failure(std::move(rendered).error());
    return std::optional<std::string>(std::move(rendered).value());
  }
  return aggregating ? partial_push_aggregation(rewriter, statement) : partial_push_scan(rewriter, statement);
}

}  // namespace quorvel::rewriter
