#include "quorvel-core/sql/parse.h"

namespace quorvel::sql {

Expected<sql_syntax::AstStatement, ParseError> parse_query_with_dialect(std::string_view sql, SqlDialect dialect) {
  using Result = Expected<sql_syntax::AstStatement, ParseError>;
  auto parsed = sql_syntax::parse_statements(sql, grammar_for(dialect));
  if (!parsed) return Result::failure(ParseError::sql(std::move(parsed).error()));
  auto& statements = parsed.value();
  if (statements.size() != 1) return Result::failure(ParseError::expected_single_statement());
  return Result(std::move(statements.front()));
}

Expected<sql_syntax::AstStatement, ParseError> parse_query_with_dialect(std::string_view sql, SqlDialect dialect,
                                                                         sql_syntax::StatementOutline& outline) {
  using Result = Expected<sql_syntax::AstStatement, ParseError>;
  std::vector<sql_syntax::StatementOutline> outlines;
  auto parsed = sql_syntax::parse_statements(sql, grammar_for(dialect), outlines);
  if (!parsed) return Result::failure(ParseError::sql(std::move(parsed).error()));
  auto& statements = parsed.value();
  if (statements.size() != 1) return Result::failure(ParseError::expected_single_statement());
  // The boxed queries the outline points to stay where they are when the statement moves.
  outline = std::move(outlines.front());
  return Result(std::move(statements.front()));
}

Expected<sql_syntax::AstStatement, ParseError> parse_query(std::string_view sql) {
  return parse_query_with_dialect(sql, SqlDialect::DuckDb);
}

}  // namespace quorvel::sql
