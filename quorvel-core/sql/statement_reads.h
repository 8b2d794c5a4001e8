#pragma once

// Every table a statement reads, found in one pass of the scope walk and without analysing any
// scope: what a rewrite needs to decide, before anything else, whether a registered policy can
// concern the statement at all. The keys are those statement analysis forms (TableScope,
// statement_table_keys, statement_sink_key), so the two always agree.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"

#include "quorvel-core/sql/table_key_set.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/parser.h"

namespace quorvel::sql {

struct StatementReads {
  // The statement's table keys together with the tables of every scope's TableScope.
  OrderedTableKeySet tables;
  // Tables read where no scope is found and the rewrite cannot enforce a policy: every
  // `TABLE name` body; a DELETE's USING tables and the tables joined to its target; with a
  // RETURNING list, the write target (for a DELETE also every table its scopes read); a named
  // table whose columns a column alias list renames.
  OrderedTableKeySet unscoped;
  // How many `TABLE name` query bodies the statement holds (their tables are in `unscoped`).
  uint32_t table_bodies = 0;
  // The first table-valued call, in any FROM entry or write source, of a function that reads a
  // table its arguments name (`query`, `query_table`), printed as written; empty when there is
  // none. What such a call reads is text to the analysis, so no policy can be checked against it.
  std::string name_reading_function;
  // Every SELECT block of the statement, each once, in no fixed order (an UPDATE's own scope is
  // no block): a caller that looks only at what each block names (its output names, its FROM
  // aliases) finds them here instead of walking the statement again. Points into the statement,
  // so valid while it is unchanged. A statement has a few blocks: they are listed inline, with
  // no heap block grown once per doubling.
  absl::InlinedVector<const sql_syntax::AstSelectBlock*, 8> blocks;
  // Whether one of those blocks, or a table or derived table one of them reads directly, draws
  // a sample: for a query, exactly what sql::draws_sample finds in it (an UPDATE's or DELETE's
  // own sources are not looked at).
  bool sampled = false;
};

// Whether every table a query reads passes `test`, asked of its key text (as a scope keys it:
// a named table's key, a derived table's alias key), found from the outline of its parse without
// making a single key. False as soon as one fails, and whenever those texts are not all a
// rewrite would look at: the statement is no query (a write has targets and a sink), the
// outline falls short of the tree, or the query holds a `TABLE name` body or calls a function
// that reads tables by name. For a query, the texts are exactly those of `tables` and
// `unscoped` in collect_statement_reads.
bool all_query_reads_pass(const sql_syntax::AstStatement& statement, const sql_syntax::StatementOutline& outline,
                          absl::FunctionRef<bool(std::string_view)> test);

// Whether a table-valued function of this name reads tables named by its arguments: DuckDB's
// `query` and `query_table`, and `pragma_storage_info` and `duckdb_table_sample`, which hand out
// a named table's statistics and sampled rows; in any case and under any qualification.
bool reads_tables_by_name(const sql_syntax::AstQualifiedName& function);

StatementReads collect_statement_reads(const sql_syntax::AstStatement& statement);

// The same reads, found from the outline the statement's parse left instead of a walk through
// every expression (the outline must be that of this tree, unchanged since the parse). The sets
// hold the same keys, not necessarily in the same order; where the outline falls short of the
// tree, or the order matters (a call that reads tables by name), the statement is walked.
StatementReads collect_statement_reads(const sql_syntax::AstStatement& statement,
                                       const sql_syntax::StatementOutline& outline);

}  // namespace quorvel::sql
