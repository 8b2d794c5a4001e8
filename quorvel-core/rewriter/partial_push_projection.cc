/*
 * Reads a SELECT block for the partial-push strategy. group_by_join_specs pairs each GROUP BY key
 * with a projected item that yields it, and with the name the key is joined on. Keys are matched
 * by comparing rendered SQL text, and each item is rendered only once. apply_policy_having plans
 * the block's own policies as aggregate filters and ANDs them into HAVING. It refuses relation
 * resolution before anything is applied.
 */
#include "quorvel-core/rewriter/partial_push_projection.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/rewriter/resolution_actions.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/sql/table_scope.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using sql_syntax::AstCompoundIdent;
using sql_syntax::AstIdent;
using sql_syntax::AstSelectItemKind;
using sql_syntax::AstSelectListItem;

namespace {

// Shared failure for an unmatched key, a missing generated alias and two keys with the same name.
constexpr std::string_view kUnstableKeys =
    "partial-push requires GROUP BY expressions to be projected in SELECT with stable output names";

bool has_expression(const AstSelectListItem& item) {
  // Items of any other kind are skipped by both match passes and are never rendered.
  return item.kind == AstSelectItemKind::UnnamedExpr || item.kind == AstSelectItemKind::ExprWithAlias;
}

// The last part of a plain or qualified column, or null.
const AstIdent* column_last_part(const sql_syntax::AstExpr& expr) {
  if (const auto* ident = expr.as<AstIdent>()) return ident;
  if (const auto* compound = expr.as<AstCompoundIdent>()) {
    return compound->parts.empty() ? nullptr : &compound->parts.back();
  }
  return nullptr;
}

// The copy drops its source position, so the spec holds only the identifier and its quote style.
AstIdent without_span(AstIdent ident) {
  ident.span = {};
  return ident;
}

}  // namespace

Result<std::vector<GroupByJoinSpec>> group_by_join_specs(const sql_syntax::AstSelectBlock& block) {
  using Out = Result<std::vector<GroupByJoinSpec>>;
  std::vector<GroupByJoinSpec> specs;
  // GROUP BY ALL and an empty GROUP BY both succeed with no specs.
  if (block.group_by.kind == sql_syntax::AstGroupByKind::All || block.group_by.exprs.empty()) return specs;
  const auto unstable = [] { return Out::failure(RewriteError::unsupported_statement(std::string(kUnstableKeys))); };

  // Items without an expression keep an empty string, and the has_expression check keeps them from
  // being compared.
  std::vector<std::string> printed(block.projection.size());
  for (size_t i = 0; i < block.projection.size(); ++i) {
    if (has_expression(block.projection[i])) printed[i] = sql::render_expr(block.projection[i].expr);
  }
  // The aliases are only computed once a matching item turns out to have no output name.
  std::optional<std::vector<std::optional<std::string>>> generated;  // made when first needed

  specs.reserve(block.group_by.exprs.size());
  for (const sql_syntax::AstExpr& key : block.group_by.exprs) {
    const std::string key_text = sql::render_expr(key);
    std::optional<GroupByJoinSpec> spec;
    for (size_t i = 0; i < block.projection.size() && !spec; ++i) {
      const AstSelectListItem& item = block.projection[i];
      if (!has_expression(item) || printed[i] != key_text) continue;
      if (const AstIdent* name = projection_item_output_name(item)) {
        spec = GroupByJoinSpec{without_span(*name), item.expr};
      } else {
        // The base query names this item with the alias it is given there: the key joins on it.
        if (!generated) generated = generated_projection_aliases(block.projection);
        // A matching unnamed item with no generated alias has no stable column name to join on.
        if (!(*generated)[i]) return unstable();
        spec = GroupByJoinSpec{AstIdent::plain(*(*generated)[i]), item.expr};
      }
    }
    // The fallback applies to bare identifiers only. For example, key region against SELECT
    // t.Region matches on the last part, and the spec is named region, as the key was written.
    const auto* plain_key = key.as<AstIdent>();
    for (size_t i = 0; i < block.projection.size() && !spec && plain_key != nullptr; ++i) {
      const AstSelectListItem& item = block.projection[i];
      if (!has_expression(item)) continue;
      const AstIdent* name = projection_item_output_name(item);
      const AstIdent* column = column_last_part(item.expr);
      if ((name != nullptr && text::ascii_iequals(name->value, plain_key->value)) ||
          (column != nullptr && text::ascii_iequals(column->value, plain_key->value))) {
        spec = GroupByJoinSpec{without_span(*plain_key), item.expr};
      }
    }
    if (!spec) return unstable();
    // For example, GROUP BY x, X over SELECT x gives two specs named x and X, so the second fails.
    for (const GroupByJoinSpec& earlier : specs) {
      if (text::ascii_iequals(earlier.name.value, spec->name.value)) return unstable();
    }
    specs.push_back(std::move(*spec));
  }
  return specs;
}

Status apply_policy_having(const QuorvelRewriter& rewriter, sql_syntax::AstSelectBlock& block,
                           const PolicyIdSet& handled) {
  const sql::TableScope scope = sql::TableScope::from_select(block);
  // The same default context is passed to both planning and applying.
  const RewriteContext context;
  auto planned = plan_policy_filter_actions(rewriter.policy_store(), rewriter.catalog(), nullptr, block,
                                            scope.direct_tables, std::nullopt, context, /*is_aggregate=*/true, {},
                                            handled);
  if (!planned) return Status::failure(std::move(planned).error());
  // Every action is checked before any is applied, so this refusal leaves the block unchanged.
  for (const PolicyResolutionAction& action : planned.value().actions) {
    if (std::holds_alternative<PolicyResolutionAction::RelationResolution>(action.value)) {
      return Status::failure(RewriteError::unsupported_statement(
          "relation UDF resolution is not supported with partial-push rewrites yet"));
    }
  }
  // into_having sends the filters to HAVING, since the block aggregates.
  return apply_policy_resolution_actions(block, std::move(planned).value().actions, /*into_having=*/true, context,
                                         rewriter.policy_store(), rewriter.catalog());
}

}  // namespace quorvel::rewriter
