#pragma once

// The candidate lookup of a scope (PolicyStore::candidate_scope_lookup without `any`) asked of
// one entry: for a caller that holds the ids of a wider lookup and narrows them, rather than
// merging the indexes again for a scope that reads fewer tables.

#include <string_view>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy_store/compiled.h"

namespace quorvel::policy_store {

// Whether candidate_scope_lookup(tables, sink, false) yields the policy of `entry`: the tests
// of the indexes that lookup merges, read off the entry. A key names a table as the filed-key
// index finds it: the same bare name, then table_key_texts_match. Each test that holds for some
// tables holds for more, so a lookup over fewer tables (the same sink or none) yields a subset
// of a wider one's ids: the entries of those ids that pass here.
template <class Tables>
bool is_scope_candidate(const CompiledPolicy& entry, const Tables& tables, const names::TableKey* sink) {
  if (!entry.active) return false;
  const auto names_key = [](std::string_view table, const names::TableKey& filed) {
    const std::string_view key = filed.text();
    // Most pairs are told apart here: keys of one length match only when equal, and a key
    // matches a longer one only as its suffix, so their last bytes agree.
    if (table.size() == key.size()) return table == key;
    if (!table.empty() && !key.empty() && table.back() != key.back()) return false;
    return names::table_key_texts_match(table, key) && names::key_bare_name(table) == names::key_bare_name(key);
  };
  if (sink != nullptr && entry.sink_key && names_key(sink->text(), *entry.sink_key)) return true;
  const auto read = [&](const names::TableKey& source) {
    for (const names::TableKey& table : tables) {
      if (names_key(table.text(), source)) return true;
    }
    return false;
  };
  switch (entry.source_keys.size()) {
    case 0:
      return !entry.sink_key;
    case 1:
      return read(entry.source_keys.front());
    default:
      // A source set is covered when every one of its keys names a table.
      for (const names::TableKey& source : entry.source_keys) {
        if (!read(source)) return false;
      }
      return true;
  }
}

}  // namespace quorvel::policy_store
