/*
 * Renders a ParseError for users and for debug output, testing the Sql and ExpectedSingleStatement
 * alternatives in turn and treating whatever remains as Unsupported.
 */
#include "quorvel-core/diagnostics/parse_error.h"

#include "sql-syntax/debug_text.h"

namespace quorvel::diagnostics {

std::string ParseError::to_string() const {
  if (auto* s = std::get_if<Sql>(&value)) return "SQL parse error: " + s->error.text();
  if (std::holds_alternative<ExpectedSingleStatement>(value)) return "expected exactly one SQL statement";
  // Reached only for the Unsupported alternative, since both others returned above.
  return "unsupported query form: " + std::get<Unsupported>(value).text;
}

std::string ParseError::debug() const {
  if (auto* s = std::get_if<Sql>(&value)) return "Sql(" + s->error.debug() + ")";
  if (std::holds_alternative<ExpectedSingleStatement>(value)) return "ExpectedSingleStatement";
  return "Unsupported(" + sql_syntax::debug_quoted(std::get<Unsupported>(value).text) + ")";
}

}  // namespace quorvel::diagnostics
