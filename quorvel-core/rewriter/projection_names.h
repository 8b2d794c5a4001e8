#pragma once

// The names under which a SELECT block's columns leave it. Wrappers that re-project a block by
// name need every computed column named, and names that print as exactly the identifier the
// user wrote.

#include <optional>
#include <string>
#include <vector>

#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// Gives every unaliased projection item that is not a plain or qualified column an alias made
// from its printed text (`sanitize_projection_alias`). An alias that would equal, ASCII
// case-insensitively, another output name of the block or an alias generated before it gets
// the first free suffix "_2", "_3", ...: two columns under one name would make a wrapper read
// the first of them twice. Other items are left as they are.
void ensure_projection_aliases(sql_syntax::AstSelectBlock& block);

// The alias ensure_projection_aliases would give each item, by position; none for an item it
// leaves as it is. Lets a caller name an item's column before (or without) aliasing the block.
std::vector<std::optional<std::string>> generated_projection_aliases(
    const std::vector<sql_syntax::AstSelectListItem>& projection);

// One output name per named projection item, in projection order: the alias, the plain column,
// or the last part of a compound column, as the identifier it comes from (its text is the
// identifier's value; its quote style is kept so that a reference built from it names the same
// column). Wildcards and unaliased expressions of other kinds give no name. Duplicates stay.
std::vector<sql_syntax::AstIdent> projection_output_names(const std::vector<sql_syntax::AstSelectListItem>& projection);

// The output name of one item, or nullptr for a wildcard or an unaliased non-column expression.
const sql_syntax::AstIdent* projection_item_output_name(const sql_syntax::AstSelectListItem& item);

}  // namespace quorvel::rewriter
