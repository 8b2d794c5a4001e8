// Rewrites that change a query's shape so that a policy reaches a table the query reads
// indirectly. Each case is timed beside parsing plus printing the same statement in this binary,
// and its ratio to that baseline is the figure its target is written for.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_text.h"
#include "quorvel-core/rewriter/dimensions.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"

namespace {

namespace rw = quorvel::rewriter;

// ---- Dimension injection ----------------------------------------------------------------------
//
// BM_DimensionChainParsePrint: parse and print the query below.
// BM_DimensionChainCopy: copy the parsed query (the setup of each injection below).
// BM_DimensionChainInject/U: a rewriter holds one policy whose three dimensions form a chain
// (nation on the source, region on nation, continent on region), listed in reverse so that each
// pass joins one of them, and U policies on 200 unrelated tables; the catalog marks the dimension
// keys unique. One iteration copies the parsed
// query and joins the three dimensions with the plan compiled at registration. The rewrite works
// on the tree the statement was parsed into and prints it once whatever it changed, so the
// injection's own cost is Inject - Copy.
// Targets: (Inject/0 - Copy) at most 1x ParsePrint; U = 10000 within 20% of U = 0.

constexpr const char* kDimensionQuery =
    "SELECT s.id, s.region, s.amount FROM supplier AS s JOIN part AS p ON p.supplier_id = s.id "
    "WHERE s.amount > 0 AND p.kind = 'bolt'";

constexpr const char* kDimensionChainPolicy =
    "SOURCES supplier DIMENSIONS continent, region, nation CONSTRAINT continent.name <> 'none' AND "
    "continent.id = region.continent_id AND region.id = nation.region_id AND nation.id = supplier.nation_id "
    "ON FAIL REMOVE";

void BM_DimensionChainParsePrint(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = quorvel::sql::parse_query(kDimensionQuery);
    if (!parsed) state.SkipWithError("parse failed");
    const std::string printed = quorvel::sql::render_statement(parsed.value());
    benchmark::DoNotOptimize(printed.data());
  }
}

void BM_DimensionChainCopy(benchmark::State& state) {
  const sql_syntax::AstStatement parsed = quorvel::sql::parse_query(kDimensionQuery).value();
  for (auto _ : state) {
    sql_syntax::AstStatement statement = parsed;
    benchmark::DoNotOptimize(&statement);
  }
}

void BM_DimensionChainInject(benchmark::State& state) {
  const auto unrelated = static_cast<size_t>(state.range(0));
  rw::QuorvelRewriter rewriter;
  // Dimension keys marked unique, as a deployment's catalog has them.
  auto snapshot = quorvel::policy::CatalogSnapshot::from_json(
      R"({"unique_columns": [["nation", "id"], ["region", "id"], ["continent", "id"]]})");
  if (!snapshot) state.SkipWithError("bad catalog");
  rewriter.apply_catalog_snapshot(std::move(snapshot).value());
  for (size_t i = 0; i < unrelated; ++i) {
    const std::string table = "other_" + std::to_string(i % 200);
    auto policy = quorvel::policy::parse_policy_text("SOURCES " + table + " CONSTRAINT " + table + ".v" +
                                                     std::to_string(i) + " > 0 ON FAIL REMOVE");
    rewriter.register_policy(std::move(policy).value());
  }
  const auto id = rewriter.register_policy(quorvel::policy::parse_policy_text(kDimensionChainPolicy).value());
  const quorvel::policy_store::CompiledPolicy& entry = *rewriter.policy_store().entry(id);
  if (!entry.dimension_plan) state.SkipWithError("no compiled plan");
  const sql_syntax::AstStatement parsed = quorvel::sql::parse_query(kDimensionQuery).value();
  std::vector<std::string> warnings;
  size_t joins = 0;
  for (auto _ : state) {
    sql_syntax::AstStatement statement = parsed;
    auto& block = *statement.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
    warnings.clear();
    auto not_joined = rw::inject_policy_dimensions(block, entry.policy, rewriter.catalog(), warnings,
                                                   &*entry.dimension_plan);
    if (!not_joined || !not_joined.value().empty()) state.SkipWithError("injection failed");
    joins = block.from.front().joins.size();
    benchmark::DoNotOptimize(&statement);
  }
  state.counters["joins"] = static_cast<double>(joins);
}

BENCHMARK(BM_DimensionChainParsePrint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DimensionChainCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DimensionChainInject)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
