#include "quorvel-core/sql/statement_reads.h"

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/statement_tables.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/select_scopes.h"

namespace quorvel::sql {

using namespace sql_syntax;
using names::TableKey;

namespace {

// What TableScope::add_table_factor makes visible for one direct source of a block: a named
// table's key, a derived table's alias key. Tables inside a derived table are those of its own
// scope, which the walk reports as well.
void add_direct_source_keys(const AstTableSource& source, OrderedTableKeySet& out) {
  if (const auto* named = source.as<AstNamedTable>()) {
    out.insert(TableKey::from_object_name(named->name));
  } else if (const auto* derived = source.as<AstDerivedTable>()) {
    if (derived->alias) out.insert(TableKey::from_source(derived->alias->name.value));
  }
}

// The direct sources of one FROM entry; only parenthesised joins need the general walk.
void add_entry_keys(const AstFromEntry& entry, OrderedTableKeySet& out) {
  bool nested = entry.relation.kind() == AstTableSourceKind::NestedJoin;
  for (const AstJoin& join : entry.joins) nested = nested || join.relation.kind() == AstTableSourceKind::NestedJoin;
  if (nested) {
    for_each_direct_source(entry, [&out](const AstTableSource& source) { add_direct_source_keys(source, out); });
    return;
  }
  add_direct_source_keys(entry.relation, out);
  for (const AstJoin& join : entry.joins) add_direct_source_keys(join.relation, out);
}

void add_named_sources(const AstFromEntry& entry, OrderedTableKeySet& out) {
  for_each_direct_source(entry, [&out](const AstTableSource& source) {
    if (const auto* named = source.as<AstNamedTable>()) out.insert(TableKey::from_object_name(named->name));
  });
}

void add_delete_reads(const AstDelete& del, StatementReads& reads) {
  for (const AstFromEntry& entry : del.using_) add_named_sources(entry, reads.unscoped);
  for (const AstJoin& join : del.from.joins) {
    if (const auto* named = join.relation.as<AstNamedTable>()) {
      reads.unscoped.insert(TableKey::from_object_name(named->name));
    } else if (const auto* nested = join.relation.as<AstNestedJoin>(); nested != nullptr && nested->entry) {
      add_named_sources(*nested->entry, reads.unscoped);
    }
  }
  if (del.returning.empty()) return;
  if (const auto* target = del.from.relation.as<AstNamedTable>()) {
    reads.unscoped.insert(TableKey::from_object_name(target->name));
  }
  reads.unscoped.insert_all(reads.tables);
}

}  // namespace

StatementReads collect_statement_reads(const AstStatement& statement) {
  StatementReads reads;
  // A query's own table keys are the FROM tables of blocks the walk reaches anyway.
  if (statement.kind() != AstStatementKind::Query) reads.tables = statement_table_keys(statement);
  for_each_select_scope(
      statement,
      [&reads](const SelectScope& scope) {
        if (scope.select != nullptr) {
          for (const AstFromEntry& entry : scope.select->from) add_entry_keys(entry, reads.tables);
          return;
        }
        // An UPDATE's own scope: exactly the scope statement analysis builds for it.
        TableScope update_scope;
        update_scope.add_table_factor(scope.update->target.relation, true);
        for (const AstJoin& join : scope.update->target.joins) update_scope.add_table_factor(join.relation, true);
        for (const AstFromEntry& entry : scope.update->from) {
          update_scope.add_table_factor(entry.relation, true);
          for (const AstJoin& join : entry.joins) update_scope.add_table_factor(join.relation, true);
        }
        reads.tables.insert_all(update_scope.tables);
      },
      [&reads](const AstTableRef& table) { reads.unscoped.insert(TableKey::from_object_name(table.name)); });

  if (const auto* del = statement.as<AstDelete>()) {
    add_delete_reads(*del, reads);
  } else if ((statement.kind() == AstStatementKind::Insert && !statement.as<AstInsert>()->returning.empty()) ||
             (statement.kind() == AstStatementKind::Update && !statement.as<AstUpdate>()->returning.empty())) {
    if (std::optional<TableKey> target = statement_sink_key(statement)) reads.unscoped.insert(*target);
  }
  return reads;
}

}  // namespace quorvel::sql
