#pragma once

// The base tables a query body or table source reads, and the tables an outer join of a SELECT
// block can replace by NULLs. Only FROM clauses are read: tables named inside expression
// subqueries belong to the scopes that statement analysis finds for those subqueries. A
// reference to a common table expression yields the key of its name like any table name.
// Results iterate in the order the tables are met. Nothing here needs the policy store.

#include <span>
#include <string>

#include <absl/container/flat_hash_set.h>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/table_key_set.h"
#include "sql-syntax/ast.h"

namespace quorvel::sql {

// The keys of a policy's source names; repeated names give one key. A hash set: it only
// answers membership questions.
absl::flat_hash_set<names::TableKey> policy_source_keys(std::span<const std::string> names);

// The tables a query body reads: parenthesised queries are opened at any depth, a set
// operation unites both sides, VALUES and TABLE bodies read none.
OrderedTableKeySet set_expr_source_tables(const sql_syntax::AstQueryBody& body);

// The tables of a block's FROM list: every entry's source and every join's source.
OrderedTableKeySet select_source_tables(const sql_syntax::AstSelectBlock& select);

// The tables one source reads: a named table (also name(args)) by its name, a derived table by
// the tables of its body, a parenthesised join by all of its sources; other sources none.
OrderedTableKeySet table_factor_source_tables(const sql_syntax::AstTableSource& source);

// The tables on the null-supplying side of the block's outer joins, each FROM entry on its own:
// LEFT adds the joined side, RIGHT everything joined before it in the entry, FULL both.
OrderedTableKeySet select_nullable_source_tables(const sql_syntax::AstSelectBlock& select);
// Whether that set has any table, found without making a key: a block with outer joins asks
// this on every rewrite, and most such blocks need no more.
bool select_has_nullable_source_table(const sql_syntax::AstSelectBlock& select);

// The same walks adding into an existing set.
void add_set_expr_source_tables(const sql_syntax::AstQueryBody& body, OrderedTableKeySet& out);
void add_table_factor_source_tables(const sql_syntax::AstTableSource& source, OrderedTableKeySet& out);

}  // namespace quorvel::sql
