/*
 * Tests the Python-binding helpers that turn call arguments into rewriter options and a rewrite
 * summary into flat values. parse_ui_update_mode maps an optional mode text either to a bool
 * meaning "edited rows" or to an error message. build_rewrite_options copies the flags and the
 * stream endpoint and resolves a dialect name. summary_values folds the per-scope diagnostics of a
 * StatementRewriteSummary into totals and one warning list.
 */
#include "quorvel-py/bindings/planner_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel_py::bindings {
namespace {

using quorvel::rewriter::ScopePlanDiagnostics;
using quorvel::rewriter::StatementRewriteSummary;
using quorvel::sql::SqlDialect;

// An absent mode parses as approval only (false). The full names and the shorter forms "Approval"
// and "Edited" are all accepted in any ASCII letter case.
TEST(UiUpdateMode, AcceptedModesInAnyAsciiCase) {
  // Each case pairs a mode, or no mode at all, with the bool the parse must yield.
  const struct {
    std::optional<std::string_view> mode;
    bool edited_rows;
  } cases[] = {
      {std::nullopt, false}, {"approval_only", false}, {"Approval", false},
      {"APPROVAL_ONLY", false}, {"edited_rows", true}, {"EDITED_ROWS", true}, {"Edited", true},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ui_update_mode(c.mode);
    // value_or gives the failure message a readable label for the nullopt case, which has no text
    // to print.
    ASSERT_TRUE(parsed.ok()) << c.mode.value_or("<absent>");
    EXPECT_EQ(*parsed, c.edited_rows) << c.mode.value_or("<absent>");
  }
}

// The refused text is lower-cased, as in "BoGus" becoming "bogus", but it is not trimmed, so the
// leading space stays. The empty text is refused too. Inside the quotes a double quote prints as
// \" and a newline as \n.
TEST(UiUpdateMode, RefusedModesShowTheLowerCasedTextQuoted) {
  const struct {
    std::string_view mode;
    std::string message;
  } cases[] = {
      {"BoGus", "invalid ui_update_mode \"bogus\": expected 'approval_only' or 'edited_rows'"},
      {" edited_rows", "invalid ui_update_mode \" edited_rows\": expected 'approval_only' or 'edited_rows'"},
      {"", "invalid ui_update_mode \"\": expected 'approval_only' or 'edited_rows'"},
      {"a\"b\n", "invalid ui_update_mode \"a\\\"b\\n\": expected 'approval_only' or 'edited_rows'"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_ui_update_mode(c.mode);
    ASSERT_FALSE(parsed.ok()) << c.mode;
    // The whole message text is compared, so any change in wording, quoting or escaping fails this
    // test.
    EXPECT_EQ(parsed.error(), c.message);
  }
}

// " Postgres " is trimmed and case-folded to Postgres, and "DUCKDB" gives DuckDb. An unknown name,
// an empty name and no name all leave the dialect absent rather than failing the call.
TEST(RewriteOptionsFromCall, DialectNamesTrimmedCaseFoldedUnknownLeftAbsent) {
  EXPECT_EQ(build_rewrite_options(false, false, " Postgres ", std::nullopt, false).dialect,
            std::optional(SqlDialect::Postgres));
  EXPECT_EQ(build_rewrite_options(false, false, "DUCKDB", std::nullopt, false).dialect,
            std::optional(SqlDialect::DuckDb));
  EXPECT_EQ(build_rewrite_options(false, false, "oracle", std::nullopt, false).dialect, std::nullopt);
  EXPECT_EQ(build_rewrite_options(false, false, "", std::nullopt, false).dialect, std::nullopt);
  EXPECT_EQ(build_rewrite_options(false, false, std::nullopt, std::nullopt, false).dialect, std::nullopt);
}

// All three booleans are true here, so this test checks that each flag is carried over but does
// not tell the first two positional flags apart. The endpoint text, single quote included, is
// copied unchanged.
TEST(RewriteOptionsFromCall, FlagsAndEndpointCarriedOver) {
  const auto options = build_rewrite_options(true, true, std::nullopt, "/tmp/o'k.tsv", true);
  EXPECT_TRUE(options.use_partial_push);
  EXPECT_TRUE(options.collect_stats);
  EXPECT_TRUE(options.ui_edited_rows);
  EXPECT_EQ(options.ui_stream_endpoint, std::optional<std::string>("/tmp/o'k.tsv"));
  // Without an endpoint argument the options hold no endpoint.
  EXPECT_EQ(build_rewrite_options(false, false, std::nullopt, std::nullopt, false).ui_stream_endpoint,
            std::nullopt);
}

// Summing the two scopes gives candidates 2+3=5, applicable 1+2=3 and dominated 0+1=1. The
// warnings are joined in scope order. The first scope's skipped_pushdown of 5 appears nowhere in
// the expected values.
TEST(SummaryValuesFromSummary, SumsScopesAndConcatenatesWarnings) {
  // A default summary with no scopes folds to default values: zero scopes and zero counts.
  EXPECT_EQ(summary_values(StatementRewriteSummary{}), SummaryValues{});
  StatementRewriteSummary summary;
  summary.scope_diagnostics.push_back(ScopePlanDiagnostics{.candidate_policies = 2,
                                                           .applicable_policies = 1,
                                                           .dominated_policies = 0,
                                                           .skipped_pushdown = 5,
                                                           .warnings = {"first"}});
  summary.scope_diagnostics.push_back(ScopePlanDiagnostics{.candidate_policies = 3,
                                                           .applicable_policies = 2,
                                                           .dominated_policies = 1,
                                                           .warnings = {"second", "third"}});
  EXPECT_EQ(summary_values(summary), (SummaryValues{.scope_count = 2,
                                                    .candidate_policies = 5,
                                                    .applicable_policies = 3,
                                                    .dominated_policies = 1,
                                                    .warnings = {"first", "second", "third"}}));
}

}  // namespace
}  // namespace quorvel_py::bindings
