#pragma once

// Everything the core decides by SQL dialect, in one value that callers pass down: the grammar
// a statement is read with, whether "/" truncates integer quotients, and the dialect's builtin
// aggregates. Code below the rewriter never asks which dialect it is in; it asks the context.

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/dialect.h"
#include "sql-syntax/grammar.h"

namespace quorvel::sql {

class DialectContext {
 public:
  // The context of a dialect, built on first use and only read afterwards, so every thread
  // shares the same one (and its registry is built once per dialect, not once per call).
  static const DialectContext& of(SqlDialect dialect);

  // DuckDB's context: the default dialect of a request, and the dialect of the policy
  // notation's expressions (one policy text must mean one tree whatever database runs it).
  static const DialectContext& duckdb() { return of(SqlDialect::DuckDb); }

  DialectContext(const DialectContext&) = delete;
  DialectContext& operator=(const DialectContext&) = delete;

  SqlDialect dialect() const noexcept { return dialect_; }
  sql_syntax::Grammar grammar() const noexcept { return grammar_; }
  // Whether "/" between two integers truncates (see dialect_divides_integers).
  bool divides_integers() const noexcept { return divides_integers_; }
  // The dialect's builtin aggregates. A rewriter that merges a catalog's aggregates in keeps
  // its own copy; this one never changes.
  const AggregateRegistry& aggregates() const noexcept { return aggregates_; }

 private:
  explicit DialectContext(SqlDialect dialect);

  SqlDialect dialect_;
  sql_syntax::Grammar grammar_;
  bool divides_integers_;
  AggregateRegistry aggregates_;
};

}  // namespace quorvel::sql
