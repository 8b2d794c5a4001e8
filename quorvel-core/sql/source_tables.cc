#include "quorvel-core/sql/source_tables.h"

#include <algorithm>

namespace quorvel::sql {

using namespace sql_syntax;
using names::TableKey;
using names::TableName;

namespace {

void add_entry_source_tables(const AstFromEntry& entry, OrderedTableKeySet& out) {
  add_table_factor_source_tables(entry.relation, out);
  for (const AstJoin& join : entry.joins) add_table_factor_source_tables(join.relation, out);
}

}  // namespace

absl::flat_hash_set<TableKey> policy_source_keys(std::span<const std::string> names) {
  absl::flat_hash_set<TableKey> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) keys.insert(TableKey::from_source(name));
  return keys;
}

void add_set_expr_source_tables(const AstQueryBody& body, OrderedTableKeySet& out) {
  const AstQueryBody* current = &body;
  while (const auto* query = current->as<AstQuery>()) {
    if (!query->body) return;
    current = query->body.get();
  }
  if (const auto* select = current->as<AstSelectBlock>()) {
    for (const AstFromEntry& entry : select->from) add_entry_source_tables(entry, out);
  } else if (const auto* set_op = current->as<AstSetOperation>()) {
    if (set_op->left) add_set_expr_source_tables(*set_op->left, out);
    if (set_op->right) add_set_expr_source_tables(*set_op->right, out);
  } else if (const auto* table = current->as<AstTableRef>()) {
    // TABLE t reads t as SELECT * FROM t does.
    out.insert(TableKey::from_object_name(table->name));
  }
}

void add_table_factor_source_tables(const AstTableSource& source, OrderedTableKeySet& out) {
  if (const auto* named = source.as<AstNamedTable>()) {
    out.insert(TableKey::from_object_name(named->name));
  } else if (const auto* derived = source.as<AstDerivedTable>()) {
    if (derived->subquery && derived->subquery->body) add_set_expr_source_tables(*derived->subquery->body, out);
  } else if (const auto* nested = source.as<AstNestedJoin>()) {
    if (nested->entry) add_entry_source_tables(*nested->entry, out);
  }
}

OrderedTableKeySet set_expr_source_tables(const AstQueryBody& body) {
  OrderedTableKeySet out;
  add_set_expr_source_tables(body, out);
  return out;
}

OrderedTableKeySet select_source_tables(const AstSelectBlock& select) {
  OrderedTableKeySet out;
  for (const AstFromEntry& entry : select.from) add_entry_source_tables(entry, out);
  return out;
}

OrderedTableKeySet table_factor_source_tables(const AstTableSource& source) {
  OrderedTableKeySet out;
  add_table_factor_source_tables(source, out);
  return out;
}

OrderedTableKeySet select_nullable_source_tables(const AstSelectBlock& select) {
  OrderedTableKeySet result;
  OrderedTableKeySet left;
  OrderedTableKeySet right;
  for (const AstFromEntry& entry : select.from) {
    // Only an outer join makes a side nullable: an entry of inner, cross, semi or anti joins
    // adds nothing, and most entries are such, so their tables are never collected.
    const bool any_outer = std::any_of(entry.joins.begin(), entry.joins.end(), [](const AstJoin& join) {
      return join.kind.op == AstJoinOperator::LeftOuter || join.kind.op == AstJoinOperator::RightOuter ||
             join.kind.op == AstJoinOperator::FullOuter;
    });
    if (!any_outer) continue;
    left.clear();
    add_table_factor_source_tables(entry.relation, left);
    for (const AstJoin& join : entry.joins) {
      right.clear();
      add_table_factor_source_tables(join.relation, right);
      switch (join.kind.op) {
        case AstJoinOperator::LeftOuter:
          result.insert_all(right);
          break;
        case AstJoinOperator::RightOuter:
          result.insert_all(left);
          break;
        case AstJoinOperator::FullOuter:
          result.insert_all(left);
          result.insert_all(right);
          break;
        default:
          break;
      }
      left.insert_all(right);
    }
  }
  return result;
}

}  // namespace quorvel::sql
