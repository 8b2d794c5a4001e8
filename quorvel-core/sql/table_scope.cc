#include "quorvel-core/sql/table_scope.h"

namespace quorvel::sql {

using namespace sql_syntax;
using names::TableKey;

namespace {

// The name a table without alias is known by in its block: the last part of its name, quote
// style kept (a column of main.payroll is payroll.c, and of "Pay"."Roll" is "Roll".c).
AstIdent implicit_qualifier(const AstQualifiedName& name) {
  if (name.parts.empty()) return AstIdent::plain(std::string());
  const AstIdent& last = name.parts.back();
  return AstIdent{last.value, last.quote_style, {}};
}

}  // namespace

std::vector<AstIdent> TableScope::qualifiers_of(const TableKey& key) const {
  std::vector<AstIdent> out;
  if (const std::vector<AstIdent>* exact = occurrence_qualifiers.find(key.text())) {
    // The usual case: the block names the table as the policy does, and nothing else matches.
    bool others = false;
    direct_tables.for_each_matching(key, [&](const TableKey& k) { others = others || k != key; });
    if (!others) return *exact;
  }
  for (const auto& [text, qualifiers] : occurrence_qualifiers) {
    if (names::table_key_texts_match(text, key.text())) out.insert(out.end(), qualifiers.begin(), qualifiers.end());
  }
  return out;
}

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
      occurrence_qualifiers.append(key.text(), named->alias
                                                   ? AstIdent{named->alias->name.value, named->alias->name.quote_style, {}}
                                                   : implicit_qualifier(named->name));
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
