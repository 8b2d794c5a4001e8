/*
 * Tests the partial-push helpers against parsed SQL. group_by_join_specs pairs each GROUP BY key
 * with a projected item and an output name to join on. select_is_aggregation decides whether a
 * block aggregates under the DuckDB aggregate registry. apply_policy_having moves registered
 * policy constraints into a block's HAVING. GeneratedNamesMatchTheAliasedBaseQuery ties the first
 * two steps together: the names the specs choose must equal the aliases ensure_projection_aliases
 * later writes into the same block, or the join keys would not line up with the base query's
 * columns.
 */
#include "quorvel-core/rewriter/partial_push_projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/rewriter/projection_names.h"
#include "rewriter/rewriter_fixtures.h"
#include "rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using testing::select;
using testing::sql_text;

// "name: expr" for each join key, or the error.
std::vector<std::string> specs_of(const std::string& sql) {
  // Flattens each spec into "name: expr" so a case can state its expectation as plain strings; a
  // failure becomes a single "error: ..." entry, so kUnstable cases compare as one-element
  // vectors.
  auto specs = group_by_join_specs(select(sql));
  if (!specs.ok()) return {"error: " + specs.error().to_string()};
  std::vector<std::string> out;
  for (const GroupByJoinSpec& spec : specs.value()) {
    // The name is wrapped in an AstExpr so sql_text renders it with identifier quoting, as in
    // "\"Region\": \"Region\"".
    out.push_back(sql_text(sql_syntax::AstExpr(spec.name)) + ": " + sql_text(spec.expr));
  }
  return out;
}

// Expected for every case where some GROUP BY key has no projected item under a name the join can
// rely on, such as a positional key on a plain column or two keys sharing one name.
const std::string kUnstable =
    "error: unsupported query form: partial-push requires GROUP BY expressions to be projected in SELECT with stable "
    "output names";

TEST(GroupByJoinSpecs, Cases) {
  struct Case {
    const char* sql;
    std::vector<std::string> specs;
  };
  // An empty expected list means success with no join keys, as for GROUP BY ALL and for a query
  // without GROUP BY.
  const Case cases[] = {
      {"SELECT region, COUNT(*) FROM t GROUP BY region", {"region: region"}},
      {"SELECT t.region AS r, COUNT(*) FROM t GROUP BY t.region", {"r: t.region"}},
      // Second pass: the item's last part matches ignoring case; the name is spelled as in GROUP BY.
      {"SELECT t.Region, COUNT(*) FROM t GROUP BY region", {"region: t.Region"}},
      {"SELECT t.region AS Reg, COUNT(*) FROM t GROUP BY reg", {"reg: t.region"}},
      {"SELECT \"Region\", COUNT(*) FROM t GROUP BY \"Region\"", {"\"Region\": \"Region\""}},
      // An unnamed computed item is named by the alias the base query gives it.
      {"SELECT upper(x), COUNT(*) FROM t GROUP BY upper(x)", {"upper_x: upper(x)"}},
      {"SELECT upper(x), upper_x, COUNT(*) FROM t GROUP BY upper(x), upper_x",
       {"upper_x_2: upper(x)", "upper_x: upper_x"}},
      {"SELECT a, b, sum(c) FROM t GROUP BY b, a", {"b: b", "a: a"}},
      {"SELECT 1, count(*) FROM t GROUP BY 1", {"expr_1: 1"}},
      {"SELECT a, count(*) FROM t GROUP BY 1", {kUnstable}},
      {"SELECT a, count(*) FROM t GROUP BY ALL", {}},
      {"SELECT count(*) FROM t", {}},
      {"SELECT count(*) FROM t GROUP BY a", {kUnstable}},
      {"SELECT * FROM t GROUP BY a", {kUnstable}},
      // Only a plain column key gets the second pass.
      {"SELECT region, count(*) FROM t GROUP BY t.region", {kUnstable}},
      // Two keys under one name would join on one column twice.
      {"SELECT a.region, b.region, SUM(a.x) FROM a JOIN b ON a.id = b.id GROUP BY a.region, b.region", {kUnstable}},
      {"SELECT a.region, b.REGION, SUM(a.x) FROM a JOIN b ON a.id = b.id GROUP BY a.region, b.REGION", {kUnstable}},
      {"SELECT a.region, b.region AS b_region, SUM(a.x) FROM a JOIN b ON a.id = b.id GROUP BY a.region, b.region",
       {"region: a.region", "b_region: b.region"}},
  };
  for (const Case& c : cases) EXPECT_EQ(specs_of(c.sql), c.specs) << c.sql;
}

TEST(GroupByJoinSpecs, GeneratedNamesMatchTheAliasedBaseQuery) {
  sql_syntax::AstSelectBlock block = select("SELECT upper(o.region), count(*) FROM orders AS o GROUP BY upper(o.region)");
  auto specs = group_by_join_specs(block);
  ASSERT_TRUE(specs.ok());
  // Runs after the specs are taken, on the same block, so the assertion compares the spec name
  // with the alias the base query will carry: upper(o.region) becomes upper_o_region.
  ensure_projection_aliases(block);
  EXPECT_EQ(block.projection[0].alias.value, specs.value()[0].name.value);
  EXPECT_EQ(specs.value()[0].name.value, "upper_o_region");
}

TEST(SelectIsAggregation, SharedBlockTest) {
  // The cases show that a window sum over a plain column does not aggregate while one wrapping
  // count(*) does, and that an aggregate inside a scalar subquery leaves the outer block
  // non-aggregating.
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  struct Case {
    const char* sql;
    bool aggregates;
  };
  const Case cases[] = {
      {"SELECT a FROM t HAVING count(*) > 1", true},
      {"SELECT a FROM t GROUP BY ALL", true},
      {"SELECT a FROM t GROUP BY a", true},
      {"SELECT CAST(sum(a) AS INT) FROM t", true},
      {"SELECT sum(count(*)) OVER () FROM t", true},
      {"SELECT sum(a) OVER () FROM t", false},
      {"SELECT (SELECT max(a) FROM u) FROM t", false},
      {"SELECT a FROM t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(select_is_aggregation(select(c.sql), registry), c.aggregates) << c.sql;
}

TEST(ApplyPolicyHaving, PoliciesGoToHaving) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(testing::policy_from_text(
      "SOURCES orders CONSTRAINT COUNT(DISTINCT orders.user_id) >= 2 ON FAIL REMOVE"));
  rewriter.register_policy(testing::policy_from_text("SOURCES orders CONSTRAINT SUM(orders.amount) < 1000 ON FAIL REMOVE"));
  sql_syntax::AstSelectBlock block = select("SELECT orders.region FROM orders GROUP BY orders.region");
  // The expected HAVING holds only the first policy's COUNT(DISTINCT) constraint; the SUM policy's
  // constraint does not appear.
  ASSERT_TRUE(apply_policy_having(rewriter, block, {1}).ok());
  EXPECT_EQ(sql_text(block),
            "SELECT orders.region FROM orders GROUP BY orders.region HAVING COUNT(DISTINCT orders.user_id) >= 2");
}

TEST(ApplyPolicyHaving, RelationPolicyFails) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(
      testing::policy_from_text("SOURCES orders CONSTRAINT SUM(orders.amount) < 1000 ON FAIL RELATION UDF audit"));
  sql_syntax::AstSelectBlock block = select("SELECT orders.region FROM orders GROUP BY orders.region");
  // A policy whose ON FAIL names a relation UDF makes the call fail instead of adding anything to
  // HAVING.
  const auto applied = apply_policy_having(rewriter, block, {});
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().to_string(),
            "unsupported query form: relation UDF resolution is not supported with partial-push rewrites yet");
}

}  // namespace
}  // namespace quorvel::rewriter
