#pragma once

// Review SQL for policies resolved by a person: a failing row is handed with its columns and
// the policy's texts to a review function of the database, and kept only when that function
// returns true. For an UPDATE whose reviewed rows come back edited, a follow-up UPDATE reads
// them back from the review stream.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// What one Ui policy hands to its review.
struct UiResolutionSpec {
  std::string constraint;  // the constraint text as registered
  std::optional<std::string> description;
  std::optional<std::string> sink;  // compared with a write target by the scope's checks
  policy_store::PolicyId policy_id = 0;
};

// The review columns: names (as the JSON lists them) and the expressions passed for them.
struct UiColumns {
  std::vector<std::string> names;
  std::vector<sql_syntax::AstExpr> exprs;
};

// CASE WHEN predicate THEN true ELSE address_violating_rows(columns..., constraint,
// description, column-name JSON, endpoint) END. Names the block's computed items first (the
// block keeps those aliases). A missing description or endpoint is passed as ''.
Result<sql_syntax::AstExpr> ui_pass_filter(sql_syntax::AstExpr predicate, sql_syntax::AstSelectBlock& block,
                                           const UiResolutionSpec& spec, const policy_store::PolicyStore& store,
                                           const policy::PolicyIr& policy,
                                           const std::optional<std::string>& stream_endpoint,
                                           const sql::TableScope& scope, const policy::TableCatalog& catalog);

// The policy's own source columns (table.column, qualified the way the block names the table),
// then the block's output columns with the expressions that produce them.
Result<UiColumns> collect_ui_udf_columns(const sql_syntax::AstSelectBlock& block,
                                         const policy_store::PolicyStore& store, policy_store::PolicyId policy_id,
                                         const policy::PolicyIr& policy, const sql::TableScope& scope,
                                         const policy::TableCatalog& catalog);

// The review columns of an UPDATE: each assigned column and each identity column read from the
// target (`target` as printed), then collected as for a SELECT block.
Result<UiColumns> collect_ui_update_udf_columns(std::span<const sql_syntax::AstAssignment> assignments,
                                                std::string_view target, const policy_store::PolicyStore& store,
                                                policy_store::PolicyId policy_id, const policy::PolicyIr& policy,
                                                const sql::TableScope& scope, const policy::TableCatalog& catalog,
                                                std::span<const std::string> identity_columns);

// CASE WHEN predicate THEN true ELSE quorvel_ui_approve(columns..., constraint, description,
// column-name JSON) END.
Result<sql_syntax::AstExpr> ui_approval_pass_filter_from_columns(sql_syntax::AstExpr predicate,
                                                                 std::span<const std::string> names,
                                                                 std::vector<sql_syntax::AstExpr> exprs,
                                                                 std::string_view constraint,
                                                                 const std::optional<std::string>& description);

// The identifier an assignment sets (the last part of its single target), kept as written.
Result<sql_syntax::AstIdent> assignment_column_ident(const sql_syntax::AstAssignment& assignment);
// Its text.
Result<std::string> assignment_column_name(const sql_syntax::AstAssignment& assignment);

// The review stream's columns: the identity columns, then each assigned column not yet listed.
Result<std::vector<std::string>> ui_edited_update_stream_column_names(
    std::span<const sql_syntax::AstAssignment> assignments, std::span<const std::string> identity_columns);

// SELECT T.c AS c, ... (no FROM) over the stream columns: the block an edited-rows UPDATE
// reviews. Identity columns print as catalog names, assigned columns as written.
Result<sql_syntax::AstSelectBlock> ui_edited_update_review_block(
    std::string_view target, std::span<const sql_syntax::AstAssignment> assignments,
    std::span<const std::string> identity_columns);

// UPDATE T SET c = staged.c, ... FROM (SELECT * FROM read_csv('<endpoint>', delim = '\t',
// header = false, names = [...])) AS staged WHERE T.k = staged.k AND ...: writes the edited rows
// back. `target` is the table's name as printed. The statement is built as a tree and printed,
// so no name and no endpoint can change it.
Result<std::string> ui_edited_update_followup_sql(std::string_view target,
                                                  std::span<const sql_syntax::AstAssignment> assignments,
                                                  std::span<const std::string> identity_columns,
                                                  const std::optional<std::string>& stream_endpoint);

// What a Ui policy adds to an UPDATE: the filter for its WHERE and, in the edited-rows mode, the
// follow-up UPDATE that writes the reviewed rows back.
struct UiUpdateReview {
  sql_syntax::AstExpr filter;
  std::optional<std::string> followup;
};

// The review of one Ui policy on an UPDATE of `target` (as printed), whose identity columns are
// the target's unique columns in the catalog. Approval: quorvel_ui_approve over the assigned
// and identity columns. Edited rows: address_violating_rows over the review stream's columns,
// and the follow-up statement.
Result<UiUpdateReview> ui_update_review(std::span<const sql_syntax::AstAssignment> assignments,
                                        sql_syntax::AstExpr predicate, const UiResolutionSpec& spec,
                                        bool edited_rows, const std::optional<std::string>& stream_endpoint,
                                        const policy_store::PolicyStore& store, const policy::PolicyIr& policy,
                                        const sql::TableScope& scope, const policy::TableCatalog& catalog,
                                        std::string_view target);

}  // namespace quorvel::rewriter
