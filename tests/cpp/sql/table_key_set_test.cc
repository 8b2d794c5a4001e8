#include "quorvel-core/sql/table_key_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::sql {
namespace {

using names::TableKey;

std::vector<std::string> texts(const auto& set) {
  std::vector<std::string> out;
  for (const TableKey& key : set) out.emplace_back(key.text());
  return out;
}

template <class Set>
std::vector<std::string> matching(const Set& set, const TableKey& key) {
  std::vector<std::string> out;
  set.for_each_matching(key, [&](const TableKey& k) { out.emplace_back(k.text()); });
  return out;
}

// The inline set answers every question as the ordered set does, for bare, schema- and
// catalog-qualified and quoted names, repeats included.
TEST(InlineTableKeySet, AnswersAsTheOrderedSet) {
  const std::vector<std::string> names = {
      "orders",      "main.orders",  "db.main.orders", "items",        "\"Items\"",   "main.\"Items\"",
      "other.items", "orders",       "\"a.b\"",        "x.\"a.b\"",    "customers",   "main.customers",
      "lineitem",    "s.lineitem",   "t.s.lineitem",   "main.orders",  "ORDERS",      "region",
  };
  std::vector<TableKey> keys;
  for (const std::string& name : names) keys.push_back(TableKey::from_source(name));

  // Sets of every length up to all the names, each filled in order.
  for (size_t length = 0; length <= keys.size(); ++length) {
    OrderedTableKeySet ordered;
    InlineTableKeySet inline_set;
    for (size_t i = 0; i < length; ++i) {
      EXPECT_EQ(inline_set.insert(keys[i]), ordered.insert(keys[i])) << names[i] << " at " << length;
    }
    EXPECT_EQ(texts(inline_set), texts(ordered)) << length;
    EXPECT_EQ(inline_set.size(), ordered.size()) << length;
    EXPECT_EQ(inline_set.empty(), ordered.empty()) << length;
    for (size_t q = 0; q < keys.size(); ++q) {
      EXPECT_EQ(inline_set.contains(keys[q]), ordered.contains(keys[q])) << names[q] << " in " << length;
      EXPECT_EQ(inline_set.contains_matching(keys[q]), ordered.contains_matching(keys[q]))
          << names[q] << " in " << length;
      EXPECT_EQ(matching(inline_set, keys[q]), matching(ordered, keys[q])) << names[q] << " in " << length;
    }
  }
}

// The questions above have both answers among these names: a qualified key finds its bare
// table and the reverse, and a different schema does not.
TEST(InlineTableKeySet, MatchingNamesTheSameTable) {
  InlineTableKeySet set;
  EXPECT_TRUE(set.insert(TableKey::from_source("main.orders")));
  EXPECT_FALSE(set.insert(TableKey::from_source("main.orders")));
  EXPECT_TRUE(set.insert(TableKey::from_source("items")));
  EXPECT_TRUE(set.contains_matching(TableKey::from_source("orders")));
  EXPECT_FALSE(set.contains(TableKey::from_source("orders")));
  EXPECT_TRUE(set.contains_matching(TableKey::from_source("main.items")));
  EXPECT_FALSE(set.contains_matching(TableKey::from_source("other.orders")));
  EXPECT_FALSE(set.contains_matching(TableKey::from_source("customers")));
}

}  // namespace
}  // namespace quorvel::sql
