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

// A named table under a column alias list (`visits AS t(a, b)`) has its columns renamed by
// position: a policy's filters name the table's own columns, which through the alias name other
// columns or none, so no scope can enforce it there.
void add_if_renamed(const AstTableSource& source, OrderedTableKeySet& unscoped) {
  const auto* named = source.as<AstNamedTable>();
  if (named != nullptr && named->alias && !named->alias->columns.empty()) {
    unscoped.insert(TableKey::from_object_name(named->name));
  }
}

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
    add_if_renamed(source, reads.unscoped);
    reads.sampled = reads.sampled || named->sample.has_value();
  } else if (const auto* derived = source.as<AstDerivedTable>()) {
    if (derived->alias) reads.tables.insert(TableKey::from_source(derived->alias->name.value));
    reads.sampled = reads.sampled || derived->sample.has_value();
  }
  note_name_reading_call(source, reads);
}

// Whether an entry joins a join in parentheses: only then do its direct sources need the
// general walk (for_each_direct_source).
bool has_parenthesised_join(const AstFromEntry& entry) {
  bool nested = entry.relation.kind() == AstTableSourceKind::NestedJoin;
  for (const AstJoin& join : entry.joins) nested = nested || join.relation.kind() == AstTableSourceKind::NestedJoin;
  return nested;
}

// The direct sources of one FROM entry.
void add_entry_keys(const AstFromEntry& entry, StatementReads& reads) {
  if (has_parenthesised_join(entry)) {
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
  // pragma_storage_info hands out every column's minimum and maximum, duckdb_table_sample rows.
  for (std::string_view reader : {"query", "query_table", "pragma_storage_info", "duckdb_table_sample"}) {
    if (text::ascii_iequals(name, reader)) return true;
  }
  return false;
}

namespace {

// An UPDATE's own scope: exactly the scope statement analysis builds for it.
void add_update_scope(const AstUpdate& update, StatementReads& reads) {
  note_name_reading_calls(update.target, reads);
  for (const AstFromEntry& entry : update.from) note_name_reading_calls(entry, reads);
  TableScope update_scope;
  auto add = [&update_scope, &reads](const AstTableSource& source) {
    update_scope.add_table_factor(source, true);
    add_if_renamed(source, reads.unscoped);
  };
  add(update.target.relation);
  for (const AstJoin& join : update.target.joins) add(join.relation);
  for (const AstFromEntry& entry : update.from) {
    add(entry.relation);
    for (const AstJoin& join : entry.joins) add(join.relation);
  }
  reads.tables.insert_all(update_scope.tables);
}

void add_block_reads(const AstSelectBlock& select, StatementReads& reads) {
  reads.blocks.push_back(&select);
  reads.sampled = reads.sampled || select.sample.has_value();
  for (const AstFromEntry& entry : select.from) add_entry_keys(entry, reads);
}

void add_table_body(const AstTableRef& table, StatementReads& reads) {
  reads.unscoped.insert(TableKey::from_object_name(table.name));
  ++reads.table_bodies;
}

// What the statement reads outside its scopes, once the scopes' tables are in.
void add_statement_reads(const AstStatement& statement, StatementReads& reads) {
  if (const auto* del = statement.as<AstDelete>()) {
    add_delete_reads(*del, reads);
  } else if (const auto* merge = statement.as<AstMerge>()) {
    add_if_renamed(merge->source, reads.unscoped);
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
          add_block_reads(*scope.select, reads);
        } else {
          add_update_scope(*scope.update, reads);
        }
      },
      [&reads](const AstTableRef& table) { add_table_body(table, reads); });
  add_statement_reads(statement, reads);
  return reads;
}

bool all_query_reads_pass(const AstStatement& statement, const StatementOutline& outline,
                          absl::FunctionRef<bool(std::string_view)> test) {
  if (statement.kind() != AstStatementKind::Query) return false;
  bool pass = true;
  // The key texts add_direct_source_keys makes keys of; a name that is not plain is keyed the
  // general way (rare enough to allocate).
  auto source_passes = [&test](const AstTableSource& source) {
    const AstQualifiedName* function = called_function(source);
    if (function != nullptr && reads_tables_by_name(*function)) return false;
    if (const auto* named = source.as<AstNamedTable>()) {
      TableKey::PlainKeyBuffer buffer;
      if (std::optional<std::string_view> plain = TableKey::plain_object_key_text(named->name, buffer)) {
        return test(*plain);
      }
      return test(TableKey::from_object_name(named->name).text());
    }
    if (const auto* derived = source.as<AstDerivedTable>(); derived != nullptr && derived->alias) {
      return test(names::normalize_key(derived->alias->name.value));
    }
    return true;
  };
  const bool complete = for_each_select_block_outlined(
      statement, outline,
      [&pass, &source_passes](const AstSelectBlock& select) {
        for (const AstFromEntry& entry : select.from) {
          if (!pass) return;
          if (has_parenthesised_join(entry)) {
            for_each_direct_source(entry, [&pass, &source_passes](const AstTableSource& source) {
              pass = pass && source_passes(source);
            });
            continue;
          }
          pass = source_passes(entry.relation);
          for (size_t i = 0; pass && i < entry.joins.size(); ++i) pass = source_passes(entry.joins[i].relation);
        }
      },
      [&pass](const AstTableRef&) { pass = false; });
  return complete && pass;
}

StatementReads collect_statement_reads(const AstStatement& statement, const StatementOutline& outline) {
  StatementReads reads;
  if (statement.kind() != AstStatementKind::Query) reads.tables = statement_table_keys(statement);
  if (const auto* update = statement.as<AstUpdate>()) add_update_scope(*update, reads);
  const bool complete = for_each_select_block_outlined(
      statement, outline, [&reads](const AstSelectBlock& select) { add_block_reads(select, reads); },
      [&reads](const AstTableRef& table) { add_table_body(table, reads); });
  // Which call that reads tables by name comes first is a matter of the scope order, which the
  // blocks were not visited in; the statement is refused anyway, so the walk may as well run.
  // Every path returns `reads` itself, so that the usual one hands it back without a move.
  if (!complete || !reads.name_reading_function.empty()) {
    reads = collect_statement_reads(statement);
    return reads;
  }
  add_statement_reads(statement, reads);
  return reads;
}

}  // namespace quorvel::sql
