// A SELECT block builds its table of output expressions only while the store holds a policy that
// may read `_OUTPUT_`. These tests hold that shortcut to the replacement that reads the table.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/policy_store/output_readers.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;

// Whether replacing `_OUTPUT_` columns needs the table: with an empty one, a constraint that
// names an output column fails or changes.
bool replacement_reads_table(const std::string& constraint) {
  const sql_syntax::AstExpr original = expr(constraint);
  OutputColumnMapping empty;
  auto replaced = replace_sink_columns_strict(original, "_OUTPUT_", empty.by_name, empty.ambiguous);
  return !replaced || !(replaced.value() == original);
}

TEST(OutputReaders, NoPolicyTheReplacementReadsForIsLeftUncounted) {
  struct Case {
    std::string_view constraint;
    bool replacement_reads;
    bool counted;
  };
  const Case cases[] = {
      {"_OUTPUT_.total > 10", true, true},
      {"\"_OUTPUT_\".Total > 10", true, true},
      {"_output_.x IN (1, _OUTPUT_.y)", true, true},
      {"_OUTPUT_.x BETWEEN 0 AND 5", true, true},
      {"CAST(t.v AS VARCHAR) LIKE _OUTPUT_.p", true, true},
      {"CASE WHEN t.v > 0 THEN _OUTPUT_.a ELSE 1 END > 0", true, true},
      {"list_filter([1], x -> x = _OUTPUT_.k) IS NOT NULL", true, true},
      {"sum(t.v) FILTER (WHERE _OUTPUT_.y > 0) > 1", true, true},
      {"coalesce(_OUTPUT_.a, 0) = 0", true, true},
      // The replacement stops at a subquery; the store counts it all the same.
      {"EXISTS (SELECT 1 FROM r WHERE r.k = _OUTPUT_.k)", false, true},
      {"t.v > 1", false, false},
      // A string literal names no column.
      {"t.note = '_OUTPUT_.x'", false, false},
      {"count(DISTINCT t.id) >= 3", false, false},
  };
  for (const Case& c : cases) {
    const std::string constraint(c.constraint);
    EXPECT_EQ(replacement_reads_table(constraint), c.replacement_reads) << constraint;
    policy_store::PolicyStore store;
    add_policy(store, "SOURCES t CONSTRAINT " + constraint + " ON FAIL REMOVE");
    ASSERT_NE(store.entry(0), nullptr);
    ASSERT_TRUE(store.entry(0)->constraint.has_value()) << constraint;
    const bool counted = store.output_reading_count() == 1;
    // The shortcut may only err towards building the table.
    if (c.replacement_reads) {
      EXPECT_TRUE(counted) << constraint;
    }
    EXPECT_EQ(counted, c.counted) << constraint;
  }
}

std::string outcome(std::string_view policy, std::string_view sql) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies({policy_from_text(policy)});
  auto result = rewriter.rewrite(sql);
  if (result) return result.value();
  return "error: " + result.error().to_string();
}

TEST(OutputReaders, PoliciesNamingTheOutputRewriteAsBefore) {
  constexpr std::string_view kTotal = "SOURCES orders CONSTRAINT _OUTPUT_.total > 10 ON FAIL REMOVE";
  constexpr std::string_view kRegionInCase =
      "SOURCES orders CONSTRAINT CASE WHEN orders.amount > 0 THEN _OUTPUT_.region ELSE 'x' END <> 'eu' ON FAIL REMOVE";
  struct Case {
    std::string_view policy;
    std::string_view sql;
    std::string_view expected;
  };
  const Case cases[] = {
      {kTotal, "SELECT o.region, sum(o.amount) AS total FROM orders AS o GROUP BY o.region",
       "SELECT o.region, sum(o.amount) AS total FROM orders AS o GROUP BY o.region HAVING sum(o.amount) > 10"},
      // Each block maps its own items: the subquery's total is i.amount, the outer one o.amount.
      {kTotal,
       "SELECT o.region, o.amount AS total FROM orders AS o WHERE o.amount IN (SELECT i.amount AS total FROM orders AS "
       "i)",
       "SELECT o.region, o.amount AS total FROM orders AS o WHERE o.amount IN (SELECT i.amount AS total FROM orders AS "
       "i WHERE i.amount > 10) AND o.amount > 10"},
      {kTotal, "SELECT o.region FROM orders AS o", "error: _OUTPUT_.total is not a projected output column"},
      {kTotal, "SELECT d.total FROM (SELECT o.region, sum(o.amount) AS total FROM orders AS o GROUP BY o.region) AS d",
       "SELECT d.total FROM (SELECT o.region, sum(o.amount) AS total FROM orders AS o GROUP BY o.region HAVING "
       "sum(o.amount) > 10) AS d"},
      {kRegionInCase, "SELECT o.region, sum(o.amount) AS total FROM orders AS o GROUP BY o.region",
       "SELECT o.region, sum(o.amount) AS total FROM orders AS o GROUP BY o.region HAVING min(CASE WHEN CASE WHEN "
       "o.amount > 0 THEN o.region ELSE 'x' END <> 'eu' THEN 1 ELSE 0 END) = 1"},
      {kRegionInCase, "SELECT o.region FROM orders AS o",
       "SELECT o.region FROM orders AS o WHERE CASE WHEN o.amount > 0 THEN o.region ELSE 'x' END <> 'eu'"},
      {kRegionInCase, "SELECT o.amount FROM orders AS o",
       "error: _OUTPUT_.region is not a projected output column"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.policy, c.sql), c.expected) << c.policy << " | " << c.sql;
}

}  // namespace
}  // namespace quorvel::rewriter
