#include "quorvel-core/sql/occurrence_counts.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "sql-syntax/printer.h"
#include "sql-syntax/select_scopes.h"

namespace quorvel::sql {

// A block names a handful of tables: up to this many names a scan beats hashing, and the index
// is built only when the counts grow past it.
constexpr size_t kLinearLimit = 8;

void OccurrenceCounts::add(std::string name) {
  if (index_.empty() && entries_.size() < kLinearLimit) {
    for (Entry& entry : entries_) {
      if (entry.first == name) {
        ++entry.second;
        return;
      }
    }
    if (entries_.empty()) entries_.reserve(kLinearLimit);
    entries_.emplace_back(std::move(name), 1);
    return;
  }
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) index_.try_emplace(entries_[i].first, i);
  }
  auto [it, fresh] = index_.try_emplace(name, entries_.size());
  if (fresh) {
    entries_.emplace_back(std::move(name), 1);
  } else {
    ++entries_[it->second].second;
  }
}

uint64_t OccurrenceCounts::count_matching(const names::TableKey& key) const {
  uint64_t total = 0;
  // The printed names keep their quotes, so each is keyed here; a block names a handful. A name
  // of lower-case letters, digits, "_", "$" and "." is its own key (normalize_key would return a
  // copy of it), and is compared as it is.
  const auto is_own_key = [](std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '.';
    });
  };
  const std::string_view text = key.text();
  for (const Entry& entry : entries_) {
    const bool matches = is_own_key(entry.first) ? names::table_key_texts_match(entry.first, text)
                                                 : names::table_key_texts_match(names::normalize_key(entry.first), text);
    if (matches) total += entry.second;
  }
  return total;
}

uint64_t OccurrenceCounts::count(std::string_view name) const {
  if (index_.empty()) {
    for (const Entry& entry : entries_) {
      if (entry.first == name) return entry.second;
    }
    return 0;
  }
  auto it = index_.find(name);
  return it == index_.end() ? 0 : entries_[it->second].second;
}

OccurrenceCounts direct_source_occurrence_counts(const sql_syntax::AstSelectBlock& select) {
  OccurrenceCounts counts;
  std::string name;
  auto count = [&counts, &name](const sql_syntax::AstTableSource& source) {
    if (const auto* named = source.as<sql_syntax::AstNamedTable>()) {
      name.clear();
      sql_syntax::print(named->name, name);
      // ASCII letters only, as everywhere a name is keyed.
      for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      counts.add(name);
    }
  };
  // A join in parentheses still reads its tables directly in this block; leaving them out would
  // let a second occurrence go unnoticed. Without one, the entry's direct sources are its own
  // and its joins'.
  for (const sql_syntax::AstFromEntry& entry : select.from) {
    bool parenthesised = entry.relation.kind() == sql_syntax::AstTableSourceKind::NestedJoin;
    for (const sql_syntax::AstJoin& join : entry.joins) {
      parenthesised = parenthesised || join.relation.kind() == sql_syntax::AstTableSourceKind::NestedJoin;
    }
    if (parenthesised) {
      sql_syntax::for_each_direct_source(entry, count);
      continue;
    }
    count(entry.relation);
    for (const sql_syntax::AstJoin& join : entry.joins) count(join.relation);
  }
  return counts;
}

}  // namespace quorvel::sql
