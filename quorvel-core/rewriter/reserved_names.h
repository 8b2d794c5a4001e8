#pragma once

// The names the rewrite makes for itself (hidden columns, wrapper CTEs and aliases) all begin
// with one prefix. A statement that gives a column or a table such a name could stand in for
// one of them (a hidden column bound to the user's value instead of the policy's), so such a
// statement is refused before it is rewritten.

#include <optional>
#include <string>
#include <string_view>

#include "quorvel-core/sql/statement_reads.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// The prefix of every name the rewrite makes; compared ASCII case-insensitively, as DuckDB
// binds names.
inline constexpr std::string_view kReservedNamePrefix = "__quorvel_";

// The first name the statement gives with the reserved prefix: an output name of a SELECT item
// (its alias, or the column it names), a table or derived-table alias or one of its column
// names, in scope order. Nothing when the statement gives none.
std::optional<std::string> first_reserved_name(const sql_syntax::AstStatement& statement);

// Whether the statement gives any such name, answered from the blocks its reads list (and its
// own UPDATE scope) without walking it again: true exactly when first_reserved_name finds one.
// `reads` must be those of this statement, unchanged since.
bool gives_reserved_name(const sql_syntax::AstStatement& statement, const sql::StatementReads& reads);

}  // namespace quorvel::rewriter
