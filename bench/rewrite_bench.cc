// The whole rewrite pipeline on TPC-H shaped statements (DuckDB grammar).
//
// A rewriter takes the TPC-H catalog (bench/data/tpch_catalog.json) and the policies of
// bench/data/tpch_policies.json: an aggregate Remove, a row-level Remove, a Kill, a multi-source
// Remove and a second aggregate Remove. Every rewrite must succeed; a failure stops the run.
//
// BM_Pipeline/<Q>: one `rewrite` of the statement under those policies.
// BM_PipelineRatios/<Q>: each iteration times, in batches on the thread's CPU clock (the machine is shared,
// and wall time would count other processes), a full rewrite, a parse plus
// print of the same text, a rewrite under Remove policies on tables the statement does not read
// (the early exit before any scope is analysed), and a parse alone. Counters:
//   full_over_parse_print   (a) full rewrite / (parse + print)          target <= 3
//   exit_over_parse         (b) early-exit rewrite / parse              target <= 1.3

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"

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

// Nanoseconds of CPU time this thread has used.
int64_t thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void BM_PipelineRatios(benchmark::State& state, std::string_view sql) {
  const rw::QuorvelRewriter& rewriter = tpch_rewriter();
  const rw::QuorvelRewriter& elsewhere = elsewhere_rewriter();
  if (rewrite_or_fail(elsewhere, sql) != sql) fail(std::string(sql) + ": the early exit reprinted the statement");
  // Each operation runs as a batch of its own, so that none is timed on caches the others left
  // cold.
  constexpr int kBatch = 8;
  int64_t full = 0, parse_print = 0, early_exit = 0, parse = 0;
  for (auto _ : state) {
    int64_t start = thread_cpu_ns();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(rewrite_or_fail(rewriter, sql));
    full += thread_cpu_ns() - start;
    start = thread_cpu_ns();
    for (int i = 0; i < kBatch; ++i) {
      auto parsed = quorvel::sql::parse_query(sql);
      benchmark::DoNotOptimize(quorvel::sql::render_statement(parsed.value()));
    }
    parse_print += thread_cpu_ns() - start;
    start = thread_cpu_ns();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(rewrite_or_fail(elsewhere, sql));
    early_exit += thread_cpu_ns() - start;
    start = thread_cpu_ns();
    for (int i = 0; i < kBatch; ++i) {
      auto parsed = quorvel::sql::parse_query(sql);
      benchmark::DoNotOptimize(parsed);
    }
    parse += thread_cpu_ns() - start;
  }
  state.counters["full_over_parse_print"] = static_cast<double>(full) / static_cast<double>(parse_print);
  state.counters["exit_over_parse"] = static_cast<double>(early_exit) / static_cast<double>(parse);
}

const bool kRegistered = [] {
  for (const Statement& statement : kStatements) {
    benchmark::RegisterBenchmark((std::string("BM_Pipeline/") + statement.name).c_str(), BM_Pipeline,
                                 statement.sql);
    benchmark::RegisterBenchmark((std::string("BM_PipelineRatios/") + statement.name).c_str(), BM_PipelineRatios,
                                 statement.sql);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
