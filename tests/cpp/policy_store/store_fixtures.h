#pragma once

// Small builders of policy records and key lists for the store tests.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/policy_store.h"

namespace quorvel::policy_store::testing {

struct PolicyFields {
  std::vector<std::string> sources = {};
  std::string constraint = "count(*) > 0";
  policy::Resolution on_fail = policy::Resolution::remove();
  std::optional<std::string> sink = std::nullopt;
  std::vector<std::string> required_sources = {};
  std::vector<std::string> dimension_tables = {};
};

inline policy::PolicyIr make_policy(PolicyFields fields) {
  policy::PolicyIr::Zvk zvk;
  zvk.sources = std::move(fields.sources);
  zvk.constraint = std::move(fields.constraint);
  zvk.on_fail = std::move(fields.on_fail);
  zvk.sink = std::move(fields.sink);
  zvk.required_sources = std::move(fields.required_sources);
  zvk.dimension_tables = std::move(fields.dimension_tables);
  return policy::PolicyIr{std::move(zvk)};
}

inline std::vector<names::TableKey> table_keys(std::initializer_list<std::string_view> texts) {
  std::vector<names::TableKey> out;
  for (std::string_view text : texts) out.push_back(names::TableKey::from_source(text));
  return out;
}

inline std::vector<std::string> key_texts(const TableKeyList& keys) {
  std::vector<std::string> out;
  for (const names::TableKey& key : keys) out.emplace_back(key.text());
  return out;
}

// Every id an index holds, inactive ones included, in their stored order.
inline std::vector<PolicyId> held_ids(const PolicyIndex& index) {
  if (const std::vector<PolicyId>* list = index.list()) return *list;
  std::vector<PolicyId> out;
  for (uint32_t id : *index.bitmap()) out.push_back(id);
  return out;
}

// The ids held under `key` in a by-table map; empty when the key has no slot.
inline std::vector<PolicyId> slot_ids(const IndexByTable& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? std::vector<PolicyId>{} : held_ids(it->second);
}

}  // namespace quorvel::policy_store::testing
