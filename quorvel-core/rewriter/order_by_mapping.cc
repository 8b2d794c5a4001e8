#include "quorvel-core/rewriter/order_by_mapping.h"

#include <string>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>

#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/sql/expr_key.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/visit.h"

namespace quorvel::rewriter {

using sql_syntax::AstCompoundIdent;
using sql_syntax::AstExpr;
using sql_syntax::AstIdent;
using sql_syntax::AstSelectItemKind;

namespace {

// The one-part name of a bare column reference, or nullptr.
const AstIdent* bare_name(const AstExpr& expr) {
  if (const auto* ident = expr.as<AstIdent>()) return ident;
  if (const auto* compound = expr.as<AstCompoundIdent>()) {
    if (compound->parts.size() == 1) return &compound->parts.front();
  }
  return nullptr;
}

using NameIndex = absl::flat_hash_map<std::string, size_t>;

bool only_output_names(const AstExpr& expr, const NameIndex& names) {
  bool ok = true;
  sql_syntax::for_each_descendant(sql_syntax::AstConstNodeRef(&expr), [&](sql_syntax::AstConstNodeRef node) {
    if (!ok) return false;
    const auto* const* e = std::get_if<const AstExpr*>(&node);
    if (e == nullptr) {  // a subquery reads rows of its own
      ok = false;
      return false;
    }
    if ((*e)->as<AstIdent>() != nullptr || (*e)->as<AstCompoundIdent>() != nullptr) {
      const AstIdent* name = bare_name(**e);
      ok = name != nullptr && names.contains(text::ascii_lower(name->value));
      return false;
    }
    return true;
  });
  return ok;
}

}  // namespace

std::vector<MappedOrderByItem> map_order_by_items(std::span<const sql_syntax::AstOrderByExpr> order_by,
                                                  std::span<const sql_syntax::AstSelectListItem> projection,
                                                  const sql::AggregateRegistry& registry) {
  std::vector<MappedOrderByItem> mapped;
  mapped.reserve(order_by.size());
  if (order_by.empty()) return mapped;

  // Output name (lower-cased) and printed expression -> projection index, first item winning,
  // both computed once for the whole ORDER BY list.
  NameIndex by_name;
  absl::flat_hash_map<sql::ExprKey, size_t> by_print;
  for (size_t i = 0; i < projection.size(); ++i) {
    const auto& item = projection[i];
    if (item.kind == AstSelectItemKind::Wildcard || item.kind == AstSelectItemKind::QualifiedWildcard) break;
    const AstIdent* name = projection_item_output_name(item);
    if (name == nullptr) continue;
    by_name.emplace(text::ascii_lower(name->value), i);
    by_print.emplace(sql::ExprKey::from_expr(item.expr), i);
  }

  auto identifier = [&](size_t index) {
    MappedOrderByItem out;
    out.kind = OrderByItemClass::OutputIdentifier;
    out.ident = *projection_item_output_name(projection[index]);
    out.ident.span = {};
    out.position = index + 1;
    return out;
  };

  for (const auto& item : order_by) {
    const AstExpr& expr = *item.expr;
    if (const auto* literal = expr.as<sql_syntax::AstLiteral>();
        literal != nullptr && literal->kind == sql_syntax::AstLiteralKind::Number) {
      mapped.push_back(MappedOrderByItem{OrderByItemClass::Literal, {}, 0});
      continue;
    }
    if (const AstIdent* name = bare_name(expr)) {
      if (auto it = by_name.find(text::ascii_lower(name->value)); it != by_name.end()) {
        mapped.push_back(identifier(it->second));
        continue;
      }
    }
    if (auto it = by_print.find(sql::ExprKey::from_expr(expr)); it != by_print.end()) {
      mapped.push_back(identifier(it->second));
      continue;
    }
    if (only_output_names(expr, by_name) && !sql::contains_aggregate_call(expr, registry, true)) {
      mapped.push_back(MappedOrderByItem{OrderByItemClass::OutputExpression, {}, 0});
      continue;
    }
    mapped.push_back(MappedOrderByItem{OrderByItemClass::Unmapped, {}, 0});
  }
  return mapped;
}

}  // namespace quorvel::rewriter
