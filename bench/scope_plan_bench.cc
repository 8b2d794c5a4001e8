// Planning and applying SELECT scopes.
//
// BM_ScopePlan/P/S/U: a rewriter holds P policies on `orders` whose left-hand sides differ
// pairwise (so dominance pruning keeps them all), nine in ten Remove and one in ten Kill, and U
// policies on 200 other tables. One iteration copies a statement of S blocks
// `SELECT o.id, o.amount FROM orders AS o JOIN customers AS c ON o.cid = c.id WHERE o.amount > 0`
// (UNION ALL), analyses, plans and applies every block and prints the statement once.
// "sql_bytes" is the printed length.
// Targets: each doubling of P (S = 16) or of S (P = 100) at most 2.3x time; U = 10000 within 25%
// of U = 0; sql_bytes at most 2.2x per doubling of P.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scope_plan.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/render.h"

namespace {

namespace rw = quorvel::rewriter;
using quorvel::policy::PolicyIr;
using quorvel::policy::Resolution;

PolicyIr policy(std::string source, std::string constraint, Resolution on_fail) {
  PolicyIr::Zvk zvk;
  zvk.sources = {std::move(source)};
  zvk.constraint = std::move(constraint);
  zvk.on_fail = std::move(on_fail);
  return PolicyIr{std::move(zvk)};
}

void collect_blocks(sql_syntax::AstQueryBody& body, std::vector<sql_syntax::AstSelectBlock*>& out) {
  if (auto* block = body.as<sql_syntax::AstSelectBlock>()) out.push_back(block);
  if (auto* set = body.as<sql_syntax::AstSetOperation>()) {
    collect_blocks(*set->left, out);
    collect_blocks(*set->right, out);
  }
}

void BM_ScopePlan(benchmark::State& state) {
  const auto policies = static_cast<size_t>(state.range(0));
  const auto blocks = static_cast<size_t>(state.range(1));
  const auto unrelated = static_cast<size_t>(state.range(2));
  rw::QuorvelRewriter rewriter;
  for (size_t i = 0; i < unrelated; ++i) {
    const std::string table = "other_" + std::to_string(i % 200);
    rewriter.register_policy(policy(table, table + ".v" + std::to_string(i) + " > 0", Resolution::remove()));
  }
  for (size_t i = 0; i < policies; ++i) {
    rewriter.register_policy(policy("orders", "orders.c" + std::to_string(i) + " > 0",
                                    i % 10 == 9 ? Resolution::kill() : Resolution::remove()));
  }
  std::string sql;
  for (size_t i = 0; i < blocks; ++i) {
    if (i > 0) sql += " UNION ALL ";
    sql += "SELECT o.id, o.amount FROM orders AS o JOIN customers AS c ON o.cid = c.id WHERE o.amount > 0";
  }
  const sql_syntax::AstStatement parsed = quorvel::sql::parse_query(sql).value();
  rw::RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  size_t bytes = 0;
  for (auto _ : state) {
    sql_syntax::AstStatement statement = parsed;
    std::vector<sql_syntax::AstSelectBlock*> selects;
    collect_blocks(*statement.as<sql_syntax::AstQuery>()->body, selects);
    for (sql_syntax::AstSelectBlock* block : selects) {
      const auto analysis = quorvel::sql::SelectAnalysis::from_select_with_id(*block, 0, rewriter.aggregate_registry());
      auto plan = rw::plan_select_rewrite(rewriter.policy_store(), rewriter.catalog(), nullptr, *block, analysis,
                                          context, {});
      if (!plan) state.SkipWithError("planning failed");
      auto applied = rw::apply_select_rewrite_plan(*block, std::move(plan).value(), analysis.is_aggregate, context,
                                                   rewriter.policy_store(), rewriter.catalog());
      if (!applied) state.SkipWithError("applying failed");
    }
    const std::string printed = quorvel::sql::render_statement(statement);
    bytes = printed.size();
    benchmark::DoNotOptimize(printed.data());
  }
  state.counters["sql_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ScopePlan)
    ->Args({50, 16, 0})
    ->Args({100, 16, 0})
    ->Args({200, 16, 0})
    ->Args({400, 16, 0})
    ->Args({100, 4, 0})
    ->Args({100, 8, 0})
    ->Args({100, 32, 0})
    ->Args({100, 64, 0})
    ->Args({100, 16, 10000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
