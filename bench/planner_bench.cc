// The planner's strategy choice against the rewrite it explains, on TPC-H shaped statements
// (Q1, Q3, Q5, Q10; DuckDB grammar).
//
// Each statement gets N Remove policies (N = 1, 10, 100) spread over the tables it reads, each
// with a metric of its own so that dominance keeps them all. Per N, over the four statements:
//   BM_ChooseStrategy/N   the strategy choice on the lowered statements (no rewrite)
//   BM_PipelineRewrite/N  one pipeline rewrite of each text on a rewriter holding the policies
//   BM_ExplainRewrite/N   the whole explanation (registers every policy into two new rewriters)
// After the runs, choose/rewrite per N: target <= 0.5 at N = 1 and 10, <= 1.0 at N = 100.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/pipeline.h"
#include "quorvel-core/rewriter/planner/explanation.h"
#include "quorvel-core/rewriter/planner/planner.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/sql/ir.h"

namespace {

namespace rw = quorvel::rewriter;
namespace planner = quorvel::rewriter::planner;
using quorvel::policy::PolicyIr;
using quorvel::policy::Resolution;

// Holds one TPC-H statement: its name appears in failure messages, and policies_for cycles over
// its table and column pairs to spread policies across it.
struct Statement {
  const char* name;
  std::string_view sql;
  // The tables it reads, each with a numeric column a policy metric can sum.
  std::vector<std::pair<std::string_view, std::string_view>> tables;
};

// Built once on first use. BM_PipelineRewrite pairs rewriters[i] with statements()[i], so both
// loops depend on this order staying the same.
const std::vector<Statement>& statements() {
  static const std::vector<Statement> list = {
      {"Q1",
       "SELECT lineitem.l_returnflag, lineitem.l_linestatus, sum(lineitem.l_quantity) AS sum_qty, "
       "sum(lineitem.l_extendedprice) AS sum_base_price, sum(lineitem.l_extendedprice * (1 - lineitem.l_discount)) AS "
       "sum_disc_price, avg(lineitem.l_quantity) AS avg_qty, count(*) AS count_order FROM lineitem WHERE "
       "lineitem.l_shipdate <= DATE '1998-09-02' GROUP BY lineitem.l_returnflag, lineitem.l_linestatus ORDER BY "
       "lineitem.l_returnflag, lineitem.l_linestatus",
       {{"lineitem", "l_quantity"}}},
      {"Q3",
       "SELECT lineitem.l_orderkey, sum(lineitem.l_extendedprice * (1 - lineitem.l_discount)) AS revenue, "
       "orders.o_orderdate, orders.o_shippriority FROM customer JOIN orders ON customer.c_custkey = orders.o_custkey "
       "JOIN lineitem ON lineitem.l_orderkey = orders.o_orderkey WHERE customer.c_mktsegment = 'BUILDING' AND "
       "orders.o_orderdate < DATE '1995-03-15' AND lineitem.l_shipdate > DATE '1995-03-15' GROUP BY "
       "lineitem.l_orderkey, orders.o_orderdate, orders.o_shippriority ORDER BY revenue DESC, orders.o_orderdate "
       "LIMIT 10",
       {{"lineitem", "l_quantity"}, {"orders", "o_totalprice"}, {"customer", "c_acctbal"}}},
      {"Q5",
       "SELECT nation.n_name, sum(lineitem.l_extendedprice * (1 - lineitem.l_discount)) AS revenue FROM customer "
       "JOIN orders ON customer.c_custkey = orders.o_custkey JOIN lineitem ON lineitem.l_orderkey = "
       "orders.o_orderkey JOIN supplier ON lineitem.l_suppkey = supplier.s_suppkey AND customer.c_nationkey = "
       "supplier.s_nationkey JOIN nation ON supplier.s_nationkey = nation.n_nationkey JOIN region ON "
       "nation.n_regionkey = region.r_regionkey WHERE region.r_name = 'ASIA' AND orders.o_orderdate >= DATE "
       "'1994-01-01' AND orders.o_orderdate < DATE '1995-01-01' GROUP BY nation.n_name ORDER BY revenue DESC",
       {{"lineitem", "l_quantity"},
        {"orders", "o_totalprice"},
        {"customer", "c_acctbal"},
        {"supplier", "s_acctbal"},
        {"nation", "n_nationkey"},
        {"region", "r_regionkey"}}},
      {"Q10",
       "SELECT customer.c_custkey, customer.c_name, sum(lineitem.l_extendedprice * (1 - lineitem.l_discount)) AS "
       "revenue, customer.c_acctbal, nation.n_name FROM customer JOIN orders ON customer.c_custkey = "
       "orders.o_custkey JOIN lineitem ON lineitem.l_orderkey = orders.o_orderkey JOIN nation ON "
       "customer.c_nationkey = nation.n_nationkey WHERE orders.o_orderdate >= DATE '1993-10-01' AND "
       "orders.o_orderdate < DATE '1994-01-01' AND lineitem.l_returnflag = 'R' GROUP BY customer.c_custkey, "
       "customer.c_name, customer.c_acctbal, nation.n_name ORDER BY revenue DESC LIMIT 20",
       {{"lineitem", "l_quantity"}, {"orders", "o_totalprice"}, {"customer", "c_acctbal"}, {"nation", "n_nationkey"}}},
  };
  return list;
}

// Exits the whole process rather than skipping one benchmark, so any failure in setup or in a
// check stops the run before the ratio table is printed.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "planner_bench: %s\n", message.c_str());
  std::exit(1);
}

// N Remove policies over the statement's tables in turn; policy i sums its column plus i, so
// no two compare the same quantity and none dominates another.
std::vector<PolicyIr> policies_for(const Statement& statement, int count) {
  std::vector<PolicyIr> out;
  for (int i = 0; i < count; ++i) {
    // Policy i takes table i modulo the table count. For Q3 with N = 10, lineitem gets policies 0,
    // 3, 6 and 9, orders gets 1, 4 and 7, and customer gets 2, 5 and 8.
    const auto& [table, column] = statement.tables[static_cast<size_t>(i) % statement.tables.size()];
    PolicyIr::Zvk zvk;
    zvk.sources = {std::string(table)};
    // Adding i gives each constraint its own summed expression. For example, policy 3 on lineitem
    // sums lineitem.l_quantity + 3, so no two policies share a metric.
    zvk.constraint =
        "sum(" + std::string(table) + "." + std::string(column) + " + " + std::to_string(i) + ") > -1000000000";
    zvk.on_fail = Resolution::remove();
    out.push_back(PolicyIr{std::move(zvk)});
  }
  return out;
}

// One statement lowered to IR once, together with its N policies. BM_ChooseStrategy and
// BM_ExplainRewrite therefore time neither parsing nor policy building.
struct Prepared {
  quorvel::sql::QueryIr ir;
  std::vector<PolicyIr> policies;
};

std::vector<Prepared> prepare(int count) {
  std::vector<Prepared> out;
  for (const Statement& statement : statements()) {
    auto ir = quorvel::sql::parse_query_to_ir(statement.sql);
    // A statement that does not lower ends the run through fail.
    if (!ir) fail(std::string(statement.name) + " does not lower");
    out.push_back(Prepared{std::move(ir).value(), policies_for(statement, count)});
  }
  return out;
}

void BM_ChooseStrategy(benchmark::State& state) {
  // state.range(0) is the N from the Arg calls: 1, 10 or 100 policies per statement.
  const std::vector<Prepared> prepared = prepare(static_cast<int>(state.range(0)));
  const quorvel::sql::AggregateRegistry& registry = quorvel::sql::DialectContext::duckdb().aggregates();
  for (const Prepared& p : prepared) {
    // This untimed check requires every policy to land in applicable, as the construction of the
    // policies intends. A mismatch exits the run, so the timed figures always cover all N policies
    // per statement.
    if (planner::choose_strategy(p.ir, p.policies, registry).applicable.size() != p.policies.size()) {
      fail("a policy was pruned or did not apply");
    }
  }
  for (auto _ : state) {
    for (const Prepared& p : prepared) benchmark::DoNotOptimize(planner::choose_strategy(p.ir, p.policies, registry));
  }
}

void BM_PipelineRewrite(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // Holds one rewriter per statement, each with only that statement's policies, all built before
  // timing. Index i matches statements()[i].
  std::vector<std::unique_ptr<rw::QuorvelRewriter>> rewriters;
  for (const Statement& statement : statements()) {
    auto rewriter = std::make_unique<rw::QuorvelRewriter>();
    for (PolicyIr& policy : policies_for(statement, count)) rewriter->register_policy(std::move(policy));
    // This is a warm-up rewrite outside timing and also a check. It exits if the rewrite fails, or
    // if the output equals the input, which would mean no policy was enforced and the loop would
    // time a rewrite that changes nothing.
    auto rewritten = rw::DEFAULT_PIPELINE().rewrite(*rewriter, statement.sql, rw::RewriteOptions{});
    if (!rewritten) fail(std::string(statement.name) + ": " + rewritten.error().to_string());
    if (*rewritten == statement.sql) fail(std::string(statement.name) + ": nothing was enforced");
    rewriters.push_back(std::move(rewriter));
  }
  for (auto _ : state) {
    for (size_t i = 0; i < rewriters.size(); ++i) {
      benchmark::DoNotOptimize(rw::DEFAULT_PIPELINE().rewrite(*rewriters[i], statements()[i].sql, rw::RewriteOptions{}));
    }
  }
}

void BM_ExplainRewrite(benchmark::State& state) {
  const std::vector<Prepared> prepared = prepare(static_cast<int>(state.range(0)));
  // The planner is built once; each explain_rewrite call receives the IR and policies prepared
  // above.
  const planner::QuorvelPlanner planner;
  for (auto _ : state) {
    for (const Prepared& p : prepared) benchmark::DoNotOptimize(planner.explain_rewrite(p.ir, p.policies));
  }
}

// Records each benchmark's CPU time under a "name/arg" key and then prints as the console reporter
// does, so main can form the choose/rewrite ratios after all runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With Repetitions(5) and ReportAggregatesOnly, runs arrive as aggregates. Only the median
      // is kept, so the mean or stddev cannot overwrite it. A run that errored leaves its key
      // absent.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // The key is the function name plus the argument string, for example "BM_ChooseStrategy/10",
      // which is the form main looks up.
      cpu_ns_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> ratio(const std::string& numerator, const std::string& denominator) const {
    auto n = cpu_ns_.find(numerator);
    auto d = cpu_ns_.find(denominator);
    // Returns nullopt when either benchmark has no recorded time, for example because it was
    // filtered out or errored, or when the denominator is not positive. main prints "-" in that
    // case.
    if (n == cpu_ns_.end() || d == cpu_ns_.end() || d->second <= 0) return std::nullopt;
    return n->second / d->second;
  }

 private:
  std::map<std::string, double> cpu_ns_;
};

// These must match the Arg values registered below, or ratio() finds no key and prints "-".
constexpr int kCounts[] = {1, 10, 100};

}  // namespace

BENCHMARK(BM_ChooseStrategy)->Arg(1)->Arg(10)->Arg(100)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PipelineRewrite)->Arg(1)->Arg(10)->Arg(100)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExplainRewrite)->Arg(1)->Arg(10)->Arg(100)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The table is printed after all benchmark output, one row per N.
  std::printf("\n%-6s %22s\n", "N", "choose/rewrite");
  for (int count : kCounts) {
    const std::string n = std::to_string(count);
    const std::optional<double> r = reporter.ratio("BM_ChooseStrategy/" + n, "BM_PipelineRewrite/" + n);
    // The N = 100 row is allowed a ratio up to 1.0; the other rows must stay within 0.5.
    const char* target = count == 100 ? "(<= 1.0)" : "(<= 0.5)";
    // substr(0, 5) cuts the six-decimal output of std::to_string. For example, 0.421337 prints as
    // "0.421" and 12.5 prints as "12.50".
    std::printf("%-6s %13s %s\n", n.c_str(), r ? std::to_string(*r).substr(0, 5).c_str() : "-", target);
  }
  // Shutdown runs only after the table is printed, because the reporter's recorded times are read
  // first.
  benchmark::Shutdown();
  return 0;
}
