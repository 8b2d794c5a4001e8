/*
 * Collects the keys of the tables a statement touches by dispatching on its statement kind. It
 * passes each query body, CTE body, FROM entry or write target to add_set_expr_source_tables or
 * add_table_factor_source_tables, all into one insertion-ordered set. statement_sink_key
 * separately picks the single written table.
 */
#include "quorvel-core/sql/statement_tables.h"

#include "sql-syntax/printer.h"

namespace quorvel::sql {

using namespace sql_syntax;
using names::TableKey;
using names::TableName;

namespace {

void add_cte_tables(const sql_syntax::HeapOptional<AstWith>& with, OrderedTableKeySet& out) {
  if (!with) return;
  for (const AstCommonTableExpr& cte : with->ctes) {
    // A CTE with no query, or a query with no body, adds nothing instead of failing.
    if (cte.query && cte.query->body) add_set_expr_source_tables(*cte.query->body, out);
  }
}

void add_query_tables(const AstQuery& query, OrderedTableKeySet& out) {
  if (query.body) add_set_expr_source_tables(*query.body, out);
  // Body tables go in before CTE tables. When both name one table, the key keeps the body's place,
  // because a repeated insert leaves the first position.
  add_cte_tables(query.with, out);
}

void add_entry_tables(const AstFromEntry& entry, OrderedTableKeySet& out) {
  add_table_factor_source_tables(entry.relation, out);
  for (const AstJoin& join : entry.joins) add_table_factor_source_tables(join.relation, out);
}

std::optional<TableKey> named_source_key(const AstTableSource& source) {
  if (const auto* named = source.as<AstNamedTable>()) {
    return TableKey::from_object_name(named->name);
  }
  // Derived tables, nested joins and other sources yield no key, so an UPDATE or MERGE targeting
  // one has no sink.
  return std::nullopt;
}

}  // namespace

OrderedTableKeySet statement_table_keys(const AstStatement& statement) {
  OrderedTableKeySet out;
  if (const auto* query = statement.as<AstQuery>()) {
    add_query_tables(*query, out);
  } else if (const auto* insert = statement.as<AstInsert>()) {
    // The INSERT target is keyed from its printed SQL text, whereas named_source_key builds the
    // key from the name's parts.
    out.insert(TableKey::from_source(to_sql(insert->table)));
    if (insert->source) add_query_tables(*insert->source, out);
    add_cte_tables(insert->with, out);
  } else if (const auto* update = statement.as<AstUpdate>()) {
    add_entry_tables(update->target, out);
    for (const AstFromEntry& entry : update->from) add_entry_tables(entry, out);
    add_cte_tables(update->with, out);
  } else if (const auto* merge = statement.as<AstMerge>()) {
    add_table_factor_source_tables(merge->target, out);
    add_table_factor_source_tables(merge->source, out);
  }
  return out;
}

std::optional<TableKey> statement_sink_key(const AstStatement& statement) {
  // INSERT is checked before UPDATE and MERGE; the order only matters if a statement could match
  // several casts, which as<> alternatives exclude.
  if (const auto* insert = statement.as<AstInsert>()) return TableKey::from_source(to_sql(insert->table));
  // Only the written table itself: a table joined to the target is read, not written, and
  // picking from a set of keys would make the sink differ between runs.
  if (const auto* update = statement.as<AstUpdate>()) return named_source_key(update->target.relation);
  if (const auto* merge = statement.as<AstMerge>()) return named_source_key(merge->target);
  return std::nullopt;
}

}  // namespace quorvel::sql
