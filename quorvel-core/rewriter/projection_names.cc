/*
 * Names the columns a SELECT list produces and invents aliases for the computed ones.
 * projection_item_output_name decides one item's name, and projection_output_names gathers those
 * names in order. generated_projection_aliases first collects every existing name into a
 * lower-cased set, then picks a free alias for each unnamed computed item.
 * ensure_projection_aliases writes those aliases into the block. needs_alias lets both return
 * early when every item already has a name.
 */
#include "quorvel-core/rewriter/projection_names.h"

#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::rewriter {

using sql_syntax::AstCompoundIdent;
using sql_syntax::AstIdent;
using sql_syntax::AstSelectItemKind;
using sql_syntax::AstSelectListItem;

namespace {

// Items for which this holds keep their column's name and are never given a generated alias.
bool is_column_reference(const sql_syntax::AstExpr& expr) {
  return expr.as<AstIdent>() != nullptr || expr.as<AstCompoundIdent>() != nullptr;
}

}  // namespace

const AstIdent* projection_item_output_name(const AstSelectListItem& item) {
  switch (item.kind) {
    case AstSelectItemKind::ExprWithAlias:
      return &item.alias;
    case AstSelectItemKind::UnnamedExpr:
      if (const auto* ident = item.expr.as<AstIdent>()) return ident;
      if (const auto* compound = item.expr.as<AstCompoundIdent>()) {
        // A compound identifier with no parts yields no name.
        return compound->parts.empty() ? nullptr : &compound->parts.back();
      }
      return nullptr;
    case AstSelectItemKind::Wildcard:
    case AstSelectItemKind::QualifiedWildcard:
      return nullptr;
  }
  return nullptr;
}

std::vector<AstIdent> projection_output_names(const std::vector<AstSelectListItem>& projection) {
  std::vector<AstIdent> names;
  names.reserve(projection.size());
  for (const AstSelectListItem& item : projection) {
    if (const AstIdent* name = projection_item_output_name(item)) {
      AstIdent copy = *name;
      // The copy drops its source location, so it can be used away from where it was written.
      copy.span = {};
      names.push_back(std::move(copy));
    }
  }
  return names;
}

namespace {

// Whether an item of the projection is an unaliased expression without an output name.
bool needs_alias(const std::vector<AstSelectListItem>& projection) {
  for (const AstSelectListItem& item : projection) {
    if (item.kind == AstSelectItemKind::UnnamedExpr && projection_item_output_name(item) == nullptr) return true;
  }
  return false;
}

}  // namespace

std::vector<std::optional<std::string>> generated_projection_aliases(
    const std::vector<AstSelectListItem>& projection) {
  std::vector<std::optional<std::string>> out(projection.size());
  // Most blocks name every item: then no name set is built.
  if (!needs_alias(projection)) return out;
  // Every name the block already gives, so that a generated alias never repeats one.
  absl::flat_hash_set<std::string> taken;
  for (const AstSelectListItem& item : projection) {
    if (const AstIdent* name = projection_item_output_name(item)) taken.insert(text::ascii_lower(name->value));
  }
  for (size_t i = 0; i < projection.size(); ++i) {
    const AstSelectListItem& item = projection[i];
    // An item that is a column reference is skipped even when it yields no name, so it gets no
    // alias.
    if (item.kind != AstSelectItemKind::UnnamedExpr || is_column_reference(item.expr)) continue;
    const std::string base = sql::sanitize_projection_alias(sql::render_expr(item.expr));
    std::string alias = base;
    // For example, if "sum_x" is taken, even as "SUM_X", the loop tries "sum_x_2", then "sum_x_3",
    // and keeps the first one that is free.
    for (size_t suffix = 2; taken.contains(text::ascii_lower(alias)); ++suffix) {
      alias = base + "_" + std::to_string(suffix);
    }
    // Recorded so that later generated aliases avoid this one as well.
    taken.insert(text::ascii_lower(alias));
    out[i] = std::move(alias);
  }
  return out;
}

void ensure_projection_aliases(sql_syntax::AstSelectBlock& block) {
  // A block that names every item is left as it is without building the list of aliases.
  if (!needs_alias(block.projection)) return;
  std::vector<std::optional<std::string>> aliases = generated_projection_aliases(block.projection);
  for (size_t i = 0; i < aliases.size(); ++i) {
    if (!aliases[i]) continue;
    AstSelectListItem& item = block.projection[i];
    // Switching the kind makes projection_item_output_name return the new alias for this item.
    item.kind = AstSelectItemKind::ExprWithAlias;
    item.alias = AstIdent::plain(std::move(*aliases[i]));
  }
}

}  // namespace quorvel::rewriter
