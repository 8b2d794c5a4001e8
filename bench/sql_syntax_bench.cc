// Parse and print speed of the SQL syntax layer over analytical statements.
// Reported per statement (items) and per input byte; the 2 KB query alone shows the cost of
// one typical rewritten statement.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sql-syntax/parser.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/tokenizer.h"
#include "sql_syntax_corpus.h"

namespace {

using sql_syntax::AstStatement;
using sql_syntax::Grammar;

// Parses one text under the DuckDB grammar and moves out its only statement. On a parse failure,
// or a statement count other than one, it marks the benchmark as skipped and returns a
// default-built statement, so the caller keeps running but the run reports an error.
AstStatement parse_or_die(std::string_view sql, benchmark::State& state) {
  auto parsed = sql_syntax::parse_statements(sql, Grammar::DuckDb);
  if (!parsed.ok() || parsed->size() != 1) {
    state.SkipWithError("corpus statement does not parse");
    return {};
  }
  return std::move(parsed->front());
}

// Sums the lengths of all analytical statements and is recomputed at each call. The byte counters
// use it, so throughput is per input byte even in the print-only benchmark.
size_t corpus_bytes() {
  size_t n = 0;
  for (auto sql : tessaline_bench::kAnalyticalStatements) n += sql.size();
  return n;
}

// The number of corpus statements, which is the items count per iteration in the three corpus
// benchmarks.
constexpr int64_t kCorpusSize = static_cast<int64_t>(std::size(tessaline_bench::kAnalyticalStatements));

void BM_ParseCorpus(benchmark::State& state) {
  for (auto _ : state) {
    // Each statement is parsed fresh inside the timed loop, so building and freeing each tree are
    // both measured. DoNotOptimize keeps the unused result from being dropped.
    for (auto sql : tessaline_bench::kAnalyticalStatements) {
      auto parsed = sql_syntax::parse_statements(sql, Grammar::DuckDb);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCorpusSize);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(corpus_bytes()));
}
BENCHMARK(BM_ParseCorpus);

void BM_PrintCorpus(benchmark::State& state) {
  // The trees are built before the timed loop, so only printing is timed.
  std::vector<AstStatement> trees;
  for (auto sql : tessaline_bench::kAnalyticalStatements) trees.push_back(parse_or_die(sql, state));
  std::string out;
  for (auto _ : state) {
    for (const auto& tree : trees) {
      // Clearing keeps the string's capacity, so after the first pass printing seldom has to
      // allocate.
      out.clear();
      sql_syntax::print(tree, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kCorpusSize);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(corpus_bytes()));
}
BENCHMARK(BM_PrintCorpus);

void BM_ParsePrintCorpus(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    for (auto sql : tessaline_bench::kAnalyticalStatements) {
      auto parsed = sql_syntax::parse_statements(sql, Grammar::DuckDb);
      out.clear();
      sql_syntax::print(parsed->front(), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kCorpusSize);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(corpus_bytes()));
}
BENCHMARK(BM_ParsePrintCorpus);

void BM_ParsePrint2KB(benchmark::State& state) {
  const auto sql = tessaline_bench::kTwoKilobyteQuery;
  // This parse outside the loop only checks that the query parses; its tree is discarded.
  parse_or_die(sql, state);
  std::string out;
  for (auto _ : state) {
    auto parsed = sql_syntax::parse_statements(sql, Grammar::DuckDb);
    out.clear();
    sql_syntax::print(parsed->front(), out);
    benchmark::DoNotOptimize(out.data());
  }
  // One statement per iteration, so items per second equals statements per second.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sql.size()));
}
BENCHMARK(BM_ParsePrint2KB);

void BM_Parse2KB(benchmark::State& state) {
  const auto sql = tessaline_bench::kTwoKilobyteQuery;
  for (auto _ : state) {
    auto parsed = sql_syntax::parse_statements(sql, Grammar::DuckDb);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sql.size()));
}
BENCHMARK(BM_Parse2KB);

void BM_Print2KB(benchmark::State& state) {
  const AstStatement tree = parse_or_die(tessaline_bench::kTwoKilobyteQuery, state);
  std::string out;
  for (auto _ : state) {
    out.clear();
    sql_syntax::print(tree, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tessaline_bench::kTwoKilobyteQuery.size()));
}
BENCHMARK(BM_Print2KB);

// Copying a parsed tree (rewrites copy statements and expressions often).
void BM_Copy2KB(benchmark::State& state) {
  // The source tree is built once. Each iteration copies it, and the copy is destroyed at the end
  // of the iteration, so the time includes freeing it.
  const AstStatement tree = parse_or_die(tessaline_bench::kTwoKilobyteQuery, state);
  for (auto _ : state) {
    AstStatement copy = tree;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Copy2KB);

// The tokenizer alone over the 2 KB query (its share of a parse).
void BM_Tokenize2KB(benchmark::State& state) {
  const auto sql = tessaline_bench::kTwoKilobyteQuery;
  // The features and buffers are set up once. Clearing the tokens keeps their capacity, so the
  // loop measures tokenizing rather than vector growth.
  const auto& features = sql_syntax::grammar_features(Grammar::DuckDb);
  std::vector<sql_syntax::Token> tokens;
  sql_syntax::SyntaxError error;
  for (auto _ : state) {
    tokens.clear();
    if (!sql_syntax::tokenize(sql, features, tokens, error)) state.SkipWithError("tokenize failed");
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sql.size()));
}
BENCHMARK(BM_Tokenize2KB);

// Freeing a parsed tree (part of every parse's cost; the copy is made outside the timing).
void BM_Destroy2KB(benchmark::State& state) {
  const AstStatement tree = parse_or_die(tessaline_bench::kTwoKilobyteQuery, state);
  for (auto _ : state) {
    // Only the delete is timed. Pausing and resuming the timer in every iteration has an overhead
    // of its own, which can weigh on a short delete.
    state.PauseTiming();
    auto* copy = new AstStatement(tree);
    state.ResumeTiming();
    delete copy;
  }
}
BENCHMARK(BM_Destroy2KB);

}  // namespace

BENCHMARK_MAIN();
