// sql-policy-predicate: a development aid that shows the pass predicates the rewriter builds for
// one statement, so they can be run against a real database. It reads one JSON request on
// standard input:
//
//   {"catalog": {...snapshot...},                    optional
//    "user_aggregates": [{"name": "fsum", "schema": null, "classification": "distributive_inline"}],
//                                                    optional, declared before the snapshot
//    "policies": ["SOURCES t CONSTRAINT ... ON FAIL REMOVE", ...],
//    "validate": true,                               optional; false registers without validation
//    "sql": "SELECT ... | INSERT INTO s SELECT ... | UPDATE ...",
//    "predicate": "...", "resolution": "KILL",       UPDATE only: the pass predicate and its on-fail
//    "join_pushdown": {"table": "orders", "alias": "o"}}   optional
//
// and prints one JSON object: the block's "is_aggregate" and "diagnostics", one entry per
// applicable policy ("id", "verdict", "predicate"), and "sql": the statement with every predicate
// ANDed into HAVING (block aggregates) or WHERE, or the UPDATE after its resolution. With
// "join_pushdown" it adds "join_pushdown": the pushdown predicate of each candidate of that table.
// Errors print {"error": text, "kind": code} and exit 1; a malformed request exits 2.
//
// An "operation" other than "predicate" (the listing above) selects one of the operations of
// policy_wrap_operations.h (beside this file): the resolution wrappers and the review SQL; or
// one of write_plan_operations.h: the UPDATE and MERGE plans; or of semijoin_operations.h: the
// IN and EXISTS join rewrites.
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/json/pretty_writer.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_text.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/filter_builders.h"
#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "quorvel-core/rewriter/update_resolution.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/render.h"
#include "policy_wrap_operations.h"
#include "semijoin_operations.h"
#include "write_plan_operations.h"

namespace {

using quorvel::diagnostics::RewriteError;
using quorvel::json::PrettyWriter;
namespace rw = quorvel::rewriter;
namespace ast = sql_syntax;

// Thrown for a request of the wrong shape; main catches it, prints the message on standard error
// and exits 2, while rewrite errors print JSON on standard output and exit 1.
struct UsageError {
  std::string message;
};

// Errors print as the wrapper operations print them.
using wrap_operations::fail;

// Gives the enumerator name written as the "verdict" of each policy entry in the output.
std::string_view verdict_name(rw::ApplicabilityVerdict verdict) {
  switch (verdict) {
    case rw::ApplicabilityVerdict::Applies: return "Applies";
    case rw::ApplicabilityVerdict::RequiredSourceMissing: return "RequiredSourceMissing";
    case rw::ApplicabilityVerdict::NotApplicable: return "NotApplicable";
  }
  // Reached only for a value outside the three listed enumerators; that entry then prints an empty
  // verdict.
  return "";
}

// Treats an absent key and an explicit JSON null alike, so any optional request field may be left
// out or written as null; callers test the result against nullptr.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A missing, null or non-string field becomes a UsageError naming the field, e.g. {"sql": 5}
// prints "\"sql\" must be a string" and exits 2.
std::string text_member(const nlohmann::json& object, const char* name) {
  const nlohmann::json* value = member(object, name);
  if (value == nullptr || !value->is_string()) throw UsageError{std::string("\"") + name + "\" must be a string"};
  return value->get<std::string>();
}

// Sets up the rewriter the request describes; an error of a policy ends the run.
std::optional<RewriteError> configure(rw::QuorvelRewriter& rewriter, const nlohmann::json& request) {
  // User aggregates are registered before the catalog snapshot and the policies; each entry needs
  // a string "name", while "schema" and "classification" may be absent or null.
  if (const nlohmann::json* aggregates = member(request, "user_aggregates")) {
    for (const nlohmann::json& aggregate : *aggregates) {
      std::optional<std::string> schema;
      // A present but non-string schema or classification makes get throw a JSON type error, which
      // main reports as a bad request with exit 2.
      if (const nlohmann::json* s = member(aggregate, "schema")) schema = s->get<std::string>();
      std::optional<std::string> label;
      if (const nlohmann::json* c = member(aggregate, "classification")) label = c->get<std::string>();
      // label_view points into label, so label must outlive the register call; both live until the
      // end of this loop iteration.
      std::optional<std::string_view> label_view;
      if (label) label_view = *label;
      rewriter.register_user_aggregate(text_member(aggregate, "name"), std::move(schema), label_view);
    }
  }
  if (const nlohmann::json* catalog = member(request, "catalog")) {
    // The catalog object is serialized back to text because CatalogSnapshot::from_json takes a
    // string; a snapshot that fails to load is a usage error (exit 2), not a rewrite error.
    auto snapshot = quorvel::policy::CatalogSnapshot::from_json(catalog->dump());
    if (!snapshot) throw UsageError{"catalog: " + snapshot.error().text()};
    rewriter.apply_catalog_snapshot(std::move(snapshot).value());
  }
  const nlohmann::json* validate = member(request, "validate");
  // Validation is on unless "validate" is present, non-null and false; a non-boolean value throws
  // a JSON type error.
  const bool validated = validate == nullptr || validate->get<bool>();
  if (const nlohmann::json* policies = member(request, "policies")) {
    // Policies are parsed and registered in array order; the first one that fails to parse, or
    // with validation fails to register, stops configuration, and run prints that error and exits
    // 1.
    for (const nlohmann::json& text : *policies) {
      auto policy = quorvel::policy::parse_policy_text(text.get<std::string>());
      if (!policy) return RewriteError::policy_parse(std::move(policy).error());
      if (validated) {
        auto registered = rewriter.register_validated_policy(std::move(policy).value());
        if (!registered) return std::move(registered).error();
      } else {
        // Without validation the policy is registered as given and no registration error is
        // checked.
        rewriter.register_policy(std::move(policy).value());
      }
    }
  }
  return std::nullopt;
}

// Applies one pass predicate and resolution directly to the UPDATE: the target must be a plain
// named table whose rendered name becomes the context sink, the update's assignments and WHERE are
// changed in place, and the statement is printed as {"sql": ...}.
int run_update(rw::QuorvelRewriter& rewriter, ast::AstUpdate& update, const nlohmann::json& request) {
  auto predicate = quorvel::sql::parse_projection_expr(text_member(request, "predicate"),
                                                       quorvel::sql::DialectContext::of(rewriter.dialect()));
  if (!predicate) return fail(predicate.error());
  auto resolution = quorvel::policy::Resolution::parse(text_member(request, "resolution"));
  if (!resolution) return fail(RewriteError::policy_parse(std::move(resolution).error()));
  const ast::AstNamedTable* target = update.target.relation.as<ast::AstNamedTable>();
  if (target == nullptr) throw UsageError{"the UPDATE target must be a named table"};
  const std::string target_text = quorvel::names::TableName::from_object_name(target->name).text();
  rw::RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  context.sink = target_text;
  // The resolution is applied with a default-constructed PolicyIr, policy id 0, std::nullopt and
  // an empty TableScope; the predicate and the resolution themselves come from the request.
  const quorvel::policy::PolicyIr no_policy;
  const auto status = rw::apply_update_resolution(
      update.assignments, update.selection, std::move(predicate).value(), std::move(resolution).value(),
      std::nullopt, context, rewriter.policy_store(), 0, no_policy, quorvel::sql::TableScope{}, rewriter.catalog(),
      target_text, rewriter.ui_followup());
  if (!status) return fail(status.error());
  PrettyWriter out;
  out.begin_object();
  out.key("sql");
  // The UPDATE is moved into a new AstStatement for rendering, so update must not be used after
  // this line.
  out.string(quorvel::sql::render_statement(ast::AstStatement(std::move(update))));
  out.end_object();
  std::cout << out.text() << "\n";
  return 0;
}

int run(const nlohmann::json& request) {
  // A fresh rewriter per request; configure runs before any operation, so every operation sees the
  // same aggregates, catalog and policies.
  rw::QuorvelRewriter rewriter;
  if (auto error = configure(rewriter, request)) return fail(*error);
  // Any "operation" other than "predicate" is dispatched: the semijoin operations are asked first,
  // then the write-plan operations, and every other name goes to wrap_operations::run.
  if (const nlohmann::json* operation = member(request, "operation");
      operation != nullptr && operation->get<std::string>() != "predicate") {
    if (semijoin_operations::handles(operation->get<std::string>())) {
      return semijoin_operations::run(operation->get<std::string>(), request, rewriter);
    }
    if (write_plan_operations::handles(operation->get<std::string>())) {
      return write_plan_operations::run(operation->get<std::string>(), request, rewriter);
    }
    return wrap_operations::run(operation->get<std::string>(), request, rewriter);
  }

  auto parsed = quorvel::sql::parse_query_with_dialect(text_member(request, "sql"), rewriter.dialect());
  if (!parsed) return fail(RewriteError::parse(std::move(parsed).error()));
  ast::AstStatement statement = std::move(parsed).value();
  // An UPDATE skips the block analysis below and is handled entirely by run_update.
  if (ast::AstUpdate* update = statement.as<ast::AstUpdate>()) return run_update(rewriter, *update, request);

  rw::RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  ast::AstSelectBlock* block = nullptr;
  // For a query the output mapping is built from the SELECT block and the catalog; a body that is
  // not one SELECT block leaves block null and ends in the usage error below.
  if (ast::AstQuery* query = statement.as<ast::AstQuery>()) {
    block = query->body->as<ast::AstSelectBlock>();
    if (block != nullptr) {
      auto mapping = rw::select_output_column_mapping(*block, rewriter.catalog());
      if (!mapping) return fail(mapping.error());
      context.output_mapping = std::move(mapping).value();
    }
  } else if (ast::AstInsert* insert = statement.as<ast::AstInsert>()) {
    // For INSERT ... SELECT the sink is the inserted table and the mapping comes from the insert
    // itself; an INSERT without a source, or whose source is no SELECT block, leaves block null,
    // though a mapping error is reported first.
    if (insert->source) block = insert->source->body->as<ast::AstSelectBlock>();
    context.sink = quorvel::names::TableName::from_object_name(insert->table).text();
    auto mapping = rw::insert_select_mapping(*insert);
    if (!mapping) return fail(mapping.error());
    context.output_mapping = std::move(mapping).value();
  }
  if (block == nullptr) throw UsageError{"the statement must be one SELECT block, an INSERT ... SELECT or an UPDATE"};

  // The block is analysed with id 0; its direct tables and the sink decide which policies apply,
  // and is_aggregate decides both how each filter is built and where it is added.
  const quorvel::sql::SelectAnalysis analysis =
      quorvel::sql::SelectAnalysis::from_select_with_id(*block, 0, rewriter.aggregate_registry());
  const rw::ScopePolicyResolution resolved = rw::resolve_scope_policies(
      rewriter.policy_store(), analysis.table_scope.direct_tables, context.sink, false, {}, {});

  PrettyWriter out;
  out.begin_object();
  out.key("is_aggregate");
  out.boolean(analysis.is_aggregate);
  out.key("diagnostics");
  resolved.diagnostics.write_json(out);
  out.key("policies");
  out.begin_array();
  // Predicates are collected while their entries are written and added to the block only at the
  // end, so each entry shows the predicate alone and "sql" shows the block after all of them.
  std::vector<ast::AstExpr> predicates;
  for (const rw::ApplicablePolicy& entry : resolved.applicable) {
    const quorvel::policy::PolicyIr::Zvk& policy = entry.policy->zvk();
    const rw::ConstraintExprCtx ctx{rewriter.policy_store(), entry.id, &rewriter.stats()};
    // The missing-source flag is true only for the RequiredSourceMissing verdict.
    auto predicate = rw::build_zvk_filter_expr(
        policy.sources, policy.constraint, policy.sink_alias, policy.source_aliases,
        entry.verdict == rw::ApplicabilityVerdict::RequiredSourceMissing, context, analysis.table_scope,
        analysis.is_aggregate, ctx);
    // An error on any policy abandons the run: the partly written object in out is never printed,
    // only the error object from fail.
    if (!predicate) return fail(predicate.error());
    out.begin_object();
    out.key("id");
    out.uint64(entry.id);
    out.key("verdict");
    out.string(verdict_name(entry.verdict));
    out.key("predicate");
    out.string(quorvel::sql::render_expr(predicate.value()));
    out.end_object();
    predicates.push_back(std::move(predicate).value());
  }
  out.end_array();

  // "table" is required; "alias" may be absent or null but must otherwise be a string. The
  // pushdown predicates are only printed, never added to the statement.
  if (const nlohmann::json* pushdown = member(request, "join_pushdown")) {
    const std::string table = text_member(*pushdown, "table");
    std::optional<ast::AstIdent> alias;
    if (member(*pushdown, "alias") != nullptr) alias = quorvel::sql::ident_for_name(text_member(*pushdown, "alias"));
    out.key("join_pushdown");
    out.begin_array();
    // Candidates are looked up by the table key built from the request's table text, and each gets
    // its own constraint context with that candidate's id.
    for (quorvel::policy_store::PolicyId id :
         rewriter.policy_store().join_pushdown_candidates(quorvel::names::TableKey::from_source(table))) {
      const rw::ConstraintExprCtx ctx{rewriter.policy_store(), id, &rewriter.stats()};
      auto predicate = rw::join_pushdown_expr(rewriter.policy_store().entry(id)->policy, ctx, table, alias,
                                              rewriter.catalog(), context);
      if (!predicate) return fail(predicate.error());
      out.begin_object();
      out.key("id");
      out.uint64(id);
      out.key("predicate");
      out.string(quorvel::sql::render_expr(predicate.value()));
      out.end_object();
    }
    out.end_array();
  }

  // Each predicate is ANDed into the block separately, in policy order; with is_aggregate true it
  // goes into HAVING, otherwise into WHERE.
  for (ast::AstExpr& predicate : predicates) {
    const auto added = rw::add_filter(*block, std::move(predicate), analysis.is_aggregate);
    if (!added) return fail(added.error());
  }
  out.key("sql");
  out.string(quorvel::sql::render_statement(statement));
  out.end_object();
  std::cout << out.text() << "\n";
  return 0;
}

}  // namespace

// Takes no arguments; the request is read whole from standard input before parsing.
int main(int argc, char**) {
  if (argc != 1) {
    std::cerr << "usage: sql-policy-predicate < request.json\n";
    return 2;
  }
  const std::string text(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
  // Three exception kinds map to exit 2: UsageError from this file, RequestError from the wrapper
  // operations, and JSON parse or type errors; rewrite errors are returned by run as exit 1.
  try {
    return run(nlohmann::json::parse(text));
  } catch (const UsageError& error) {
    std::cerr << "sql-policy-predicate: " << error.message << "\n";
    return 2;
  } catch (const wrap_operations::RequestError& error) {
    std::cerr << "sql-policy-predicate: " << error.message << "\n";
    return 2;
  } catch (const nlohmann::json::exception& error) {
    std::cerr << "sql-policy-predicate: bad request: " << error.what() << "\n";
    return 2;
  }
}
