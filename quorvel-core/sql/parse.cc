#include "quorvel-core/sql/parse.h"

#include <cstddef>
#include <vector>

namespace quorvel::sql {

namespace {

using Result = Expected<sql_syntax::AstStatement, ParseError>;

Result single_statement(Expected<std::vector<sql_syntax::AstStatement>, sql_syntax::SyntaxError> parsed) {
  if (!parsed) return Result::failure(ParseError::sql(std::move(parsed).error()));
  auto& statements = parsed.value();
  if (statements.size() != 1) return Result::failure(ParseError::expected_single_statement());
  return Result(std::move(statements.front()));
}

}  // namespace

Expected<sql_syntax::AstStatement, ParseError> parse_query_with_dialect(std::string_view sql, SqlDialect dialect) {
  return single_statement(sql_syntax::parse_statements(sql, grammar_for(dialect)));
}

Expected<sql_syntax::AstStatement, ParseError> parse_query_with_dialect(std::string_view sql, SqlDialect dialect,
                                                                         sql_syntax::StatementOutline& outline) {
  // Every rewrite parses through here: the list of outlines is kept by the thread rather than
  // allocated for its one entry and freed again each time. A list grown past a few statements
  // (a script parsed in one piece) is let go, so that the thread holds no more than that.
  constexpr size_t kKeptOutlines = 4;
  thread_local std::vector<sql_syntax::StatementOutline> outlines;
  Result parsed = single_statement(sql_syntax::parse_statements(sql, grammar_for(dialect), outlines));
  // The boxed queries the outline points to stay where they are when the statement moves.
  if (parsed) outline = std::move(outlines.front());
  if (outlines.capacity() > kKeptOutlines) {
    outlines = std::vector<sql_syntax::StatementOutline>();
  } else {
    outlines.clear();
  }
  return parsed;
}

Expected<sql_syntax::AstStatement, ParseError> parse_query(std::string_view sql) {
  return parse_query_with_dialect(sql, SqlDialect::DuckDb);
}

}  // namespace quorvel::sql
