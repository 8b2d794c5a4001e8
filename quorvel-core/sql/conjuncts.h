#pragma once

// WHERE and HAVING are handled as lists of AND terms: cutting a condition into its conjuncts and
// joining conjuncts back into one left-deep AND chain.

#include <vector>

#include "sql-syntax/ast.h"

namespace quorvel::sql {

// The top-level AND terms, left to right. Parentheses are opened at any depth (around an AND
// they are split through, around anything else they are dropped); only AND splits. Never empty.
std::vector<sql_syntax::AstExpr> split_conjuncts(sql_syntax::AstExpr expr);

// The left-deep AND chain of a non-empty list of conjuncts. When two or more are joined, an OR
// conjunct is parenthesised so the printed chain parses back to the same tree; a single
// conjunct comes back unchanged. An empty list is a caller bug and throws InvariantViolation.
sql_syntax::AstExpr join_conjunct_chain(std::vector<sql_syntax::AstExpr> conjuncts);

}  // namespace quorvel::sql
