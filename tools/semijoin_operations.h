#pragma once

// The IN and EXISTS join rewrites as operations of sql-policy-predicate (a development aid), so
// that the rewritten blocks can be run against a real database. The rewriter is already
// configured from the request ("catalog", "policies", ...):
//
//   "in_joins":     {"sql": "SELECT ..."} turns the IN conjuncts of the query's SELECT body into
//                   joins, then applies their filters to the block (aggregating or not, as it
//                   then stands);
//   "exists_joins": {"sql": "SELECT ..."} turns its EXISTS conjuncts into joins.
//
// Each prints {"sql": text, "handled": [policy ids, ascending], "replacements": [{"conjunct": n,
// "policy": id, "from": i, "join": j}, ...]}; a core error prints {"error": text, "kind": code}
// and gives 1.

#include <algorithm>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "policy_wrap_operations.h"
#include "quorvel-core/json/pretty_writer.h"
#include "quorvel-core/rewriter/in_exists_joins.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/render.h"

namespace semijoin_operations {

namespace rw = quorvel::rewriter;
namespace ast = sql_syntax;

inline bool handles(const std::string& operation) { return operation == "in_joins" || operation == "exists_joins"; }

inline int print(const ast::AstStatement& statement, const rw::PolicyIdSet& handled,
                 std::span<const rw::SemijoinReplacement> replacements) {
  std::vector<quorvel::policy_store::PolicyId> ids(handled.begin(), handled.end());
  std::sort(ids.begin(), ids.end());
  quorvel::json::PrettyWriter out;
  out.begin_object();
  out.key("sql");
  out.string(quorvel::sql::render_statement(statement));
  out.key("handled");
  out.begin_array();
  for (quorvel::policy_store::PolicyId id : ids) out.uint64(id);
  out.end_array();
  out.key("replacements");
  out.begin_array();
  for (const rw::SemijoinReplacement& replacement : replacements) {
    out.begin_object();
    out.key("conjunct");
    out.uint64(replacement.conjunct_position);
    out.key("policy");
    out.uint64(replacement.policy_id);
    out.key("from");
    out.uint64(replacement.from_index);
    out.key("join");
    out.uint64(replacement.join_index);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  std::cout << out.text() << "\n";
  return 0;
}

inline int run(const std::string& operation, const nlohmann::json& request, const rw::QuorvelRewriter& rewriter) {
  auto parsed = quorvel::sql::parse_query_with_dialect(wrap_operations::text(request, "sql"), rewriter.dialect());
  if (!parsed) return wrap_operations::fail(quorvel::diagnostics::RewriteError::parse(std::move(parsed).error()));
  ast::AstStatement statement = std::move(parsed).value();
  ast::AstSelectBlock& block = wrap_operations::body_block(wrap_operations::query_of(statement));
  if (operation == "exists_joins") {
    auto joined = rewriter.rewrite_exists_subqueries_as_joins_impl(block);
    if (!joined) return wrap_operations::fail(joined.error());
    return print(statement, joined.value().handled, joined.value().replacements);
  }
  auto joined = rewriter.rewrite_in_subqueries_as_joins_impl(block);
  if (!joined) return wrap_operations::fail(joined.error());
  if (!joined.value().filters.empty()) {
    rw::RewriteContext context;
    context.aggregate_registry = rewriter.aggregate_registry();
    const bool aggregates =
        quorvel::sql::SelectAnalysis::from_select_with_id(block, 0, rewriter.aggregate_registry()).is_aggregate;
    const auto applied = rw::apply_in_semijoin_policy_filters(block, joined.value().filters, aggregates, context);
    if (!applied) return wrap_operations::fail(applied.error());
  }
  return print(statement, joined.value().handled, joined.value().replacements);
}

}  // namespace semijoin_operations
