#include "quorvel-core/policy/dimension_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/parse.h"
#include "sql-syntax/printer.h"
#include "testing/sql_text.h"

namespace quorvel::policy {
namespace {

using tessaline::testing::expr_or_fail;

using names::TableKey;
using sql_syntax::AstExpr;

TableKeySet keys(std::initializer_list<const char*> names) {
  TableKeySet out;
  for (const char* n : names) out.insert(TableKey::from_source(n));
  return out;
}

// The plan as texts: "key: link" for each source link, then "left-right: edge" for each edge.
std::vector<std::string> describe(const DimensionJoinPlan& plan) {
  std::vector<std::string> out;
  for (const auto& [key, eq] : plan.source_links.entries()) {
    out.push_back(std::string(key.text()) + ": " + sql_syntax::to_sql(eq));
  }
  for (const DimensionJoinEdge& edge : plan.edges) {
    out.push_back(std::string(edge.left_table.text()) + "-" + std::string(edge.right_table.text()) + ": " +
                  sql_syntax::to_sql(edge.equality));
  }
  return out;
}

std::vector<std::string> plan_of(const std::string& constraint, std::vector<std::string> dimensions,
                                 const TextMap& aliases = {}, const TableKeySet& sources = keys({"supplier"})) {
  auto plan = compile_dimension_join_plan(expr_or_fail(constraint), dimensions, aliases, sources);
  EXPECT_TRUE(plan.has_value()) << constraint;
  return plan ? describe(*plan) : std::vector<std::string>{};
}

TEST(CompileDimensionJoinPlan, NoDimensionTablesNoPlan) {
  const TextMap subquery_alias{{"d", "d"}};
  EXPECT_FALSE(compile_dimension_join_plan(expr_or_fail("d.id = supplier.id"), {}, subquery_alias, keys({"supplier"}))
                   .has_value());
}

TEST(CompileDimensionJoinPlan, SourceLinks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(plan_of("COUNT(DISTINCT nation.name) >= 3 AND nation.id = supplier.nation_id", {"nation"}),
            V{"nation: nation.id = supplier.nation_id"});
  // The dimension column always stands on the left.
  EXPECT_EQ(plan_of("supplier.nation_id = nation.id", {"nation"}), V{"nation: nation.id = supplier.nation_id"});
  EXPECT_EQ(plan_of("MAX(supplier.nation_id) = nation.id", {"nation"}), V{"nation: nation.id = supplier.nation_id"});
  EXPECT_EQ(plan_of("SUM(supplier.nation_id) = nation.id", {"nation"}), V{});
  // The first equality per key wins.
  EXPECT_EQ(plan_of("nation.id = supplier.a AND nation.id = supplier.b", {"nation"}),
            V{"nation: nation.id = supplier.a"});
  // Under NOT nothing links; under OR and inside a call argument or FILTER it does.
  EXPECT_EQ(plan_of("NOT (nation.id = supplier.nation_id)", {"nation"}), V{});
  EXPECT_EQ(plan_of("x.a > 1 OR nation.id = supplier.nation_id", {"nation"}),
            V{"nation: nation.id = supplier.nation_id"});
  EXPECT_EQ(plan_of("coalesce(nation.id = supplier.nation_id, false)", {"nation"}),
            V{"nation: nation.id = supplier.nation_id"});
  EXPECT_EQ(plan_of("count(*) FILTER (WHERE nation.id = supplier.nation_id) > 1", {"nation"}),
            V{"nation: nation.id = supplier.nation_id"});
  // Equalities inside the sides of an equality, CASE or BETWEEN are not reached.
  EXPECT_EQ(plan_of("(nation.id = supplier.nation_id) = true", {"nation"}), V{});
  EXPECT_EQ(plan_of("CASE WHEN nation.id = supplier.nation_id THEN 1 END = 1", {"nation"}), V{});
}

TEST(CompileDimensionJoinPlan, EdgesAndAliases) {
  using V = std::vector<std::string>;
  EXPECT_EQ(plan_of("nation.id = supplier.nation_id AND region.id = nation.region_id", {"region", "nation"}),
            (V{"nation: nation.id = supplier.nation_id", "region-nation: region.id = nation.region_id"}));
  EXPECT_EQ(plan_of("nation.region_id = region.id", {"region", "nation"}),
            V{"nation-region: nation.region_id = region.id"});
  // An alias of a listed dimension table (case-insensitive match of the table text) is a key.
  const TextMap aliases{{"n", "NATION"}, {"q", "q"}};
  EXPECT_EQ(plan_of("n.id = supplier.nation_id AND q.x = supplier.y", {"nation"}, aliases),
            V{"n: n.id = supplier.nation_id"});
  // A column of a table that is neither dimension nor source links nothing.
  EXPECT_EQ(plan_of("nation.id = other.id", {"nation"}), V{});
}

}  // namespace
}  // namespace quorvel::policy
