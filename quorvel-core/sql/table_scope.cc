#include "quorvel-core/sql/table_scope.h"

namespace quorvel::sql {

using namespace sql_syntax;
using names::TableKey;
using names::TableName;

TableScope TableScope::from_select(const AstSelectBlock& select) {
  TableScope scope;
  for (const AstFromEntry& entry : select.from) {
    scope.add_table_factor(entry.relation, true);
    for (const AstJoin& join : entry.joins) scope.add_table_factor(join.relation, true);
  }
  return scope;
}

void TableScope::add_table_factor(const AstTableSource& source, bool direct) {
  if (const auto* named = source.as<AstNamedTable>()) {
    const TableKey key = TableKey::from_object_name(named->name);
    tables.insert(key);
    if (direct) direct_tables.insert(key);
    if (named->alias) {
      alias_by_base.insert(key, named->alias->name);
      aliases.append(key.text(), named->alias->name.value);
    }
    if (direct) {
      occurrence_qualifiers.append(
          key.text(), named->alias ? AstIdent{named->alias->name.value, named->alias->name.quote_style, {}}
                                   : AstIdent::plain(TableName::from_object_name(named->name).text()));
    }
  } else if (const auto* derived = source.as<AstDerivedTable>()) {
    if (derived->alias) tables.insert(TableKey::from_source(derived->alias->name.value));
    if (!derived->subquery || !derived->subquery->body) return;
    if (const auto* inner = derived->subquery->body->as<AstSelectBlock>()) {
      for (const AstFromEntry& entry : inner->from) {
        add_table_factor(entry.relation, false);
        for (const AstJoin& join : entry.joins) add_table_factor(join.relation, false);
      }
    }
  } else if (const auto* nested = source.as<AstNestedJoin>()) {
    // A policy on a table inside the parentheses applies to this block just as for an
    // unparenthesised join.
    if (!nested->entry) return;
    add_table_factor(nested->entry->relation, direct);
    for (const AstJoin& join : nested->entry->joins) add_table_factor(join.relation, direct);
  }
}

}  // namespace quorvel::sql
