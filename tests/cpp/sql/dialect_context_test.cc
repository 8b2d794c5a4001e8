/*
 * Checks that each SQL dialect maps to one shared DialectContext whose grammar, integer-division
 * flag and aggregate registry agree with the free functions that compute them separately.
 */
#include "quorvel-core/sql/dialect_context.h"

#include <gtest/gtest.h>

namespace quorvel::sql {
namespace {

constexpr SqlDialect kAll[] = {SqlDialect::DuckDb,     SqlDialect::Postgres, SqlDialect::Sqlite, SqlDialect::ClickHouse,
                               SqlDialect::DataFusion, SqlDialect::Umbra,    SqlDialect::Generic};

TEST(DialectContext, DialectDivision) {
  // Only DuckDB and ClickHouse report false; the loop requires true for every other dialect.
  EXPECT_FALSE(dialect_divides_integers(SqlDialect::DuckDb));
  EXPECT_FALSE(dialect_divides_integers(SqlDialect::ClickHouse));
  for (SqlDialect d : {SqlDialect::Postgres, SqlDialect::Sqlite, SqlDialect::Umbra, SqlDialect::DataFusion,
                       SqlDialect::Generic}) {
    EXPECT_TRUE(dialect_divides_integers(d));
  }
  // The registry remembers the dialect it was built for, so compilation can follow it.
  EXPECT_EQ(AggregateRegistry::for_dialect(SqlDialect::Sqlite).dialect(), SqlDialect::Sqlite);
  // A default-built registry reports DuckDb as its dialect.
  EXPECT_EQ(AggregateRegistry().dialect(), SqlDialect::DuckDb);
}

TEST(DialectContext, OneSharedContextPerDialectCarryingItsTraits) {
  for (SqlDialect d : kAll) {
    const DialectContext& context = DialectContext::of(d);
    // The same address on each call shows of returns one shared object per dialect, not a fresh
    // one.
    EXPECT_EQ(&context, &DialectContext::of(d));
    EXPECT_EQ(context.dialect(), d);
    EXPECT_EQ(context.grammar(), grammar_for(d));
    EXPECT_EQ(context.divides_integers(), dialect_divides_integers(d));
    EXPECT_EQ(context.aggregates().dialect(), d);
    EXPECT_EQ(context.aggregates().entries(), AggregateRegistry::for_dialect(d).entries());
    // Aggregate combinator suffixes are on for ClickHouse alone.
    EXPECT_EQ(context.aggregates().combinator_suffixes(), d == SqlDialect::ClickHouse);
  }
  EXPECT_EQ(&DialectContext::duckdb(), &DialectContext::of(SqlDialect::DuckDb));
}

}  // namespace
}  // namespace quorvel::sql
