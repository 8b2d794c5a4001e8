#include "quorvel-core/sql/table_scope.h"

#include <optional>
#include <string_view>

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

// What one table source adds to `scope` (see TableScope::add_table_factor); with `full` false
// only `tables` and `alias_by_base`.
void add_source(TableScope& scope, const AstTableSource& source, bool direct, bool full) {
  if (const auto* named = source.as<AstNamedTable>()) {
    const TableKey key = TableKey::from_object_name(named->name);
    scope.tables.insert(key);
    if (direct && full) scope.direct_tables.insert(key);
    if (named->alias) scope.alias_by_base.insert(key, named->alias->name);
    if (direct && full) {
      scope.occurrence_qualifiers.append(
          key.text(), named->alias ? AstIdent{named->alias->name.value, named->alias->name.quote_style, {}}
                                   : implicit_qualifier(named->name));
    }
  } else if (const auto* derived = source.as<AstDerivedTable>()) {
    if (derived->alias) scope.tables.insert(TableKey::from_source(derived->alias->name.value));
    if (!derived->subquery || !derived->subquery->body) return;
    if (const auto* inner = derived->subquery->body->as<AstSelectBlock>()) {
      for (const AstFromEntry& entry : inner->from) {
        add_source(scope, entry.relation, false, full);
        for (const AstJoin& join : entry.joins) add_source(scope, join.relation, false, full);
      }
    }
  } else if (const auto* nested = source.as<AstNestedJoin>()) {
    // A policy on a table inside the parentheses applies to this block just as for an
    // unparenthesised join.
    if (!nested->entry) return;
    add_source(scope, nested->entry->relation, direct, full);
    for (const AstJoin& join : nested->entry->joins) add_source(scope, join.relation, direct, full);
  }
}

// The named tables one table source adds to from_select's `direct_tables`: none inside a
// derived table, those inside parentheses as the block's own.
void add_direct_tables(const AstTableSource& source, OrderedTableKeySet& out) {
  if (const auto* named = source.as<AstNamedTable>()) {
    out.insert(TableKey::from_object_name(named->name));
  } else if (const auto* nested = source.as<AstNestedJoin>(); nested != nullptr && nested->entry) {
    add_direct_tables(nested->entry->relation, out);
    for (const AstJoin& join : nested->entry->joins) add_direct_tables(join.relation, out);
  }
}

}  // namespace

OccurrenceQualifiers TableScope::qualifiers_of(const TableKey& key) const {
  if (const auto* exact = occurrence_qualifiers.find(key.text())) {
    // The usual case: the block names the table as the policy does, and nothing else matches.
    // Another key matches only with another length and the same last byte (a match of unequal
    // keys is a suffix of whole segments): most keys are passed over on those two tests, before
    // the bare name is cut out or any suffix compared.
    const std::string_view text = key.text();
    std::optional<std::string_view> bare;
    bool others = false;
    for (const TableKey& k : direct_tables) {
      const std::string_view other = k.text();
      if (other.size() == text.size() || (!other.empty() && !text.empty() && other.back() != text.back())) continue;
      if (!bare) bare = names::key_bare_name(text);
      if (other.ends_with(*bare) && names::table_keys_match(k, key)) {
        others = true;
        break;
      }
    }
    if (!others) return OccurrenceQualifiers(std::span<const AstIdent>(exact->data(), exact->size()));
  }
  std::vector<AstIdent> out;
  for (const auto& [text, qualifiers] : occurrence_qualifiers) {
    if (names::table_key_texts_match(text, key.text())) out.insert(out.end(), qualifiers.begin(), qualifiers.end());
  }
  return OccurrenceQualifiers(std::move(out));
}

uint64_t TableScope::occurrences_matching(const TableKey& key) const {
  const std::string_view text = key.text();
  uint64_t total = 0;
  for (const auto& [other, qualifiers] : occurrence_qualifiers) {
    if (names::table_key_texts_match(other, text)) total += qualifiers.size();
  }
  return total;
}

TableScope TableScope::from_select(const AstSelectBlock& select) {
  TableScope scope;
  for (const AstFromEntry& entry : select.from) {
    scope.add_table_factor(entry.relation, true);
    for (const AstJoin& join : entry.joins) scope.add_table_factor(join.relation, true);
  }
  return scope;
}

void TableScope::add_table_factor(const AstTableSource& source, bool direct) { add_source(*this, source, direct, true); }

TableScope TableScope::visible_tables(const AstSelectBlock& select) {
  TableScope scope;
  for (const AstFromEntry& entry : select.from) {
    add_source(scope, entry.relation, true, false);
    for (const AstJoin& join : entry.joins) add_source(scope, join.relation, true, false);
  }
  return scope;
}

OrderedTableKeySet TableScope::direct_tables_of(const AstSelectBlock& select) {
  OrderedTableKeySet tables;
  for (const AstFromEntry& entry : select.from) {
    add_direct_tables(entry.relation, tables);
    for (const AstJoin& join : entry.joins) add_direct_tables(join.relation, tables);
  }
  return tables;
}

}  // namespace quorvel::sql
