#include "quorvel-core/sql/table_scope.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorvel-core/diagnostics/invariant.h"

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

// Where the keys of a block's own named tables stand in its `direct_tables`, in the order
// add_source meets those tables (TableScope::start_from_select), read one after the other.
struct OwnKeyCursor {
  const uint32_t* next;
  const uint32_t* end;
};

// What one table source adds to `scope` (see TableScope::add_table_factor); with `full` false
// only `tables` and `alias_by_base`. With `own`, each direct named table's key is the one
// `direct_tables` holds already, at its next position, and is not inserted there again
// (`keyed` below).
// Inlined into add_source's two calls: it is add_source's own body for a named table. A key
// made for the call (an rvalue) goes into the last set that keeps it rather than being copied
// there and dropped: each copy of a key takes a reference on its shared text, an atomic step.
template <class Key>
[[gnu::always_inline]] inline void add_named(TableScope& scope, const AstNamedTable& named, Key&& key, bool direct,
                                             bool full, bool keyed) {
  if (named.alias) scope.alias_by_base.insert(key, named.alias->name);
  if (direct && full) {
    scope.occurrence_qualifiers.append(
        key.text(), named.alias ? AstIdent{named.alias->name.value, named.alias->name.quote_style, {}}
                                : implicit_qualifier(named.name));
  }
  if (direct && full && !keyed) {
    scope.tables.insert(key);
    scope.direct_tables.insert(std::forward<Key>(key));
  } else {
    scope.tables.insert(std::forward<Key>(key));
  }
}

void add_source(TableScope& scope, const AstTableSource& source, bool direct, bool full,
                OwnKeyCursor* own = nullptr) {
  if (const auto* named = source.as<AstNamedTable>()) {
    if (own != nullptr && direct && full) {
      diagnostics::check_invariant(own->next != own->end && *own->next < scope.direct_tables.size(),
                                   "a block's own table keys run out");
      add_named(scope, *named, scope.direct_tables.keys()[*own->next++], direct, full, true);
    } else {
      add_named(scope, *named, TableKey::from_object_name(named->name), direct, full, false);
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
    add_source(scope, nested->entry->relation, direct, full, own);
    for (const AstJoin& join : nested->entry->joins) add_source(scope, join.relation, direct, full, own);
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

// add_direct_tables into a scope's `direct_tables`, noting where each key stands there.
void add_own_tables(const AstTableSource& source, OrderedTableKeySet& direct,
                    TableScope::OwnKeyPositions& positions) {
  if (const auto* named = source.as<AstNamedTable>()) {
    TableKey key = TableKey::from_object_name(named->name);
    if (direct.insert(std::move(key))) {
      positions.push_back(static_cast<uint32_t>(direct.size() - 1));
    } else {
      // Not taken: the set holds an equal key already.
      const std::span<const TableKey> keys = direct.keys();
      positions.push_back(static_cast<uint32_t>(std::find(keys.begin(), keys.end(), key) - keys.begin()));
    }
  } else if (const auto* nested = source.as<AstNestedJoin>(); nested != nullptr && nested->entry) {
    add_own_tables(nested->entry->relation, direct, positions);
    for (const AstJoin& join : nested->entry->joins) add_own_tables(join.relation, direct, positions);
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

void TableScope::start_from_select(const AstSelectBlock& select, OwnKeyPositions& positions) {
  for (const AstFromEntry& entry : select.from) {
    add_own_tables(entry.relation, direct_tables, positions);
    for (const AstJoin& join : entry.joins) add_own_tables(join.relation, direct_tables, positions);
  }
}

void TableScope::finish_from_select(const AstSelectBlock& select, const OwnKeyPositions& positions) {
  OwnKeyCursor cursor{positions.data(), positions.data() + positions.size()};
  for (const AstFromEntry& entry : select.from) {
    add_source(*this, entry.relation, true, true, &cursor);
    for (const AstJoin& join : entry.joins) add_source(*this, join.relation, true, true, &cursor);
  }
  diagnostics::check_invariant(cursor.next == cursor.end, "a block's own table keys are left over");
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
