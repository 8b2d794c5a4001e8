#include "sql-syntax/grammar.h"

namespace sql_syntax {

namespace {

GrammarFeatures generic_features() {
  GrammarFeatures f;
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
  return f;
}

GrammarFeatures duckdb_features() {
  GrammarFeatures f;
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
  return f;
}

GrammarFeatures sqlite_features() {
  GrammarFeatures f;
  f.backtick_quoted_identifiers = true;
  f.bracket_quoted_identifiers = true;
  f.filter_clause = true;
  f.json_arrow_operators = true;
  f.colon_named_placeholders = true;
  return f;
}

GrammarFeatures clickhouse_features() {
  GrammarFeatures f;
  f.backtick_quoted_identifiers = true;
  f.double_colon_cast = true;
  f.semi_anti_joins = true;
  f.asof_join = true;
  f.parametric_calls = true;
  f.backslash_string_escapes = true;
  return f;
}

}  // namespace

const GrammarFeatures& grammar_features(Grammar grammar) {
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
  return kGeneric;
}

}  // namespace sql_syntax
