/*
 * Tests apply_update_resolution, which rewrites an UPDATE's WHERE in place according to a policy's
 * resolution. Remove ANDs the predicate onto the WHERE, and Kill, or a tuple UDF named kill in any
 * case, ANDs a predicate that calls quorvel_kill() for failing rows. Other tuple UDFs, relation
 * UDFs, and UI outside the two UPDATE modes are refused and leave the WHERE as it was. run()
 * drives the non-UI cases against a one-policy store and returns the rendered WHERE and the error
 * text. The UI test also reads the follow-up cell, which only the edited-rows mode fills.
 */
#include "quorvel-core/rewriter/update_resolution.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/sql/render.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using policy::Resolution;
using sql_syntax::AstExpr;

using testing::expr;

// Defaults are no WHERE, Remove, and UI off. Rows use aggregate initialisation in field order, so
// a case that needs a mode must also spell out where, predicate and resolution.
struct UpdateCall {
  std::optional<std::string> where;
  std::string predicate = "acct.balance < 1000";
  Resolution resolution = Resolution::remove();
  UiScopeMode mode = UiScopeMode::Off;
};

// The WHERE after the call (empty when none) and the error text (empty on success).
std::pair<std::string, std::string> run(const UpdateCall& call) {
  // A fresh store on each call, so the id is whatever add_policy returns for the single policy.
  policy_store::PolicyStore store;
  const policy_store::PolicyId id =
      testing::add_policy(store, "SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL REMOVE");
  // An empty box means the UPDATE had no WHERE, and the expected results show the predicate alone
  // then becomes the WHERE.
  sql_syntax::Box<AstExpr> where;
  if (call.where) where = expr(*call.where);
  RewriteContext context;
  context.ui_mode = call.mode;
  // No resolution used through run fills the cell, so take() is expected to give nullopt.
  UiFollowupCell followup;
  // An empty SET list, since the resolutions exercised through run are expected to rewrite only
  // the WHERE.
  const std::vector<sql_syntax::AstAssignment> assignments;
  const std::optional<std::string> description;
  const Status status = apply_update_resolution(assignments, where, expr(call.predicate), call.resolution, description,
                                                context, store, id, store.entry(id)->policy, sql::TableScope{},
                                                policy::TableCatalog{}, "acct", followup);
  EXPECT_EQ(followup.take(), std::nullopt);
  // An absent WHERE renders as "", which is how error rows with no WHERE are matched.
  return {where ? sql::render_expr(*where) : "", status ? "" : status.error().to_string()};
}

// Rows that pass keep the update through the left side of the OR. The coalesce turns a NULL
// predicate into false, so a NULL row reaches quorvel_kill() as a failing row does.
const char* const kKill =
    "acct.balance < 1000 OR CASE WHEN NOT coalesce(acct.balance < 1000, false) THEN quorvel_kill() ELSE true END";

// An OR in the existing WHERE, and the kill predicate, are parenthesised before being ANDed. KILL
// and Quorvel_Kill act as Kill, but kill_all does not. On error the WHERE is left as it was, for
// example a = 1 stays a = 1.
TEST(ApplyUpdateResolution, ResolutionTable) {
  struct Row {
    UpdateCall call;
    std::string where;
    std::string error;
  };
  const std::string kill_after_where = std::string("id IN (1, 2) AND (") + kKill + ")";
  const std::vector<Row> rows = {
      {{}, "acct.balance < 1000", ""},
      {{"a = 1"}, "a = 1 AND acct.balance < 1000", ""},
      {{"a = 1 OR b = 2"}, "(a = 1 OR b = 2) AND acct.balance < 1000", ""},
      {{std::nullopt, "acct.balance < 1000", Resolution::kill()}, kKill, ""},
      {{"id IN (1, 2)", "acct.balance < 1000", Resolution::kill()}, kill_after_where, ""},
      {{std::nullopt, "acct.balance < 1000", Resolution::udf("KILL")}, kKill, ""},
      {{std::nullopt, "acct.balance < 1000", Resolution::udf("Quorvel_Kill")}, kKill, ""},
      {{"a = 1", "acct.balance < 1000", Resolution::udf("audit_fn")}, "a = 1",
       "unsupported query form: tuple UDF resolution 'audit_fn' on UPDATE is not supported yet; use ON FAIL REMOVE "
       "or KILL"},
      {{std::nullopt, "acct.balance < 1000", Resolution::udf("kill_all")}, "",
       "unsupported query form: tuple UDF resolution 'kill_all' on UPDATE is not supported yet; use ON FAIL REMOVE "
       "or KILL"},
      {{std::nullopt, "acct.balance < 1000", Resolution::relation_udf("f")}, "",
       "unsupported query form: relation UDF resolution on UPDATE is not supported yet"},
  };
  for (const Row& row : rows) {
    // The trace shows the expected WHERE and the resolution label of the failing row.
    SCOPED_TRACE(row.where + " / " + row.call.resolution.as_label());
    const auto [where, error] = run(row.call);
    EXPECT_EQ(where, row.where);
    EXPECT_EQ(error, row.error);
  }
}

// None of these three modes is an UPDATE mode, so UI is refused and the WHERE keeps a = 1.
TEST(ApplyUpdateResolution, UiNeedsAnUpdateMode) {
  for (UiScopeMode mode : {UiScopeMode::Off, UiScopeMode::InsertTarget, UiScopeMode::QueryScope}) {
    const auto [where, error] = run({"a = 1", "acct.balance < 1000", Resolution::ui(), mode});
    EXPECT_EQ(where, "a = 1");
    EXPECT_EQ(error, "unsupported query form: UI resolution for UPDATE requires update-specific rewrite mode");
  }
}

// The catalog's unique id column gives the row identity, and DESCRIPTION low supplies the 'low'
// literal.
TEST(ApplyUpdateResolution, UiReviewsInBothUpdateModes) {
  policy_store::PolicyStore store;
  const policy_store::PolicyId id =
      testing::add_policy(store, "SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL UI DESCRIPTION low");
  auto snapshot = policy::CatalogSnapshot::from_json(
      R"({"tables": {"acct": {"columns": ["id", "balance", "note"]}}, "unique_columns": [["acct", "id"]]})");
  ASSERT_TRUE(snapshot.ok());
  const policy::TableCatalog catalog = policy::TableCatalog::from_snapshot(std::move(snapshot).value());
  sql_syntax::AstStatement update = testing::statement("UPDATE acct SET note = 'x' WHERE a = 1");
  // The reference points into update, which lives to the end of the test, so it stays valid across
  // every case.
  const auto& assignments = update.as<sql_syntax::AstUpdate>()->assignments;

  struct Case {
    UiScopeMode mode;
    std::optional<std::string> endpoint;
    std::string where;
    std::optional<std::string> followup;
    std::string error;
  };
  const Case cases[] = {
      {UiScopeMode::UpdateApproval, std::nullopt,
       "a = 1 AND CASE WHEN acct.balance < 1000 THEN true ELSE quorvel_ui_approve(acct.balance, acct.note, "
       "acct.id, 'acct.balance < 1000', 'low', '[\"acct.balance\",\"note\",\"id\"]') END",
       std::nullopt, ""},
      {UiScopeMode::UpdateEditedRows, std::string("s.tsv"),
       "a = 1 AND CASE WHEN acct.balance < 1000 THEN true ELSE address_violating_rows(acct.balance, acct.id, "
       "acct.note, 'acct.balance < 1000', 'low', '[\"acct.balance\",\"id\",\"note\"]', 's.tsv') END",
       std::string("UPDATE acct SET note = staged.note FROM (SELECT * FROM read_csv('s.tsv', delim = '\\t', "
                   "header = false, names = ['id', 'note'])) AS staged WHERE acct.id = staged.id"),
       ""},
      {UiScopeMode::UpdateEditedRows, std::nullopt, "a = 1", std::nullopt,
       "unsupported query form: UI edited UPDATE requires a configured stream endpoint"},
  };
  // A fresh WHERE and follow-up cell per case, so no case sees another's rewrite.
  for (const Case& c : cases) {
    sql_syntax::Box<AstExpr> where = expr("a = 1");
    RewriteContext context;
    context.ui_mode = c.mode;
    context.ui_stream_endpoint = c.endpoint;
    UiFollowupCell followup;
    const Status status =
        apply_update_resolution(assignments, where, expr("acct.balance < 1000"), Resolution::ui(),
                                store.entry(id)->policy.zvk().description, context, store, id,
                                store.entry(id)->policy, sql::TableScope{}, catalog, "acct", followup);
    // Only the edited-rows case with an endpoint expects a follow-up, and its names list is the
    // identity then the assigned note. Without an endpoint the call is refused and a = 1 is left
    // alone.
    EXPECT_EQ(status ? "" : status.error().to_string(), c.error);
    EXPECT_EQ(sql::render_expr(*where), c.where);
    EXPECT_EQ(followup.take(), c.followup);
  }
}

// The uppercase name is accepted and the call is emitted as lowercase quorvel_kill(). The
// rendering carries no parentheses around the AND, since AND binds tighter than OR. Any other name
// fails with UnsupportedStatement.
TEST(UpdateTupleUdfPassFilter, KillNamesOnly) {
  auto kill = update_tuple_udf_pass_filter(expr("a > 1 AND b < 2"), "QUORVEL_KILL");
  ASSERT_TRUE(kill);
  EXPECT_EQ(sql::render_expr(kill.value()),
            "a > 1 AND b < 2 OR CASE WHEN NOT coalesce(a > 1 AND b < 2, false) THEN quorvel_kill() ELSE true END");
  auto other = update_tuple_udf_pass_filter(expr("a > 1"), "Audit");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), diagnostics::ErrorKind::UnsupportedStatement);
}

}  // namespace
}  // namespace quorvel::rewriter
