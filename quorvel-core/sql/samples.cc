#include "quorvel-core/sql/samples.h"

namespace quorvel::sql {

using namespace sql_syntax;

bool draws_sample(AstConstNodeRef node) {
  bool found = false;
  for_each_descendant(node, [&](AstConstNodeRef at) {
    if (found) return false;
    if (const auto* const* block = std::get_if<const AstSelectBlock*>(&at)) {
      found = (*block)->sample.has_value();
    } else if (const auto* const* source = std::get_if<const AstTableSource*>(&at)) {
      if (const auto* named = (*source)->as<AstNamedTable>()) {
        found = named->sample.has_value();
      } else if (const auto* derived = (*source)->as<AstDerivedTable>()) {
        found = derived->sample.has_value();
      }
    } else if (const auto* const* expr = std::get_if<const AstExpr*>(&at)) {
      // Only subqueries below an expression can hold a block: plain operands are skipped cheaply.
      return (*expr)->kind() != AstExprKind::Identifier && (*expr)->kind() != AstExprKind::CompoundIdentifier &&
             (*expr)->kind() != AstExprKind::Literal;
    }
    return !found;
  });
  return found;
}

}  // namespace quorvel::sql
