#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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
  // [a, b] without the ARRAY keyword (DuckDB, ClickHouse); ARRAY[a, b] (PostgreSQL, DuckDB).
  bool bare_list_literals = false;
  bool array_constructor = false;
  // SUBSTRING(x FROM a FOR b), POSITION(a IN b), TRIM(BOTH c FROM x), OVERLAY(x PLACING y FROM a)
  bool standard_call_forms = false;
  bool dml_with = false;              // WITH ... INSERT / UPDATE / DELETE
  bool on_conflict = false;           // INSERT ... ON CONFLICT ... DO NOTHING | DO UPDATE
  bool on_conflict_constraint = false;  // ON CONFLICT ON CONSTRAINT name (PostgreSQL)
  bool default_values_in_dml = false;   // DEFAULT as a VALUES item or SET value
  bool insert_by_name = false;        // INSERT INTO t BY NAME (DuckDB)
  bool locking_clauses = false;       // FOR UPDATE / FOR SHARE ... (PostgreSQL)
  bool limit_all = false;             // LIMIT ALL
  bool limit_percent = false;         // LIMIT 10%, LIMIT 10 PERCENT (DuckDB)
  bool order_by_all = false;          // ORDER BY ALL (DuckDB)
  bool from_first = false;            // FROM t [SELECT ...] (DuckDB)
  // (SUMMARIZE t), (DESCRIBE t), (SHOW t) in FROM run those statements as a table (DuckDB). They
  // are no query the tree can hold, so they are refused instead of being read as a table name.
  bool statement_subqueries = false;
  bool frame_exclude = false;         // window frame EXCLUDE CURRENT ROW | GROUP | TIES | NO OTHERS
  bool empty_grouping_set = false;    // GROUP BY ()
  bool is_comparison = false;         // a IS b, a IS NOT b (SQLite)
  bool field_selection = false;       // (expr).field (PostgreSQL, DuckDB)
  bool call_field_selection = false;  // f(x).field (DuckDB)
  // Keywords DuckDB keeps for functions, types and its own clauses (ASOF, SEMI, LEFT, GLOB, AT,
  // ...; is_function_only_keyword): names of called functions there, never unquoted columns.
  bool function_only_keywords = false;
  bool list_comprehensions = false;   // [x * 2 FOR x IN l IF x > 0] (DuckDB)
  // USING SAMPLE 10% after a block and TABLESAMPLE after a table, in DuckDB's forms: a
  // constant size with its unit, a method of system / bernoulli / reservoir, an integer seed.
  bool duckdb_samples = false;
  // TABLESAMPLE method(args) [REPEATABLE (seed)] after a named table (PostgreSQL).
  bool tablesample_method_calls = false;
  bool root_abs_prefix_operators = false;  // |/ x, ||/ x, @ x (PostgreSQL, DuckDB)
  bool operator_keyword = false;           // a OPERATOR(schema.op) b, OPERATOR(schema.op) a (PostgreSQL)
  // PostgreSQL folds unquoted names to lower case, where a quoted name keeps its case. The printer
  // quotes a name spelled like a reserved word and keeps its spelling, so there an unquoted name
  // it would quote is taken only in lower case: `SELECT Merge` would print `"Merge"`, another
  // column.
  bool case_folded_names = false;
  // The leading words of the statements this grammar keeps as text ("other" statements); a
  // statement starting with any other word is a syntax error. Upper case.
  // What SQLite (or PostgreSQL) lacks of the rest; on by default.
  bool double_equals = true;            // a == b (not PostgreSQL, where == is no operator)
  bool question_placeholders = true;    // ? and ?1 (not PostgreSQL, where ? is an operator)
  bool named_dollar_placeholders = true;  // $name (not PostgreSQL)
  bool insert_or_action = true;         // INSERT OR REPLACE / IGNORE ...
  bool glob_operator = true;            // a GLOB b
  bool rlike_operators = true;          // a RLIKE b, a REGEXP b
  bool ilike_operator = true;
  bool similar_to = true;
  bool table_alias_columns = true;      // AS t(a, b)
  bool extract_from = true;             // EXTRACT(field FROM x)
  bool typed_string_literals = true;    // DATE '...', TIMESTAMP '...'
  bool interval_literals = true;
  bool grouping_sets = true;
  bool quantified_comparisons = true;   // a = ANY (...), a > ALL (...)
  // ANY / SOME are no function names: `a LIKE ANY (...)` is a quantified form these grammars
  // do not read, never a call (PostgreSQL, DuckDB).
  bool any_some_reserved = false;
  bool parenthesized_set_operands = true;  // (SELECT 1) UNION (SELECT 2)
  bool fetch_clause = true;             // FETCH FIRST n ROWS ONLY, OFFSET n ROWS
  bool fetch_with_ties = true;          // FETCH ... WITH TIES (not DuckDB)
  bool ties_need_order_by = false;      // WITH TIES only after ORDER BY (PostgreSQL)
  bool aggregate_order_by = true;       // string_agg(a, ',' ORDER BY a)
  bool within_group = true;
  bool spaceship_operator = true;       // <=>
  bool caret_operator = true;           // ^
  bool containment_operators = true;   // @> <@ &&
  bool delete_using = true;
  bool merge_statement = true;
  bool table_statement = true;          // TABLE t
  bool interval_expression_values = true;  // INTERVAL 1 DAY, INTERVAL (x) DAY (not PostgreSQL: a string only)
  bool null_treatment_in_arguments = true;  // first_value(x IGNORE NULLS) (not PostgreSQL, SQLite)
  bool null_treatment_after_call = true;    // first_value(x) IGNORE NULLS (not PostgreSQL, DuckDB, SQLite)
  bool slice_stride = true;                 // l[1:5:2] (not PostgreSQL, SQLite)
  // x[i] after any operand; PostgreSQL takes it only after a name, a parameter, parentheses, a
  // subquery, or another subscript or field of one (f(x)[1] and ARRAY[1][1] are errors there).
  bool subscript_after_any_operand = true;
  bool qualified_assignment_targets = true;  // UPDATE t SET t.a = 1 (not DuckDB, SQLite)
  bool lateral = true;                      // LATERAL (SELECT ...), LATERAL f(...) (not SQLite)
  // f(SELECT ...): a query as a call's one argument. PostgreSQL and DuckDB take it only in
  // ARRAY(SELECT ...), SQLite nowhere.
  bool query_arguments_in_any_call = true;
  const std::string_view* other_statement_words = nullptr;
  size_t other_statement_word_count = 0;
};

const GrammarFeatures& grammar_features(Grammar grammar);

}  // namespace sql_syntax
