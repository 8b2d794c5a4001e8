#pragma once

// Sampled reads: USING SAMPLE on a block (DuckDB) and TABLESAMPLE on a table. A sample draws
// its rows anew wherever the statement reads it, so a rewrite may keep it only where the rows
// it checks are the rows it returns: a rewrite that reads a sampled relation a second time (a
// CTE read twice), or rebuilds the block without it, must decline or refuse.

#include "sql-syntax/visit.h"

namespace quorvel::sql {

// Whether any block or table at or below `node` (subqueries included) draws a sample.
bool draws_sample(sql_syntax::AstConstNodeRef node);

}  // namespace quorvel::sql
