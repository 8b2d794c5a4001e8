#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sql-syntax/grammar.h"

namespace quorvel::sql {

// The SQL dialect of a request. The value order is fixed (0..6); DuckDb is the default.
enum class SqlDialect : uint8_t { DuckDb = 0, Postgres = 1, Sqlite = 2, ClickHouse = 3, DataFusion = 4, Umbra = 5, Generic = 6 };

struct SqlDialectName {
  // Trims Unicode white space, lower-cases ASCII and compares exactly with the accepted
  // names; an unknown or empty name gives nothing.
  static std::optional<SqlDialect> from_str(std::string_view text);
};

inline std::optional<SqlDialect> sql_dialect_from_str(std::string_view text) { return SqlDialectName::from_str(text); }

// The grammar each dialect parses with (DataFusion, Umbra and Generic share the generic one).
sql_syntax::Grammar grammar_for(SqlDialect dialect);

// Whether "/" between two integers truncates in the dialect (PostgreSQL and its relative Umbra,
// SQLite, DataFusion, and the generic dialect whose engine is unknown).
bool dialect_divides_integers(SqlDialect dialect);

}  // namespace quorvel::sql
