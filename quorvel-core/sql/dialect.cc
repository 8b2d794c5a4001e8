/*
 * Maps dialect names to SqlDialect values, and each dialect to its parser grammar and
 * integer-division rule. Each switch covers every enumerator, so the trailing returns are reached
 * only for a value outside the enum.
 */
#include "quorvel-core/sql/dialect.h"

#include <string>

#include "quorvel-core/text/unicode.h"

namespace quorvel::sql {

std::optional<SqlDialect> SqlDialectName::from_str(std::string_view text) {
  // For example " PostgreSQL " becomes "postgresql" and maps to Postgres.
  const std::string name = text::ascii_lower(text::trim_unicode(text));
  if (name == "duckdb") return SqlDialect::DuckDb;
  if (name == "postgres" || name == "postgresql") return SqlDialect::Postgres;
  if (name == "sqlite") return SqlDialect::Sqlite;
  if (name == "clickhouse") return SqlDialect::ClickHouse;
  if (name == "datafusion") return SqlDialect::DataFusion;
  if (name == "umbra") return SqlDialect::Umbra;
  // Three spellings map to Generic; any other text, empty included, gives nothing.
  if (name == "ansi" || name == "generic" || name == "generic_ansi") return SqlDialect::Generic;
  return std::nullopt;
}

sql_syntax::Grammar grammar_for(SqlDialect dialect) {
  using sql_syntax::Grammar;
  switch (dialect) {
    case SqlDialect::DuckDb: return Grammar::DuckDb;
    case SqlDialect::Postgres: return Grammar::PostgreSql;
    case SqlDialect::Sqlite: return Grammar::Sqlite;
    case SqlDialect::ClickHouse: return Grammar::ClickHouse;
    case SqlDialect::DataFusion:
    case SqlDialect::Umbra:
    case SqlDialect::Generic: return Grammar::Generic;
  }
  return Grammar::Generic;
}

bool dialect_divides_integers(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::Postgres:
    case SqlDialect::Umbra:
    case SqlDialect::Sqlite:
    case SqlDialect::DataFusion:
    case SqlDialect::Generic:
      return true;
    // These two report false, so for them 7 / 2 is not treated as truncating to 3.
    case SqlDialect::DuckDb:
    case SqlDialect::ClickHouse:
      return false;
  }
  return true;
}

}  // namespace quorvel::sql
