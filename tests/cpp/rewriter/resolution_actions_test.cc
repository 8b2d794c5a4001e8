/*
 * Plans and applies policy resolution actions on one parsed SELECT block and checks the printed
 * result. The enforce helper adds the policies to a fresh store, analyses the block under id 0,
 * plans filter actions for its direct tables, then applies those actions to the block in place. A
 * failure at either step comes back as "error: " and its text, so refusals and rewrites can be
 * compared in the same way. ReviewSinkChecks skips planning and builds actions for one policy
 * marked as applying, so only the checks made while applying are under test.
 */
#include "quorvel-core/rewriter/resolution_actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvel-core/sql/query_analysis.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;

// The block after planning and applying the policies' actions, or "error: <text>".
std::string enforce(const std::vector<std::string>& policies, std::string_view query,
                    const std::function<void(RewriteContext&)>& adjust = nullptr) {
  // A new store for each call, so policy ids depend only on the order of this list; the skip test
  // below relies on the single policy being matched by id 0.
  policy_store::PolicyStore store;
  for (const std::string& text : policies) add_policy(store, text);
  sql_syntax::AstSelectBlock block = select(query);
  RewriteContext context;
  // Runs before analysis and planning, so the UI mode, sink, derived ids or inner-limit flag a
  // test sets are seen by both steps.
  if (adjust) adjust(context);
  // is_aggregate from this analysis decides where a filter goes: WHERE for a plain block, HAVING
  // for an aggregating one, as FiltersInIdOrder shows.
  const auto analysis = sql::SelectAnalysis::from_select_with_id(block, 0, context.aggregate_registry);
  auto planned = plan_policy_filter_actions(store, policy::TableCatalog{}, nullptr, block,
                                            analysis.table_scope.direct_tables, context.sink, context,
                                            analysis.is_aggregate, {}, {});
  // A refused plan returns before anything touches the block.
  if (!planned.ok()) return "error: " + planned.error().to_string();
  // Every policy given must be counted as applicable. This also holds in the skip cases below,
  // where the block still comes back unchanged.
  EXPECT_EQ(planned.value().diagnostics.applicable_policies, policies.size()) << query;
  // Rewrites the block in place, consuming the planned actions; the printed block is the helper's
  // answer.
  auto applied = apply_policy_resolution_actions(block, std::move(planned.value().actions), analysis.is_aggregate,
                                                 context, store, policy::TableCatalog{});
  if (!applied.ok()) return "error: " + applied.error().to_string();
  return sql_text(block);
}

std::string remove_p(std::string constraint) { return "SOURCES sales CONSTRAINT " + constraint + " ON FAIL REMOVE"; }
std::string kill_p(std::string constraint) { return "SOURCES sales CONSTRAINT " + constraint + " ON FAIL KILL"; }

// The end of every KILL wrapper. A row whose pass column is true is kept. Otherwise coalesce turns
// a NULL flag into false, and the CASE calls quorvel_kill().
const std::string kKillTail =
    " OR CASE WHEN NOT coalesce(t1.__quorvel_policy_pass, false) THEN quorvel_kill() ELSE true END) AS __quorvel_kill";

// REMOVE constraints are ANDed onto the existing WHERE in the order the policies were added; with
// no policies the block prints unchanged.
TEST(PolicyResolutionActions, FiltersInIdOrder) {
  EXPECT_EQ(enforce({}, "SELECT region FROM sales WHERE c"), "SELECT region FROM sales WHERE c");
  EXPECT_EQ(enforce({remove_p("sales.amount < 250"), remove_p("sales.user_id <> 2")},
                    "SELECT region FROM sales WHERE c"),
            "SELECT region FROM sales WHERE c AND sales.amount < 250 AND sales.user_id <> 2");
  // Aggregating: HAVING, and no unique-column guard in front of the predicate.
  EXPECT_EQ(enforce({remove_p("count(DISTINCT sales.user_id) >= 2")},
                    "SELECT region, sum(amount) FROM sales AS s GROUP BY region"),
            "SELECT region, sum(amount) FROM sales AS s GROUP BY region HAVING count(DISTINCT s.user_id) >= 2");
}

// KILL and REMOVE together: the REMOVE filter joins the inner WHERE of t1, and the KILL constraint
// becomes the pass column.
TEST(PolicyResolutionActions, OneWrapperAfterEveryFilter) {
  const std::string kill_then_remove = enforce({kill_p("sales.amount < 1000"), remove_p("sales.user_id <> 2")},
                                               "SELECT region, amount FROM sales WHERE amount IS NOT NULL");
  const std::string expected =
      "SELECT * FROM (WITH t1 AS (SELECT region, amount, sales.amount < 1000 AS __quorvel_policy_pass FROM sales "
      "WHERE amount IS NOT NULL AND sales.user_id <> 2) SELECT t1.region, t1.amount FROM t1 WHERE "
      "t1.__quorvel_policy_pass" + kKillTail;
  EXPECT_EQ(kill_then_remove, expected);
  // Giving the same two policies in the other order yields the same text, so placement does not
  // depend on policy order.
  EXPECT_EQ(enforce({remove_p("sales.user_id <> 2"), kill_p("sales.amount < 1000")},
                    "SELECT region, amount FROM sales WHERE amount IS NOT NULL"),
            expected);
  // Two KILL policies: one wrapper checking both.
  EXPECT_EQ(enforce({kill_p("sales.amount < 1000"), kill_p("sales.user_id > 0 OR sales.user_id IS NULL")},
                    "SELECT region FROM sales"),
            "SELECT * FROM (WITH t1 AS (SELECT region, sales.amount < 1000 AND (sales.user_id > 0 OR sales.user_id "
            "IS NULL) AS __quorvel_policy_pass FROM sales) SELECT t1.region FROM t1 WHERE t1.__quorvel_policy_pass" +
                kKillTail);
}

// Combinations refused within one SELECT scope. Whether planning or application refuses, the
// helper returns the same "error: " form.
TEST(PolicyResolutionActions, Refusals) {
  const std::string prefix = "error: unsupported query form: ";
  struct Case {
    std::vector<std::string> policies;
    const char* query;
    std::string error;
  };
  const std::string udf = "SOURCES sales CONSTRAINT sales.amount < 9 ON FAIL UDF review_row";
  const std::string relation = "SOURCES sales CONSTRAINT sales.amount < 9 ON FAIL RELATION UDF audit_batch";
  const std::string ui = "SOURCES sales CONSTRAINT sales.amount < 9 ON FAIL UI";
  const Case cases[] = {
      {{kill_p("sales.amount < 9"), udf}, "SELECT region FROM sales",
       prefix + "multiple tuple UDF resolutions in one SELECT scope are not supported yet"},
      {{udf, udf}, "SELECT region FROM sales",
       prefix + "multiple tuple UDF resolutions in one SELECT scope are not supported yet"},
      {{kill_p("sales.amount < 9"), relation}, "SELECT region FROM sales",
       prefix + "relation UDF resolution cannot be combined with KILL or tuple UDF resolution in one SELECT scope"},
      {{ui, ui}, "SELECT region FROM sales",
       prefix + "multiple UI resolution policies in one SELECT scope are not supported yet"},
      {{ui}, "SELECT region, count(*) FROM sales GROUP BY region",
       prefix + "UI resolution for aggregate INSERT ... SELECT is not supported yet"},
  };
  for (const Case& c : cases) EXPECT_EQ(enforce(c.policies, c.query), c.error) << c.query;
}

// The UI constraint becomes a CASE in the inner WHERE. Rows that fail it go to
// address_violating_rows with the constraint's column and the projected region, the constraint
// text, and a JSON list of those columns. The KILL wrapper still goes around the whole block.
TEST(PolicyResolutionActions, ReviewInsideTheKillWrapper) {
  EXPECT_EQ(enforce({kill_p("sales.amount < 1000"), "SOURCES sales CONSTRAINT sales.amount < 250 ON FAIL UI"},
                    "SELECT region FROM sales"),
            "SELECT * FROM (WITH t1 AS (SELECT region, sales.amount < 1000 AS __quorvel_policy_pass FROM sales WHERE "
            "CASE WHEN sales.amount < 250 THEN true ELSE address_violating_rows(sales.amount, region, "
            "'sales.amount < 250', '', '[\"sales.amount\",\"region\"]', '') END) SELECT t1.region FROM t1 WHERE "
            "t1.__quorvel_policy_pass" + kKillTail);
}

TEST(PolicyResolutionActions, ReviewSinkChecks) {
  const std::string ui_sink = "SOURCES sales SINK report CONSTRAINT sales.amount < 250 ON FAIL UI";
  const std::string ui_plain = "SOURCES sales CONSTRAINT sales.amount < 250 ON FAIL UI";
  const std::string prefix = "error: unsupported query form: ";
  // Returns an adjust closure that sets the scope mode and sink target; m and sink are captured by
  // value so the closure can be stored in the case table.
  auto mode = [](UiScopeMode m, std::optional<std::string> sink) {
    return [m, sink](RewriteContext& c) {
      c.ui_mode = m;
      c.sink = sink;
    };
  };
  struct Case {
    std::string policy;
    std::function<void(RewriteContext&)> adjust;
    std::string error;  // empty: applied
  };
  // A quoted upper-case "REPORT" still matches the policy's sink report. A policy without a sink
  // passes an update approval on any target. QueryScope needs no target at all.
  const Case cases[] = {
      {ui_sink, mode(UiScopeMode::InsertTarget, std::nullopt),
       prefix + "UI resolution for INSERT ... SELECT requires an insert target"},
      {ui_sink, mode(UiScopeMode::InsertTarget, std::string("\"REPORT\"")), ""},
      {ui_sink, mode(UiScopeMode::InsertTarget, std::string("other")),
       prefix + "UI policy sink report does not match insert target other"},
      {ui_sink, mode(UiScopeMode::UpdateApproval, std::string("other")),
       prefix + "UI policy sink report does not match update target other"},
      {ui_sink, mode(UiScopeMode::UpdateEditedRows, std::nullopt),
       prefix + "UI resolution for UPDATE requires an update target table"},
      {ui_plain, mode(UiScopeMode::UpdateApproval, std::string("sales")), ""},
      {ui_sink, mode(UiScopeMode::QueryScope, std::nullopt), ""},
  };
  for (const Case& c : cases) {
    // Built for the policy directly: whether a sink policy applies to the scope is the scope
    // lookup's business, the checks are the application's.
    policy_store::PolicyStore store;
    // add_policy returns the id, and the entry behind it supplies the policy handed to the builder
    // below.
    const policy_store::PolicyId id = add_policy(store, c.policy);
    sql_syntax::AstSelectBlock block = select("SELECT region FROM sales");
    RewriteContext context;
    c.adjust(context);
    ScopePlanDiagnostics diagnostics;
    // The policy is passed in as already applying, so scope lookup is bypassed. The false argument
    // marks the block as not aggregating.
    auto actions = build_policy_resolution_actions(
        store, policy::TableCatalog{}, nullptr, block, context, false,
        {ApplicablePolicy{&store.entry(id)->policy, id, ApplicabilityVerdict::Applies}}, diagnostics);
    ASSERT_TRUE(actions.ok());
    auto applied = apply_policy_resolution_actions(block, std::move(actions).value(), false, context, store,
                                                   policy::TableCatalog{});
    if (c.error.empty()) {
      ASSERT_TRUE(applied.ok()) << applied.error().to_string();
      // The rfind at 0 is a prefix check: an accepted review shows up as a CASE filter in the
      // block's WHERE.
      EXPECT_EQ(sql_text(block).rfind("SELECT region FROM sales WHERE CASE WHEN", 0), 0u) << sql_text(block);
    } else {
      ASSERT_FALSE(applied.ok());
      EXPECT_EQ("error: " + applied.error().to_string(), c.error);
      // A refused application must leave the block exactly as parsed.
      EXPECT_EQ(sql_text(block), "SELECT region FROM sales");
    }
  }
}

// A policy whose id is in derived_policy_ids, or any policy in a scope under limit_inner, adds no
// filter, and the block prints unchanged.
TEST(PolicyResolutionActions, SkipsAndInnerLimitScopes) {
  EXPECT_EQ(enforce({remove_p("sales.amount < 250")}, "SELECT region FROM sales",
                    [](RewriteContext& c) { c.derived_policy_ids.insert(0); }),
            "SELECT region FROM sales");
  EXPECT_EQ(enforce({remove_p("sales.amount < 250")}, "SELECT region FROM sales",
                    [](RewriteContext& c) { c.limit_inner = true; }),
            "SELECT region FROM sales");
}

}  // namespace
}  // namespace quorvel::rewriter
