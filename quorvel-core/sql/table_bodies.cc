/*
 * Rewrites every `TABLE name` query body in place as a `SELECT * FROM name` block and counts the
 * rewrites.
 */
#include "quorvel-core/sql/table_bodies.h"

#include <utility>

#include "quorvel-core/sql/builders.h"
#include "sql-syntax/visit.h"

namespace quorvel::sql {

using namespace sql_syntax;

uint32_t expand_table_bodies(AstStatement& statement) {
  uint32_t expanded = 0;
  for_each_descendant(AstNodeRef(&statement), [&expanded](AstNodeRef node) {
    auto* const* body = std::get_if<AstQueryBody*>(&node);
    // Nodes that are not query bodies return true so the walk keeps descending.
    if (body == nullptr) return true;
    if (auto* table = (*body)->as<AstTableRef>()) {
      // The name is moved out of the table ref, whose storage the next line overwrites.
      AstSelectBlock block = select_all_from(std::move(table->name));
      (*body)->node = std::move(block);
      ++expanded;
    }
    return true;
  });
  return expanded;
}

}  // namespace quorvel::sql
