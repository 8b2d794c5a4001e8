#pragma once

#include <cstddef>
#include <string>

#include "sql-syntax/ast.h"

namespace quorvel::sql {

// The printer's text of the whole tree; nothing is added, removed or reformatted around it.
std::string render_statement(const sql_syntax::AstStatement& stmt);
// The same text, printed into a string made with room for `expected_size` bytes. The printer
// hands its buffer over to the string before every name too long for its short path (the
// rewrite's own column names are such names), and each hand-over into a string without room
// reallocates and copies the text so far; a caller that can tell roughly how long the text
// grows (a rewrite's output against its input) pays one allocation instead.
std::string render_statement(const sql_syntax::AstStatement& stmt, size_t expected_size);
std::string render_expr(const sql_syntax::AstExpr& expr);

}  // namespace quorvel::sql
