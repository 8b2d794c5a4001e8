#include "quorvel-core/sql/columns.h"

#include <span>
#include <utility>

#include "quorvel-core/text/unicode.h"

namespace quorvel::sql {

using namespace sql_syntax;

AstExpr unqualify_table_refs(AstExpr expr, std::string_view table) {
  walk_expr(kUnqualifyWalk, expr, [table](AstExpr& e) {
    if (auto* compound = e.as<AstCompoundIdent>()) {
      auto& parts = compound->parts;
      if (parts.size() >= 2 && text::ascii_iequals(parts.front().value, table)) {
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

}  // namespace quorvel::sql
