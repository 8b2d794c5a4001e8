#include "quorvel-core/names/matching_keys.h"

#include <algorithm>

namespace quorvel::names {

void MatchingKeyIndex::add(const TableKey& key) {
  std::vector<TableKey>& keys = by_bare_name_[std::string(key_bare_name(key.text()))];
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

}  // namespace quorvel::names
