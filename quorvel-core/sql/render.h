#pragma once

#include <string>

#include "sql-syntax/ast.h"

namespace quorvel::sql {

// The printer's text of the whole tree; nothing is added, removed or reformatted around it.
std::string render_statement(const sql_syntax::AstStatement& stmt);
std::string render_expr(const sql_syntax::AstExpr& expr);

}  // namespace quorvel::sql
