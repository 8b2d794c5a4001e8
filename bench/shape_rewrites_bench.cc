// The rewrites that change a query's shape (IN/EXISTS joins, ...), timed against what every
// statement costs anyway: parsing and printing it in the same binary.
//
// BM_ParsePrint/C: parse and print statement C once (the yardstick).
// BM_SemijoinJoins/C/U: the EXISTS rewrite, then the IN rewrite and its filters, on the SELECT
// block of statement C, with one Remove policy on `items` and U policies on 200 unrelated
// tables. A block that changes is copied first: BM_CopyBlock/C is that copy, to subtract.
// Statements C:
//   0  a block with a 20-conjunct WHERE and nothing to rewrite (an IN list, no subquery);
//   1  one IN conjunct over `items`;
//   2  one EXISTS conjunct over `items`.
// Targets ((time - BM_CopyBlock) / BM_ParsePrint of the same C): C = 0 at most 0.05x, C = 1 at most 1x, C = 2 at
// most 1.5x; U = 10000 within 1.2x of U = 0 for each C.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/in_exists_joins.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/render.h"

namespace {

namespace rw = quorvel::rewriter;
using quorvel::policy::PolicyIr;
using quorvel::policy::Resolution;

PolicyIr policy(std::string source, std::string constraint) {
  PolicyIr::Zvk zvk;
  zvk.sources = {std::move(source)};
  zvk.constraint = std::move(constraint);
  zvk.on_fail = Resolution::remove();
  return PolicyIr{std::move(zvk)};
}

void add_unrelated(rw::QuorvelRewriter& rewriter, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string table = "other_" + std::to_string(i % 200);
    rewriter.register_policy(policy(table, table + ".v" + std::to_string(i) + " > 0"));
  }
}

// ---- IN and EXISTS joins

std::string semijoin_statement(int64_t which) {
  if (which == 0) {
    std::string where = "o.id IN (1, 2, 3)";
    for (int i = 1; i < 20; ++i) where += " AND o.c" + std::to_string(i) + " > " + std::to_string(i);
    return "SELECT o.id, o.amount FROM orders AS o JOIN customers AS c ON o.cust_id = c.id WHERE " + where;
  }
  if (which == 1) {
    return "SELECT o.id, o.amount FROM orders AS o WHERE o.amount > 0 AND o.id IN (SELECT order_ref FROM items "
           "WHERE items.qty > 1)";
  }
  return "SELECT o.id, o.amount FROM orders AS o WHERE o.amount > 0 AND EXISTS (SELECT 1 FROM items WHERE "
         "items.order_ref = o.id AND items.qty > 5)";
}

void BM_ParsePrint(benchmark::State& state) {
  const std::string sql = semijoin_statement(state.range(0));
  for (auto _ : state) {
    auto parsed = quorvel::sql::parse_query(sql);
    if (!parsed) state.SkipWithError("parse failed");
    const std::string printed = quorvel::sql::render_statement(parsed.value());
    benchmark::DoNotOptimize(printed.data());
  }
}

// The SELECT block of statement `which`.
sql_syntax::AstSelectBlock semijoin_block(int64_t which) {
  sql_syntax::AstStatement parsed = quorvel::sql::parse_query(semijoin_statement(which)).value();
  return std::move(*parsed.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>());
}

// What BM_SemijoinJoins spends on copying (and dropping) the block it rewrites; subtract it.
void BM_CopyBlock(benchmark::State& state) {
  const sql_syntax::AstSelectBlock original = semijoin_block(state.range(0));
  for (auto _ : state) {
    sql_syntax::AstSelectBlock block = original;
    benchmark::DoNotOptimize(&block);
  }
}

void BM_SemijoinJoins(benchmark::State& state) {
  rw::QuorvelRewriter rewriter;
  add_unrelated(rewriter, static_cast<size_t>(state.range(1)));
  rewriter.register_policy(policy("items", "COUNT(DISTINCT items.supplier) >= 3"));
  const sql_syntax::AstSelectBlock original = semijoin_block(state.range(0));
  // A block with nothing to rewrite is never changed, so it is rewritten in place; the others
  // are copied first (BM_CopyBlock).
  const bool changes = state.range(0) != 0;
  sql_syntax::AstSelectBlock unchanged = original;
  // The walk hands its context down; making one copies an aggregate registry.
  rw::RewriteContext context;
  for (auto _ : state) {
    sql_syntax::AstSelectBlock copy;
    if (changes) copy = original;
    sql_syntax::AstSelectBlock& block = changes ? copy : unchanged;
    auto exists = rewriter.rewrite_exists_subqueries_as_joins_impl(block);
    auto in = rewriter.rewrite_in_subqueries_as_joins_impl(block);
    if (!exists || !in) state.SkipWithError("rewrite failed");
    if (!in.value().filters.empty()) {
      auto applied = rw::apply_in_semijoin_policy_filters(block, in.value().filters, false, context);
      if (!applied) state.SkipWithError("filters failed");
    }
    if (changes && exists.value().replacements.size() + in.value().replacements.size() != 1) {
      state.SkipWithError("expected one replaced conjunct");
    }
    benchmark::DoNotOptimize(&block);
  }
}

BENCHMARK(BM_ParsePrint)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyBlock)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SemijoinJoins)
    ->Args({0, 0})
    ->Args({0, 10000})
    ->Args({1, 0})
    ->Args({1, 10000})
    ->Args({2, 0})
    ->Args({2, 10000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
