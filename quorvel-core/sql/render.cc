/*
 * Turns a statement or expression back into SQL text through the sql_syntax printer, either into a
 * fresh string or into one sized up front by the caller.
 */
#include "quorvel-core/sql/render.h"

#include "sql-syntax/printer.h"

namespace quorvel::sql {

std::string render_statement(const sql_syntax::AstStatement& stmt) { return sql_syntax::to_sql(stmt); }

std::string render_statement(const sql_syntax::AstStatement& stmt, size_t expected_size) {
  std::string out;
  out.reserve(expected_size);
  sql_syntax::print(stmt, out);
  return out;
}

std::string render_expr(const sql_syntax::AstExpr& expr) { return sql_syntax::to_sql(expr); }

}  // namespace quorvel::sql
