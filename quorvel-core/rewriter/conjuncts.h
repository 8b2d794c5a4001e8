#pragma once

// The few ways every enforcement rewrite edits a tree: cut a condition into its AND conjuncts
// and join them again, AND a filter into WHERE or HAVING, put a filtering derived table in
// place of a table, and small readers of calls and table sources.
//
// Conditions can be very long AND chains (a generated IN list expanded, a policy with
// thousands of conjuncts), and rewrites run on host threads with small stacks: nothing here
// recurses per AND node.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/rewriter/result.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// left AND right. An operand whose top node is OR is wrapped in parentheses so the printed
// text groups as the tree does; every other operand (parentheses included) is kept as it is.
sql_syntax::AstExpr and_expr(sql_syntax::AstExpr left, sql_syntax::AstExpr right);

// The conjuncts of an expression, left to right, as copies. Only AND nodes are split: a
// parenthesised group, an OR or a NOT is one conjunct, so (a AND b) AND c gives two.
std::vector<sql_syntax::AstExpr> flatten_and(const sql_syntax::AstExpr& expr);
// The same conjuncts taken out of an expression the caller gives up: moved, not copied.
std::vector<sql_syntax::AstExpr> take_and_conjuncts(sql_syntax::AstExpr expr);

// The left-deep AND chain of the conjuncts ((c1 AND c2) AND c3), OR conjuncts parenthesised;
// one conjunct comes back unchanged, none gives nothing.
std::optional<sql_syntax::AstExpr> rebuild_and(std::vector<sql_syntax::AstExpr> conjuncts);

// rebuild_and for a list the caller knows is not empty; an empty list throws
// InvariantViolation.
sql_syntax::AstExpr join_conjuncts(std::vector<sql_syntax::AstExpr> conjuncts);

// ANDs `filter` to the right of the block's HAVING (when `having`) or WHERE condition, or makes
// it the condition when there is none. Always succeeds.
Status add_filter(sql_syntax::AstSelectBlock& select, sql_syntax::AstExpr filter, bool having);

// Replaces a named table by (SELECT * FROM <the table, its alias kept> WHERE filter) AS name,
// the name being the table's alias, else the last part of its name without quotes. Any other
// kind of source (table-valued calls included) is left alone and the filter dropped: only base
// tables carry policies here.
// A named table without name parts fails with "table without name".
Status filter_table_factor(sql_syntax::AstTableSource& source, sql_syntax::AstExpr filter);

// The expression of the call's first argument (positional or named); none for `*`, `t.*`, an
// empty list or a call without a plain argument list. Later arguments are not read.
const sql_syntax::AstExpr* first_function_arg(const sql_syntax::AstFunctionCall& call);
// A copy of first_function_arg's expression.
std::optional<sql_syntax::AstExpr> first_function_expr(const sql_syntax::AstFunctionCall& call);

// The expression of a projection text, or TRUE when the text does not parse. Never for policy
// constraints: a constraint that does not parse must fail, not pass everything.
sql_syntax::AstExpr parse_expr_or_identity(std::string_view text);

struct TableFactorBaseAlias {
  std::string base;                  // printed name, parts with their quotes, joined with "."
  std::optional<std::string> alias;  // alias text without quotes
  bool operator==(const TableFactorBaseAlias&) const = default;
};

// The base name and alias of a named table; none for every other kind of source.
std::optional<TableFactorBaseAlias> table_factor_base_and_alias(const sql_syntax::AstTableSource& source);

}  // namespace quorvel::rewriter
