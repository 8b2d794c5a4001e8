#include "quorvel-core/sql/table_scope.h"

namespace quorvel::sql {

using namespace sql_syntax;
using names::TableKey;
using names::TableName;

namespace {

// A block aliases a handful of tables: up to this many keys a scan beats hashing, and the index
// is built only when the lists grow past it.
constexpr size_t kLinearLimit = 8;

}  // namespace

void AliasLists::append(std::string_view key, std::string alias) {
  if (index_.empty() && entries_.size() < kLinearLimit) {
    for (Entry& entry : entries_) {
      if (entry.first == key) {
        entry.second.push_back(std::move(alias));
        return;
      }
    }
    entries_.emplace_back(std::string(key), std::vector<std::string>{}).second.push_back(std::move(alias));
    return;
  }
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
  auto it = index_.find(key);
  if (it == index_.end()) {
    it = index_.emplace(std::string(key), entries_.size()).first;
    entries_.emplace_back(std::string(key), std::vector<std::string>{});
  }
  entries_[it->second].second.push_back(std::move(alias));
}

const std::vector<std::string>* AliasLists::find(std::string_view key) const {
  if (index_.empty()) {
    for (const Entry& entry : entries_) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  }
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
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
      alias_by_base.insert_key(key, named->alias->name.value);
      aliases.append(key.text(), named->alias->name.value);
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
