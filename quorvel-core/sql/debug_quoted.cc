/*
 * Forwards debug quoting of text unchanged to the sql_syntax implementation.
 */
#include "quorvel-core/sql/parse.h"
#include "sql-syntax/debug_text.h"

namespace quorvel::sql {

std::string debug_quoted(std::string_view text) { return sql_syntax::debug_quoted(text); }

}  // namespace quorvel::sql
