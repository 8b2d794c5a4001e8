/*
 * Tests StatDuration, a seconds-plus-nanoseconds duration whose addition carries whole seconds and
 * throws InvariantViolation on overflow. Also tests RewriteStatsCell, a counter and timing
 * accumulator shared across threads whose snapshot() yields a RewriteStats value.
 * RewriteStats::timings() converts each phase duration to milliseconds and derives the total from
 * the summed durations. RewriteStatsExport turns a snapshot into JSON with the counters first and
 * a nested timings object last. The tests also pin the behaviour of reset, of partial restore, and
 * of an overflow inside the cell, which leaves the cell unusable.
 */
#include "quorvel-core/diagnostics/rewrite_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "quorvel-core/diagnostics/invariant.h"

namespace quorvel::diagnostics {
namespace {

// A duration of 0.6 s. Adding two of them exercises the carry: 600,000,000 + 600,000,000 =
// 1,200,000,000 ns, which becomes 1 s and 200,000,000 ns.
constexpr StatDuration kPointSix{0, 600'000'000};

TEST(StatDurationTest, AddCarriesNanoseconds) {
  EXPECT_EQ(kPointSix.plus(kPointSix), (StatDuration{1, 200'000'000}));
  // Carry boundary: one nanosecond short of a second, plus one nanosecond, becomes exactly {1, 0}.
  EXPECT_EQ((StatDuration{0, 999'999'999}).plus({0, 1}), (StatDuration{1, 0}));
  // 2 + 3 s, plus 999,999,999 × 2 = 1,999,999,998 ns, which carries one second and gives {6,
  // 999,999,998}.
  EXPECT_EQ((StatDuration{2, 999'999'999}).plus({3, 999'999'999}), (StatDuration{6, 999'999'998}));
  // from_parts normalises an out-of-range nanosecond count: 2,500,000,000 ns is 2 s plus
  // 500,000,000 ns, so 1 s becomes 3 s.
  EXPECT_EQ(StatDuration::from_parts(1, 2'500'000'000), (StatDuration{3, 500'000'000}));
  EXPECT_EQ(StatDuration::from_chrono(std::chrono::milliseconds(1500)), (StatDuration{1, 500'000'000}));
  // A negative chrono duration clamps to zero rather than wrapping.
  EXPECT_EQ(StatDuration::from_chrono(std::chrono::milliseconds(-5)), StatDuration{});
}

TEST(StatDurationTest, OverflowIsAnInvariantViolation) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // try/catch rather than EXPECT_THROW so the exception message can be checked too.
  try {
    (void)StatDuration{max, 0}.plus({1, 0});
    FAIL() << "expected an invariant violation";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "overflow when adding durations");
  }
  // Overflow through the nanosecond carry alone.
  EXPECT_THROW((void)(StatDuration{max, 600'000'000}.plus(kPointSix)), InvariantViolation);
  // With one second of headroom the same carry lands exactly on max.
  EXPECT_EQ((StatDuration{max - 1, 600'000'000}.plus(kPointSix)), (StatDuration{max, 200'000'000}));
}

TEST(StatDurationTest, Milliseconds) {
  EXPECT_DOUBLE_EQ((StatDuration{1, 500'000'000}).as_millis(), 1500.0);
  // One nanosecond is 1e-6 ms, so as_millis keeps sub-millisecond precision as a double.
  EXPECT_DOUBLE_EQ((StatDuration{0, 1}).as_millis(), 1e-6);
  EXPECT_EQ(StatDuration{}.as_millis(), 0.0);
}

// A cell that was never reset reports zero total_policies as well as zero counters and timings.
TEST(RewriteStatsTest, NeverResetCellIsAllZero) {
  RewriteStatsCell cell;
  const RewriteStats s = cell.snapshot();
  EXPECT_EQ(s, RewriteStats{});
  EXPECT_EQ(s.timings(), RewriteStatsTimings{});
  EXPECT_EQ(s.timings().elapsed_total_ms, 0.0);
}

TEST(RewriteStatsTest, TotalAddsDurationsBeforeConverting) {
  RewriteStatsCell cell;
  cell.add_elapsed_parse(kPointSix);
  cell.add_elapsed_analysis(kPointSix);
  const RewriteStatsTimings t = cell.snapshot().timings();
  EXPECT_EQ(t.elapsed_parse_ms, 600.0);
  EXPECT_EQ(t.elapsed_analysis_ms, 600.0);
  // The total comes from the summed duration {1, 200,000,000}, converted once to 1200.0 ms.
  EXPECT_EQ(t.elapsed_total_ms, 1200.0);

  // timings() also works on a plain RewriteStats, not only on a snapshot from a cell.
  RewriteStats one;
  one.elapsed_format = {1, 500'000'000};
  EXPECT_EQ(one.timings().elapsed_format_ms, 1500.0);
  EXPECT_EQ(one.timings().elapsed_total_ms, 1500.0);
}

TEST(RewriteStatsTest, SubPhasesCountAgainInTheTotal) {
  RewriteStatsCell cell;
  cell.add_elapsed_analysis({2, 0});
  cell.add_elapsed_statement_tables({0, 500'000'000});
  cell.add_elapsed_scope_analysis({0, 700'000'000});
  cell.add_elapsed_candidate_lookup({0, 1'000'000});
  cell.add_elapsed_planning({0, 2'000'000});
  cell.add_elapsed_rewrite({0, 3'000'000});
  cell.add_elapsed_format({0, 4'000'000});
  const RewriteStatsTimings t = cell.snapshot().timings();
  EXPECT_EQ(t.elapsed_statement_tables_ms, 500.0);
  EXPECT_EQ(t.elapsed_scope_analysis_ms, 700.0);
  EXPECT_EQ(t.elapsed_candidate_lookup_ms, 1.0);
  EXPECT_EQ(t.elapsed_planning_ms, 2.0);
  EXPECT_EQ(t.elapsed_rewrite_ms, 3.0);
  EXPECT_EQ(t.elapsed_format_ms, 4.0);
  // 3210 = 2000 + 500 + 700 + 1 + 2 + 3 + 4: the sub-phase durations are added on top of the
  // analysis duration, not treated as part of it.
  EXPECT_EQ(t.elapsed_total_ms, 3210.0);
}

TEST(RewriteStatsTest, CountersRecordAndResetClears) {
  RewriteStatsCell cell;
  // set_query_nodes overwrites, so 7 wins, while the add_ and record_ calls accumulate.
  cell.set_query_nodes(4);
  cell.set_query_nodes(7);
  cell.add_ast_nodes_visited_rewrite(5);
  cell.add_ast_nodes_visited_rewrite(6);
  cell.add_ast_nodes_visited_analysis(9);
  cell.record_select_scope();
  cell.record_select_scope();
  cell.record_constraint_parse();
  // Adds to candidate, applicable and dominated policies in that order, giving 3+10, 2+20 and
  // 1+30.
  cell.accumulate_scope_diagnostics(3, 2, 1);
  cell.accumulate_scope_diagnostics(10, 20, 30);
  cell.add_elapsed_rewrite({1, 1});

  RewriteStats s = cell.snapshot();
  EXPECT_EQ(s.query_nodes, 7u);
  EXPECT_EQ(s.ast_nodes_visited_rewrite, 11u);
  EXPECT_EQ(s.ast_nodes_visited_analysis, 9u);
  EXPECT_EQ(s.select_scopes_analyzed, 2u);
  EXPECT_EQ(s.policy_constraints_parsed_during_rewrite, 1u);
  EXPECT_EQ(s.candidate_policies, 13u);
  EXPECT_EQ(s.applicable_policies, 22u);
  EXPECT_EQ(s.dominated_policies, 31u);
  EXPECT_EQ(s.elapsed_rewrite, (StatDuration{1, 1}));

  // reset(n) clears every counter and timing and stores n as total_policies.
  cell.reset(3);
  RewriteStats expected;
  expected.total_policies = 3;
  EXPECT_EQ(cell.snapshot(), expected);
}

TEST(RewriteStatsTest, RestoringRewriteCountsKeepsTimingsAndAnalysis) {
  RewriteStatsCell cell;
  cell.set_query_nodes(2);
  cell.record_select_scope();
  cell.accumulate_scope_diagnostics(1, 1, 0);
  const RewriteStats saved = cell.snapshot();
  cell.record_select_scope();
  cell.record_constraint_parse();
  cell.add_ast_nodes_visited_rewrite(8);
  cell.add_ast_nodes_visited_analysis(3);
  cell.accumulate_scope_diagnostics(4, 3, 2);
  cell.add_elapsed_planning({0, 5});
  // Restores the saved select scopes, constraint parses, rewrite node visits and policy
  // diagnostics, but keeps the analysis node visits and planning time gathered after the snapshot.
  cell.restore_rewrite_counts(saved);

  RewriteStats expected = saved;
  expected.ast_nodes_visited_analysis = 3;
  expected.elapsed_planning = StatDuration{0, 5};
  EXPECT_EQ(cell.snapshot(), expected);
}

TEST(RewriteStatsTest, OverflowInsideTheCellPoisonsIt) {
  RewriteStatsCell cell;
  // Fills planning to the maximum seconds so that the next addition overflows.
  cell.add_elapsed_planning({std::numeric_limits<uint64_t>::max(), 0});
  try {
    cell.add_elapsed_planning({1, 0});
    FAIL() << "expected an invariant violation";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "overflow when adding durations");
  }
  // After the overflow, both snapshot and reset fail with the lock error, so even reset cannot
  // bring the cell back.
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) {
        (void)cell.snapshot();
      } else {
        cell.reset(0);
      }
      FAIL() << "expected the cell to stay unusable";
    } catch (const InvariantViolation& e) {
      EXPECT_STREQ(e.what(), "rewrite stats lock");
    }
  }
}

// Four threads each add 1000 scopes and 1000 × 1 ms. Exact totals of 4000 scopes and 4 s show that
// no concurrent update is lost.
TEST(RewriteStatsTest, ConcurrentRecordingLosesNothing) {
  RewriteStatsCell cell;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cell] {
      for (int i = 0; i < 1000; ++i) {
        cell.record_select_scope();
        cell.add_elapsed_parse({0, 1'000'000});
      }
    });
  }
  for (auto& th : threads) th.join();
  const RewriteStats s = cell.snapshot();
  EXPECT_EQ(s.select_scopes_analyzed, 4000u);
  EXPECT_EQ(s.elapsed_parse, (StatDuration{4, 0}));
}

TEST(RewriteStatsExportTest, ZeroRecordJson) {
  const RewriteStatsExport e = RewriteStatsExport::from_stats(RewriteStats{});
  // Zero timings print as 0.0, so timing values always keep a decimal point; the keys appear in a
  // fixed order.
  EXPECT_EQ(e.to_json(),
            "{\"total_policies\":0,\"candidate_policies\":0,\"applicable_policies\":0,"
            "\"dominated_policies\":0,\"query_nodes\":0,\"select_scopes_analyzed\":0,"
            "\"ast_nodes_visited_analysis\":0,\"ast_nodes_visited_rewrite\":0,"
            "\"policy_constraints_parsed_during_rewrite\":0,\"timings\":{"
            "\"elapsed_parse_ms\":0.0,\"elapsed_analysis_ms\":0.0,\"elapsed_statement_tables_ms\":0.0,"
            "\"elapsed_scope_analysis_ms\":0.0,\"elapsed_candidate_lookup_ms\":0.0,"
            "\"elapsed_planning_ms\":0.0,\"elapsed_rewrite_ms\":0.0,\"elapsed_format_ms\":0.0,"
            "\"elapsed_total_ms\":0.0}}");
}

TEST(RewriteStatsExportTest, IndentedLayout) {
  RewriteStats s;
  s.query_nodes = 2;
  s.elapsed_rewrite = {0, 1'500'000};
  // to_json(2) indents two spaces per level and puts a space after each colon; 1,500,000 ns prints
  // as 1.5 ms.
  EXPECT_EQ(RewriteStatsExport::from_stats(s).to_json(2),
            "{\n"
            "  \"total_policies\": 0,\n"
            "  \"candidate_policies\": 0,\n"
            "  \"applicable_policies\": 0,\n"
            "  \"dominated_policies\": 0,\n"
            "  \"query_nodes\": 2,\n"
            "  \"select_scopes_analyzed\": 0,\n"
            "  \"ast_nodes_visited_analysis\": 0,\n"
            "  \"ast_nodes_visited_rewrite\": 0,\n"
            "  \"policy_constraints_parsed_during_rewrite\": 0,\n"
            "  \"timings\": {\n"
            "    \"elapsed_parse_ms\": 0.0,\n"
            "    \"elapsed_analysis_ms\": 0.0,\n"
            "    \"elapsed_statement_tables_ms\": 0.0,\n"
            "    \"elapsed_scope_analysis_ms\": 0.0,\n"
            "    \"elapsed_candidate_lookup_ms\": 0.0,\n"
            "    \"elapsed_planning_ms\": 0.0,\n"
            "    \"elapsed_rewrite_ms\": 1.5,\n"
            "    \"elapsed_format_ms\": 0.0,\n"
            "    \"elapsed_total_ms\": 1.5\n"
            "  }\n"
            "}");
}

TEST(RewriteStatsExportTest, CarriesCountersAndTimings) {
  RewriteStats s;
  s.total_policies = 12;
  s.policy_constraints_parsed_during_rewrite = 2;
  s.elapsed_parse = {0, 250'000};
  s.elapsed_analysis = {1, 500'000'000};
  // to_json_value exposes the ordered JSON object, so single fields can be checked without
  // comparing text.
  const nlohmann::ordered_json j = RewriteStatsExport::from_stats(s).to_json_value();
  EXPECT_EQ(j.at("total_policies").get<uint64_t>(), 12u);
  EXPECT_EQ(j.at("policy_constraints_parsed_during_rewrite").get<uint64_t>(), 2u);
  // 250,000 ns is 0.25 ms, and the total shows the rounding of double sums.
  EXPECT_EQ(j.at("timings").dump(),
            "{\"elapsed_parse_ms\":0.25,\"elapsed_analysis_ms\":1500.0,\"elapsed_statement_tables_ms\":0.0,"
            "\"elapsed_scope_analysis_ms\":0.0,\"elapsed_candidate_lookup_ms\":0.0,"
            "\"elapsed_planning_ms\":0.0,\"elapsed_rewrite_ms\":0.0,\"elapsed_format_ms\":0.0,"
            "\"elapsed_total_ms\":1500.2499999999998}");  // (1 + 0.50025) s in doubles, times 1000
  // ordered_json keeps insertion order, so timings being the last key shows it is appended after
  // every counter.
  EXPECT_EQ(j.rbegin().key(), "timings");
}

}  // namespace
}  // namespace quorvel::diagnostics
