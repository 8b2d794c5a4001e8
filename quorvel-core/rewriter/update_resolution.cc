#include "quorvel-core/rewriter/update_resolution.h"

#include <string>
#include <utility>
#include <variant>

#include "quorvel-core/text/unicode.h"

#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/sql/builders.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using sql_syntax::AstExpr;

namespace {

void add_where_filter(sql_syntax::Box<AstExpr>& where, AstExpr filter) {
  if (where) {
    where = and_expr(std::move(*where), std::move(filter));
  } else {
    where = std::move(filter);
  }
}

Status apply_ui_update_resolution(const RewriteContext& context) {
  switch (context.ui_mode) {
    case UiScopeMode::UpdateApproval:
    case UiScopeMode::UpdateEditedRows:
      // The review filter and the follow-up UPDATE come with the UI review SQL. Until then an
      // UPDATE under a UI policy fails closed rather than run unreviewed.
      return Status::failure(RewriteError::unsupported_statement("UI resolution on UPDATE is not available yet"));
    case UiScopeMode::Off:
    case UiScopeMode::InsertTarget:
    case UiScopeMode::QueryScope:
      break;
  }
  return Status::failure(
      RewriteError::unsupported_statement("UI resolution for UPDATE requires update-specific rewrite mode"));
}

}  // namespace

Result<AstExpr> update_tuple_udf_pass_filter(AstExpr predicate, std::string_view function_name) {
  if (text::ascii_iequals(function_name, "kill") || text::ascii_iequals(function_name, "quorvel_kill")) {
    return sql::quorvel_kill_pass_filter(std::move(predicate));
  }
  return Result<AstExpr>::failure(RewriteError::unsupported_statement(
      "tuple UDF resolution '" + std::string(function_name) +
      "' on UPDATE is not supported yet; use ON FAIL REMOVE or KILL"));
}

Status apply_update_resolution(
    std::span<const sql_syntax::AstAssignment> /*assignments*/, sql_syntax::Box<AstExpr>& where, AstExpr predicate,
    policy::Resolution resolution, const std::optional<std::string>& /*description*/, const RewriteContext& context,
    const policy_store::PolicyStore& /*store*/, policy_store::PolicyId /*policy_id*/,
    const policy::PolicyIr& /*policy*/, const sql::TableScope& /*scope*/, const policy::TableCatalog& /*catalog*/,
    std::string_view /*target*/, UiFollowupCell& /*followup*/) {
  // The arguments left unnamed feed the UI review of an UPDATE (review columns, identity
  // columns, the follow-up statement), which is not built yet.
  using policy::Resolution;
  if (std::holds_alternative<Resolution::Remove>(resolution.value)) {
    add_where_filter(where, std::move(predicate));
    return ok_status();
  }
  if (std::holds_alternative<Resolution::RelationUdf>(resolution.value)) {
    return Status::failure(
        RewriteError::unsupported_statement("relation UDF resolution on UPDATE is not supported yet"));
  }
  if (std::holds_alternative<Resolution::Ui>(resolution.value)) return apply_ui_update_resolution(context);
  const Resolution::Udf* udf = std::get_if<Resolution::Udf>(&resolution.value);
  auto filter = update_tuple_udf_pass_filter(std::move(predicate), udf != nullptr ? udf->name : "quorvel_kill");
  if (!filter) return Status::failure(std::move(filter).error());
  add_where_filter(where, std::move(filter).value());
  return ok_status();
}

}  // namespace quorvel::rewriter
