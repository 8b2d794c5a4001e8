#pragma once

#include <cstdint>

namespace sql_syntax {

// The grammars the parser knows. DataFusion, Umbra and ANSI use Generic.
enum class Grammar : uint8_t { Generic, PostgreSql, DuckDb, Sqlite, ClickHouse };

// What one grammar accepts beyond the common core, as data: the parser asks these
// switches, never the grammar's identity.
struct GrammarFeatures {
  // Filled in by the parser's grammar table; see grammar.cc.
  bool backtick_quoted_identifiers = false;
  bool bracket_quoted_identifiers = false;
  bool double_colon_cast = false;
  bool duckdb_literals = false;          // [list], {struct}, MAP {...}, lambdas, slices with stride
  bool group_by_all = false;
  bool distinct_on = false;
  bool qualify = false;
  bool semi_anti_joins = false;
  bool asof_join = false;
  bool positional_join = false;
  bool wildcard_exclude_replace = false;
  bool filter_clause = true;
  bool order_by_using = false;           // ORDER BY a USING < (PostgreSQL only)
  bool parametric_calls = false;         // quantile(0.9)(x) (ClickHouse)
  bool escape_strings = false;           // E'...'
  bool dollar_quoted_strings = false;    // $$...$$
  bool try_cast = false;
  bool integer_divide_operator = false;  // //
  bool regex_operators = false;          // ~ ~* !~ !~*
  bool json_arrow_operators = false;     // -> ->>
  bool union_by_name = false;
  bool named_arg_arrow = false;          // f(a => 1)
  bool named_arg_assign = false;         // f(a := 1)
  bool colon_named_placeholders = false; // :name (SQLite)
  bool backslash_string_escapes = false; // 'it\'s' (ClickHouse)
  // Operator characters are read as one maximal run, as PostgreSQL's lexer does (DuckDB too):
  // `~~` is one operator there, never `~` followed by a prefix `~`.
  bool operator_runs = false;
  // `==` binds as the generic operators do (like ||), tighter than = and <: DuckDB reads
  // `1 < 2 == true` as 1 < (2 == true). Elsewhere it is = at the comparison level.
  bool double_equals_binds_as_operator = false;
  // Block comments nest: /* a /* b */ c */ is one comment (PostgreSQL, DuckDB).
  bool nested_block_comments = false;
};

const GrammarFeatures& grammar_features(Grammar grammar);

}  // namespace sql_syntax
