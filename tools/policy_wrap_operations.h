#pragma once

// The operations of sql-policy-predicate (a development aid) beyond the predicate listing: the
// resolution wrappers and the review SQL, so that they can be run against a real database.
// Chosen by the request's "operation"; the rewriter is already configured from the request
// ("catalog", "policies", ...):
//
//   "tuple":     {"sql": "SELECT ...", "predicate": "...", "function": "quorvel_kill"}
//                wraps the query's SELECT body with the tuple (or KILL) wrapper, then remaps its
//                ORDER BY;
//   "relation":  {"sql": "...", "predicates": ["...", ...], "function": "audit_batch"}
//                wraps the query with the relation wrapper over combine_violation_exprs;
//   "aliases":   {"sql": "SELECT ..."} names the body's unnamed computed items;
//   "ui_filter": {"sql": "SELECT ...", "predicate": "...", "policy_id": 0, "endpoint": "..."}
//                ANDs the policy's review filter into the body's WHERE;
//   "scope_actions": {"sql": "SELECT ...", "ui_endpoint": "..."}
//                plans and applies the scope of the query's SELECT body or of each of its
//                set-operation branches (pushdowns, scan filters, actions into HAVING where a
//                block aggregates), remaps the ORDER BY, then applies the query's relation policy;
//   "ui_update": {"sql": "UPDATE ...", "predicate": "...", "policy_id": 0,
//                 "mode": "approval" | "edited_rows", "endpoint": "..."}
//                applies the policy's review to the UPDATE ("followup": the follow-up UPDATE);
//   "derived_propagation": {"sql": "SELECT ..."}
//                the query walk's handling of one SELECT body: plans the propagation of aggregate
//                policies through its derived tables and appends the hidden columns, enforces
//                each derived table's inner block (passing over exactly the ids propagated
//                through that derived table), enforces the block itself, then ANDs the
//                propagated predicates into its HAVING;
//   "partial_push_keys": {"sql": "SELECT ... GROUP BY ..."}
//                the partial-push split of an aggregating SELECT: the aliased query as
//                base_query, a policy_eval query projecting the GROUP BY join keys with the
//                block's policies in HAVING, joined on the keys;
//   "limit_first": {"sql": "SELECT ... LIMIT n", "cte": "..."}
//                wraps a query with LIMIT, OFFSET or FETCH in the limit-first CTE: with "cte",
//                the partial-push entry under that name (nothing to enforce is an error);
//                without, the walk's entry with a body walk that leaves the wrapped block's
//                nested scopes as written. A query the walk's entry declines prints unchanged;
//   "partial_push_limit_aggregation": {"sql": "SELECT ... GROUP BY ... LIMIT n"}
//                the partial-push form for an aggregating query with LIMIT, OFFSET or FETCH that
//                the pipeline reaches only when the limit-first wrapper declines: the limited
//                groups joined with their policy evaluation, filtered on the chosen metric;
//   "dimensions": {"sql": "SELECT ...", "policy_id": 0}
//                joins the policy's dimensions into the query's SELECT body with the plan the
//                store compiled; prints "sql", the "warnings" and the dimensions "not_joined".
//                (With dimension policies, "scope_actions" joins them as the scope plan does.)
//
// Each prints {"sql": text} (plus "followup" where there is one); a core error prints
// {"error": text, "kind": code} and gives 1.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/json/pretty_writer.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/derived_propagation.h"
#include "quorvel-core/rewriter/partial_push.h"
#include "quorvel-core/rewriter/partial_push_projection.h"
#include "quorvel-core/rewriter/limit_first.h"
#include "quorvel-core/rewriter/dimensions.h"
#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/rewriter/resolution_actions.h"
#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/rewriter/resolution_wrappers.h"
#include "quorvel-core/rewriter/scope_plan.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/ui_resolution.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/sql/table_scope.h"

namespace wrap_operations {

namespace rw = quorvel::rewriter;
namespace ast = sql_syntax;
using quorvel::diagnostics::RewriteError;

struct RequestError {
  std::string message;
};

inline int fail(const RewriteError& error) {
  quorvel::json::PrettyWriter out;
  out.begin_object();
  out.key("error");
  out.string(error.to_string());
  out.key("kind");
  out.string(error.kind_code());
  out.end_object();
  std::cout << out.text() << "\n";
  return 1;
}

// {"sql": text} for a rendering that is already text.
inline int print_sql_text(const std::string& text) {
  quorvel::json::PrettyWriter out;
  out.begin_object();
  out.key("sql");
  out.string(text);
  out.end_object();
  std::cout << out.text() << "\n";
  return 0;
}

inline int print_sql(const ast::AstStatement& statement, const std::optional<std::string>& followup = std::nullopt) {
  quorvel::json::PrettyWriter out;
  out.begin_object();
  out.key("sql");
  out.string(quorvel::sql::render_statement(statement));
  if (followup) {
    out.key("followup");
    out.string(*followup);
  }
  out.end_object();
  std::cout << out.text() << "\n";
  return 0;
}

inline std::string text(const nlohmann::json& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end() || !it->is_string()) throw RequestError{std::string("\"") + name + "\" must be a string"};
  return it->get<std::string>();
}

inline std::optional<std::string> optional_text(const nlohmann::json& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end() || it->is_null()) return std::nullopt;
  return text(request, name);
}

// Predicates are read the way the rewriter reads constraints.
inline auto parse_expr(std::string_view sql) {
  return quorvel::sql::parse_projection_expr(sql, quorvel::sql::constraint_dialect());
}

inline ast::AstQuery& query_of(ast::AstStatement& statement) {
  ast::AstQuery* query = statement.as<ast::AstQuery>();
  if (query == nullptr) throw RequestError{"the statement must be a query"};
  return *query;
}

inline ast::AstSelectBlock& body_block(ast::AstQuery& query) {
  ast::AstSelectBlock* block = query.body->as<ast::AstSelectBlock>();
  if (block == nullptr) throw RequestError{"the query body must be one SELECT block"};
  return *block;
}

inline const quorvel::policy_store::CompiledPolicy& policy_entry(const rw::QuorvelRewriter& rewriter,
                                                                 const nlohmann::json& request,
                                                                 quorvel::policy_store::PolicyId& id) {
  id = request.at("policy_id").get<quorvel::policy_store::PolicyId>();
  const auto* entry = rewriter.policy_store().entry(id);
  if (entry == nullptr) throw RequestError{"no policy with that id"};
  return *entry;
}

inline rw::UiResolutionSpec review_spec(const quorvel::policy::PolicyIr& policy, quorvel::policy_store::PolicyId id) {
  const auto& zvk = policy.zvk();
  return rw::UiResolutionSpec{zvk.constraint, zvk.description, zvk.sink, id};
}

inline int ui_filter(const rw::QuorvelRewriter& rewriter, ast::AstStatement& statement,
                     const nlohmann::json& request) {
  quorvel::policy_store::PolicyId id = 0;
  const auto& entry = policy_entry(rewriter, request, id);
  auto predicate = parse_expr(text(request, "predicate"));
  if (!predicate) return fail(predicate.error());
  ast::AstSelectBlock& block = body_block(query_of(statement));
  const quorvel::sql::TableScope scope = quorvel::sql::TableScope::from_select(block);
  auto filter = rw::ui_pass_filter(std::move(predicate).value(), block, review_spec(entry.policy, id),
                                   rewriter.policy_store(), entry.policy, optional_text(request, "endpoint"), scope,
                                   rewriter.catalog());
  if (!filter) return fail(filter.error());
  const auto added = rw::add_filter(block, std::move(filter).value(), false);
  if (!added) return fail(added.error());
  return print_sql(statement);
}

inline int ui_update(const rw::QuorvelRewriter& rewriter, ast::AstStatement& statement,
                     const nlohmann::json& request) {
  quorvel::policy_store::PolicyId id = 0;
  const auto& entry = policy_entry(rewriter, request, id);
  ast::AstUpdate* update = statement.as<ast::AstUpdate>();
  if (update == nullptr) throw RequestError{"the statement must be an UPDATE"};
  const ast::AstNamedTable* target = update->target.relation.as<ast::AstNamedTable>();
  if (target == nullptr) throw RequestError{"the UPDATE target must be a named table"};
  const std::string target_text = quorvel::names::TableName::from_object_name(target->name).text();
  auto predicate = parse_expr(text(request, "predicate"));
  if (!predicate) return fail(predicate.error());
  auto review = rw::ui_update_review(update->assignments, std::move(predicate).value(), review_spec(entry.policy, id),
                                     text(request, "mode") == "edited_rows", optional_text(request, "endpoint"),
                                     rewriter.policy_store(), entry.policy, quorvel::sql::TableScope{},
                                     rewriter.catalog(), target_text);
  if (!review) return fail(review.error());
  ast::AstExpr filter = std::move(review.value().filter);
  update->selection =
      update->selection ? rw::and_expr(std::move(*update->selection), std::move(filter)) : std::move(filter);
  return print_sql(statement, review.value().followup);
}

// Plans the scope of one SELECT block and applies the plan (actions into HAVING when it
// aggregates).
inline std::optional<RewriteError> enforce_block(const rw::QuorvelRewriter& rewriter, ast::AstSelectBlock& block,
                                                 const rw::RewriteContext& outer) {
  const quorvel::sql::SelectAnalysis analysis =
      quorvel::sql::SelectAnalysis::from_select_with_id(block, 0, rewriter.aggregate_registry());
  rw::RewriteContext context = outer;
  auto mapping = rw::select_output_column_mapping(block, rewriter.catalog());
  if (!mapping) return std::move(mapping).error();
  context.output_mapping = std::move(mapping).value();
  auto plan = rw::plan_select_rewrite(rewriter.policy_store(), rewriter.catalog(), &rewriter.stats(), block, analysis,
                                      context, {});
  if (!plan) return std::move(plan).error();
  const auto applied = rw::apply_select_rewrite_plan(block, std::move(plan).value(), analysis.is_aggregate, context,
                                                     rewriter.policy_store(), rewriter.catalog());
  if (!applied) return applied.error();
  return std::nullopt;
}

// The SELECT blocks of the body and of its set-operation branches.
inline std::optional<RewriteError> enforce_body(const rw::QuorvelRewriter& rewriter, ast::AstQueryBody& body,
                                                const rw::RewriteContext& context) {
  if (auto* block = body.as<ast::AstSelectBlock>()) return enforce_block(rewriter, *block, context);
  if (auto* set = body.as<ast::AstSetOperation>()) {
    if (auto error = enforce_body(rewriter, *set->left, context)) return error;
    return enforce_body(rewriter, *set->right, context);
  }
  return std::nullopt;
}

inline int scope_actions(const rw::QuorvelRewriter& rewriter, ast::AstStatement& statement,
                         const nlohmann::json& request) {
  ast::AstQuery& query = query_of(statement);
  rw::RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  context.ui_stream_endpoint = optional_text(request, "ui_endpoint");
  context.ui_mode = rw::UiScopeMode::QueryScope;
  if (auto error = enforce_body(rewriter, *query.body, context)) return fail(*error);
  const auto remapped = rw::remap_order_by_for_tuple_resolution(query, rewriter.aggregate_registry());
  if (!remapped) return fail(remapped.error());
  const auto relation = rewriter.apply_query_relation_resolution(query, context);
  if (!relation) return fail(relation.error());
  return print_sql(statement);
}

// ---- Derived-table propagation and partial-push keys -----------------------------------------

// Enforces the inner block of a derived table the way the walk does: only the ids propagated
// through this derived table are passed over.
inline std::optional<RewriteError> enforce_derived_inner(const rw::QuorvelRewriter& rewriter,
                                                         ast::AstTableSource& source,
                                                         const rw::DerivedPolicyIds* ids,
                                                         const rw::RewriteContext& outer) {
  auto* derived = source.as<ast::AstDerivedTable>();
  if (derived == nullptr) return std::nullopt;
  rw::RewriteContext context = outer;
  if (ids != nullptr) context.derived_policy_ids.insert(ids->begin(), ids->end());
  return enforce_body(rewriter, *derived->subquery->body, context);
}

inline int derived_propagation(const rw::QuorvelRewriter& rewriter, ast::AstStatement& statement) {
  ast::AstSelectBlock& block = body_block(query_of(statement));
  rw::RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  auto prep = rw::plan_derived_policy_propagations(rewriter.policy_store(), block, rewriter.aggregate_registry(),
                                                   &rewriter.stats());
  if (!prep) return fail(prep.error());
  if (prep.value()) {
    const auto applied = rw::apply_derived_hidden_projections(block, *prep.value());
    if (!applied) return fail(applied.error());
  }
  for (size_t i = 0; i < block.from.size(); ++i) {
    auto& entry = block.from[i];
    const auto ids = [&](std::optional<size_t> join) {
      return prep.value() ? prep.value()->ids_for({i, join}) : nullptr;
    };
    if (auto error = enforce_derived_inner(rewriter, entry.relation, ids(std::nullopt), context)) return fail(*error);
    for (size_t j = 0; j < entry.joins.size(); ++j) {
      if (auto error = enforce_derived_inner(rewriter, entry.joins[j].relation, ids(j), context)) return fail(*error);
    }
  }
  if (auto error = enforce_block(rewriter, block, context)) return fail(*error);
  if (prep.value()) rw::apply_derived_parent_having(block, std::move(prep.value()->parent_predicates));
  return print_sql(statement);
}

inline int partial_push_keys(const rw::QuorvelRewriter& rewriter, ast::AstStatement& statement) {
  ast::AstQuery& query = query_of(statement);
  const ast::AstSelectBlock& block = body_block(query);
  auto specs = rw::group_by_join_specs(block);
  if (!specs) return fail(specs.error());
  ast::AstSelectBlock policy_block = block;
  policy_block.projection.clear();
  std::vector<ast::AstIdent> keys;
  for (const rw::GroupByJoinSpec& spec : specs.value()) {
    policy_block.projection.push_back(quorvel::sql::alias_expr_ident(spec.expr, spec.name));
    keys.push_back(spec.name);
  }
  if (keys.empty()) {
    policy_block.projection.push_back(
        quorvel::sql::alias_expr(quorvel::sql::int_literal(1), "__quorvel_partial_push_key"));
  }
  const auto applied = rw::apply_policy_having(rewriter, policy_block, {});
  if (!applied) return fail(applied.error());
  ast::AstQuery base = query;
  rw::ensure_projection_aliases(body_block(base));
  return print_sql(ast::AstStatement(quorvel::sql::partial_push_split_query(
      std::move(base), quorvel::sql::query_from_select(std::move(policy_block)), keys)));
}

inline int limit_first(const rw::QuorvelRewriter& rewriter, ast::AstStatement& statement,
                       const nlohmann::json& request) {
  if (const std::optional<std::string> cte = optional_text(request, "cte")) {
    auto rendered = rw::render_limited_policy_wrapper(rewriter, statement, *cte);
    if (!rendered) return fail(rendered.error());
    return print_sql_text(rendered.value());
  }
  rw::RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  context.ui_mode = rw::UiScopeMode::QueryScope;
  // Enough for statements whose nested scopes read no policy table.
  auto as_written = [](ast::AstQuery&, rw::RewriteContext&) { return rw::ok_status(); };
  auto wrapped = rw::wrap_limited_policy_query(rewriter, query_of(statement), context, as_written);
  if (!wrapped) return fail(wrapped.error());
  if (!wrapped.value()) return print_sql(statement);
  return print_sql(ast::AstStatement(std::move(*wrapped.value())));
}

// ---- Partial-push LIMIT aggregation ----------------------------------------------------------

inline int limit_aggregation(const rw::QuorvelRewriter& rewriter, const ast::AstStatement& statement) {
  auto rendered = rw::partial_push_limit_aggregation(rewriter, statement);
  if (!rendered) return fail(rendered.error());
  return print_sql_text(rendered.value());
}

// ---- Dimension injection ---------------------------------------------------------------------

inline int dimensions(const rw::QuorvelRewriter& rewriter, ast::AstStatement& statement,
                      const nlohmann::json& request) {
  quorvel::policy_store::PolicyId id = 0;
  const auto& entry = policy_entry(rewriter, request, id);
  std::vector<std::string> warnings;
  auto not_joined = rw::inject_policy_dimensions(body_block(query_of(statement)), entry.policy, rewriter.catalog(),
                                                 warnings, entry.dimension_plan ? &*entry.dimension_plan : nullptr);
  if (!not_joined) return fail(not_joined.error());
  quorvel::json::PrettyWriter out;
  out.begin_object();
  out.key("sql");
  out.string(quorvel::sql::render_statement(statement));
  for (const auto& [key, texts] : {std::pair<const char*, const std::vector<std::string>*>{"warnings", &warnings},
                                   {"not_joined", &not_joined.value()}}) {
    out.key(key);
    out.begin_array();
    for (const std::string& text : *texts) out.string(text);
    out.end_array();
  }
  out.end_object();
  std::cout << out.text() << "\n";
  return 0;
}

inline int run(const std::string& operation, const nlohmann::json& request, const rw::QuorvelRewriter& rewriter) {
  auto parsed = quorvel::sql::parse_query_with_dialect(text(request, "sql"), rewriter.dialect());
  if (!parsed) return fail(RewriteError::parse(std::move(parsed).error()));
  ast::AstStatement statement = std::move(parsed).value();
  const quorvel::sql::AggregateRegistry& registry = rewriter.aggregate_registry();

  if (operation == "scope_actions") return scope_actions(rewriter, statement, request);
  if (operation == "ui_filter") return ui_filter(rewriter, statement, request);
  if (operation == "ui_update") return ui_update(rewriter, statement, request);
  if (operation == "derived_propagation") return derived_propagation(rewriter, statement);
  if (operation == "partial_push_keys") return partial_push_keys(rewriter, statement);
  if (operation == "limit_first") return limit_first(rewriter, statement, request);
  if (operation == "dimensions") return dimensions(rewriter, statement, request);
  if (operation == "partial_push_limit_aggregation") return limit_aggregation(rewriter, statement);
  if (operation == "aliases") {
    rw::ensure_projection_aliases(body_block(query_of(statement)));
    return print_sql(statement);
  }
  if (operation == "tuple") {
    ast::AstQuery& query = query_of(statement);
    auto predicate = parse_expr(text(request, "predicate"));
    if (!predicate) return fail(predicate.error());
    auto wrapped = rw::wrap_select_with_tuple_resolution(std::move(body_block(query)), std::move(predicate).value(),
                                                         text(request, "function"));
    if (!wrapped) return fail(wrapped.error());
    *query.body = ast::AstQueryBody(std::move(wrapped).value());
    const auto remapped = rw::remap_order_by_for_tuple_resolution(query, registry);
    if (!remapped) return fail(remapped.error());
    return print_sql(statement);
  }
  if (operation == "relation") {
    std::vector<ast::AstExpr> predicates;
    for (const nlohmann::json& item : request.at("predicates")) {
      auto predicate = parse_expr(item.get<std::string>());
      if (!predicate) return fail(predicate.error());
      predicates.push_back(std::move(predicate).value());
    }
    auto wrapped = rw::wrap_query_with_relation_resolution(std::move(query_of(statement)),
                                                           rw::combine_violation_exprs(std::move(predicates)),
                                                           text(request, "function"), registry);
    if (!wrapped) return fail(wrapped.error());
    return print_sql(ast::AstStatement(std::move(wrapped).value()));
  }
  throw RequestError{"unknown operation " + operation};
}

}  // namespace wrap_operations
