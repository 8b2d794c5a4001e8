/*
 * Golden tests for statements the rewriter handles by full push: INSERT, UPDATE, DELETE, MERGE,
 * RETURNING lists and WITH bodies. Each test builds a QuorvelRewriter from policy text, either
 * through from_policies or through add after load_catalog. It rewrites one statement and compares
 * the whole printed SQL, or the flattened error, character for character. Cases that depend on the
 * catalog apply the snapshot before adding the policy and before rewriting. The follow-up and
 * summary accessors are read right after the rewrite they report on, and each rewriter that checks
 * them is new.
 */
#include "quorvel-core/rewriter/full_push.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"

namespace quorvel::rewriter {
namespace {

using testing::policy_from_text;

// Flattens a result into one string so that success and failure share the Golden comparison: the
// rewritten SQL, or "error: <message> [<kind code>]", as the DELETE ... RETURNING case expects.
std::string outcome(const QuorvelRewriter& rewriter, std::string_view sql, RewriteOptions options = {}) {
  auto result = rewriter.rewrite_with_options(sql, std::move(options));
  if (result) return result.value();
  return "error: " + result.error().to_string() + " [" + std::string(result.error().kind_code()) + "]";
}

// A snapshot that fails to parse records a fatal failure and returns from this helper before
// anything is applied; the JSON is printed with the failure.
void load_catalog(QuorvelRewriter& rewriter, std::string_view json) {
  auto snapshot = policy::CatalogSnapshot::from_json(json);
  ASSERT_TRUE(snapshot) << json;
  rewriter.apply_catalog_snapshot(std::move(snapshot).value());
}

// Goes through register_validated_policy, so a policy the rewriter refuses fails the test here,
// printing the policy text and the error message, instead of showing up later as a wrong rewrite.
void add(QuorvelRewriter& rewriter, std::string_view text) {
  auto registered = rewriter.register_validated_policy(policy_from_text(text));
  ASSERT_TRUE(registered) << text << ": " << registered.error().to_string();
}

// Column lists for four tables, in order. The order of pub's columns, x then y, is the order an
// INSERT without a column list fills. pub.x is also listed under unique_columns.
constexpr std::string_view kCatalog =
    R"({"tables": {"pub": {"columns": ["x", "y"]}, "s": {"columns": ["a", "b"]}, "w": {"columns": ["v"]},
        "scratch": {"columns": ["k"]}}, "unique_columns": [["pub", "x"]]})";

// One input statement and the exact text its rewrite must print.
struct Golden {
  std::string_view sql;
  std::string_view rewritten;
};

// The sink policy constrains _OUTPUT_.x, and the rewrite resolves that to the SELECT item feeding
// column x. Without a list, the catalog gives (x, y), so x is item 1, s.a, and the filter is s.a >
// 1. With (y, x) written, x is item 2 and the filter becomes s.b > 1.
TEST(FullPushStatement, InsertTakesItsColumnsFromTheCatalogForASinkPolicy) {
  QuorvelRewriter rewriter;
  load_catalog(rewriter, kCatalog);
  add(rewriter, "SOURCES s SINK pub CONSTRAINT _OUTPUT_.x > 1 ON FAIL REMOVE");
  const Golden cases[] = {
      // The catalog names the columns, and _OUTPUT_.x is the source's first item.
      {"INSERT INTO pub SELECT s.a, s.b FROM s", "INSERT INTO pub (x, y) SELECT s.a, s.b FROM s WHERE s.a > 1"},
      // A written column list stays as it is and decides the mapping.
      {"INSERT INTO pub (y, x) SELECT s.a, s.b FROM s", "INSERT INTO pub (y, x) SELECT s.a, s.b FROM s WHERE s.b > 1"},
      // VALUES without a subquery reads nothing to enforce and gets no column list.
      {"INSERT INTO pub VALUES (1, 2)", "INSERT INTO pub VALUES (1, 2)"},
  };
  // Each mismatch reports its input statement.
  for (const Golden& c : cases) EXPECT_EQ(outcome(rewriter, c.sql), c.rewritten) << c.sql;
}

// Table other is missing from kCatalog, so no column list can be added; the source policy on s
// still filters the SELECT.
TEST(FullPushStatement, InsertIntoATableTheCatalogLacksKeepsNoColumnList) {
  QuorvelRewriter rewriter;
  load_catalog(rewriter, kCatalog);
  add(rewriter, "SOURCES s CONSTRAINT s.a > 1 ON FAIL REMOVE");
  EXPECT_EQ(outcome(rewriter, "INSERT INTO other SELECT s.a, s.b FROM s"),
            "INSERT INTO other SELECT s.a, s.b FROM s WHERE s.a > 1");
}

TEST(FullPushStatement, InsertTargetIsPrintedAsWritten) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies({policy_from_text("SINK \"Pub\" CONSTRAINT 1 = 0 ON FAIL KILL")});
  // The sink policy reaches the source through the target as written (quotes kept).
  const std::string out = outcome(rewriter, "INSERT INTO \"Pub\" SELECT 1");
  // rfind with position 0 is a starts-with test: the target must still print as the quoted "Pub".
  // Only this prefix and the kill call are checked, not the full text.
  EXPECT_EQ(out.rfind("INSERT INTO \"Pub\" SELECT", 0), 0u) << out;
  EXPECT_NE(out.find("quorvel_kill()"), std::string::npos) << out;
}

// A UI policy turns the constraint into a CASE that gives true when the constraint holds and
// otherwise calls address_violating_rows with the value and the constraint text. A Remove policy
// on the same table yields the plain conjunct.
TEST(FullPushStatement, QueryScopeModeOnlyWithAnActiveUiPolicy) {
  QuorvelRewriter ui = QuorvelRewriter::from_policies({policy_from_text("SOURCES s CONSTRAINT s.a > 1 ON FAIL UI")});
  EXPECT_EQ(outcome(ui, "SELECT s.a FROM s"),
            "SELECT s.a FROM s WHERE CASE WHEN s.a > 1 THEN true ELSE address_violating_rows(s.a, s.a, 's.a > 1', '', "
            "'[\"s.a\",\"a\"]', '') END");
  QuorvelRewriter remove =
      QuorvelRewriter::from_policies({policy_from_text("SOURCES s CONSTRAINT s.a > 1 ON FAIL REMOVE")});
  EXPECT_EQ(outcome(remove, "SELECT s.a FROM s"), "SELECT s.a FROM s WHERE s.a > 1");
}

TEST(FullPushStatement, EditedRowsWithoutUiPolicyNeverSetTheFollowUp) {
  QuorvelRewriter rewriter;
  load_catalog(rewriter, kCatalog);
  add(rewriter, "SOURCES pub CONSTRAINT pub.y > 0 ON FAIL REMOVE");
  RewriteOptions edited;
  edited.ui_edited_rows = true;
  edited.ui_stream_endpoint = "http://review/stream";
  // The target policy pub.y > 0 is added once as written and once with y replaced by the value SET
  // assigns, here 1, which prints as 1 > 0.
  EXPECT_EQ(outcome(rewriter, "UPDATE pub SET y = 1 WHERE pub.x = 2", edited),
            "UPDATE pub SET y = 1 WHERE pub.x = 2 AND pub.y > 0 AND 1 > 0");
  EXPECT_EQ(rewriter.last_ui_followup_sql(), std::nullopt);
  EXPECT_EQ(rewriter.last_statement_rewrite_summary().scope_diagnostics.size(), 1u);

  // With a UI policy the same options leave a follow-up behind.
  QuorvelRewriter ui;
  // A second rewriter, so nothing stored by the first rewrite can satisfy the checks below.
  load_catalog(ui, kCatalog);
  add(ui, "SOURCES pub CONSTRAINT pub.y > 0 ON FAIL UI");
  const std::string out = outcome(ui, "UPDATE pub SET y = 1 WHERE pub.x = 2", edited);
  EXPECT_EQ(out.rfind("UPDATE pub SET y = 1", 0), 0u) << out;
  // Only the presence of a follow-up is checked, not its SQL.
  EXPECT_TRUE(ui.last_ui_followup_sql().has_value());
}

// Source s, written as a bare table in USING, becomes a derived table filtered by its policy and
// keeps the name s, so ON and SET still resolve s.a and s.b. Each aggregating scalar subquery over
// w gets its policy as HAVING min(CASE WHEN w.v > 1 THEN 1 ELSE 0 END) = 1. That holds only when
// every row read passes: a single row with w.v = 0 makes the min 0.
TEST(FullPushStatement, MergeFiltersAPlainSourceAndWalksEveryExpression) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(
      {policy_from_text("SOURCES s CONSTRAINT s.a > 1 ON FAIL REMOVE"),
       policy_from_text("SOURCES w CONSTRAINT w.v > 1 ON FAIL REMOVE")});
  const Golden cases[] = {
      {"MERGE INTO pub USING s ON pub.x = s.a WHEN MATCHED THEN UPDATE SET y = s.b",
       "MERGE INTO pub USING (SELECT * FROM s WHERE s.a > 1) AS s ON pub.x = s.a WHEN MATCHED THEN UPDATE SET y = s.b"},
      {"MERGE INTO pub USING (SELECT 1 AS k) AS src ON pub.x = src.k AND (SELECT max(w.v) FROM w) > 4 "
       "WHEN MATCHED AND (SELECT min(w.v) FROM w) > 0 THEN UPDATE SET y = (SELECT count(*) FROM w) "
       "WHEN NOT MATCHED THEN INSERT VALUES (src.k, (SELECT sum(w.v) FROM w))",
       "MERGE INTO pub USING (SELECT 1 AS k) AS src ON pub.x = src.k AND (SELECT max(w.v) FROM w HAVING "
       "min(CASE WHEN w.v > 1 THEN 1 ELSE 0 END) = 1) > 4 WHEN MATCHED AND (SELECT min(w.v) FROM w HAVING "
       "min(CASE WHEN w.v > 1 THEN 1 ELSE 0 END) = 1) > 0 THEN UPDATE SET y = (SELECT count(*) FROM w HAVING "
       "min(CASE WHEN w.v > 1 THEN 1 ELSE 0 END) = 1) WHEN NOT MATCHED THEN INSERT VALUES (src.k, (SELECT sum(w.v) "
       "FROM w HAVING min(CASE WHEN w.v > 1 THEN 1 ELSE 0 END) = 1))"},
  };
  for (const Golden& c : cases) EXPECT_EQ(outcome(rewriter, c.sql), c.rewritten) << c.sql;
  // One record for the source plan.
  EXPECT_EQ(rewriter.last_statement_rewrite_summary().scope_diagnostics.front().applicable_policies, 0u);
}

// Policy z is on a table no statement reads, and the target scratch has no policy; only subqueries
// over w, in WHERE or USING, gain a filter. The lower-case DELETE comes back reprinted in upper
// case.
TEST(FullPushStatement, DeleteWalksItsSubqueriesAndLeavesTheTarget) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(
      {policy_from_text("SOURCES z CONSTRAINT z.v > 1 ON FAIL KILL"),
       policy_from_text("SOURCES w CONSTRAINT w.v > 1 ON FAIL REMOVE")});
  const Golden cases[] = {
      // A Kill policy elsewhere sends a plain DELETE through full push: reprinted, unchanged.
      {"delete from scratch where scratch.k = 1", "DELETE FROM scratch WHERE scratch.k = 1"},
      {"DELETE FROM scratch WHERE scratch.k IN (SELECT w.v FROM w)",
       "DELETE FROM scratch WHERE scratch.k IN (SELECT w.v FROM w WHERE w.v > 1)"},
      {"DELETE FROM scratch USING (SELECT w.v FROM w) AS d WHERE scratch.k = d.v",
       "DELETE FROM scratch USING (SELECT w.v FROM w WHERE w.v > 1) AS d WHERE scratch.k = d.v"},
  };
  for (const Golden& c : cases) EXPECT_EQ(outcome(rewriter, c.sql), c.rewritten) << c.sql;
}

// Both subqueries over w are rewritten first: the scalar one in SET takes the HAVING form and the
// IN one a WHERE filter. Then pub's policy is added to the WHERE twice, as written and with y
// replaced by the rewritten SET subquery, so the assigned value is checked as well.
TEST(FullPushStatement, UpdateWalksItsSubqueriesBeforeItsOwnPlan) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(
      {policy_from_text("SOURCES w CONSTRAINT w.v > 1 ON FAIL REMOVE"),
       policy_from_text("SOURCES pub CONSTRAINT pub.y > 0 ON FAIL REMOVE")});
  EXPECT_EQ(outcome(rewriter, "UPDATE pub SET y = (SELECT max(w.v) FROM w) WHERE pub.x IN (SELECT w.v FROM w)"),
            "UPDATE pub SET y = (SELECT max(w.v) FROM w HAVING min(CASE WHEN w.v > 1 THEN 1 ELSE 0 END) = 1) WHERE "
            "pub.x IN (SELECT w.v FROM w WHERE w.v > 1) AND pub.y > 0 AND (SELECT max(w.v) FROM w HAVING "
            "min(CASE WHEN w.v > 1 THEN 1 ELSE 0 END) = 1) > 0");
}

// Each CTE body gets the policy of the table it reads, and the body's IN subquery over s is
// filtered on its own. a and b are CTE names, not policy tables, so the outer block gains nothing.
TEST(FullPushStatement, TwoCtesAndTheBodyAreEachEnforced) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(
      {policy_from_text("SOURCES s CONSTRAINT s.a > 1 ON FAIL REMOVE"),
       policy_from_text("SOURCES w CONSTRAINT w.v > 2 ON FAIL REMOVE")});
  EXPECT_EQ(outcome(rewriter, "WITH a AS (SELECT s.a FROM s), b AS (SELECT w.v FROM w) SELECT a.a FROM a JOIN b ON "
                              "a.a = b.v WHERE a.a IN (SELECT s.a FROM s)"),
            "WITH a AS (SELECT s.a FROM s WHERE s.a > 1), b AS (SELECT w.v FROM w WHERE w.v > 2) SELECT a.a FROM a "
            "JOIN b ON a.a = b.v WHERE a.a IN (SELECT s.a FROM s WHERE s.a > 1)");
}

}  // namespace
}  // namespace quorvel::rewriter

namespace quorvel::rewriter {
namespace {

// A RETURNING list is walked like a query; DuckDB refuses subqueries there, other dialects run
// them.
TEST(FullPushStatement, ReturningSubqueriesAreEnforced) {
  // Scalar subqueries in the RETURNING list of an INSERT with DEFAULT VALUES, or of an UPDATE,
  // take the same HAVING form as elsewhere. The DELETE case is rejected with kind code
  // unsupported_statement.
  QuorvelRewriter rewriter =
      QuorvelRewriter::from_policies({policy_from_text("SOURCES w CONSTRAINT w.v > 1 ON FAIL REMOVE")});
  const Golden cases[] = {
      {"INSERT INTO pub DEFAULT VALUES RETURNING (SELECT max(w.v) FROM w)",
       "INSERT INTO pub DEFAULT VALUES RETURNING (SELECT max(w.v) FROM w HAVING min(CASE WHEN w.v > 1 THEN 1 ELSE 0 "
       "END) = 1)"},
      {"UPDATE scratch SET k = 2 RETURNING k, (SELECT max(w.v) FROM w) AS m",
       "UPDATE scratch SET k = 2 RETURNING k, (SELECT max(w.v) FROM w HAVING min(CASE WHEN w.v > 1 THEN 1 ELSE 0 "
       "END) = 1) AS m"},
      // The rows a DELETE hands back were chosen with w's rows: refused, not enforced.
      {"DELETE FROM scratch WHERE scratch.k = 1 RETURNING (SELECT max(w.v) FROM w)",
       "error: unsupported query form: unsupported statement form with registered policies: delete "
       "[unsupported_statement]"},
  };
  for (const Golden& c : cases) EXPECT_EQ(outcome(rewriter, c.sql), c.rewritten) << c.sql;
}

// The clauses that act on target rows read them: each carries the target's policies, the
// clause's own condition first; a clause inserting unmatched source rows carries none.
TEST(FullPushStatement, MergeClausesOnTargetRowsCarryTheTargetPolicies) {
  // Both pub policies are written against the alias t inside the clauses. The Kill policy prints
  // as (t.x < 9 OR CASE WHEN NOT coalesce(t.x < 9, false) THEN quorvel_kill() ELSE true END): when
  // t.x < 9 is false or null the CASE reaches quorvel_kill(), and otherwise both sides are true.
  // WHEN MATCHED keeps w.v > 2 ahead of the policy conditions.
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(
      {policy_from_text("SOURCES pub CONSTRAINT pub.y > 0 ON FAIL REMOVE"),
       policy_from_text("SOURCES pub CONSTRAINT pub.x < 9 ON FAIL KILL")});
  EXPECT_EQ(outcome(rewriter,
                    "MERGE INTO pub AS t USING w ON t.x = w.v WHEN MATCHED AND w.v > 2 THEN UPDATE SET y = 0 "
                    "WHEN NOT MATCHED BY SOURCE THEN DELETE WHEN NOT MATCHED THEN INSERT VALUES (w.v, 1)"),
            "MERGE INTO pub AS t USING w ON t.x = w.v WHEN MATCHED AND w.v > 2 AND t.y > 0 AND (t.x < 9 OR CASE "
            "WHEN NOT coalesce(t.x < 9, false) THEN quorvel_kill() ELSE true END) THEN UPDATE SET y = 0 WHEN NOT "
            "MATCHED BY SOURCE AND t.y > 0 AND (t.x < 9 OR CASE WHEN NOT coalesce(t.x < 9, false) THEN "
            "quorvel_kill() ELSE true END) THEN DELETE WHEN NOT MATCHED THEN INSERT VALUES (w.v, 1)");
}

}  // namespace
}  // namespace quorvel::rewriter

