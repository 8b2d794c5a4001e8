#include "quorvel-core/policy/dimension_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/parse.h"
#include "quorvel-core/text/unicode.h"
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

// Each dimension table's target lists what a scan of the whole plan finds for its key: the
// source link under that key and every edge with the key on either side, in order.
TEST(CompileDimensionJoinPlan, TableTargetsAgreeWithTheWholePlan) {
  struct Case {
    const char* constraint;
    std::vector<std::string> dimensions;
    TextMap aliases;
  };
  const Case cases[] = {
      {"continent.id = region.continent_id AND region.id = nation.region_id AND nation.id = supplier.nation_id",
       {"continent", "region", "nation"},
       {}},
      {"n.id = supplier.nation_id AND r.id = n.region_id AND NATION.x = region.y",
       {"region", "nation"},
       {{"n", "nation"}, {"r", "REGION"}, {"n2", "Nation"}}},
      {"nation.a = nation.b AND nation.id = region.id AND region.id = supplier.id", {"nation", "region"}, {}},
      {"x.id = supplier.id", {"nation"}, {{"q", "q"}}},
      // Two names of one table, each read once the other is joined.
      {"nation.id = supplier.nation_id AND m.id = nation.id", {"nation", "main.nation"}, {{"m", "main.nation"}}},
  };
  for (const Case& c : cases) {
    auto plan = compile_dimension_join_plan(expr_or_fail(c.constraint), c.dimensions, c.aliases, keys({"supplier"}));
    ASSERT_TRUE(plan.has_value()) << c.constraint;
    ASSERT_EQ(plan->tables.size(), c.dimensions.size()) << c.constraint;
    for (size_t i = 0; i < c.dimensions.size(); ++i) {
      const DimensionTableTarget& target = plan->tables[i];
      EXPECT_EQ(target.name, c.dimensions[i]);
      std::optional<std::string> alias;
      std::vector<TableKey> scope_keys{TableKey::from_source(c.dimensions[i])};
      for (const auto& [name, table] : c.aliases) {
        if (!text::ascii_iequals(table, c.dimensions[i])) continue;
        if (!alias) alias = name;
        scope_keys.push_back(TableKey::from_source(name));
      }
      EXPECT_EQ(target.alias, alias) << c.constraint;
      EXPECT_EQ(target.scope_keys, scope_keys) << c.constraint;
      const TableKey key = alias ? TableKey::from_source(*alias) : scope_keys.front();
      EXPECT_EQ(target.key, key) << c.constraint;
      const AstExpr* link = plan->source_links.find(key);
      ASSERT_EQ(target.source_link.has_value(), link != nullptr) << c.constraint << " " << key.text();
      if (link != nullptr) {
        EXPECT_EQ(&plan->source_links.entries()[*target.source_link].second, link);
      }
      std::vector<size_t> edges;
      for (size_t e = 0; e < plan->edges.size(); ++e) {
        if (plan->edges[e].left_table == key || plan->edges[e].right_table == key) edges.push_back(e);
      }
      EXPECT_EQ(target.edges, edges) << c.constraint << " " << key.text();
      std::vector<size_t> read_when_joined;
      for (size_t j = 0; j < c.dimensions.size(); ++j) {
        const TableKey joined = TableKey::from_source(c.dimensions[j]);
        for (const TableKey& k : scope_keys) {
          if (names::table_keys_match(k, joined)) {
            read_when_joined.push_back(j);
            break;
          }
        }
      }
      EXPECT_EQ(target.read_when_joined, read_when_joined) << c.constraint << " " << key.text();
    }
    for (const DimensionJoinEdge& edge : plan->edges) {
      EXPECT_EQ(edge.left_names_source, names::table_keys_match(edge.left_table, TableKey::from_source("supplier")));
      EXPECT_EQ(edge.right_names_source, names::table_keys_match(edge.right_table, TableKey::from_source("supplier")));
    }
  }
  // The two names of nation read each other once joined; an edge never names the source here.
  auto names_of_one = compile_dimension_join_plan(expr_or_fail(cases[4].constraint), cases[4].dimensions,
                                                  cases[4].aliases, keys({"supplier"}));
  ASSERT_TRUE(names_of_one.has_value());
  EXPECT_EQ(names_of_one->tables[0].read_when_joined, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(names_of_one->tables[1].read_when_joined, (std::vector<size_t>{0, 1}));
  // A dimension named as the source is without its schema gives an edge, not a link, and the
  // edge says which side names the source.
  auto via_source = compile_dimension_join_plan(expr_or_fail("supplier.x = nation.y"),
                                                std::vector<std::string>{"supplier", "nation"}, {},
                                                keys({"main.supplier"}));
  ASSERT_TRUE(via_source.has_value());
  ASSERT_EQ(via_source->edges.size(), 1u);
  EXPECT_TRUE(via_source->edges[0].left_names_source);
  EXPECT_FALSE(via_source->edges[0].right_names_source);
  // The first case links nation to the source and chains region and continent by one edge each.
  auto chain = compile_dimension_join_plan(expr_or_fail(cases[0].constraint), cases[0].dimensions, {},
                                           keys({"supplier"}));
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->tables[2].source_link, std::optional<size_t>(0));
  EXPECT_EQ(chain->tables[0].edges, std::vector<size_t>{0});
  EXPECT_EQ(chain->tables[1].edges, (std::vector<size_t>{0, 1}));
}

}  // namespace
}  // namespace quorvel::policy
