#include "quorvel-core/sql/occurrence_counts.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/parse.h"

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

TEST(DirectSourceOccurrenceCounts, Lookup) {
  const OccurrenceCounts counts = counts_of("SELECT * FROM orders o1 JOIN orders o2 ON o1.id = o2.id");
  EXPECT_EQ(counts.count("orders"), 2u);
  EXPECT_EQ(counts.count("o1"), 0u);
  EXPECT_EQ(counts.size(), 1u);
}

}  // namespace
}  // namespace quorvel::sql
