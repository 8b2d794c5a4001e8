/*
 * Builds the review calls that a UI-resolution policy adds to a rewritten statement. For a SELECT
 * block, collect_ui_udf_columns gathers the policy's source columns, qualified the way the block
 * names their tables, followed by the block's named output columns. ui_pass_filter then wraps the
 * predicate so that rows failing it go to address_violating_rows with those columns, the
 * constraint, the description, a JSON list of the column names and the stream endpoint. For an
 * UPDATE, ui_update_review takes one of two paths. The approval path calls quorvel_ui_approve over
 * the assigned and identity columns. The edited-rows path also prints a follow-up UPDATE that
 * reads the edited rows back from the endpoint, using the column order fixed by stream_columns.
 */
#include "quorvel-core/rewriter/ui_resolution.h"

#include <utility>
#include <variant>

#include <absl/container/flat_hash_set.h>

#include "quorvel-core/json/pretty_writer.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/names/intern.h"
#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/visit.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using sql_syntax::AstAssignment;
using sql_syntax::AstExpr;
using sql_syntax::AstIdent;
using sql_syntax::AstLiteral;
using sql_syntax::AstSelectBlock;

namespace {

template <class T>
Result<T> refuse(std::string message) {
  // Every refusal in this file is an unsupported-statement error carrying the message, returned as
  // a failed Result of whatever type the caller expects.
  return Result<T>::failure(RewriteError::unsupported_statement(message));
}

// The column-name JSON: a compact array of strings.
std::string column_names_json(std::span<const std::string> names) {
  // The output has no spaces, and each name is escaped by append_json_string. For example, {"t.a",
  // "b"} gives ["t.a","b"], and an empty span gives [].
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_json_string(out, names[i]);
  }
  out.push_back(']');
  return out;
}

AstExpr text_literal(std::string text) { return AstLiteral::string(std::move(text)); }

// The CASE gives TRUE where the predicate holds. Rows where it is false or NULL fall to the
// function call, so the review function sees only rows that fail the predicate.
AstExpr review_filter(AstExpr predicate, std::string_view function, std::vector<AstExpr> args) {
  return sql::case_when(std::move(predicate), AstLiteral::boolean_value(true),
                        sql::function_call(std::string(function), std::move(args)));
}

// A window call cannot be copied into WHERE, where the review call goes.
bool has_window_call(const AstExpr& expr) {
  bool found = false;
  sql_syntax::for_each_descendant(sql_syntax::AstConstNodeRef(&expr), [&](sql_syntax::AstConstNodeRef node) {
    const auto* const* e = std::get_if<const AstExpr*>(&node);
    if (found || e == nullptr) return false;  // a subquery is evaluated on its own
    // Only a call with an OVER clause counts, so plain aggregates pass. Returning !found stops the
    // walk once a window call has been seen.
    if (const auto* call = (*e)->as<sql_syntax::AstFunctionCall>(); call != nullptr && call->over()) found = true;
    return !found;
  });
  return found;
}

bool same_output_name(const sql_syntax::AstSelectListItem& item, std::string_view name) {
  // The output name's text is compared exactly, with case kept. An item that has no output name
  // never matches.
  const AstIdent* own = projection_item_output_name(item);
  return own != nullptr && own->value == name;
}

}  // namespace

Result<UiColumns> collect_ui_udf_columns(const AstSelectBlock& block, const policy_store::PolicyStore& store,
                                         policy_store::PolicyId policy_id, const policy::PolicyIr& policy,
                                         const sql::TableScope& scope, const policy::TableCatalog& catalog) {
  const policy_store::CompiledPolicy* entry = store.entry(policy_id);
  // A missing or inactive policy is refused before any columns are gathered.
  if (entry == nullptr || !entry->active) return refuse<UiColumns>("UI resolution requires a compiled policy");

  absl::flat_hash_set<std::string, names::TextHash, names::TextEq> sources;
  // Each source goes through ColumnKey::create, so it compares in the same form as the table keys
  // in referenced_column_keys.
  for (const std::string& source : policy.zvk().sources) sources.insert(std::string(names::ColumnKey::create(source).text()));

  UiColumns columns;
  absl::flat_hash_set<std::string, names::TextHash, names::TextEq> policy_names;
  // Source columns come first, in the order of referenced_column_keys.
  for (const auto& [table, column] : entry->referenced_column_keys) {
    if (!sources.contains(table.text())) continue;  // a dimension table's column
    // The name is the "table.column" text of the keys; for example, table key payroll and column
    // salary give "payroll.salary". This name goes into the JSON list, and an output column named
    // the same way is later skipped.
    std::string name = std::string(table.text()) + "." + std::string(column.text());
    // A column referenced more than once is passed only once.
    if (!policy_names.insert(name).second) continue;
    // The block names the table by its alias, else by its name as written (a lower-cased key
    // would name another table where quoted names keep their case; main.payroll is payroll to
    // the block); only a table the block does not read itself is named by its key.
    const AstIdent* alias = scope.alias_by_base.get_ident_by_table_key(table.text());
    AstIdent qualifier;
    if (alias != nullptr) {
      qualifier = *alias;
    } else if (const sql::OccurrenceQualifiers written = scope.qualifiers_of(table); !written.empty()) {
      qualifier = written.front();
    } else {
      qualifier = sql::ident_for_name(table.text());
    }
    columns.exprs.push_back(sql::qualified_column_ident(std::move(qualifier), sql::ident_for_name(column.text())));
    columns.names.push_back(std::move(name));
  }

  auto mapping = select_output_column_mapping(block, catalog);
  if (!mapping) return Result<UiColumns>::failure(std::move(mapping).error());
  // An empty mapping means the projection has no named columns to resolve, such as a SELECT * that
  // the catalog could not expand.
  if (mapping.value().empty()) {
    return refuse<UiColumns>(
        "UI resolution requires a named SELECT projection (SELECT * without catalog expansion is not supported)");
  }
  if (!mapping.value().ambiguous.empty()) {
    return refuse<UiColumns>("UI resolution requires unambiguous output column names");
  }
  // Output columns follow in projection order. A name equal to a source column's "table.column"
  // name is skipped, since that column was already added.
  for (const AstIdent& name : projection_output_names(block.projection)) {
    if (policy_names.contains(name.value)) continue;
    // The mapping is looked up by the ASCII-lower-cased name, while the name pushed below keeps
    // the case it was written in.
    const AstExpr* expr = mapping.value().by_name.find(text::ascii_lower(name.value));
    if (expr == nullptr) return refuse<UiColumns>("UI resolution could not resolve output column " + name.value);
    if (has_window_call(*expr)) {
      return refuse<UiColumns>("UI resolution cannot pass window function output column " + name.value);
    }
    columns.names.push_back(name.value);
    columns.exprs.push_back(*expr);
  }
  // The list can be empty only when the policy names no source column of this block and every
  // output column was skipped.
  if (columns.names.empty()) return refuse<UiColumns>("UI resolution requires at least one source or output column");
  return columns;
}

Result<AstExpr> ui_pass_filter(AstExpr predicate, AstSelectBlock& block, const UiResolutionSpec& spec,
                               const policy_store::PolicyStore& store, const policy::PolicyIr& policy,
                               const std::optional<std::string>& stream_endpoint, const sql::TableScope& scope,
                               const policy::TableCatalog& catalog) {
  // The block gets its projection aliases before collect_ui_udf_columns reads its output names,
  // which is why the block is taken by mutable reference.
  ensure_projection_aliases(block);
  auto columns = collect_ui_udf_columns(block, store, spec.policy_id, policy, scope, catalog);
  if (!columns) return Result<AstExpr>::failure(std::move(columns).error());
  UiColumns& collected = columns.value();
  // The arguments are, in order, the collected expressions, the constraint, the description (empty
  // when absent), the names JSON and the endpoint (empty when absent). The JSON names line up one
  // to one with the leading expressions.
  std::vector<AstExpr> args = std::move(collected.exprs);
  args.reserve(args.size() + 4);
  args.push_back(text_literal(spec.constraint));
  args.push_back(text_literal(spec.description.value_or("")));
  args.push_back(text_literal(column_names_json(collected.names)));
  args.push_back(text_literal(stream_endpoint.value_or("")));
  return review_filter(std::move(predicate), "address_violating_rows", std::move(args));
}

Result<AstIdent> assignment_column_ident(const AstAssignment& assignment) {
  // Only a single, non-tuple target with at least one name part is accepted.
  if (assignment.tuple || assignment.targets.size() != 1 || assignment.targets.front().parts.empty()) {
    return refuse<AstIdent>("UI edited UPDATE requires simple column assignment targets");
  }
  // The last part is the column, so t.col gives col. The span is cleared so the ident carries no
  // source position from the user's statement.
  AstIdent ident = assignment.targets.front().parts.back();
  ident.span = {};
  return ident;
}

Result<std::string> assignment_column_name(const AstAssignment& assignment) {
  auto ident = assignment_column_ident(assignment);
  if (!ident) return Result<std::string>::failure(std::move(ident).error());
  return std::move(ident).value().value.str();
}

Result<UiColumns> collect_ui_update_udf_columns(std::span<const AstAssignment> assignments, std::string_view target,
                                                const policy_store::PolicyStore& store,
                                                policy_store::PolicyId policy_id, const policy::PolicyIr& policy,
                                                const sql::TableScope& scope, const policy::TableCatalog& catalog,
                                                std::span<const std::string> identity_columns) {
  // The target as printed reads back as the same name.
  const AstIdent qualifier = AstIdent::plain(std::string(target));
  // The block is built to be read as if its projection were written: target.col AS col for each
  // simple assignment, then any identity column not yet listed.
  AstSelectBlock block;
  for (const AstAssignment& assignment : assignments) {
    auto column = assignment_column_ident(assignment);
    if (!column) continue;  // a tuple of columns gives no single column to review
    block.projection.push_back(
        sql::alias_expr_ident(sql::qualified_column_ident(qualifier, column.value()), column.value()));
  }
  for (const std::string& key : identity_columns) {
    bool present = false;
    // For example, SET status = ... with identity columns {id, status} lists status once and adds
    // only id.
    for (const auto& item : block.projection) present = present || same_output_name(item, key);
    if (present) continue;
    const AstIdent column = sql::ident_for_name(key);
    block.projection.push_back(sql::alias_expr_ident(sql::qualified_column_ident(qualifier, column), column));
  }
  return collect_ui_udf_columns(block, store, policy_id, policy, scope, catalog);
}

Result<AstExpr> ui_approval_pass_filter_from_columns(AstExpr predicate, std::span<const std::string> names,
                                                     std::vector<AstExpr> exprs, std::string_view constraint,
                                                     const std::optional<std::string>& description) {
  // This has the same layout as ui_pass_filter's arguments, without the endpoint.
  std::vector<AstExpr> args = std::move(exprs);
  args.reserve(args.size() + 3);
  args.push_back(text_literal(std::string(constraint)));
  args.push_back(text_literal(description.value_or("")));
  args.push_back(text_literal(column_names_json(names)));
  return review_filter(std::move(predicate), "quorvel_ui_approve", std::move(args));
}

namespace {

// The stream columns as the identifiers to print: identity columns as catalog names, assigned
// columns as the user wrote them.
Result<std::vector<AstIdent>> stream_columns(std::span<const AstAssignment> assignments,
                                             std::span<const std::string> identity_columns) {
  // The follow-up UPDATE matches rows only on these columns, so an empty list is refused.
  if (identity_columns.empty()) {
    return refuse<std::vector<AstIdent>>(
        "UI edited UPDATE requires target row identity columns (primary key or register unique columns in catalog)");
  }
  std::vector<AstIdent> columns;
  absl::flat_hash_set<std::string> listed;
  // Identity columns come first, with duplicates dropped, followed by each assigned column not yet
  // listed. For example, identity {id} with SET name = ..., id = ... gives [id, name]. Unlike
  // collect_ui_update_udf_columns, a tuple assignment here refuses the whole statement.
  for (const std::string& key : identity_columns) {
    if (listed.insert(key).second) columns.push_back(sql::ident_for_name(key));
  }
  for (const AstAssignment& assignment : assignments) {
    auto column = assignment_column_ident(assignment);
    if (!column) return Result<std::vector<AstIdent>>::failure(std::move(column).error());
    if (listed.insert(column.value().value).second) columns.push_back(std::move(column).value());
  }
  return columns;
}

}  // namespace

Result<std::vector<std::string>> ui_edited_update_stream_column_names(std::span<const AstAssignment> assignments,
                                                                      std::span<const std::string> identity_columns) {
  auto columns = stream_columns(assignments, identity_columns);
  if (!columns) return Result<std::vector<std::string>>::failure(std::move(columns).error());
  std::vector<std::string> names;
  names.reserve(columns.value().size());
  // The column names come out in stream order, the same order ui_edited_update_review_block
  // projects and the follow-up reads.
  for (AstIdent& column : columns.value()) names.push_back(std::move(column.value));
  return names;
}

Result<AstSelectBlock> ui_edited_update_review_block(std::string_view target,
                                                     std::span<const AstAssignment> assignments,
                                                     std::span<const std::string> identity_columns) {
  auto columns = stream_columns(assignments, identity_columns);
  if (!columns) return Result<AstSelectBlock>::failure(std::move(columns).error());
  // Each stream column is projected as target.col AS col.
  const AstIdent qualifier = AstIdent::plain(std::string(target));
  AstSelectBlock block;
  for (const AstIdent& column : columns.value()) {
    block.projection.push_back(sql::alias_expr_ident(sql::qualified_column_ident(qualifier, column), column));
  }
  return block;
}

Result<std::string> ui_edited_update_followup_sql(std::string_view target, std::span<const AstAssignment> assignments,
                                                  std::span<const std::string> identity_columns,
                                                  const std::optional<std::string>& stream_endpoint) {
  // The endpoint is checked before the columns, so a missing endpoint is what gets reported even
  // when the columns would also be refused.
  if (!stream_endpoint || stream_endpoint->empty()) {
    return refuse<std::string>("UI edited UPDATE requires a configured stream endpoint");
  }
  auto stream = stream_columns(assignments, identity_columns);
  if (!stream) return Result<std::string>::failure(std::move(stream).error());

  // The whole statement is a tree, printed once: the target, every column name and the
  // endpoint reach the text only through the printer, which quotes what is not a plain name.
  const AstIdent staged = AstIdent::plain("staged");
  const AstIdent target_ident = AstIdent::plain(std::string(target));
  std::vector<AstAssignment> set;
  set.reserve(assignments.size());
  for (const AstAssignment& assignment : assignments) {
    auto column = assignment_column_ident(assignment);
    if (!column) return Result<std::string>::failure(std::move(column).error());
    // Each assigned column is set from the matching column of the staged rows: col = staged.col.
    AstExpr value = sql::qualified_column_ident(staged, column.value());
    set.push_back(sql::assignment(std::move(column).value(), std::move(value)));
  }
  std::vector<AstExpr> names;
  names.reserve(stream.value().size());
  // The names array lists the stream columns in stream order. The headerless CSV columns are
  // therefore read by position as identity columns followed by assigned columns.
  for (const AstIdent& column : stream.value()) names.push_back(text_literal(column.value));
  std::vector<sql_syntax::AstFunctionArg> args;
  args.reserve(4);
  args.push_back(sql::unnamed_arg(text_literal(*stream_endpoint)));
  // The delimiter literal holds the two characters backslash and t, and header is false, so the
  // first line is read as data.
  args.push_back(sql::named_arg("delim", text_literal("\\t")));
  args.push_back(sql::named_arg("header", AstLiteral::boolean_value(false)));
  args.push_back(sql::named_arg("names", sql::array_of(std::move(names))));
  std::vector<sql_syntax::AstFromEntry> from;
  // The FROM clause reads SELECT * FROM read_csv(endpoint, ...) as a derived table aliased staged.
  from.push_back(
      sql_syntax::AstFromEntry{sql::derived_table(sql::select_all_from_call("read_csv", std::move(args)), staged), {}});

  std::vector<AstExpr> matches;
  matches.reserve(identity_columns.size());
  for (const std::string& key : identity_columns) {
    const AstIdent column = sql::ident_for_name(key);
    // Each identity column gives target.k = staged.k, and these comparisons are joined with AND.
    // Identity columns are not deduplicated here, so a repeated key gives a repeated comparison.
    matches.push_back(sql::binary_comparison(sql::qualified_column_ident(target_ident, column),
                                             sql_syntax::AstBinaryOperator::Eq,
                                             sql::qualified_column_ident(staged, column)));
  }
  // stream_columns refused an empty identity list, so there is at least one match.
  auto selection = sql::and_exprs(std::move(matches));
  sql_syntax::AstQualifiedName name;
  name.parts.push_back(target_ident);
  return sql::render_statement(
      sql::update_from(std::move(name), std::move(set), std::move(from), std::move(*selection)));
}

Result<UiUpdateReview> ui_update_review(std::span<const AstAssignment> assignments, AstExpr predicate,
                                        const UiResolutionSpec& spec, bool edited_rows,
                                        const std::optional<std::string>& stream_endpoint,
                                        const policy_store::PolicyStore& store, const policy::PolicyIr& policy,
                                        const sql::TableScope& scope, const policy::TableCatalog& catalog,
                                        std::string_view target) {
  // The identity columns are the catalog's unique columns of the target. The approval path accepts
  // an empty list and simply adds no identity column.
  const std::vector<std::string> identity = catalog.unique_column_names(target);
  // The approval path returns no follow-up SQL, and the stream endpoint is not used.
  if (!edited_rows) {
    auto columns =
        collect_ui_update_udf_columns(assignments, target, store, spec.policy_id, policy, scope, catalog, identity);
    if (!columns) return Result<UiUpdateReview>::failure(std::move(columns).error());
    auto filter = ui_approval_pass_filter_from_columns(std::move(predicate), columns.value().names,
                                                       std::move(columns.value().exprs), spec.constraint,
                                                       spec.description);
    if (!filter) return Result<UiUpdateReview>::failure(std::move(filter).error());
    return UiUpdateReview{std::move(filter).value(), std::nullopt};
  }
  // On the edited-rows path, the review block, the pass filter and the follow-up are built in
  // turn. The first failure is returned, so no partial review is handed out.
  auto block = ui_edited_update_review_block(target, assignments, identity);
  if (!block) return Result<UiUpdateReview>::failure(std::move(block).error());
  auto filter = ui_pass_filter(std::move(predicate), block.value(), spec, store, policy, stream_endpoint, scope, catalog);
  if (!filter) return Result<UiUpdateReview>::failure(std::move(filter).error());
  auto followup = ui_edited_update_followup_sql(target, assignments, identity, stream_endpoint);
  if (!followup) return Result<UiUpdateReview>::failure(std::move(followup).error());
  return UiUpdateReview{std::move(filter).value(), std::move(followup).value()};
}

}  // namespace quorvel::rewriter
