#pragma once

// Putting one policy's pass predicate into an UPDATE's WHERE in the form its resolution asks
// for. An UPDATE has no SELECT block of its own, so its WHERE, which picks the rows it changes,
// is the only place enforcement can go.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewrite_context.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// ANDs the filter the resolution asks for to the right of `where` (or makes it the WHERE):
// Remove keeps the rows that pass, Kill (and a Udf named kill or quorvel_kill) aborts the
// statement when a row to be changed fails. Any other Udf and every RelationUdf are refused.
// A Ui policy needs one of the two UPDATE review modes of `context`. The WHERE may already be
// extended when an error comes back; the statement is then abandoned.
Status apply_update_resolution(
    std::span<const sql_syntax::AstAssignment> assignments, sql_syntax::Box<sql_syntax::AstExpr>& where,
    sql_syntax::AstExpr predicate, policy::Resolution resolution, const std::optional<std::string>& description,
    const RewriteContext& context, const policy_store::PolicyStore& store, policy_store::PolicyId policy_id,
    const policy::PolicyIr& policy, const sql::TableScope& scope, const policy::TableCatalog& catalog,
    std::string_view target, UiFollowupCell& followup);

// The filter of a tuple-function resolution on UPDATE: the fail-closed kill filter for a
// function named kill or quorvel_kill (any ASCII case); any other name is refused, since an
// UPDATE never calls a policy's own tuple function.
Result<sql_syntax::AstExpr> update_tuple_udf_pass_filter(
    sql_syntax::AstExpr predicate, std::string_view function_name);

}  // namespace quorvel::rewriter
