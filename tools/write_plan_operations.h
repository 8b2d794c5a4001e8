#pragma once

// The write-plan operations of sql-policy-predicate (a development aid), so that the enforced
// UPDATE and MERGE can be run against a real database. Chosen by the request's "operation"; the
// rewriter is already configured from the request ("catalog", "policies", ...):
//
//   "update_plan": {"sql": "UPDATE ...", "ui_mode": "approval" | "edited_rows", "endpoint": "..."}
//                  plans the UPDATE's scope (sink: the target) and applies every action to its
//                  WHERE ("ui_mode" absent: no review mode);
//   "merge_plan":  {"sql": "MERGE INTO ..."}
//                  plans the filters of the MERGE source and wraps a plain-table source with them.
//
// Each prints {"sql": text, "diagnostics": {...}} (plus "followup" where there is one); a core
// error prints {"error": text, "kind": code} and gives 1.

#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "quorvel-core/json/pretty_writer.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/write_plans.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/sql/source_tables.h"
#include "policy_wrap_operations.h"

namespace write_plan_operations {

namespace rw = quorvel::rewriter;
namespace ast = sql_syntax;
using wrap_operations::fail;
using wrap_operations::RequestError;

inline int print_result(const ast::AstStatement& statement, const rw::ScopePlanDiagnostics& diagnostics,
                        const std::optional<std::string>& followup = std::nullopt) {
  quorvel::json::PrettyWriter out;
  out.begin_object();
  out.key("sql");
  out.string(quorvel::sql::render_statement(statement));
  out.key("diagnostics");
  diagnostics.write_json(out);
  if (followup) {
    out.key("followup");
    out.string(*followup);
  }
  out.end_object();
  std::cout << out.text() << "\n";
  return 0;
}

inline int update_plan(const rw::QuorvelRewriter& rewriter, ast::AstStatement& statement,
                       const nlohmann::json& request) {
  ast::AstUpdate* update = statement.as<ast::AstUpdate>();
  if (update == nullptr) throw RequestError{"the statement must be an UPDATE"};
  const ast::AstNamedTable* target = update->target.relation.as<ast::AstNamedTable>();
  if (target == nullptr) throw RequestError{"the UPDATE target must be a named table"};
  const std::string target_text = quorvel::names::TableName::from_object_name(target->name).text();

  rw::RewriteContext context;
  context.sink = target_text;
  context.output_mapping =
      rw::update_output_column_mapping(update->target.relation, update->assignments, rewriter.catalog());
  context.ui_stream_endpoint = wrap_operations::optional_text(request, "endpoint");
  if (const auto mode = wrap_operations::optional_text(request, "ui_mode")) {
    if (*mode == "approval") {
      context.ui_mode = rw::UiScopeMode::UpdateApproval;
    } else if (*mode == "edited_rows") {
      context.ui_mode = rw::UiScopeMode::UpdateEditedRows;
    } else {
      throw RequestError{"\"ui_mode\" must be \"approval\" or \"edited_rows\""};
    }
  }
  const quorvel::sql::TableScope scope = rw::update_table_scope(*update);
  auto plan = rw::plan_update_scope(rewriter.policy_store(), &rewriter.stats(), scope, target_text, context);
  if (!plan) return fail(plan.error());
  const auto applied = rw::apply_update_scope_plan(plan.value(), update->assignments, update->selection, context,
                                                   rewriter.policy_store(), scope, rewriter.catalog(), target_text,
                                                   rewriter.ui_followup());
  if (!applied) return fail(applied.error());
  return print_result(statement, plan.value().diagnostics, rewriter.ui_followup().take());
}

inline int merge_plan(const rw::QuorvelRewriter& rewriter, ast::AstStatement& statement) {
  ast::AstMerge* merge = statement.as<ast::AstMerge>();
  if (merge == nullptr) throw RequestError{"the statement must be a MERGE"};
  std::optional<quorvel::names::TableKey> target;
  if (const auto* named = merge->target.as<ast::AstNamedTable>()) {
    target = quorvel::names::TableKey::from_source(quorvel::names::TableName::from_object_name(named->name).text());
  }
  const quorvel::sql::OrderedTableKeySet tables = quorvel::sql::table_factor_source_tables(merge->source);
  auto plan = rw::plan_merge_source_filters(rewriter.policy_store(), &rewriter.stats(), tables, merge->source,
                                            target ? &*target : nullptr);
  if (!plan) return fail(plan.error());
  if (!plan.value().filters.empty()) {
    const auto filtered =
        rw::filter_table_factor(merge->source, rw::join_conjuncts(std::move(plan.value().filters)));
    if (!filtered) return fail(filtered.error());
  }
  return print_result(statement, plan.value().diagnostics);
}

// Whether `operation` is one of these.
inline bool handles(const std::string& operation) {
  return operation == "update_plan" || operation == "merge_plan";
}

inline int run(const std::string& operation, const nlohmann::json& request, const rw::QuorvelRewriter& rewriter) {
  auto parsed = quorvel::sql::parse_query_with_dialect(wrap_operations::text(request, "sql"), rewriter.dialect());
  if (!parsed) return fail(quorvel::diagnostics::RewriteError::parse(std::move(parsed).error()));
  ast::AstStatement statement = std::move(parsed).value();
  if (operation == "update_plan") return update_plan(rewriter, statement, request);
  return merge_plan(rewriter, statement);
}

}  // namespace write_plan_operations
