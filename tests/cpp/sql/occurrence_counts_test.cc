#include "quorvel-core/sql/occurrence_counts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/table_key_set.h"
#include "quorvel-core/sql/table_scope.h"

namespace quorvel::sql {
namespace {

using Entries = std::vector<OccurrenceCounts::Entry>;

OccurrenceCounts counts_of(const std::string& sql) {
  auto stmt = parse_query(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  const auto* block = stmt.value().as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
  return direct_source_occurrence_counts(*block);
}

TEST(DirectSourceOccurrenceCounts, Table) {
  const std::vector<std::pair<std::string, Entries>> cases = {
      {"SELECT 1", {}},
      {"SELECT * FROM orders o1 JOIN orders o2 ON o1.id = o2.id", {{"orders", 2}}},
      {"SELECT * FROM Orders, orders AS x, customers", {{"orders", 2}, {"customers", 1}}},
      // Quotes stay part of the key; only ASCII letters are lower-cased.
      {"SELECT * FROM \"Orders\" JOIN orders ON true", {{"\"orders\"", 1}, {"orders", 1}}},
      {"SELECT * FROM Main.Orders", {{"main.orders", 1}}},
      // A named table called with arguments counts; derived tables and their insides do not.
      {"SELECT * FROM read_csv('x.csv') JOIN (SELECT * FROM orders) d ON true", {{"read_csv", 1}}},
      {"SELECT * FROM orders WHERE orders.id IN (SELECT id FROM orders)", {{"orders", 1}}},
      // Joins in parentheses read their tables directly too, however deeply nested.
      {"SELECT * FROM (a JOIN b ON a.id = b.id)", {{"a", 1}, {"b", 1}}},
      {"SELECT * FROM orders JOIN ((orders o2 JOIN c ON true) JOIN d ON true) ON true",
       {{"orders", 2}, {"c", 1}, {"d", 1}}},
      {"SELECT * FROM x JOIN (a JOIN b ON true) ON true JOIN y ON true", {{"x", 1}, {"a", 1}, {"b", 1}, {"y", 1}}},
  };
  for (const auto& [sql, expected] : cases) {
    const OccurrenceCounts counts = counts_of(sql);
    EXPECT_EQ(counts.entries(), expected) << sql;
  }
}

// count_matching compares a plain lower-case name as it is and normalises any other: both must
// count what matching every name's normalised key against the policy's key counts.
TEST(DirectSourceOccurrenceCounts, CountMatchingAgreesWithNormalisedKeys) {
  const OccurrenceCounts counts = counts_of(
      "SELECT * FROM payroll JOIN main.payroll ON true JOIN hr.payroll ON true JOIN \"Payroll\" ON true "
      "JOIN \"main\".\"payroll\" ON true JOIN \"pay.roll\" ON true JOIN pay_roll$1 ON true JOIN "
      "\"PAYROLL\".x ON true JOIN payroll p2 ON true");
  ASSERT_EQ(counts.size(), 8u);
  uint64_t counted = 0;
  for (std::string_view policy :
       {"payroll", "main.payroll", "hr.payroll", "\"Payroll\"", "payroll.x", "\"pay.roll\"", "pay_roll$1", "x",
        "other.payroll", "roll", "memory.main.payroll"}) {
    const names::TableKey key = names::TableKey::from_source(policy);
    uint64_t expected = 0;
    for (const OccurrenceCounts::Entry& entry : counts.entries()) {
      if (names::table_key_texts_match(names::normalize_key(entry.first), key.text())) expected += entry.second;
    }
    EXPECT_EQ(counts.count_matching(key), expected) << policy;
    counted += expected;
  }
  // The table is not vacuous: the bare name reaches its plain (twice), qualified and quoted forms.
  EXPECT_EQ(counts.count_matching(names::TableKey::from_source("payroll")), 6u);
  EXPECT_GT(counted, 5u);
}

// Planning counts a block's occurrences from its table scope, keyed already: for every block
// shape and policy key, the same count as the printed names give.
TEST(DirectSourceOccurrenceCounts, ScopeCountsAgree) {
  uint64_t nonzero = 0;
  for (const char* sql :
       {"SELECT 1", "SELECT * FROM orders o1 JOIN orders o2 ON o1.id = o2.id",
        "SELECT * FROM Orders, orders AS x, customers", "SELECT * FROM \"Orders\" JOIN orders ON true",
        "SELECT * FROM Main.Orders JOIN \"main\".\"orders\" ON true JOIN hr.orders h ON true",
        "SELECT * FROM read_csv('x.csv') JOIN (SELECT * FROM orders) d ON true",
        "SELECT * FROM orders WHERE orders.id IN (SELECT id FROM orders)",
        "SELECT * FROM orders JOIN ((orders o2 JOIN c ON true) JOIN d ON true) ON true",
        "SELECT * FROM x JOIN (a JOIN b ON true) ON true JOIN y ON true, (SELECT * FROM a) AS a2",
        "SELECT * FROM \"ord.ers\" JOIN \"ORDERS\".x ON true JOIN ord_ers$1 ON true JOIN \"ord\"\"ers\" ON true",
        "SELECT * FROM orders LEFT JOIN LATERAL (SELECT 1) l ON true, unnest([1]) u"}) {
    auto stmt = parse_query(sql);
    ASSERT_TRUE(stmt.ok()) << sql;
    const auto* block = stmt.value().as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
    const OccurrenceCounts counts = direct_source_occurrence_counts(*block);
    const TableScope scope = TableScope::from_select(*block);
    for (std::string_view policy : {"orders", "main.orders", "hr.orders", "other.orders", "\"Orders\"", "x",
                                    "orders.x", "\"ord.ers\"", "ord_ers$1", "\"ord\"\"ers\"", "a", "b", "c",
                                    "read_csv", "d", "a2", "memory.main.orders", "ders", ""}) {
      const names::TableKey key = names::TableKey::from_source(policy);
      EXPECT_EQ(scope.occurrences_matching(key), counts.count_matching(key)) << sql << " / " << policy;
      if (counts.count_matching(key) > 0) ++nonzero;
    }
  }
  // Not vacuous: most shapes read some of the keys.
  EXPECT_GT(nonzero, 20u);
}

TEST(DirectSourceOccurrenceCounts, Lookup) {
  const OccurrenceCounts counts = counts_of("SELECT * FROM orders o1 JOIN orders o2 ON o1.id = o2.id");
  EXPECT_EQ(counts.count("orders"), 2u);
  EXPECT_EQ(counts.count("o1"), 0u);
  EXPECT_EQ(counts.size(), 1u);
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// Small collections scan and large ones hash; both must give the same answers, across the
// point where the index is built.
TEST(SmallCollections, AnswersAgreeAcrossTheIndexThreshold) {
  for (int size : {1, 7, 8, 9, 20}) {
    OccurrenceCounts counts;
    AliasLists aliases;
    OrderedTableKeySet keys;
    names::OrderedTextMap map;
    std::vector<std::string> order;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < size; ++i) {
        const std::string name = "t" + std::to_string(i);
        if (round == 0) order.push_back(name);
        counts.add(name);
        aliases.append(name, "a" + std::to_string(round));
        EXPECT_EQ(keys.insert(names::TableKey::from_source(name)), round == 0) << size << " " << name;
        EXPECT_EQ(map.insert_or_assign(name, std::to_string(round)), round == 0) << size << " " << name;
      }
    }
    ASSERT_EQ(counts.size(), static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) {
      const std::string& name = order[static_cast<size_t>(i)];
      EXPECT_EQ(counts.entries()[static_cast<size_t>(i)].first, name);
      EXPECT_EQ(counts.count(name), 2u) << size << " " << name;
      ASSERT_NE(aliases.find(name), nullptr) << size << " " << name;
      EXPECT_EQ(*aliases.find(name), (std::vector<std::string>{"a0", "a1"}));
      EXPECT_EQ(aliases.entries()[static_cast<size_t>(i)].first, name);
      EXPECT_TRUE(keys.contains(names::TableKey::from_source(name)));
      EXPECT_EQ(keys.keys()[static_cast<size_t>(i)].text(), name);
      ASSERT_NE(map.find(name), nullptr);
      EXPECT_EQ(*map.find(name), "1");
      EXPECT_EQ(map.entries()[static_cast<size_t>(i)].first, name);
    }
    EXPECT_EQ(counts.count("absent"), 0u);
    EXPECT_EQ(aliases.find("absent"), nullptr);
    EXPECT_FALSE(keys.contains(names::TableKey::from_source("absent")));
    EXPECT_EQ(map.find("absent"), nullptr);
  }
}

}  // namespace
}  // namespace quorvel::sql
