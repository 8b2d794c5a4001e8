// The syntax layer's speed against an anchor, and its cost per KB as a statement grows.
//
// Anchor: PostgreSQL's own parser (libpg_query's raw parse, from Debian's libpg-query-dev) over
// the same texts. Parse + print of a statement should cost at most a third of that parse alone;
// the Ratio benchmarks alternate batches of both so they see the same machine load and report
// ours ÷ PostgreSQL's as the counter "ratio". Without the library at build time the anchor
// benchmarks are left out and the program says so.
//
// Scaling: an IN list, an AND chain, UNION ALL branches and many CTEs, each at about 10 KB,
// 100 KB and 1 MB. The per-KB cost of a large statement should stay within 1.25 times that of a
// small one; the Scaling benchmarks alternate the 1 MB text with the 10 KB text and report
// (1 MB per KB) ÷ (10 KB per KB) as the counter "ratio". Both ratios are taken on the
// thread's CPU time.
//
// Measure on one pinned core, median of several runs, e.g.
//   taskset -c 3 build/bin/sql_syntax_anchor_bench --benchmark_repetitions=9
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sql-syntax/parser.h"
#include "sql-syntax/printer.h"
#include "sql_syntax_corpus.h"
#include "thread_cpu_clock.h"

#if TESSALINE_PG_QUERY_ANCHOR
extern "C" {
#include <pg_query.h>

// From pg_query/pg_query_internal.h, which needs PostgreSQL's server headers; the parse tree and
// memory context are only passed along here, so they are opaque.
struct PgQueryInternalParsetreeAndError {
  void* tree;
  char* stderr_buffer;
  PgQueryError* error;
};
PgQueryInternalParsetreeAndError pg_query_raw_parse(const char* input);
void pg_query_free_error(PgQueryError* error);
void* pg_query_enter_memory_context();
void pg_query_exit_memory_context(void* context);
}
#endif

namespace {

using sql_syntax::Grammar;

// The ratios are taken on the thread's own CPU time.
using tessaline_bench::ThreadCpuClock;

// ---------------------------------------------------------------------------------------------
// Ours

bool parse_print(std::string_view sql, std::string& out) {
  auto parsed = sql_syntax::parse_statements(sql, Grammar::DuckDb);
  if (!parsed.ok() || parsed->empty()) return false;
  out.clear();
  sql_syntax::print(parsed->front(), out);
  benchmark::DoNotOptimize(out.data());
  return true;
}

void parse_print_all(const std::vector<std::string>& texts, std::string& out) {
  for (const std::string& sql : texts) parse_print(sql, out);
}

// ---------------------------------------------------------------------------------------------
// Scaling texts: about `bytes` long each.

std::string in_list_text(size_t bytes) {
  std::string sql = "SELECT o.id, o.amount FROM orders AS o WHERE o.customer_id IN (100000";
  for (int n = 100001; sql.size() + 1 < bytes; ++n) sql += ", " + std::to_string(n);
  return sql + ")";
}

std::string and_chain_text(size_t bytes) {
  std::string sql = "SELECT o.id FROM orders AS o WHERE o.c0 = 0";
  for (int n = 1; sql.size() < bytes; ++n) {
    sql += " AND o.c" + std::to_string(n % 97) + " <> " + std::to_string(n);
  }
  return sql;
}

// Set operations take at most 1000 operands: 999 UNION ALL between them at 100 KB and 1 MB,
// with wider branches as the text grows; the 10 KB text has fewer, narrower branches.
std::string union_all_text(size_t bytes) {
  const size_t branches = std::min<size_t>(1000, bytes / 40);
  const size_t branch_bytes = bytes / branches;
  std::string sql;
  for (size_t b = 0; b < branches; ++b) {
    if (b > 0) sql += " UNION ALL ";
    const size_t start = sql.size();
    sql += "SELECT t" + std::to_string(b) + ".a";
    for (int c = 0; sql.size() - start + 20 < branch_bytes; ++c) sql += ", t" + std::to_string(b) + ".c" + std::to_string(c);
    sql += " FROM t AS t" + std::to_string(b);
  }
  return sql;
}

std::string many_ctes_text(size_t bytes) {
  std::string sql = "WITH c0 AS (SELECT 1 AS x, 'a' AS y)";
  int n = 1;
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap inside the
  // concatenation of temporaries.
  for (; sql.size() + 40 < bytes; ++n) {
    sql += ", c";
    sql += std::to_string(n);
    sql += " AS (SELECT x + 1 AS x, y FROM c";
    sql += std::to_string(n - 1);
    sql += " WHERE x > 0)";
  }
  return sql + " SELECT x, y FROM c" + std::to_string(n - 1);
}

enum class Shape { InList, AndChain, UnionAll, ManyCtes };

std::string scaling_text(Shape shape, size_t bytes) {
  switch (shape) {
    case Shape::InList:
      return in_list_text(bytes);
    case Shape::AndChain:
      return and_chain_text(bytes);
    case Shape::UnionAll:
      return union_all_text(bytes);
    case Shape::ManyCtes:
      return many_ctes_text(bytes);
  }
  return {};
}

constexpr size_t kKilobyte = 1024;

// Parse + print of one text of the shape and size (args: shape, KB), with the time per KB.
void BM_ScalingParsePrint(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const std::string sql = scaling_text(shape, static_cast<size_t>(state.range(1)) * kKilobyte);
  std::string out;
  if (!parse_print(sql, out)) state.SkipWithError("scaling text does not parse");
  for (auto _ : state) parse_print(sql, out);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sql.size()));
  state.counters["per_KB"] = benchmark::Counter(static_cast<double>(sql.size()) / kKilobyte,
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

// (per-KB time at 1 MB) ÷ (per-KB time at 10 KB), alternating one large text with enough small
// ones to take about as long.
void BM_ScalingRatio(benchmark::State& state) {
  using Clock = ThreadCpuClock;
  const auto shape = static_cast<Shape>(state.range(0));
  const std::string small = scaling_text(shape, 10 * kKilobyte);
  const std::string large = scaling_text(shape, 1024 * kKilobyte);
  std::string out;
  if (!parse_print(small, out) || !parse_print(large, out)) state.SkipWithError("scaling text does not parse");
  const size_t small_runs = large.size() / small.size();
  Clock::duration small_time{};
  Clock::duration large_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (size_t i = 0; i < small_runs; ++i) parse_print(small, out);
    small_time += Clock::now() - start;
    start = Clock::now();
    parse_print(large, out);
    large_time += Clock::now() - start;
  }
  const auto runs = static_cast<double>(state.iterations());
  const double small_per_byte =
      static_cast<double>(small_time.count()) / (runs * static_cast<double>(small_runs * small.size()));
  const double large_per_byte = static_cast<double>(large_time.count()) / (runs * static_cast<double>(large.size()));
  state.counters["ratio"] = small_per_byte == 0 ? 0.0 : large_per_byte / small_per_byte;
  // The two per-KB costs themselves, in µs.
  const double ns_per_tick = 1e9 * Clock::period::num / Clock::period::den;
  state.counters["10KB_us_per_KB"] = small_per_byte * ns_per_tick * kKilobyte / 1000;
  state.counters["1MB_us_per_KB"] = large_per_byte * ns_per_tick * kKilobyte / 1000;
}

void scaling_args(benchmark::internal::Benchmark* bench) {
  for (int shape = 0; shape <= static_cast<int>(Shape::ManyCtes); ++shape) {
    for (int kb : {10, 100, 1024}) bench->Args({shape, kb});
  }
}
BENCHMARK(BM_ScalingParsePrint)->Apply(scaling_args)->ArgNames({"shape", "KB"});
BENCHMARK(BM_ScalingRatio)->DenseRange(0, static_cast<int>(Shape::ManyCtes))->ArgName("shape");

// ---------------------------------------------------------------------------------------------
// The anchor

#if TESSALINE_PG_QUERY_ANCHOR

std::vector<std::string> corpus_texts() {
  std::vector<std::string> texts;
  for (std::string_view sql : tessaline_bench::kAnalyticalStatements) texts.emplace_back(sql);
  return texts;
}

bool pg_raw_parse(const std::string& sql) {
  void* context = pg_query_enter_memory_context();
  PgQueryInternalParsetreeAndError result = pg_query_raw_parse(sql.c_str());
  const bool ok = result.error == nullptr;
  benchmark::DoNotOptimize(result.tree);
  std::free(result.stderr_buffer);
  if (result.error != nullptr) pg_query_free_error(result.error);
  pg_query_exit_memory_context(context);
  return ok;
}

void pg_raw_parse_all(const std::vector<std::string>& texts) {
  for (const std::string& sql : texts) pg_raw_parse(sql);
}

// The texts both parsers accept: a refused text stops PostgreSQL's parser early, which would
// flatter it (some corpus statements use DuckDB-only syntax).
std::vector<std::string> common_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> accepted;
  std::string out;
  for (const std::string& sql : texts) {
    if (pg_raw_parse(sql) && parse_print(sql, out)) accepted.push_back(sql);
  }
  return accepted;
}

const std::vector<std::string>& anchor_corpus() {
  static const std::vector<std::string> texts = common_texts(corpus_texts());
  return texts;
}

const std::vector<std::string>& anchor_2kb() {
  static const std::vector<std::string> texts = common_texts({std::string(tessaline_bench::kTwoKilobyteQuery)});
  return texts;
}

void run_pg(benchmark::State& state, const std::vector<std::string>& texts) {
  if (texts.empty()) state.SkipWithError("PostgreSQL's parser refuses the texts");
  for (auto _ : state) pg_raw_parse_all(texts);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
  state.counters["statements"] = static_cast<double>(texts.size());
}

void run_ours(benchmark::State& state, const std::vector<std::string>& texts) {
  std::string out;
  for (auto _ : state) parse_print_all(texts, out);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}

void run_ratio(benchmark::State& state, const std::vector<std::string>& texts) {
  using Clock = ThreadCpuClock;
  if (texts.empty()) state.SkipWithError("PostgreSQL's parser refuses the texts");
  constexpr int kBatch = 16;
  Clock::duration ours_time{};
  Clock::duration pg_time{};
  std::string out;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) pg_raw_parse_all(texts);
    pg_time += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) parse_print_all(texts, out);
    ours_time += Clock::now() - start;
  }
  state.counters["statements"] = static_cast<double>(texts.size());
  state.counters["ratio"] =
      pg_time.count() == 0 ? 0.0 : static_cast<double>(ours_time.count()) / static_cast<double>(pg_time.count());
}

void BM_PgRawParseCorpus(benchmark::State& state) { run_pg(state, anchor_corpus()); }
void BM_ParsePrintAnchorCorpus(benchmark::State& state) { run_ours(state, anchor_corpus()); }
void BM_ParsePrintOverPgCorpus(benchmark::State& state) { run_ratio(state, anchor_corpus()); }
BENCHMARK(BM_PgRawParseCorpus);
BENCHMARK(BM_ParsePrintAnchorCorpus);
BENCHMARK(BM_ParsePrintOverPgCorpus);

void BM_PgRawParse2KB(benchmark::State& state) { run_pg(state, anchor_2kb()); }
void BM_ParsePrintAnchor2KB(benchmark::State& state) { run_ours(state, anchor_2kb()); }
void BM_ParsePrintOverPg2KB(benchmark::State& state) { run_ratio(state, anchor_2kb()); }
BENCHMARK(BM_PgRawParse2KB);
BENCHMARK(BM_ParsePrintAnchor2KB);
BENCHMARK(BM_ParsePrintOverPg2KB);

constexpr bool kHaveAnchor = true;
#else
constexpr bool kHaveAnchor = false;
#endif

}  // namespace

int main(int argc, char** argv) {
  if (!kHaveAnchor) {
    std::fprintf(stderr,
                 "sql_syntax_anchor_bench: built without libpg_query (Debian package libpg-query-dev); "
                 "the PostgreSQL parser anchor is skipped, only the scaling benchmarks run\n");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
