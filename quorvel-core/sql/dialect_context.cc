#include "quorvel-core/sql/dialect_context.h"

#include <array>

namespace quorvel::sql {

DialectContext::DialectContext(SqlDialect dialect)
    : dialect_(dialect),
      grammar_(grammar_for(dialect)),
      divides_integers_(dialect_divides_integers(dialect)),
      aggregates_(AggregateRegistry::for_dialect(dialect)) {}

const DialectContext& DialectContext::of(SqlDialect dialect) {
  // One static per dialect: each is built on its first use (thread-safe), and a request that
  // never names a dialect never pays for the others' registries.
  switch (dialect) {
    case SqlDialect::DuckDb: { static const DialectContext c(SqlDialect::DuckDb); return c; }
    case SqlDialect::Postgres: { static const DialectContext c(SqlDialect::Postgres); return c; }
    case SqlDialect::Sqlite: { static const DialectContext c(SqlDialect::Sqlite); return c; }
    case SqlDialect::ClickHouse: { static const DialectContext c(SqlDialect::ClickHouse); return c; }
    case SqlDialect::DataFusion: { static const DialectContext c(SqlDialect::DataFusion); return c; }
    case SqlDialect::Umbra: { static const DialectContext c(SqlDialect::Umbra); return c; }
    case SqlDialect::Generic: break;
  }
  static const DialectContext generic(SqlDialect::Generic);
  return generic;
}

}  // namespace quorvel::sql
