/*
 * Files a table key under its bare name, skipping a key already filed there and keeping its text
 * hash for later probes.
 */
#include "quorvel-core/names/matching_keys.h"

#include <algorithm>

namespace quorvel::names {

void MatchingKeyIndex::add(const TableKey& key) {
  std::vector<HashedKey>& keys = by_bare_name_[std::string(key_bare_name(key.text()))];
  if (std::none_of(keys.begin(), keys.end(), [&](const HashedKey& filed) { return filed.key == key; })) {
    keys.push_back(HashedKey{key, key_text_hash(key.text())});
  }
}

}  // namespace quorvel::names
