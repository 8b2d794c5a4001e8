#pragma once

// `TABLE name` as a query body reads every column of every row of the table, exactly as
// `SELECT * FROM name` does, but holds no SELECT block, so no scope would cover what it reads.
// Written out as that block, it is an ordinary scope that enforcement reaches like any other.

#include <cstdint>

#include "sql-syntax/ast.h"

namespace quorvel::sql {

// Replaces every `TABLE name` query body in the statement (in CTEs, set operations, derived
// tables, subqueries, INSERT and MERGE sources) by `SELECT * FROM name`; returns how many.
uint32_t expand_table_bodies(sql_syntax::AstStatement& statement);

}  // namespace quorvel::sql
