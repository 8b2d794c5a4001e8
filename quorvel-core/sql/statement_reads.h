#pragma once

// Every table a statement reads, found in one pass of the scope walk and without analysing any
// scope: what a rewrite needs to decide, before anything else, whether a registered policy can
// concern the statement at all. The keys are those statement analysis forms (TableScope,
// statement_table_keys, statement_sink_key), so the two always agree.

#include "quorvel-core/sql/table_key_set.h"
#include "sql-syntax/ast.h"

namespace quorvel::sql {

struct StatementReads {
  // The statement's table keys together with the tables of every scope's TableScope.
  OrderedTableKeySet tables;
  // Tables read where no scope is found and the rewrite cannot enforce a policy: every
  // `TABLE name` body; a DELETE's USING tables and the tables joined to its target; with a
  // RETURNING list, the write target (for a DELETE also every table its scopes read); a named
  // table whose columns a column alias list renames.
  OrderedTableKeySet unscoped;
};

StatementReads collect_statement_reads(const sql_syntax::AstStatement& statement);

}  // namespace quorvel::sql
