#pragma once

// Sampled reads: USING SAMPLE on a block (DuckDB) and TABLESAMPLE on a table. A sample draws
// its rows anew wherever the statement reads it, so a rewrite may keep it only where the rows
// it checks are the rows it returns: a rewrite that reads a sampled relation a second time (a
// CTE read twice), or rebuilds the block without it, must decline or refuse.

#include <string_view>

#include "sql-syntax/visit.h"

namespace quorvel::sql {

// Whether any block or table at or below `node` (subqueries included) draws a sample.
bool draws_sample(sql_syntax::AstConstNodeRef node);

// Whether SQL text could parse to a tree that draws a sample: both clauses are spelled with the
// word SAMPLE (TABLESAMPLE holds it), which no other spelling of them avoids, so text without it
// in any ASCII case draws none. A text that merely names something "sample" answers true.
bool text_may_draw_sample(std::string_view sql_text);

// draws_sample where the caller knows whether anything in the tree can draw a sample at all:
// `possible` false (the statement as parsed has none, nor has any policy text the rewrite can
// put into it) answers false without the walk; true walks as draws_sample does.
inline bool draws_sample(sql_syntax::AstConstNodeRef node, bool possible) {
  return possible && draws_sample(node);
}

}  // namespace quorvel::sql
