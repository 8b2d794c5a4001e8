// Statement analysis against parsing the same text. Analysis runs on every query (the
// zero-candidate exit needs it), so it should cost no more than one parse: each pair below
// reports both, and the Ratio benchmarks report analysis ÷ parse as the counter "ratio".

#include <benchmark/benchmark.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"
#include "sql_syntax_corpus.h"

namespace {

using quorvel::sql::StatementAnalysis;
using sql_syntax::AstStatement;

// TPC-H query 8 (national market share), as the benchmark kit writes it.
constexpr std::string_view kTpchQ8 =
    "select o_year, sum(case when nation = 'BRAZIL' then volume else 0 end) / sum(volume) as mkt_share "
    "from (select extract(year from o_orderdate) as o_year, l_extendedprice * (1 - l_discount) as volume, "
    "n2.n_name as nation from part, supplier, lineitem, orders, customer, nation n1, nation n2, region "
    "where p_partkey = l_partkey and s_suppkey = l_suppkey and l_orderkey = o_orderkey "
    "and o_custkey = c_custkey and c_nationkey = n1.n_nationkey and n1.n_regionkey = r_regionkey "
    "and r_name = 'AMERICA' and s_nationkey = n2.n_nationkey "
    "and o_orderdate between date '1995-01-01' and date '1996-12-31' "
    "and p_type = 'ECONOMY ANODIZED STEEL') as all_nations group by o_year order by o_year";

// Built on first call from the DuckDB dialect and then shared by every analysis call, so building
// the registry never falls inside a timed loop.
const quorvel::sql::AggregateRegistry& registry() {
  static const auto r = quorvel::sql::AggregateRegistry::for_dialect(quorvel::sql::SqlDialect::DuckDb);
  return r;
}

// Copies the shared corpus into a vector so that the corpus benchmarks and the one-statement
// benchmarks pass the same argument type to run_parse, run_analysis and run_ratio.
std::vector<std::string_view> corpus() {
  return {std::begin(tessaline_bench::kAnalyticalStatements), std::end(tessaline_bench::kAnalyticalStatements)};
}

// Parses every text before any timing, so the analysis benchmarks time analysis alone. On the
// first text that fails to parse it marks the benchmark skipped and returns an empty vector, and
// Google Benchmark then runs no timed iteration, so the failure shows as an error rather than as a
// fast result.
std::vector<AstStatement> parse_all(const std::vector<std::string_view>& texts, benchmark::State& state) {
  std::vector<AstStatement> trees;
  for (std::string_view sql : texts) {
    auto parsed = quorvel::sql::parse_query(sql);
    if (!parsed.ok()) {
      state.SkipWithError("bench statement does not parse");
      return {};
    }
    trees.push_back(std::move(parsed).value());
  }
  return trees;
}

void parse_texts(const std::vector<std::string_view>& texts) {
  for (std::string_view sql : texts) {
    auto parsed = quorvel::sql::parse_query(sql);
    // Keeps the parse result observable, so the compiler cannot drop a call whose result is
    // otherwise unused.
    benchmark::DoNotOptimize(parsed);
  }
}

void analyse_trees(const std::vector<AstStatement>& trees) {
  for (const AstStatement& tree : trees) {
    // Goes through registry() on every call; after the first call that is only a read of a
    // function-local static.
    auto analysis = StatementAnalysis::from_statement_with_registry(tree, registry(), nullptr);
    benchmark::DoNotOptimize(analysis);
  }
}

void run_parse(benchmark::State& state, const std::vector<std::string_view>& texts) {
  for (auto _ : state) parse_texts(texts);
  // Counts one item per statement per iteration, so the rate is statements per second. For
  // example, a 20-statement corpus run for 1000 iterations reports 20000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}

void run_analysis(benchmark::State& state, const std::vector<std::string_view>& texts) {
  // The trees are parsed once outside the loop and reused by every iteration, so the timed loop
  // holds analysis alone.
  const std::vector<AstStatement> trees = parse_all(texts, state);
  for (auto _ : state) analyse_trees(trees);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}

// Alternates batches of parsing and of analysis so both see the same machine load, and reports
// the quotient of their total times.
void run_ratio(benchmark::State& state, const std::vector<std::string_view>& texts) {
  using Clock = std::chrono::steady_clock;
  const std::vector<AstStatement> trees = parse_all(texts, state);
  // Each timed iteration runs 16 parses of every text and then 16 analyses of every tree. Batching
  // keeps each clock interval long next to the cost of reading the clock.
  constexpr int kBatch = 16;
  Clock::duration parse_time{};
  Clock::duration analysis_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) parse_texts(texts);
    parse_time += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) analyse_trees(trees);
    analysis_time += Clock::now() - start;
  }
  // This is the quotient of the summed times. For example, 3 ms of analysis over 6 ms of parsing
  // gives 0.5. When no parse time was summed, as after a skip with no iterations, it reports 0
  // instead of dividing by zero.
  state.counters["ratio"] = parse_time.count() == 0 ? 0.0
                                                    : static_cast<double>(analysis_time.count()) /
                                                          static_cast<double>(parse_time.count());
}

// Each input gets three benchmarks: parsing alone, analysis of the trees parsed beforehand, and
// their alternating ratio.
void BM_ParseCorpus(benchmark::State& state) { run_parse(state, corpus()); }
void BM_AnalyseCorpus(benchmark::State& state) { run_analysis(state, corpus()); }
void BM_AnalysisOverParseCorpus(benchmark::State& state) { run_ratio(state, corpus()); }
BENCHMARK(BM_ParseCorpus);
BENCHMARK(BM_AnalyseCorpus);
BENCHMARK(BM_AnalysisOverParseCorpus);

// Each one-statement input is passed as a one-element vector, so the corpus helpers serve it
// unchanged.
void BM_Parse2KB(benchmark::State& state) { run_parse(state, {tessaline_bench::kTwoKilobyteQuery}); }
void BM_Analyse2KB(benchmark::State& state) { run_analysis(state, {tessaline_bench::kTwoKilobyteQuery}); }
void BM_AnalysisOverParse2KB(benchmark::State& state) { run_ratio(state, {tessaline_bench::kTwoKilobyteQuery}); }
BENCHMARK(BM_Parse2KB);
BENCHMARK(BM_Analyse2KB);
BENCHMARK(BM_AnalysisOverParse2KB);

void BM_ParseTpchQ8(benchmark::State& state) { run_parse(state, {kTpchQ8}); }
void BM_AnalyseTpchQ8(benchmark::State& state) { run_analysis(state, {kTpchQ8}); }
void BM_AnalysisOverParseTpchQ8(benchmark::State& state) { run_ratio(state, {kTpchQ8}); }
BENCHMARK(BM_ParseTpchQ8);
BENCHMARK(BM_AnalyseTpchQ8);
BENCHMARK(BM_AnalysisOverParseTpchQ8);

}  // namespace

// The Google Benchmark main runs every benchmark registered above with the default console
// reporter.
BENCHMARK_MAIN();
