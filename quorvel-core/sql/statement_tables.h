#pragma once

// The tables a statement reads or writes, found from its FROM clauses and write targets, and
// the one table it writes into.

#include <optional>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/source_tables.h"
#include "sql-syntax/ast.h"

namespace quorvel::sql {

// A query: the tables of its body and of every CTE body. INSERT: its target and the tables of
// its source query (body and CTE bodies). UPDATE: the target entry with its joins and the FROM
// entries. MERGE: target and source. Every other statement, DELETE included: none.
OrderedTableKeySet statement_table_keys(const sql_syntax::AstStatement& statement);

// The table a statement writes into: the INSERT target; the UPDATE target entry's own source
// when it is a named table (its joins never); the MERGE target when it is a named table; none
// for everything else. The same statement always has the same sink.
std::optional<names::TableKey> statement_sink_key(const sql_syntax::AstStatement& statement);

}  // namespace quorvel::sql
