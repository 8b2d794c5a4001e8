// The whole rewrite pipeline on TPC-H shaped statements (DuckDB grammar).
//
// A rewriter takes the TPC-H catalog (bench/data/tpch_catalog.json) and the policies of
// bench/data/tpch_policies.json: an aggregate Remove, a row-level Remove, a Kill, a multi-source
// Remove and a second aggregate Remove. Every rewrite must succeed; a failure stops the run.
//
// Per statement <Q>, each its own benchmark so none runs on caches another left cold:
//   BM_Pipeline/<Q>    a rewrite under those policies
//   BM_ParsePrint/<Q>  a parse and a print of the same text
//   BM_EarlyExit/<Q>   a rewrite under Remove policies on tables the statement does not read (the
//                      exit before any scope is analysed)
//   BM_Parse/<Q>       a parse alone
// After the runs, two ratios of CPU times per statement:
//   (a) BM_Pipeline / BM_ParsePrint    target <= 3
//   (b) BM_EarlyExit / BM_Parse        target <= 1.3
// Those come from runs made one after the other, each on whatever load the machine had then. The
// same ratios are also taken by alternating batches of both sides within one benchmark, on the
// thread's CPU time, so both see the same load (the counter "ratio"):
//   BM_AlternatingA/<Q>  rewrite ÷ parse + print
//   BM_AlternatingB/<Q>  early exit ÷ parse

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"
#include "thread_cpu_clock.h"

namespace {

namespace rw = quorvel::rewriter;
using quorvel::policy::PolicyIr;
using quorvel::policy::Resolution;

struct Statement {
  const char* name;
  std::string_view sql;
};

// Q3: joins under GROUP BY with LIMIT. Q5: a six-table join. Q13: a LEFT JOIN inside a derived
// table. Q17: a correlated scalar subquery. Q20: nested IN subqueries with a correlated scalar.
constexpr Statement kStatements[] = {
    {"Q3",
     "SELECT l.l_orderkey, sum(l.l_extendedprice * (1 - l.l_discount)) AS revenue, o.o_orderdate, o.o_shippriority "
     "FROM customer AS c JOIN orders AS o ON c.c_custkey = o.o_custkey JOIN lineitem AS l ON l.l_orderkey = "
     "o.o_orderkey WHERE c.c_mktsegment = 'BUILDING' AND o.o_orderdate < DATE '1995-03-15' AND l.l_shipdate > DATE "
     "'1995-03-15' GROUP BY l.l_orderkey, o.o_orderdate, o.o_shippriority ORDER BY revenue DESC, o.o_orderdate "
     "LIMIT 10"},
    {"Q5",
     "SELECT n.n_name, sum(l.l_extendedprice * (1 - l.l_discount)) AS revenue FROM customer AS c JOIN orders AS o ON "
     "c.c_custkey = o.o_custkey JOIN lineitem AS l ON l.l_orderkey = o.o_orderkey JOIN supplier AS s ON l.l_suppkey = "
     "s.s_suppkey AND c.c_nationkey = s.s_nationkey JOIN nation AS n ON s.s_nationkey = n.n_nationkey JOIN region AS "
     "r ON n.n_regionkey = r.r_regionkey WHERE r.r_name = 'ASIA' AND o.o_orderdate >= DATE '1994-01-01' AND "
     "o.o_orderdate < DATE '1995-01-01' GROUP BY n.n_name ORDER BY revenue DESC"},
    {"Q13",
     "SELECT c_orders.c_count, count(*) AS custdist FROM (SELECT c.c_custkey, count(o.o_orderkey) AS c_count FROM "
     "customer AS c LEFT OUTER JOIN orders AS o ON c.c_custkey = o.o_custkey AND o.o_comment NOT LIKE "
     "'%special%requests%' GROUP BY c.c_custkey) AS c_orders GROUP BY c_orders.c_count ORDER BY custdist DESC, "
     "c_orders.c_count DESC"},
    {"Q17",
     "SELECT sum(l.l_extendedprice) / 7.0 AS avg_yearly FROM lineitem AS l JOIN part AS p ON p.p_partkey = "
     "l.l_partkey WHERE p.p_brand = 'Brand#23' AND p.p_container = 'MED BOX' AND l.l_quantity < (SELECT 0.2 * "
     "avg(l2.l_quantity) FROM lineitem AS l2 WHERE l2.l_partkey = p.p_partkey)"},
    {"Q20",
     "SELECT s.s_name, s.s_address FROM supplier AS s JOIN nation AS n ON s.s_nationkey = n.n_nationkey WHERE "
     "s.s_suppkey IN (SELECT ps.ps_suppkey FROM partsupp AS ps WHERE ps.ps_partkey IN (SELECT p.p_partkey FROM part "
     "AS p WHERE p.p_name LIKE 'forest%') AND ps.ps_availqty > (SELECT 0.5 * sum(l.l_quantity) FROM lineitem AS l "
     "WHERE l.l_partkey = ps.ps_partkey AND l.l_suppkey = ps.ps_suppkey AND l.l_shipdate >= DATE '1994-01-01' AND "
     "l.l_shipdate < DATE '1995-01-01')) AND n.n_name = 'CANADA' ORDER BY s.s_name"},
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "rewrite_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string read_data(std::string_view file) {
  const std::filesystem::path path = std::filesystem::path(TESSALINE_BENCH_DATA) / file;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PolicyIr remove_policy(std::string source, std::string constraint) {
  PolicyIr::Zvk zvk;
  zvk.sources = {std::move(source)};
  zvk.constraint = std::move(constraint);
  zvk.on_fail = Resolution::remove();
  return PolicyIr{std::move(zvk)};
}

// The TPC-H catalog and policies, registered with validation.
const rw::QuorvelRewriter& tpch_rewriter() {
  static const rw::QuorvelRewriter& rewriter = [] () -> const rw::QuorvelRewriter& {
    auto* r = new rw::QuorvelRewriter();
    auto snapshot = quorvel::policy::CatalogSnapshot::from_json(read_data("tpch_catalog.json"));
    if (!snapshot) fail("tpch_catalog.json: " + snapshot.error().text());
    r->apply_catalog_snapshot(std::move(snapshot).value());
    for (const nlohmann::json& record : nlohmann::json::parse(read_data("tpch_policies.json"))) {
      PolicyIr::Zvk zvk;
      zvk.sources = record.at("sources").get<std::vector<std::string>>();
      zvk.constraint = record.at("constraint").get<std::string>();
      auto on_fail = Resolution::parse(record.at("on_fail").get<std::string>());
      if (!on_fail) fail("tpch_policies.json: bad on_fail");
      zvk.on_fail = std::move(on_fail).value();
      if (record.contains("description")) zvk.description = record.at("description").get<std::string>();
      auto registered = r->register_validated_policy(PolicyIr{std::move(zvk)});
      if (!registered) fail("tpch_policies.json: " + registered.error().to_string());
    }
    return *r;
  }();
  return rewriter;
}

// Remove policies only, on tables no TPC-H statement reads.
const rw::QuorvelRewriter& elsewhere_rewriter() {
  static const rw::QuorvelRewriter& rewriter = [] () -> const rw::QuorvelRewriter& {
    auto* r = new rw::QuorvelRewriter();
    for (const char* table : {"audit_log", "payroll", "sessions", "tickets", "web_events"}) {
      r->register_policy(remove_policy(table, std::string("count(*) >= 3")));
    }
    return *r;
  }();
  return rewriter;
}

std::string rewrite_or_fail(const rw::QuorvelRewriter& rewriter, std::string_view sql) {
  auto result = rewriter.rewrite(sql);
  if (!result) fail(std::string(sql) + ": " + result.error().to_string());
  return std::move(result).value();
}

void BM_Pipeline(benchmark::State& state, std::string_view sql) {
  const rw::QuorvelRewriter& rewriter = tpch_rewriter();
  for (auto _ : state) benchmark::DoNotOptimize(rewrite_or_fail(rewriter, sql));
}

void parse_print(std::string_view sql) {
  auto parsed = quorvel::sql::parse_query(sql);
  benchmark::DoNotOptimize(quorvel::sql::render_statement(parsed.value()));
}

void BM_ParsePrint(benchmark::State& state, std::string_view sql) {
  for (auto _ : state) parse_print(sql);
}

void BM_EarlyExit(benchmark::State& state, std::string_view sql) {
  const rw::QuorvelRewriter& rewriter = elsewhere_rewriter();
  if (rewrite_or_fail(rewriter, sql) != sql) fail(std::string(sql) + ": the early exit reprinted the statement");
  for (auto _ : state) benchmark::DoNotOptimize(rewrite_or_fail(rewriter, sql));
}

void BM_Parse(benchmark::State& state, std::string_view sql) {
  for (auto _ : state) {
    auto parsed = quorvel::sql::parse_query(sql);
    benchmark::DoNotOptimize(parsed);
  }
}

// Alternates batches of `numerator` and `denominator` and reports the ratio of their CPU times.
template <typename Numerator, typename Denominator>
void alternate(benchmark::State& state, Numerator numerator, Denominator denominator) {
  using Clock = tessaline_bench::ThreadCpuClock;
  constexpr int kBatch = 32;
  Clock::duration numerator_time{};
  Clock::duration denominator_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) numerator();
    numerator_time += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) denominator();
    denominator_time += Clock::now() - start;
  }
  state.counters["ratio"] = denominator_time.count() == 0 ? 0.0
                                                          : static_cast<double>(numerator_time.count()) /
                                                                static_cast<double>(denominator_time.count());
}

void BM_AlternatingA(benchmark::State& state, std::string_view sql) {
  const rw::QuorvelRewriter& rewriter = tpch_rewriter();
  alternate(state, [&] { benchmark::DoNotOptimize(rewrite_or_fail(rewriter, sql)); }, [&] { parse_print(sql); });
}

void BM_AlternatingB(benchmark::State& state, std::string_view sql) {
  const rw::QuorvelRewriter& rewriter = elsewhere_rewriter();
  if (rewrite_or_fail(rewriter, sql) != sql) fail(std::string(sql) + ": the early exit reprinted the statement");
  alternate(
      state, [&] { benchmark::DoNotOptimize(rewrite_or_fail(rewriter, sql)); },
      [&] {
        auto parsed = quorvel::sql::parse_query(sql);
        benchmark::DoNotOptimize(parsed);
      });
}

// Keeps the median CPU time per iteration of every benchmark it prints (the machine is shared:
// single runs of a few microseconds vary by half).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      cpu_ns_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      if (auto ratio = run.counters.find("ratio"); ratio != run.counters.end()) {
        alternating_[run.run_name.function_name] = ratio->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> ratio(const std::string& numerator, const std::string& denominator) const {
    auto n = cpu_ns_.find(numerator);
    auto d = cpu_ns_.find(denominator);
    if (n == cpu_ns_.end() || d == cpu_ns_.end() || d->second <= 0) return std::nullopt;
    return n->second / d->second;
  }

  std::optional<double> alternating(const std::string& name) const {
    auto found = alternating_.find(name);
    if (found == alternating_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, double> cpu_ns_;
  std::map<std::string, double> alternating_;
};

void register_benchmarks() {
  for (const Statement& statement : kStatements) {
    const std::string name = statement.name;
    for (auto* registered : {
             benchmark::RegisterBenchmark(("BM_Pipeline/" + name).c_str(), BM_Pipeline, statement.sql),
             benchmark::RegisterBenchmark(("BM_ParsePrint/" + name).c_str(), BM_ParsePrint, statement.sql),
             benchmark::RegisterBenchmark(("BM_EarlyExit/" + name).c_str(), BM_EarlyExit, statement.sql),
             benchmark::RegisterBenchmark(("BM_Parse/" + name).c_str(), BM_Parse, statement.sql),
             benchmark::RegisterBenchmark(("BM_AlternatingA/" + name).c_str(), BM_AlternatingA, statement.sql),
             benchmark::RegisterBenchmark(("BM_AlternatingB/" + name).c_str(), BM_AlternatingB, statement.sql),
         }) {
      registered->MinTime(0.1)->Repetitions(7)->ReportAggregatesOnly(true);
    }
  }
}

// TPC-H Q5 read from bench/data, the rewrite alone: the C++ side of bench/python_call_bench.py,
// which times the same statement through PyPlanner.transform_query.
void BM_RewriteQ5(benchmark::State& state) {
  std::string sql = read_data("tpch_q5.sql");
  while (!sql.empty() && (sql.back() == '\n' || sql.back() == ' ')) sql.pop_back();
  const rw::QuorvelRewriter& rewriter = tpch_rewriter();
  for (auto _ : state) benchmark::DoNotOptimize(rewrite_or_fail(rewriter, sql));
}

void register_python_comparison() {
  benchmark::RegisterBenchmark("BM_RewriteQ5", BM_RewriteQ5)->MinTime(0.1)->Repetitions(7)->ReportAggregatesOnly(true);
}

void print_ratios(const RatioReporter& reporter) {
  const auto figure = [](std::optional<double> ratio) { return ratio ? std::to_string(*ratio).substr(0, 5) : "-"; };
  std::printf("\n%-6s %28s %24s\n", "", "(a) rewrite/(parse+print)", "(b) early exit/parse");
  std::printf("%-6s %28s %24s\n", "", "separate / alternating", "separate / alternating");
  for (const Statement& statement : kStatements) {
    const std::string name = statement.name;
    const std::optional<double> a = reporter.ratio("BM_Pipeline/" + name, "BM_ParsePrint/" + name);
    const std::optional<double> b = reporter.ratio("BM_EarlyExit/" + name, "BM_Parse/" + name);
    const std::optional<double> a_alternating = reporter.alternating("BM_AlternatingA/" + name);
    const std::optional<double> b_alternating = reporter.alternating("BM_AlternatingB/" + name);
    if (!a && !b && !a_alternating && !b_alternating) continue;
    std::printf("%-6s %13s / %5s (<= 3) %9s / %5s (<= 1.3)\n", statement.name, figure(a).c_str(),
                figure(a_alternating).c_str(), figure(b).c_str(), figure(b_alternating).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  register_python_comparison();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
