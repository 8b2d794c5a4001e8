/*
 * Collects the table keys that a query body, FROM entry or table source reads, going into derived
 * tables, parenthesised joins and set operations but never into expressions. The add_* walks
 * insert into a set the caller passes in, and the *_source_tables functions wrap them around a new
 * set. The *_reads_table predicates follow the same branches but stop at the first table, so
 * select_has_nullable_source_table can answer without building keys. Both nullable-table functions
 * apply the outer-join rule to each FROM entry separately.
 */
#include "quorvel-core/sql/source_tables.h"

#include <algorithm>

namespace quorvel::sql {

using namespace sql_syntax;
using names::TableKey;
using names::TableName;

namespace {

// The entry's own source comes first, then each join's source in order, so keys are met from left
// to right.
void add_entry_source_tables(const AstFromEntry& entry, OrderedTableKeySet& out) {
  add_table_factor_source_tables(entry.relation, out);
  for (const AstJoin& join : entry.joins) add_table_factor_source_tables(join.relation, out);
}

bool is_outer_join(const AstJoin& join) {
  return join.kind.op == AstJoinOperator::LeftOuter || join.kind.op == AstJoinOperator::RightOuter ||
         join.kind.op == AstJoinOperator::FullOuter;
}

// Whether the add_* walks below would add any key: the same walks, stopping at the first table.
bool table_factor_reads_table(const AstTableSource& source);

bool entry_reads_table(const AstFromEntry& entry) {
  if (table_factor_reads_table(entry.relation)) return true;
  return std::any_of(entry.joins.begin(), entry.joins.end(),
                     [](const AstJoin& join) { return table_factor_reads_table(join.relation); });
}

// Mirrors add_set_expr_source_tables branch for branch, but returns at the first table instead of
// inserting it.
bool set_expr_reads_table(const AstQueryBody& body) {
  const AstQueryBody* current = &body;
  // Peels off wrapping queries at any depth; a wrapper without a body reads nothing, just as the
  // add walk returns there.
  while (const auto* query = current->as<AstQuery>()) {
    if (!query->body) return false;
    current = query->body.get();
  }
  if (const auto* select = current->as<AstSelectBlock>()) {
    return std::any_of(select->from.begin(), select->from.end(), entry_reads_table);
  }
  // A set operation reads a table when either present side does; a missing side counts as reading
  // none.
  if (const auto* set_op = current->as<AstSetOperation>()) {
    return (set_op->left && set_expr_reads_table(*set_op->left)) ||
           (set_op->right && set_expr_reads_table(*set_op->right));
  }
  // A TABLE body counts as a read because the add walk inserts its name; any other body kind reads
  // none.
  return current->as<AstTableRef>() != nullptr;
}

// A named table always reads, with or without arguments, because add_table_factor_source_tables
// inserts its name in both cases.
bool table_factor_reads_table(const AstTableSource& source) {
  if (source.as<AstNamedTable>() != nullptr) return true;
  if (const auto* derived = source.as<AstDerivedTable>()) {
    return derived->subquery && derived->subquery->body && set_expr_reads_table(*derived->subquery->body);
  }
  if (const auto* nested = source.as<AstNestedJoin>()) return nested->entry && entry_reads_table(*nested->entry);
  return false;
}

}  // namespace

// Repeated names collapse into one key in the set, so the reserve only over-allocates when names
// repeat.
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

// Any other source kind adds nothing, and so does a derived table without a subquery or body.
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

// `result` gathers the nullable keys, `left` holds the entry's source plus every join side met so
// far, and `right` holds the current join's side. For FROM a LEFT JOIN b RIGHT JOIN c, the LEFT
// join adds b and left becomes {a, b}; the RIGHT join then adds a, so result is b, a.
OrderedTableKeySet select_nullable_source_tables(const AstSelectBlock& select) {
  OrderedTableKeySet result;
  OrderedTableKeySet left;
  OrderedTableKeySet right;
  for (const AstFromEntry& entry : select.from) {
    // Only an outer join makes a side nullable: an entry of inner, cross, semi or anti joins
    // adds nothing, and most entries are such, so their tables are never collected.
    if (std::none_of(entry.joins.begin(), entry.joins.end(), is_outer_join)) continue;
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
      // After every join, whatever its kind, its side is added to `left`, so a later RIGHT or FULL
      // join makes it nullable too.
      left.insert_all(right);
    }
  }
  return result;
}

// Applies the same entry-by-entry rule as select_nullable_source_tables, but only asks whether
// each side reads any table; the first null-supplying side that does ends the search.
bool select_has_nullable_source_table(const AstSelectBlock& select) {
  for (const AstFromEntry& entry : select.from) {
    if (std::none_of(entry.joins.begin(), entry.joins.end(), is_outer_join)) continue;
    // `left` of the walk above: the entry's source and the joins met so far.
    bool left_reads = table_factor_reads_table(entry.relation);
    for (const AstJoin& join : entry.joins) {
      const bool right_reads = table_factor_reads_table(join.relation);
      switch (join.kind.op) {
        case AstJoinOperator::LeftOuter:
          if (right_reads) return true;
          break;
        case AstJoinOperator::RightOuter:
          if (left_reads) return true;
          break;
        case AstJoinOperator::FullOuter:
          if (left_reads || right_reads) return true;
          break;
        default:
          break;
      }
      // Tracks whether anything met so far in the entry reads a table, matching
      // left.insert_all(right) in the walk above.
      left_reads = left_reads || right_reads;
    }
  }
  return false;
}

}  // namespace quorvel::sql
