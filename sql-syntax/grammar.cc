/*
 * Builds the feature table for each grammar the parser knows. Each *_features function starts from
 * the defaults declared in GrammarFeatures, turns on what its grammar adds and turns off
 * default-on forms it lacks, then attaches that grammar's list of statement words kept as text.
 * grammar_features builds all five tables once into function-local statics and hands out
 * references to them, so callers may keep a reference.
 */
#include "sql-syntax/grammar.h"

namespace sql_syntax {

namespace {

// The statements each database knows beyond queries and INSERT / UPDATE / DELETE / MERGE.
constexpr std::string_view kPostgreSqlStatements[] = {
    "ABORT",    "ALTER",  "ANALYZE",   "BEGIN",    "CALL",       "CHECKPOINT", "CLOSE",   "CLUSTER",  "COMMENT",
    "COMMIT",   "COPY",   "CREATE",    "DEALLOCATE", "DECLARE",  "DISCARD",    "DO",      "DROP",     "END",
    "EXECUTE",  "EXPLAIN", "GRANT",    "IMPORT",   "LISTEN",     "LOAD",       "LOCK",    "MOVE",     "NOTIFY",
    "PREPARE",  "REASSIGN", "REFRESH", "REINDEX",  "RELEASE",    "RESET",      "REVOKE",  "ROLLBACK", "SAVEPOINT",
    "SECURITY", "SET",    "SHOW",      "START",    "TRUNCATE",   "UNLISTEN",   "VACUUM"};
// Every list here is upper case and alphabetical; kGenericStatements is their union, so a word
// added to one grammar's list belongs there too if Generic is to keep every statement the others
// know.
constexpr std::string_view kDuckDbStatements[] = {
    "ABORT",    "ALTER",     "ANALYZE", "ATTACH",  "BEGIN",   "CALL",     "CHECKPOINT", "COMMENT", "COMMIT",
    "COPY",     "CREATE",    "DEALLOCATE", "DESCRIBE", "DETACH", "DROP",   "END",        "EXECUTE", "EXPLAIN",
    "EXPORT",   "FORCE",     "IMPORT",  "INSTALL", "LOAD",     "PIVOT",      "PRAGMA",  "PREPARE",
    "RELEASE",  "RESET",     "REVOKE",  "ROLLBACK", "SAVEPOINT", "SET",    "SHOW",       "START",   "SUMMARIZE",
    "TRUNCATE", "UNPIVOT",   "USE",     "VACUUM"};
// The shortest list: SET, SHOW or GRANT, say, start a syntax error under SQLite rather than a
// statement kept as text.
constexpr std::string_view kSqliteStatements[] = {"ALTER",    "ANALYZE", "ATTACH",  "BEGIN",     "COMMIT",
                                                  "CREATE",   "DETACH",  "DROP",    "END",       "EXPLAIN",
                                                  "PRAGMA",   "REINDEX", "RELEASE", "ROLLBACK",  "SAVEPOINT",
                                                  "VACUUM"};
constexpr std::string_view kClickHouseStatements[] = {
    "ALTER", "ATTACH", "BEGIN", "CHECK", "COMMIT", "CREATE", "DESC", "DESCRIBE", "DETACH", "DROP", "EXCHANGE",
    "EXPLAIN", "GRANT", "KILL", "OPTIMIZE", "RENAME", "REVOKE", "ROLLBACK", "SET", "SHOW", "SYSTEM", "TRUNCATE",
    "USE", "WATCH"};
// The generic grammar has no database of its own: it keeps every statement the others know.
constexpr std::string_view kGenericStatements[] = {
    "ABORT",    "ALTER",    "ANALYZE",  "ATTACH",   "BEGIN",    "CALL",     "CHECK",    "CHECKPOINT", "CLOSE",
    "CLUSTER",  "COMMENT",  "COMMIT",   "COPY",     "CREATE",   "DEALLOCATE", "DECLARE", "DESC",     "DESCRIBE",
    "DETACH",   "DISCARD",  "DO",       "DROP",     "END",      "EXCHANGE", "EXECUTE",  "EXPLAIN",  "EXPORT",
    "FORCE",    "GRANT",    "IMPORT",   "INSTALL",  "KILL",     "LISTEN",   "LOAD",     "LOCK",     "MOVE",
    "NOTIFY",   "OPTIMIZE", "PIVOT",    "PRAGMA",   "PREPARE",  "REASSIGN", "REFRESH",  "REINDEX",  "RELEASE",
    "RENAME",   "RESET",    "REVOKE",   "ROLLBACK", "SAVEPOINT", "SECURITY", "SET",     "SHOW",     "START",
    "SUMMARIZE", "SYSTEM",  "TRUNCATE", "UNLISTEN", "UNPIVOT",  "USE",      "VACUUM",   "WATCH"};

// N is deduced from the array itself, so the stored count cannot drift from the list; the pointer
// refers to a namespace-scope constant array, which outlives every feature table.
template <size_t N>
void set_statements(GrammarFeatures& f, const std::string_view (&words)[N]) {
  f.other_statement_words = words;
  f.other_statement_word_count = N;
}

// Generic turns on only list literals, the standard call forms and the DML additions; every other
// switch keeps its default, so the default-on forms such as ==, ?, GLOB and FETCH stay accepted.
GrammarFeatures generic_features() {
  GrammarFeatures f;
  f.bare_list_literals = true;
  f.array_constructor = true;
  f.standard_call_forms = true;
  f.dml_with = true;
  f.default_values_in_dml = true;
  set_statements(f, kGenericStatements);
  return f;
}

GrammarFeatures postgresql_features() {
  GrammarFeatures f;
  f.double_colon_cast = true;
  f.distinct_on = true;
  f.order_by_using = true;
  f.escape_strings = true;
  f.dollar_quoted_strings = true;
  f.regex_operators = true;
  f.json_arrow_operators = true;
  f.operator_runs = true;
  f.double_equals_binds_as_operator = true;
  f.nested_block_comments = true;
  f.named_arg_arrow = true;
  f.named_arg_assign = true;
  // Only ARRAY[a, b]: bare_list_literals stays off here, so [a, b] without the keyword is not read
  // as a list.
  f.array_constructor = true;
  f.standard_call_forms = true;
  f.dml_with = true;
  f.on_conflict = true;
  f.on_conflict_constraint = true;
  f.default_values_in_dml = true;
  f.locking_clauses = true;
  f.limit_all = true;
  f.frame_exclude = true;
  f.empty_grouping_set = true;
  f.field_selection = true;
  f.tablesample_method_calls = true;
  f.root_abs_prefix_operators = true;
  f.operator_keyword = true;
  // From here the default-on forms PostgreSQL lacks are turned off, except any_some_reserved,
  // ties_need_order_by and case_folded_names, which go the other way from an off default.
  f.double_equals = false;
  f.question_placeholders = false;
  f.named_dollar_placeholders = false;
  f.insert_or_action = false;
  f.glob_operator = false;
  f.rlike_operators = false;
  f.any_some_reserved = true;
  f.ties_need_order_by = true;
  f.case_folded_names = true;
  f.interval_expression_values = false;
  f.null_treatment_in_arguments = false;
  f.null_treatment_after_call = false;
  f.slice_stride = false;
  f.subscript_after_any_operand = false;
  f.query_arguments_in_any_call = false;
  set_statements(f, kPostgreSqlStatements);
  return f;
}

GrammarFeatures duckdb_features() {
  GrammarFeatures f;
  // DuckDB shares most of PostgreSQL's additions but leaves ON CONFLICT ON CONSTRAINT, locking
  // clauses, ORDER BY USING, method-call TABLESAMPLE, OPERATOR() and case folding at their off
  // defaults.
  f.double_colon_cast = true;
  f.duckdb_literals = true;
  f.group_by_all = true;
  f.distinct_on = true;
  f.qualify = true;
  f.semi_anti_joins = true;
  f.asof_join = true;
  f.positional_join = true;
  f.wildcard_exclude_replace = true;
  f.escape_strings = true;
  f.dollar_quoted_strings = true;
  f.try_cast = true;
  f.integer_divide_operator = true;
  f.regex_operators = true;
  f.json_arrow_operators = true;
  f.operator_runs = true;
  f.double_equals_binds_as_operator = true;
  f.nested_block_comments = true;
  f.union_by_name = true;
  f.named_arg_arrow = true;
  f.named_arg_assign = true;
  f.bare_list_literals = true;
  f.array_constructor = true;
  f.standard_call_forms = true;
  f.dml_with = true;
  f.on_conflict = true;
  f.default_values_in_dml = true;
  f.insert_by_name = true;
  f.limit_all = true;
  f.limit_percent = true;
  f.order_by_all = true;
  f.from_first = true;
  f.statement_subqueries = true;
  f.frame_exclude = true;
  f.empty_grouping_set = true;
  f.field_selection = true;
  f.call_field_selection = true;
  f.function_only_keywords = true;
  f.list_comprehensions = true;
  f.duckdb_samples = true;
  f.root_abs_prefix_operators = true;
  // Apart from any_some_reserved, these turn off five default-on forms; ==, ? and $name
  // placeholders, INSERT OR, GLOB and slice strides stay on, unlike under PostgreSQL.
  f.rlike_operators = false;
  f.any_some_reserved = true;
  f.fetch_with_ties = false;
  f.null_treatment_after_call = false;
  f.qualified_assignment_targets = false;
  f.query_arguments_in_any_call = false;
  set_statements(f, kDuckDbStatements);
  return f;
}

GrammarFeatures sqlite_features() {
  GrammarFeatures f;
  // SQLite takes three identifier quotings: backticks and brackets here, and double quotes from
  // the common core.
  f.backtick_quoted_identifiers = true;
  f.bracket_quoted_identifiers = true;
  f.filter_clause = true;
  f.json_arrow_operators = true;
  f.colon_named_placeholders = true;
  f.dml_with = true;
  f.on_conflict = true;
  f.frame_exclude = true;
  f.is_comparison = true;
  f.any_some_reserved = true;
  f.rlike_operators = false;  // REGEXP only, and the tree does not tell it from RLIKE
  // What follows turns off default-on forms SQLite lacks; ==, both placeholder styles, INSERT OR
  // and GLOB are never set here and stay accepted.
  f.ilike_operator = false;
  f.similar_to = false;
  f.table_alias_columns = false;
  f.extract_from = false;
  f.typed_string_literals = false;
  f.interval_literals = false;
  f.grouping_sets = false;
  f.quantified_comparisons = false;
  f.parenthesized_set_operands = false;
  f.fetch_clause = false;
  f.aggregate_order_by = false;
  f.within_group = false;
  f.spaceship_operator = false;
  f.caret_operator = false;
  f.containment_operators = false;
  f.delete_using = false;
  f.merge_statement = false;
  f.table_statement = false;
  f.null_treatment_in_arguments = false;
  f.null_treatment_after_call = false;
  f.slice_stride = false;
  f.qualified_assignment_targets = false;
  f.lateral = false;
  f.query_arguments_in_any_call = false;
  set_statements(f, kSqliteStatements);
  return f;
}

GrammarFeatures clickhouse_features() {
  GrammarFeatures f;
  // Only seven switches and the statement list differ from the defaults, so every default-on form,
  // FETCH, MERGE and LATERAL among them, stays accepted under ClickHouse.
  f.backtick_quoted_identifiers = true;
  f.double_colon_cast = true;
  f.semi_anti_joins = true;
  f.asof_join = true;
  f.parametric_calls = true;
  f.backslash_string_escapes = true;
  f.bare_list_literals = true;
  set_statements(f, kClickHouseStatements);
  return f;
}

}  // namespace

const GrammarFeatures& grammar_features(Grammar grammar) {
  // All five tables are built on the first call, whichever grammar is asked for, and each later
  // call only picks a reference.
  static const GrammarFeatures kGeneric = generic_features();
  static const GrammarFeatures kPostgreSql = postgresql_features();
  static const GrammarFeatures kDuckDb = duckdb_features();
  static const GrammarFeatures kSqlite = sqlite_features();
  static const GrammarFeatures kClickHouse = clickhouse_features();
  switch (grammar) {
    case Grammar::Generic: return kGeneric;
    case Grammar::PostgreSql: return kPostgreSql;
    case Grammar::DuckDb: return kDuckDb;
    case Grammar::Sqlite: return kSqlite;
    case Grammar::ClickHouse: return kClickHouse;
  }
  // Reached only for a Grammar value outside the five enumerators, which then gets the generic
  // table.
  return kGeneric;
}

}  // namespace sql_syntax
