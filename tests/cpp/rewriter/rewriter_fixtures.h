#pragma once

// Small helpers shared by the rewriter tests: policies from their text notation, scopes from
// table names.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/policy_text.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/sql/table_key_set.h"

namespace quorvel::rewriter::testing {

inline policy::PolicyIr policy_from_text(std::string_view text) {
  auto parsed = policy::parse_policy_text(text);
  EXPECT_TRUE(parsed) << text;
  return std::move(parsed).value();
}

// Registers a policy given in the notation; the store compiles it with the DuckDB aggregates.
inline policy_store::PolicyId add_policy(policy_store::PolicyStore& store, std::string_view text) {
  return store.register_maybe_parsed(policy_from_text(text), std::nullopt);
}

inline sql::OrderedTableKeySet tables(std::initializer_list<std::string_view> names) {
  sql::OrderedTableKeySet out;
  for (std::string_view name : names) out.insert(names::TableKey::from_source(name));
  return out;
}

}  // namespace quorvel::rewriter::testing
