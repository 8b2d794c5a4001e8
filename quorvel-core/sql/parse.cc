#include "quorvel-core/sql/parse.h"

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
  std::vector<sql_syntax::StatementOutline> outlines;
  Result parsed = single_statement(sql_syntax::parse_statements(sql, grammar_for(dialect), outlines));
  // The boxed queries the outline points to stay where they are when the statement moves.
  if (parsed) outline = std::move(outlines.front());
  return parsed;
}

Expected<sql_syntax::AstStatement, ParseError> parse_query(std::string_view sql) {
  return parse_query_with_dialect(sql, SqlDialect::DuckDb);
}

}  // namespace quorvel::sql
