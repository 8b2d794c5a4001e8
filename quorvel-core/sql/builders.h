#pragma once

// Small constructors for the SQL the rewrites add, plus the fixed names and shapes that SQL
// uses. Every builder takes its node arguments over (pass them with std::move) and returns a
// fresh node by value. Identifiers created here are unquoted, carry no source position and
// hold their text verbatim: nothing is normalised, quoted or split on ".", so a dotted text
// becomes a single identifier part.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql-syntax/ast.h"

namespace quorvel::sql {

// The identifier to print for a name known only as text (a catalog's table or column name): a
// plain identifier when the text is one plain lower-case word (a letter or "_", then letters,
// digits and "_"), otherwise the text quoted, so that it names exactly that text.
sql_syntax::AstIdent ident_for_name(std::string_view text);

// q.c: a compound identifier of exactly two parts.
sql_syntax::AstExpr qualified_column(std::string qualifier, std::string column);
// q.c from identifiers as they are (their quote styles kept).
sql_syntax::AstExpr qualified_column_ident(sql_syntax::AstIdent qualifier, sql_syntax::AstIdent column);
// A one-part object name holding the whole text.
sql_syntax::AstQualifiedName object_name(std::string name);
// A plain named table without alias. The name's text is copied into the tree's own.
sql_syntax::AstTableSource table_factor(std::string_view name);
// name(x, y): plain positional arguments; name() for none.
sql_syntax::AstExpr function_call(std::string name, std::vector<sql_syntax::AstExpr> args);
// name(DISTINCT e)
sql_syntax::AstExpr distinct_aggregate(std::string name, sql_syntax::AstExpr arg);
// max(t.c) / min(t.c)
sql_syntax::AstExpr max_column(std::string table, std::string column);
sql_syntax::AstExpr min_column(std::string table, std::string column);
// count(DISTINCT t.c) = 1
sql_syntax::AstExpr count_distinct_eq_one(std::string table, std::string column);
// A number literal; a negative value keeps its minus inside the literal text.
sql_syntax::AstExpr int_literal(int64_t value);
// e IS NOT NULL
sql_syntax::AstExpr is_not_null(sql_syntax::AstExpr expr);
// [e] (without the ARRAY keyword)
sql_syntax::AstExpr duckdb_array(sql_syntax::AstExpr element);
// x op y, for any two-operand operator.
sql_syntax::AstExpr binary_comparison(sql_syntax::AstExpr left, sql_syntax::AstBinaryOperator op,
                                      sql_syntax::AstExpr right);
// left op value for the operator texts "=", "<", ">", ">=", "<=", "!=" (byte-exact); any other
// text gives nothing and drops both operands.
std::optional<sql_syntax::AstExpr> comparison_by_text(sql_syntax::AstExpr left, std::string_view op,
                                                      sql_syntax::AstExpr value);
// The same with a column named by a fixed text (one identifier holding the whole text).
std::optional<sql_syntax::AstExpr> column_comparison(std::string column, std::string_view op,
                                                     sql_syntax::AstExpr value);
// CASE WHEN condition THEN result ELSE else_result END
sql_syntax::AstExpr case_when(sql_syntax::AstExpr condition, sql_syntax::AstExpr result,
                              sql_syntax::AstExpr else_result);
// CASE WHEN c1 THEN r1 WHEN c2 THEN r2 ... END, with no ELSE: a row that meets no condition
// gives NULL. `branches` is not empty.
sql_syntax::AstExpr case_when_or_null(std::vector<std::pair<sql_syntax::AstExpr, sql_syntax::AstExpr>> branches);
// x AND y AND z, folded left-deep. When two or more elements are joined, an element whose top
// node is OR is wrapped in parentheses so the chain means the conjunction of the elements; a
// single element comes back unchanged; an empty list gives nothing.
std::optional<sql_syntax::AstExpr> and_exprs(std::vector<sql_syntax::AstExpr> exprs);
// (SELECT e FROM table)
sql_syntax::AstExpr scalar_subquery(sql_syntax::AstExpr expr, std::string table);
// e AS alias
sql_syntax::AstSelectListItem alias_expr(sql_syntax::AstExpr expr, std::string alias);
// e AS alias, the alias identifier kept as it is (its quote style included).
sql_syntax::AstSelectListItem alias_expr_ident(sql_syntax::AstExpr expr, sql_syntax::AstIdent alias);
// t.c AS alias
sql_syntax::AstSelectListItem alias_column(std::string table, std::string column, std::string alias);
// SELECT projection FROM from [WHERE selection] [GROUP BY group_by], nothing else.
sql_syntax::AstSelectBlock grouped_select(std::vector<sql_syntax::AstSelectListItem> projection,
                                          std::vector<sql_syntax::AstFromEntry> from,
                                          std::optional<sql_syntax::AstExpr> selection,
                                          std::vector<sql_syntax::AstExpr> group_by);
// A query whose body is the block, without WITH, ORDER BY, LIMIT ...
sql_syntax::AstQuery query_from_select(sql_syntax::AstSelectBlock block);
sql_syntax::AstStatement statement_from_query(sql_syntax::AstQuery query);
// name AS (query); the name's text is copied into the tree's own.
sql_syntax::AstCommonTableExpr cte(std::string_view name, sql_syntax::AstQuery query);
// WITH first AS (...), second AS (...) body  (not RECURSIVE)
sql_syntax::AstQuery with_ctes(std::vector<sql_syntax::AstCommonTableExpr> ctes, sql_syntax::AstQueryBody body);
// (SELECT * FROM source WHERE filter) AS alias, the alias identifier kept as it is (its quote
// style included).
sql_syntax::AstTableSource wrap_table_with_filter(sql_syntax::AstTableSource source, sql_syntax::AstExpr filter,
                                                  sql_syntax::AstIdent alias);
// left JOIN right ON left.k1 IS NOT DISTINCT FROM right.k1 AND ...; with no keys left CROSS
// JOIN right. The keys are output names as the query wrote them (quote styles kept).
sql_syntax::AstFromEntry partial_push_join_from(std::string_view left, std::string_view right,
                                                std::span<const sql_syntax::AstIdent> keys);
// WITH base_query AS (base), policy_eval AS (policy) SELECT base_query.* FROM base_query
// JOIN policy_eval ON base_query.k IS NOT DISTINCT FROM policy_eval.k AND ... (CROSS JOIN
// without keys).
sql_syntax::AstQuery partial_push_split_query(sql_syntax::AstQuery base, sql_syntax::AstQuery policy,
                                              std::span<const sql_syntax::AstIdent> keys);
// p OR CASE WHEN NOT coalesce(p, false) THEN quorvel_kill() ELSE true END
// Rows where p holds pass; every other row, including one where p is NULL, reaches the kill
// call, so a predicate that cannot be evaluated never lets a row through.
sql_syntax::AstExpr quorvel_kill_pass_filter(sql_syntax::AstExpr predicate);
// The prefix of every hidden column name the rewrite adds.
inline constexpr std::string_view kQuorvelFilterPrefix = "__quorvel_filter_";
// kQuorvelFilterPrefix + suffix
std::string quorvel_filter_temp_column(std::string_view suffix);
// An alias made from an expression's text: lower-case, "_" for punctuation and blanks, at
// most 50 characters, always starting with a letter.
std::string sanitize_projection_alias(std::string_view text);

// ---- Re-applied aggregates ------------------------------------------------------------------
// name(x) or name(DISTINCT x), the function's name kept as written (quote styles included):
// an aggregate applied again, elsewhere, to the column that carries its argument.
sql_syntax::AstExpr aggregate_call(sql_syntax::AstQualifiedName name, sql_syntax::AstExpr arg, bool distinct);

// ---- Dimension joins ----------------------------------------------------------------------
// name AS alias (name as one part; without alias just the name)
sql_syntax::AstTableSource aliased_table(std::string name, std::optional<sql_syntax::AstIdent> alias);
// The same table written into `slot` (an empty named table, as append_left_join_on leaves it),
// so a join's relation is not built apart and moved in.
void build_aliased_table_in(sql_syntax::AstTableSource& slot, std::string_view name,
                            std::optional<sql_syntax::AstIdent> alias);
// (query) AS alias
sql_syntax::AstTableSource derived_table(sql_syntax::AstQuery query, sql_syntax::AstIdent alias);
// LEFT JOIN relation ON condition
sql_syntax::AstJoin left_join_on(sql_syntax::AstTableSource relation, sql_syntax::AstExpr condition);
// The same join made in its place at the end of `joins`, on a condition already in its node; its
// relation is left an empty named table for the caller to build in place.
sql_syntax::AstJoin& append_left_join_on(std::vector<sql_syntax::AstJoin>& joins,
                                         sql_syntax::Box<sql_syntax::AstExpr> condition);

// ---- TABLE name bodies --------------------------------------------------------------------
// SELECT * FROM name, the name kept as written (quote styles included): what `TABLE name` reads.
sql_syntax::AstSelectBlock select_all_from(sql_syntax::AstQualifiedName table);

// ---- Write-back statements ----------------------------------------------------------------
// value: a positional argument of a call.
sql_syntax::AstFunctionArg unnamed_arg(sql_syntax::AstExpr value);
// name = value: a named argument of a call (DuckDB's option form).
sql_syntax::AstFunctionArg named_arg(std::string name, sql_syntax::AstExpr value);
// [e1, e2, ...] (without the ARRAY keyword)
sql_syntax::AstExpr array_of(std::vector<sql_syntax::AstExpr> elements);
// SELECT * FROM name(args): a table-valued call read whole.
sql_syntax::AstQuery select_all_from_call(std::string name, std::vector<sql_syntax::AstFunctionArg> args);
// column = value: an assignment to one column, the identifier kept as it is.
sql_syntax::AstAssignment assignment(sql_syntax::AstIdent column, sql_syntax::AstExpr value);
// UPDATE target SET assignments FROM from WHERE selection (FROM left out when empty).
sql_syntax::AstStatement update_from(sql_syntax::AstQualifiedName target,
                                     std::vector<sql_syntax::AstAssignment> assignments,
                                     std::vector<sql_syntax::AstFromEntry> from, sql_syntax::AstExpr selection);

}  // namespace quorvel::sql
