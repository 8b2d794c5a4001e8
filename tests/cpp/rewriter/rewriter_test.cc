/*
 * Tests QuorvelRewriter's public behaviour: its empty defaults, policy registration with and
 * without catalog validation, dialect and aggregate merging from catalog snapshots, policy
 * deletion by filters, the one-shot UI follow-up, branch views and the dry-run statement summary,
 * plus the defaults of RewriteOptions and RewriteContext. Each test builds a fresh rewriter,
 * drives it through its public calls and reads the state back through policy_store(),
 * aggregate_registry(), policies() and the last_* accessors. Policies come from their text
 * notation through policy_from_text, so a notation error is reported with the text itself. The
 * expected id lists rely on ids being handed out in registration order from 0, as the fixtures
 * show.
 */
#include "quorvel-core/rewriter/rewriter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy_store/branch.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"

namespace quorvel::rewriter {
namespace {

using policy::Resolution;
using testing::policy_from_text;

// Parses a catalog snapshot from its JSON text and records a non-fatal failure that carries the
// JSON, so a bad literal in a test names itself in the output.
policy::CatalogSnapshot snapshot(std::string_view json) {
  auto parsed = policy::CatalogSnapshot::from_json(json);
  EXPECT_TRUE(parsed) << json;
  return std::move(parsed).value();
}

// Deleted policies stay in entries() with active cleared, so the delete tests read which policies
// remain from this list of active ids, taken in the store's entry order.
std::vector<policy_store::PolicyId> active_ids(const QuorvelRewriter& rewriter) {
  std::vector<policy_store::PolicyId> out;
  for (const auto& entry : rewriter.policy_store().entries()) {
    if (entry->active) out.push_back(entry->id);
  }
  return out;
}

// A default rewriter has no policies, no loaded catalog, the DuckDB dialect in both itself and its
// aggregate registry, no pending follow-up SQL and all-default statistics.
TEST(QuorvelRewriter, StartsEmpty) {
  QuorvelRewriter rewriter;
  EXPECT_EQ(rewriter.policy_store().active_count(), 0u);
  EXPECT_FALSE(rewriter.catalog().loaded);
  EXPECT_EQ(rewriter.dialect(), sql::SqlDialect::DuckDb);
  EXPECT_EQ(rewriter.aggregate_registry().dialect(), sql::SqlDialect::DuckDb);
  EXPECT_TRUE(rewriter.policies().empty());
  EXPECT_EQ(rewriter.last_ui_followup_sql(), std::nullopt);
  EXPECT_TRUE(rewriter.last_statement_rewrite_summary().scope_diagnostics.empty());
  EXPECT_EQ(rewriter.last_rewrite_stats(), diagnostics::RewriteStats{});
}

// Validation depends on whether a catalog is loaded: the same policy over the unknown table ghost
// is accepted before the snapshot and refused with UnknownTable after it, since the snapshot only
// knows table t.
TEST(QuorvelRewriter, ValidationOnlyWhileACatalogIsLoaded) {
  QuorvelRewriter rewriter;
  const std::string text = "SOURCES ghost CONSTRAINT count(DISTINCT ghost.x) > 2 ON FAIL REMOVE";
  ASSERT_TRUE(rewriter.register_validated_policy(policy_from_text(text)));
  rewriter.apply_catalog_snapshot(snapshot(R"({"tables": {"t": {"columns": ["x"]}}})"));
  EXPECT_TRUE(rewriter.catalog().loaded);
  auto refused = rewriter.register_validated_policy(policy_from_text(text));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), diagnostics::ErrorKind::UnknownTable);
  // One policy is still counted: the refused registration added nothing, and loading the snapshot
  // did not drop the ghost policy registered earlier.
  EXPECT_EQ(rewriter.policies().size(), 1u);
  // The first policy was not validated again by the snapshot.
  EXPECT_EQ(active_ids(rewriter), (std::vector<policy_store::PolicyId>{0}));
}

// The validated path must refuse a constraint that does not compile, while the unvalidated path
// keeps the policy without a compiled constraint.
TEST(QuorvelRewriter, ConstraintThatDoesNotCompileRegistersNothing) {
  QuorvelRewriter rewriter;
  policy::PolicyIr policy = policy_from_text("SOURCES t CONSTRAINT count(t.x) > 1 ON FAIL REMOVE");
  // The constraint is replaced through zvk() after parsing, so the notation parses cleanly and
  // only constraint compilation sees the truncated expression.
  policy.zvk().constraint = "count(t.x >";
  auto refused = rewriter.register_validated_policy(policy);
  ASSERT_FALSE(refused);
  // The whole error text is compared, so any change to the compiler's message wording breaks this
  // expectation.
  EXPECT_EQ(refused.error().to_string(), "unsupported query form: Invalid constraint SQL expression 'count(t.x >'");
  // The refused registration leaves no entry at all, not an inactive one.
  EXPECT_TRUE(rewriter.policy_store().entries().empty());
  // Without validation it is kept, uncompiled.
  rewriter.register_policy(policy);
  // Kept as entry 0, but with no compiled constraint.
  EXPECT_FALSE(rewriter.policy_store().entry(0)->constraint.has_value());
}

// Each case first applies a clickhouse snapshot, so the check shows that the second snapshot alone
// decides the dialect: "postgresql" and " SQLite " are recognised despite the spaces and case,
// while "oracle", an empty string or a missing key all give DuckDB rather than the earlier value.
// The registry's dialect must follow the rewriter's in every case.
TEST(QuorvelRewriter, SnapshotDialect) {
  const std::vector<std::pair<std::string, sql::SqlDialect>> cases = {
      {R"({"dialect": "postgresql"})", sql::SqlDialect::Postgres},
      {R"({"dialect": " SQLite "})", sql::SqlDialect::Sqlite},
      {R"({"dialect": "oracle"})", sql::SqlDialect::DuckDb},
      {R"({"dialect": ""})", sql::SqlDialect::DuckDb},
      {R"({})", sql::SqlDialect::DuckDb},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    QuorvelRewriter rewriter;
    rewriter.apply_catalog_snapshot(snapshot(R"({"dialect": "clickhouse"})"));
    rewriter.apply_catalog_snapshot(snapshot(json));
    EXPECT_EQ(rewriter.dialect(), expected);
    EXPECT_EQ(rewriter.aggregate_registry().dialect(), expected);
  }
}

// User-declared aggregates must survive snapshots, while aggregates listed by a snapshot last only
// until the next snapshot replaces them.
TEST(QuorvelRewriter, SnapshotMergesItsAggregatesAndKeepsUserDeclarations) {
  QuorvelRewriter rewriter;
  rewriter.register_user_aggregate("fsum", std::nullopt, sql::AggregateClassification::distributive_inline);
  // Declared with no classification, so the registry falls back to unknown_custom_aggregate for
  // it, as checked below.
  rewriter.register_user_aggregate("Geo_Mean", std::string("stats"), std::optional<std::string_view>());
  ASSERT_NE(rewriter.aggregate_registry().lookup("fsum"), nullptr);
  rewriter.apply_catalog_snapshot(
      snapshot(R"({"dialect": "postgres", "aggregate_functions": [["snap_agg", null, [], "scan_transformable"]]})"));
  const sql::AggregateFunction* fsum = rewriter.aggregate_registry().lookup("fsum");
  ASSERT_NE(fsum, nullptr);
  EXPECT_EQ(fsum->classification, sql::AggregateClassification::distributive_inline);
  // Declared as Geo_Mean and found as geo_mean, so lookup of user aggregates ignores case.
  const sql::AggregateFunction* geo = rewriter.aggregate_registry().lookup("geo_mean");
  ASSERT_NE(geo, nullptr);
  EXPECT_EQ(geo->classification, sql::AggregateClassification::unknown_custom_aggregate);
  EXPECT_NE(rewriter.aggregate_registry().lookup("snap_agg"), nullptr);
  // Only the two declared aggregates are listed, not the snapshot's snap_agg.
  EXPECT_EQ(rewriter.user_aggregates().size(), 2u);
  // A second snapshot without the aggregate drops the introspected one only.
  rewriter.apply_catalog_snapshot(snapshot("{}"));
  EXPECT_EQ(rewriter.aggregate_registry().lookup("snap_agg"), nullptr);
  EXPECT_NE(rewriter.aggregate_registry().lookup("fsum"), nullptr);
}

// Both registration paths store a scan-ready form when the constraint has one: sum over a single
// row is the bare column, so "sum(t.x) < 1000" is stored as "t.x < 1000". The median policy, entry
// 1, gets none.
TEST(QuorvelRewriter, RegistrationPreparesTheScanReadyForm) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(policy_from_text("SOURCES t CONSTRAINT sum(t.x) < 1000 ON FAIL REMOVE"));
  ASSERT_TRUE(rewriter.register_validated_policy(policy_from_text("SOURCES t CONSTRAINT median(t.x) < 3 ON FAIL REMOVE")));
  const auto* first = rewriter.policy_store().entry(0);
  ASSERT_TRUE(first->scan_ready_expr.has_value());
  EXPECT_EQ(sql::render_expr(*first->scan_ready_expr), "t.x < 1000");
  EXPECT_FALSE(rewriter.policy_store().entry(1)->scan_ready_expr.has_value());
}

// Four policies registered in order, so their ids are 0 to 3, each set apart by some field so that
// every delete filter can single one out: 0 and 1 differ only in resolution, only 2 has two
// sources, a sink, KILL and a description, and 3 uses the UNIQUE shorthand, which is stored in its
// preprocessed form.
struct DeleteFixture {
  QuorvelRewriter rewriter;
  DeleteFixture() {
    rewriter.register_policy(policy_from_text("SOURCES t CONSTRAINT count(*) > 1 ON FAIL REMOVE"));          // 0
    rewriter.register_policy(policy_from_text("SOURCES t CONSTRAINT count(*) > 1 ON FAIL UDF f"));           // 1
    rewriter.register_policy(policy_from_text("SOURCES a, b SINK s CONSTRAINT count(*) > 2 ON FAIL KILL "
                                              "DESCRIPTION two sources"));                                   // 2
    rewriter.register_policy(policy_from_text("SOURCES u CONSTRAINT UNIQUE u.c ON FAIL REMOVE"));            // 3
  }
};

// With every filter absent, each call deactivates one policy, the lowest active id first: 0, then
// 1.
TEST(QuorvelRewriterDelete, WithoutFilterOldestFirst) {
  DeleteFixture f;
  EXPECT_TRUE(f.rewriter.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(active_ids(f.rewriter), (std::vector<policy_store::PolicyId>{1, 2, 3}));
  EXPECT_TRUE(f.rewriter.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(active_ids(f.rewriter), (std::vector<policy_store::PolicyId>{2, 3}));
  EXPECT_EQ(f.rewriter.policies().size(), 2u);
  // The deactivated policy keeps its id and its entry.
  EXPECT_EQ(f.rewriter.policy_store().entries().size(), 4u);
}

// delete_policy takes its sources, sink, constraint, resolution and description filters in that
// order; nullopt leaves a field unfiltered, and the result tells whether a policy was deactivated.
TEST(QuorvelRewriterDelete, Filters) {
  using Sources = std::optional<std::vector<std::string>>;
  {
    DeleteFixture f;  // found through the lookup, but the raw text differs
    EXPECT_FALSE(f.rewriter.delete_policy(Sources({"T"}), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  }
  {
    DeleteFixture f;
    // Sources t alone match policies 0 and 1; the UDF resolution narrows the match to policy 1.
    EXPECT_TRUE(f.rewriter.delete_policy(Sources({"t"}), std::nullopt, std::nullopt, Resolution::udf("f"),
                                         std::nullopt));
    EXPECT_EQ(active_ids(f.rewriter), (std::vector<policy_store::PolicyId>{0, 2, 3}));
    // The UDF name is compared as written, so "F" does not match "f".
    EXPECT_FALSE(f.rewriter.delete_policy(std::nullopt, std::nullopt, std::nullopt, Resolution::udf("F"),
                                          std::nullopt));
  }
  {
    DeleteFixture f;  // a two-source policy is never found by sources ...
    EXPECT_FALSE(f.rewriter.delete_policy(Sources({"a", "b"}), std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt));
    // ... but by its sink, its constraint, its resolution or its description alone.
    EXPECT_TRUE(f.rewriter.delete_policy(std::nullopt, std::string("s"), std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(active_ids(f.rewriter), (std::vector<policy_store::PolicyId>{0, 1, 3}));
  }
  // Each pass takes a fresh fixture and one field that only policy 2 carries: its constraint, its
  // KILL resolution or its description; each alone deactivates policy 2.
  for (int way = 0; way < 3; ++way) {
    DeleteFixture f;
    std::optional<std::string> constraint, description;
    std::optional<Resolution> on_fail;
    if (way == 0) constraint = "count(*) > 2";
    if (way == 1) on_fail = Resolution::kill();
    if (way == 2) description = "two sources";
    EXPECT_TRUE(f.rewriter.delete_policy(std::nullopt, std::nullopt, constraint, on_fail, description));
    EXPECT_EQ(active_ids(f.rewriter), (std::vector<policy_store::PolicyId>{0, 1, 3}));
  }
  {
    DeleteFixture f;  // the sink is looked up by key and matched by its raw text
    EXPECT_FALSE(f.rewriter.delete_policy(std::nullopt, std::string("S"), std::nullopt, std::nullopt, std::nullopt));
  }
  {
    DeleteFixture f;  // the stored constraint is the preprocessed text
    EXPECT_FALSE(f.rewriter.delete_policy(std::nullopt, std::nullopt, std::string("UNIQUE u.c"), std::nullopt,
                                          std::nullopt));
    // The stored UNIQUE constraint matches only in its exact preprocessed text, parentheses and
    // upper-case COUNT included.
    EXPECT_TRUE(f.rewriter.delete_policy(std::nullopt, std::nullopt, std::string("(COUNT(DISTINCT u.c) = 1)"),
                                         std::nullopt, std::nullopt));
    EXPECT_EQ(active_ids(f.rewriter), (std::vector<policy_store::PolicyId>{0, 1, 2}));
  }
}

// Two identical policies both match the filter, yet one call deactivates only the first, leaving
// id 1 active.
TEST(QuorvelRewriterDelete, IdenticalPoliciesOneAtATime) {
  QuorvelRewriter rewriter = QuorvelRewriter::from_policies(
      {policy_from_text("SOURCES t CONSTRAINT count(*) > 1 ON FAIL REMOVE"),
       policy_from_text("SOURCES t CONSTRAINT count(*) > 1 ON FAIL REMOVE")});
  EXPECT_TRUE(rewriter.delete_policy(std::vector<std::string>{"t"}, std::nullopt, std::string("count(*) > 1"),
                                     Resolution::remove(), std::nullopt));
  EXPECT_EQ(active_ids(rewriter), (std::vector<policy_store::PolicyId>{1}));
}

// Reading the follow-up SQL hands it out and clears it, so a second read gives nullopt; two sets
// before a read keep only the later text.
TEST(QuorvelRewriter, FollowupTakenOnce) {
  QuorvelRewriter rewriter;
  rewriter.ui_followup().set(std::string("UPDATE t SET a = staged.a"));
  EXPECT_EQ(rewriter.last_ui_followup_sql(), std::optional<std::string>("UPDATE t SET a = staged.a"));
  EXPECT_EQ(rewriter.last_ui_followup_sql(), std::nullopt);
  rewriter.ui_followup().set(std::string("first"));
  rewriter.ui_followup().set(std::string("second"));
  EXPECT_EQ(rewriter.last_ui_followup_sql(), std::optional<std::string>("second"));
}

// A branch view takes base's user aggregates but only the entries handed to it, numbered again
// from 0, and its statement summary is not shared with base: base recorded one scope, the branch
// starts empty, and recording in the branch leaves base at one.
TEST(QuorvelRewriter, BranchRewriterCopiesTheRegistryAndHasItsOwnCells) {
  QuorvelRewriter base;
  base.register_user_aggregate("fsum", std::nullopt, sql::AggregateClassification::distributive_inline);
  base.register_policy(policy_from_text("SOURCES t CONSTRAINT fsum(t.x) < 10 ON FAIL REMOVE"));
  base.register_policy(policy_from_text("SOURCES u CONSTRAINT sum(u.y) < 5 ON FAIL REMOVE"));
  base.statement_summary().record_scope(ScopePlanDiagnostics{});

  std::vector<policy_store::BranchPolicyEntry> entries;
  // Only base's policy 1, the sum over u, is handed over, so the fsum policy is absent from the
  // branch and the sum policy becomes its entry 0.
  entries.push_back(policy_store::branch_entry(base.policy_store(), 1, base.policy_store().entry(1)->policy,
                                               std::nullopt));
  policy::TableCatalog catalog = base.catalog();
  // The dialect argument decides the branch's dialect, Postgres here.
  QuorvelRewriter branch = base.with_branch_view(std::move(entries), std::move(catalog), sql::SqlDialect::Postgres);
  EXPECT_EQ(branch.dialect(), sql::SqlDialect::Postgres);
  ASSERT_NE(branch.aggregate_registry().lookup("fsum"), nullptr);
  EXPECT_EQ(branch.user_aggregates(), base.user_aggregates());
  ASSERT_EQ(branch.policy_store().entries().size(), 1u);
  const auto* entry = branch.policy_store().entry(0);
  ASSERT_TRUE(entry->scan_ready_expr.has_value());
  EXPECT_EQ(sql::render_expr(*entry->scan_ready_expr), "u.y < 5");
  EXPECT_TRUE(branch.last_statement_rewrite_summary().scope_diagnostics.empty());
  branch.statement_summary().record_scope(ScopePlanDiagnostics{});
  EXPECT_EQ(base.last_statement_rewrite_summary().scope_diagnostics.size(), 1u);
}

// Planning a statement summary for "SELECT * FROM t" reports one scope with one applicable policy,
// yet the rewriter's last summary stays empty, so this call records nothing on the rewriter.
TEST(QuorvelRewriter, PlanStatementSummaryIsADryRun) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(policy_from_text("SOURCES t CONSTRAINT count(*) > 1 ON FAIL REMOVE"));
  auto statement = sql::parse_query("SELECT * FROM t");
  ASSERT_TRUE(statement);
  const StatementRewriteSummary summary = rewriter.plan_statement_summary(*statement);
  ASSERT_EQ(summary.scope_diagnostics.size(), 1u);
  EXPECT_EQ(summary.scope_diagnostics[0].applicable_policies, 1u);
  EXPECT_TRUE(rewriter.last_statement_rewrite_summary().scope_diagnostics.empty());
}

// A default RewriteContext carries a DuckDB aggregate registry that already knows count, and every
// flag, list and optional is empty or off. UpdateEditedRows is pinned to 4, so reordering
// UiScopeMode fails here.
TEST(RewriteOptionsAndContext, Defaults) {
  const RewriteOptions options;
  EXPECT_EQ(options.ui_stream_endpoint, std::nullopt);
  EXPECT_FALSE(options.use_partial_push);
  EXPECT_FALSE(options.collect_stats);
  EXPECT_FALSE(options.ui_edited_rows);
  EXPECT_EQ(options.dialect, std::nullopt);
  const RewriteContext context;
  EXPECT_EQ(context.aggregate_registry.dialect(), sql::SqlDialect::DuckDb);
  EXPECT_NE(context.aggregate_registry.lookup("count"), nullptr);
  EXPECT_EQ(context.sink, std::nullopt);
  EXPECT_TRUE(context.output_mapping.empty());
  EXPECT_TRUE(context.derived_policy_ids.empty());
  EXPECT_TRUE(context.semijoin_filters.empty());
  EXPECT_FALSE(context.cross_source_branch || context.limit_inner || context.collect_stats);
  EXPECT_EQ(context.ui_mode, UiScopeMode::Off);
  EXPECT_EQ(static_cast<int>(UiScopeMode::UpdateEditedRows), 4);
  // Changes made to a copy are carried to a further copy: limit_inner stays set and the filter
  // lists compare equal.
  RewriteContext copy = context;
  copy.limit_inner = true;
  copy.semijoin_filters.push_back(ExtraVktFilter{"a", "in_subquery", "m", "3", ">="});
  RewriteContext again = copy;
  EXPECT_TRUE(again.limit_inner);
  EXPECT_EQ(again.semijoin_filters, copy.semijoin_filters);
}

}  // namespace
}  // namespace quorvel::rewriter
