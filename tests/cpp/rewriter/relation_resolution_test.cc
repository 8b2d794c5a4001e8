/*
 * Tests of apply_query_relation_resolution. resolve registers the given policies on a fresh
 * rewriter, parses the query, and runs resolution with a context carrying the rewriter's aggregate
 * registry. It returns the printed SQL, or the error text. The tests check three things: the
 * wrapped form a relation policy produces, queries that resolution leaves unchanged, and the error
 * messages for refused query shapes. On every error, resolve also checks that the statement is
 * unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/rewriter/rewriter.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;

// The query after its relation resolution, or "error: <text>".
std::string resolve(const std::vector<std::string>& policies, std::string_view query) {
  // A new rewriter on each call keeps one case's policies out of the next.
  QuorvelRewriter rewriter;
  for (const std::string& text : policies) rewriter.register_policy(policy_from_text(text));
  sql_syntax::AstStatement stmt = statement(query);
  // There is no null check here, so every query passed in must parse as a query statement.
  auto& q = *stmt.as<sql_syntax::AstQuery>();
  RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  // The text is printed before resolution so that a failure can be compared against the untouched
  // statement.
  const std::string before = sql_text(stmt);
  auto status = rewriter.apply_query_relation_resolution(q, context);
  if (!status.ok()) {
    // A refusal must not leave a half-rewritten query behind; any change fails the test.
    EXPECT_EQ(sql_text(stmt), before) << "an error leaves the query as it was";
    return "error: " + status.error().to_string();
  }
  return sql_text(stmt);
}

const std::string kRelation = "SOURCES sales CONSTRAINT sales.amount < 250 ON FAIL RELATION UDF audit_batch";

TEST(ApplyQueryRelationResolution, WrapsTheQuery) {
  // The REMOVE policy on the same table adds nothing to the expected text: this call resolves only
  // the relation policy.
  EXPECT_EQ(resolve({kRelation, "SOURCES sales CONSTRAINT sales.user_id <> 2 ON FAIL REMOVE"},
                    "SELECT region FROM sales"),
            "WITH __quorvel_relation_input AS (SELECT region, NOT coalesce(sales.amount < 250, false) AS "
            "__quorvel_relation_violation FROM sales), __quorvel_relation_agg AS (SELECT "
            "bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS __quorvel_batch_violation FROM "
            "__quorvel_relation_input) SELECT __quorvel_relation_input.region FROM __quorvel_relation_input CROSS "
            "JOIN __quorvel_relation_agg WHERE audit_batch(__quorvel_relation_agg.__quorvel_batch_violation)");
  // An aggregating block gets the predicate in its aggregate form.
  const std::string aggregated = resolve({"SOURCES sales CONSTRAINT sum(sales.amount) < 250 ON FAIL RELATION UDF f"},
                                         "SELECT region, sum(amount) AS total FROM sales GROUP BY region");
  // rfind with position 0 returns 0 only when the text starts with the prefix, so only the input
  // CTE is pinned.
  EXPECT_EQ(aggregated.rfind("WITH __quorvel_relation_input AS (SELECT region, sum(amount) AS total, NOT "
                             "coalesce(sum(sales.amount) < 250, false) AS __quorvel_relation_violation FROM sales "
                             "GROUP BY region)",
                             0),
            0u)
      << aggregated;
}

TEST(ApplyQueryRelationResolution, LeavesOtherQueriesAlone) {
  const std::vector<std::string> no_relation = {"SOURCES sales CONSTRAINT sales.amount < 250 ON FAIL REMOVE",
                                                "SOURCES sales CONSTRAINT sales.amount < 250 ON FAIL KILL"};
  EXPECT_EQ(resolve(no_relation, "SELECT region FROM sales"), "SELECT region FROM sales");
  // A relation policy on a table the query never reads leaves the query as it was, as it does for
  // VALUES and for set operations over other tables.
  EXPECT_EQ(resolve({kRelation}, "SELECT region FROM other"), "SELECT region FROM other");
  EXPECT_EQ(resolve({kRelation}, "VALUES (1)"), "VALUES (1)");
  EXPECT_EQ(resolve({kRelation}, "SELECT region FROM other UNION SELECT region FROM other2"),
            "SELECT region FROM other UNION SELECT region FROM other2");
}

TEST(ApplyQueryRelationResolution, Refusals) {
  const std::string prefix = "error: unsupported query form: ";
  struct Case {
    std::vector<std::string> policies;
    const char* query;
    std::string error;
  };
  // Registering the same policy twice gives two resolutions in one scope. A set operation is
  // refused once any branch reads the source, even a WHERE false branch or one nested in
  // parentheses. A star projection gets the non-empty projection refusal.
  const Case cases[] = {
      {{kRelation, kRelation}, "SELECT region FROM sales",
       prefix + "multiple relation UDF resolutions in one scope are not supported"},
      {{kRelation}, "SELECT region FROM other UNION ALL SELECT region FROM sales WHERE false",
       prefix + "relation UDF resolution requires a SELECT query body"},
      {{kRelation}, "SELECT region FROM sales INTERSECT SELECT region FROM other",
       prefix + "relation UDF resolution requires a SELECT query body"},
      {{kRelation}, "SELECT region FROM other EXCEPT (SELECT region FROM x UNION SELECT region FROM sales)",
       prefix + "relation UDF resolution requires a SELECT query body"},
      {{kRelation}, "SELECT * FROM sales", prefix + "relation UDF resolution requires a non-empty SELECT projection"},
  };
  // Each failure is tagged with its query.
  for (const Case& c : cases) EXPECT_EQ(resolve(c.policies, c.query), c.error) << c.query;
}

}  // namespace
}  // namespace quorvel::rewriter
