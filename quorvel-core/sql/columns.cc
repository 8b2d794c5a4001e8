/*
 * Three passes over the compound identifiers of an expression tree: dropping one table's
 * qualifier, collecting qualified references, and testing for a qualifier. The first two go
 * through walk_expr and reach only the kinds their walk sets list; the third uses
 * for_each_descendant and reaches every node.
 */
#include "quorvel-core/sql/columns.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "quorvel-core/text/unicode.h"
#include "sql-syntax/visit.h"

namespace quorvel::sql {

using namespace sql_syntax;

AstExpr unqualify_table_refs(AstExpr expr, std::string_view table) {
  walk_expr(kUnqualifyWalk, expr, [table](AstExpr& e) {
    if (auto* compound = e.as<AstCompoundIdent>()) {
      auto& parts = compound->parts;
      // Only the first part is compared, so with table a, a.b.c becomes plain c; a one-part
      // identifier is never touched.
      if (parts.size() >= 2 && text::ascii_iequals(parts.front().value, table)) {
        // The last part is moved out first, because assigning e.node destroys the compound that
        // owns parts.
        AstIdent last = std::move(parts.back());
        e.node = std::move(last);
      }
    }
    return WalkStep::Enter;
  });
  return expr;
}

void visit_expr(const AstExpr& expr, std::vector<names::QualifiedColumn>& out) {
  walk_expr(kQualifiedColumnWalk, expr, [&out](const AstExpr& e) {
    if (const auto* compound = e.as<AstCompoundIdent>()) {
      if (auto column = names::QualifiedColumn::from_compound_identifier(std::span<const AstIdent>(compound->parts))) {
        out.push_back(std::move(*column));
      }
    }
    return WalkStep::Enter;
  });
}

bool expr_names_qualifier(const AstExpr& expr, std::string_view qualifier) {
  const std::string wanted = names::normalize_key(text::trim_unicode(qualifier));
  bool found = false;
  for_each_descendant(AstConstNodeRef(&expr), [&](AstConstNodeRef node) -> bool {
    // Once a match is found, returning false stops any further descent.
    if (found) return false;
    auto* const* e = std::get_if<const AstExpr*>(&node);
    if (e == nullptr) return true;  // a query, a select block, a window ...: searched too
    const auto* ref = (*e)->as<AstCompoundIdent>();
    if (ref == nullptr || ref->parts.size() < 2) return true;
    names::TableKey::PlainKeyBuffer buffer;
    const std::span<const AstIdent> qualifier_parts(ref->parts.data(), ref->parts.size() - 1);
    // Qualifier parts that form a plain key are compared as that key; otherwise the parsed
    // column's qualifier is normalised and compared.
    if (const std::optional<std::string_view> key = names::TableKey::plain_parts_key_text(qualifier_parts, buffer)) {
      found = *key == wanted;
    } else if (auto column = names::QualifiedColumn::from_compound_identifier(std::span<const AstIdent>(ref->parts))) {
      found = names::normalize_key(column->qualifier) == wanted;
    }
    return !found;
  });
  return found;
}

}  // namespace quorvel::sql
