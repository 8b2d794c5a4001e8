#include "quorvel-core/sql/statement_reads.h"

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/statement_tables.h"
#include "quorvel-core/sql/table_scope.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/select_scopes.h"

namespace quorvel::sql {

using namespace sql_syntax;
using names::TableKey;

namespace {

// The function a table source calls by name: `name(args)` read as a named table, LATERAL
// f(args), TABLE(f(args)); null for every other source.
const AstQualifiedName* called_function(const AstTableSource& source) {
  if (const auto* named = source.as<AstNamedTable>()) return named->args ? &named->name : nullptr;
  if (const auto* lateral = source.as<AstLateralFunction>()) return &lateral->name;
  if (const auto* function = source.as<AstTableFunction>(); function != nullptr && function->expr) {
    if (const auto* call = function->expr->as<AstFunctionCall>()) return &call->name;
  }
  return nullptr;
}

// Keeps the first call that reads tables by name; one is enough to refuse the statement.
void note_name_reading_call(const AstTableSource& source, StatementReads& reads) {
  if (!reads.name_reading_function.empty()) return;
  const AstQualifiedName* function = called_function(source);
  if (function != nullptr && reads_tables_by_name(*function)) reads.name_reading_function = to_sql(*function);
}

// The same for every source an entry reads directly (a join in parentheses looked into).
void note_name_reading_calls(const AstFromEntry& entry, StatementReads& reads) {
  for_each_direct_source(entry, [&reads](const AstTableSource& source) { note_name_reading_call(source, reads); });
}

// What TableScope::add_table_factor makes visible for one direct source of a block: a named
// table's key, a derived table's alias key. Tables inside a derived table are those of its own
// scope, which the walk reports as well.
void add_direct_source_keys(const AstTableSource& source, StatementReads& reads) {
  if (const auto* named = source.as<AstNamedTable>()) {
    reads.tables.insert(TableKey::from_object_name(named->name));
  } else if (const auto* derived = source.as<AstDerivedTable>()) {
    if (derived->alias) reads.tables.insert(TableKey::from_source(derived->alias->name.value));
  }
  note_name_reading_call(source, reads);
}

// The direct sources of one FROM entry; only parenthesised joins need the general walk.
void add_entry_keys(const AstFromEntry& entry, StatementReads& reads) {
  bool nested = entry.relation.kind() == AstTableSourceKind::NestedJoin;
  for (const AstJoin& join : entry.joins) nested = nested || join.relation.kind() == AstTableSourceKind::NestedJoin;
  if (nested) {
    for_each_direct_source(entry, [&reads](const AstTableSource& source) { add_direct_source_keys(source, reads); });
    return;
  }
  add_direct_source_keys(entry.relation, reads);
  for (const AstJoin& join : entry.joins) add_direct_source_keys(join.relation, reads);
}

void add_named_sources(const AstFromEntry& entry, OrderedTableKeySet& out) {
  for_each_direct_source(entry, [&out](const AstTableSource& source) {
    if (const auto* named = source.as<AstNamedTable>()) out.insert(TableKey::from_object_name(named->name));
  });
}

void add_delete_reads(const AstDelete& del, StatementReads& reads) {
  note_name_reading_calls(del.from, reads);
  for (const AstFromEntry& entry : del.using_) note_name_reading_calls(entry, reads);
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

bool reads_tables_by_name(const AstQualifiedName& function) {
  if (function.parts.empty()) return false;
  const std::string_view name = function.parts.back().value;
  return text::ascii_iequals(name, "query") || text::ascii_iequals(name, "query_table");
}

StatementReads collect_statement_reads(const AstStatement& statement) {
  StatementReads reads;
  // A query's own table keys are the FROM tables of blocks the walk reaches anyway.
  if (statement.kind() != AstStatementKind::Query) reads.tables = statement_table_keys(statement);
  for_each_select_scope(
      statement,
      [&reads](const SelectScope& scope) {
        if (scope.select != nullptr) {
          for (const AstFromEntry& entry : scope.select->from) add_entry_keys(entry, reads);
          return;
        }
        note_name_reading_calls(scope.update->target, reads);
        for (const AstFromEntry& entry : scope.update->from) note_name_reading_calls(entry, reads);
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
      [&reads](const AstTableRef& table) {
        reads.unscoped.insert(TableKey::from_object_name(table.name));
        ++reads.table_bodies;
      });

  if (const auto* del = statement.as<AstDelete>()) {
    add_delete_reads(*del, reads);
  } else if (const auto* merge = statement.as<AstMerge>()) {
    for (const AstTableSource* source : {&merge->target, &merge->source}) {
      if (const auto* nested = source->as<AstNestedJoin>(); nested != nullptr && nested->entry) {
        note_name_reading_calls(*nested->entry, reads);
      } else {
        note_name_reading_call(*source, reads);
      }
    }
  } else if ((statement.kind() == AstStatementKind::Insert && !statement.as<AstInsert>()->returning.empty()) ||
             (statement.kind() == AstStatementKind::Update && !statement.as<AstUpdate>()->returning.empty())) {
    if (std::optional<TableKey> target = statement_sink_key(statement)) reads.unscoped.insert(*target);
  }
  return reads;
}

}  // namespace quorvel::sql
