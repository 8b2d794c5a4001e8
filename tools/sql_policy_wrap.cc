// sql-policy-wrap: a development aid that shows the resolution wrappers and review SQL the
// rewriter builds, so that they can be run against a real database. It reads one JSON request on
// standard input, selected by "operation":
//
//   {"operation": "tuple", "sql": "SELECT ...", "predicate": "...", "function": "quorvel_kill"}
//       wraps the query's SELECT body with the tuple (or KILL) wrapper, then remaps its ORDER BY;
//   {"operation": "relation", "sql": "...", "predicates": ["...", ...], "function": "audit_batch"}
//       wraps the query with the relation wrapper over combine_violation_exprs of the predicates;
//   {"operation": "aliases", "sql": "SELECT ..."}
//       gives the body's unnamed computed items their aliases;
//   {"operation": "ui_filter", "policies": ["..."], "catalog": {...} (optional), "sql": "SELECT ...",
//    "predicate": "...", "policy_id": 0, "endpoint": "..." (optional)}
//       ANDs the review filter of the policy into the body's WHERE;
//   {"operation": "ui_update", "policies": ["..."], "catalog": {...}, "sql": "UPDATE ...",
//    "predicate": "...", "policy_id": 0, "mode": "approval" | "edited_rows", "endpoint": "..."}
//       applies the policy's review to the UPDATE ("followup": the follow-up UPDATE, if any).
//
// and prints {"sql": text} (plus "followup" where there is one). A core error prints
// {"error": text, "kind": code} and exits 1; a malformed request exits 2.
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/json/pretty_writer.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_compile.h"
#include "quorvel-core/policy/policy_text.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/rewriter/resolution_wrappers.h"
#include "quorvel-core/rewriter/ui_resolution.h"
#include "quorvel-core/sql/table_scope.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"

namespace {

using quorvel::diagnostics::RewriteError;
using quorvel::json::PrettyWriter;
namespace rw = quorvel::rewriter;
namespace ast = sql_syntax;

// Thrown for a request of the wrong shape; main catches it, prints the message on standard error
// and exits 2.
struct UsageError {
  std::string message;
};

// Core errors go to standard output as a JSON object holding the error text and its kind code, and
// the caller returns the 1 as the exit status.
int fail(const RewriteError& error) {
  PrettyWriter out;
  out.begin_object();
  out.key("error");
  out.string(error.to_string());
  out.key("kind");
  out.string(error.kind_code());
  out.end_object();
  std::cout << out.text() << "\n";
  return 1;
}

// Renders the whole statement, not just the changed part; "followup" is written only when a review
// produced one. Always returns 0.
int print_sql(const ast::AstStatement& statement, const std::optional<std::string>& followup = std::nullopt) {
  PrettyWriter out;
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

// A missing, null or non-string field is a usage error naming the field.
std::string text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) throw UsageError{std::string("\"") + name + "\" must be a string"};
  return it->get<std::string>();
}

// Rejects INSERT, UPDATE and any other non-query statement with a usage error.
ast::AstQuery& query_of(ast::AstStatement& statement) {
  ast::AstQuery* query = statement.as<ast::AstQuery>();
  if (query == nullptr) throw UsageError{"the statement must be a query"};
  return *query;
}

// A set operation or any other body that is not one SELECT block is rejected.
ast::AstSelectBlock& body_block(ast::AstQuery& query) {
  ast::AstSelectBlock* block = query.body->as<ast::AstSelectBlock>();
  if (block == nullptr) throw UsageError{"the query body must be one SELECT block"};
  return *block;
}

// Predicates are read the way the rewriter reads constraints.
auto parse_expr(std::string_view text) {
  return quorvel::sql::parse_projection_expr(text, quorvel::sql::constraint_dialect());
}

// An absent or null field gives nullopt; any other non-string value is a usage error through
// text_member.
std::optional<std::string> optional_text(const nlohmann::json& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end() || it->is_null()) return std::nullopt;
  return text_member(request, name);
}

// The store and catalog a review request describes. Policies are compiled as registration does.
struct ReviewSetup {
  // Holds the request's policies; the catalog stays default-constructed when the request has no
  // "catalog".
  quorvel::policy_store::PolicyStore store;
  quorvel::policy::TableCatalog catalog;
};

// "policies" is required, and request.at throws a JSON error (exit 2) when it is missing. A policy
// whose constraint does not compile is still registered, without a parsed constraint; only a
// policy-text parse error stops setup.
std::optional<RewriteError> set_up(ReviewSetup& setup, const nlohmann::json& request,
                                   const quorvel::sql::AggregateRegistry& registry) {
  if (auto it = request.find("catalog"); it != request.end()) {
    auto snapshot = quorvel::policy::CatalogSnapshot::from_json(it->dump());
    if (!snapshot) throw UsageError{"catalog: " + snapshot.error().text()};
    setup.catalog = quorvel::policy::TableCatalog::from_snapshot(std::move(snapshot).value());
  }
  for (const nlohmann::json& text : request.at("policies")) {
    auto policy = quorvel::policy::parse_policy_text(text.get<std::string>());
    if (!policy) return RewriteError::policy_parse(std::move(policy).error());
    auto compiled = quorvel::policy::parse_policy_constraint_with_registry(policy.value().zvk().constraint, registry);
    std::optional<quorvel::policy::ParsedPolicyConstraint> parsed;
    if (compiled) parsed = std::move(compiled).value();
    setup.store.register_maybe_parsed(std::move(policy).value(), std::move(parsed));
  }
  return std::nullopt;
}

// The id is the one the request names, passed through as given.
rw::UiResolutionSpec review_spec(const quorvel::policy::PolicyIr& policy, quorvel::policy_store::PolicyId id) {
  const auto& zvk = policy.zvk();
  return rw::UiResolutionSpec{zvk.constraint, zvk.description, zvk.sink, id};
}

// The named policy must exist in the set-up store, else a usage error. The review pass filter is
// built over the body block's own table scope and ANDed in with the aggregate flag false, so it
// goes into WHERE even when the block aggregates.
int run_ui_filter(ast::AstStatement& statement, const nlohmann::json& request,
                  const quorvel::sql::AggregateRegistry& registry) {
  ReviewSetup setup;
  if (auto error = set_up(setup, request, registry)) return fail(*error);
  const auto id = request.at("policy_id").get<quorvel::policy_store::PolicyId>();
  const auto* entry = setup.store.entry(id);
  if (entry == nullptr) throw UsageError{"no policy with that id"};
  auto predicate = parse_expr(text_member(request, "predicate"));
  if (!predicate) return fail(predicate.error());
  ast::AstSelectBlock& block = body_block(query_of(statement));
  const quorvel::sql::TableScope scope = quorvel::sql::TableScope::from_select(block);
  auto filter = rw::ui_pass_filter(std::move(predicate).value(), block, review_spec(entry->policy, id), setup.store,
                                   entry->policy, optional_text(request, "endpoint"), scope, setup.catalog);
  if (!filter) return fail(filter.error());
  const auto added = rw::add_filter(block, std::move(filter).value(), false);
  if (!added) return fail(added.error());
  return print_sql(statement);
}

// The review of an UPDATE in one of the two modes, as the UPDATE resolution applies it.
int run_ui_update(ast::AstStatement& statement, const nlohmann::json& request,
                  const quorvel::sql::AggregateRegistry& registry) {
  ReviewSetup setup;
  if (auto error = set_up(setup, request, registry)) return fail(*error);
  const auto id = request.at("policy_id").get<quorvel::policy_store::PolicyId>();
  const auto* entry = setup.store.entry(id);
  if (entry == nullptr) throw UsageError{"no policy with that id"};
  ast::AstUpdate* update = statement.as<ast::AstUpdate>();
  if (update == nullptr) throw UsageError{"the statement must be an UPDATE"};
  const ast::AstNamedTable* target = update->target.relation.as<ast::AstNamedTable>();
  if (target == nullptr) throw UsageError{"the UPDATE target must be a named table"};
  const std::string target_text = quorvel::names::TableName::from_object_name(target->name).text();
  auto predicate = parse_expr(text_member(request, "predicate"));
  if (!predicate) return fail(predicate.error());
  // Only the exact string "edited_rows" sets the flag; "approval" or any other string leaves it
  // false. The target's table scope is empty here, unlike ui_filter, which scopes the block.
  auto review = rw::ui_update_review(update->assignments, std::move(predicate).value(), review_spec(entry->policy, id),
                                     text_member(request, "mode") == "edited_rows", optional_text(request, "endpoint"),
                                     setup.store, entry->policy, quorvel::sql::TableScope{}, setup.catalog, target_text);
  if (!review) return fail(review.error());
  ast::AstExpr filter = std::move(review.value().filter);
  std::optional<std::string> followup = std::move(review.value().followup);
  // The review filter is ANDed after the UPDATE's existing WHERE, or becomes the WHERE when there
  // is none, e.g. WHERE a > 1 becomes a > 1 AND the filter.
  update->selection = update->selection ? rw::and_expr(std::move(*update->selection), std::move(filter))
                                        : std::move(filter);
  return print_sql(statement, followup);
}

int run(const nlohmann::json& request) {
  // "operation" and "sql" are both required; the SQL is parsed with parse_query before the
  // operation is checked, so an unparsable statement prints a rewrite error even for an unknown
  // operation.
  const std::string operation = text_member(request, "operation");
  // Every operation here uses the DuckDB context's aggregate registry, both to compile review
  // constraints and to remap ORDER BY and build the relation wrapper.
  const quorvel::sql::AggregateRegistry& registry = quorvel::sql::DialectContext::duckdb().aggregates();
  auto parsed = quorvel::sql::parse_query(text_member(request, "sql"));
  if (!parsed) return fail(RewriteError::parse(std::move(parsed).error()));
  ast::AstStatement statement = std::move(parsed).value();

  if (operation == "ui_filter") return run_ui_filter(statement, request, registry);
  if (operation == "ui_update") return run_ui_update(statement, request, registry);
  if (operation == "aliases") {
    rw::ensure_projection_aliases(body_block(query_of(statement)));
    return print_sql(statement);
  }
  if (operation == "tuple") {
    // The body block is moved into the wrapper and the query body is replaced by the result; ORDER
    // BY is remapped only after that replacement, so it is resolved against the wrapped body.
    ast::AstQuery& query = query_of(statement);
    auto predicate = parse_expr(text_member(request, "predicate"));
    if (!predicate) return fail(predicate.error());
    auto wrapped = rw::wrap_select_with_tuple_resolution(std::move(body_block(query)), std::move(predicate).value(),
                                                         text_member(request, "function"));
    if (!wrapped) return fail(wrapped.error());
    *query.body = ast::AstQueryBody(std::move(wrapped).value());
    const auto remapped = rw::remap_order_by_for_tuple_resolution(query, registry);
    if (!remapped) return fail(remapped.error());
    return print_sql(statement);
  }
  if (operation == "relation") {
    std::vector<ast::AstExpr> predicates;
    // "predicates" is required; each text is parsed in order and the first one that fails ends the
    // run.
    for (const nlohmann::json& text : request.at("predicates")) {
      auto predicate = parse_expr(text.get<std::string>());
      if (!predicate) return fail(predicate.error());
      predicates.push_back(std::move(predicate).value());
    }
    // The whole query is moved into the wrapper over one combined violation expression; the result
    // becomes a new statement and the parsed one is not used again.
    auto wrapped = rw::wrap_query_with_relation_resolution(std::move(query_of(statement)),
                                                           rw::combine_violation_exprs(std::move(predicates)),
                                                           text_member(request, "function"), registry);
    if (!wrapped) return fail(wrapped.error());
    return print_sql(ast::AstStatement(std::move(wrapped).value()));
  }
  // Reached only after the SQL has parsed and no name matched.
  throw UsageError{"unknown operation " + operation};
}

}  // namespace

// Takes no arguments; the request is read whole from standard input.
int main(int argc, char**) {
  if (argc != 1) {
    std::cerr << "usage: sql-policy-wrap < request.json\n";
    return 2;
  }
  const std::string text(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
  try {
    // UsageError and JSON parse or type errors exit 2 with a message on standard error; core
    // errors are printed by run and exit 1.
    return run(nlohmann::json::parse(text));
  } catch (const UsageError& error) {
    std::cerr << "sql-policy-wrap: " << error.message << "\n";
    return 2;
  } catch (const nlohmann::json::exception& error) {
    std::cerr << "sql-policy-wrap: bad request: " << error.what() << "\n";
    return 2;
  }
}
