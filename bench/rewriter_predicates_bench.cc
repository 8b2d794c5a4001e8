// Building the pass predicates of one SELECT block, and dominance pruning.
//
// BM_BlockPredicates/A/U/G: a rewriter holds A applicable compiled policies on the two tables of
// an aliased join (each on its own quantity, so nothing is pruned) and U policies on unrelated
// tables. One iteration resolves the block's applicable policies, builds the predicate of each
// and ANDs them into the block (G = 1: the block aggregates, HAVING; G = 0: WHERE), on a fresh
// copy of the block. "per_policy" is the time per applicable policy.
// Targets: per_policy at A = 100 at most 1.25 x that at A = 10; U = 10000 within 25% of U = 0.
//
// BM_DominancePruning/N/L: N Applies threshold entries, Remove and Kill mixed, all with cached
// thresholds, pruned once per iteration. L = 0: all on one quantity; L = 1: every quantity
// distinct; L = 2: ten quantities. Target: linear, time(10N) <= 12 x time(N).

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/dominance.h"
#include "quorvel-core/rewriter/filter_builders.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"

namespace {

namespace rw = quorvel::rewriter;
using quorvel::policy::PolicyIr;
using quorvel::policy::Resolution;

PolicyIr policy(std::vector<std::string> sources, std::string constraint, Resolution on_fail) {
  PolicyIr::Zvk zvk;
  zvk.sources = std::move(sources);
  zvk.constraint = std::move(constraint);
  zvk.on_fail = std::move(on_fail);
  return PolicyIr{std::move(zvk)};
}

sql_syntax::AstSelectBlock block_of(const char* sql) {
  auto statement = quorvel::sql::parse_query(sql);
  return std::move(*statement.value().as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>());
}

void BM_BlockPredicates(benchmark::State& state) {
  const auto applicable = static_cast<size_t>(state.range(0));
  const auto unrelated = static_cast<size_t>(state.range(1));
  const bool aggregating = state.range(2) != 0;
  rw::QuorvelRewriter rewriter;
  for (size_t i = 0; i < unrelated; ++i) {
    const std::string table = "other_" + std::to_string(i % 500);
    rewriter.register_policy(
        policy({table}, "count(DISTINCT " + table + ".u" + std::to_string(i) + ") >= 3", Resolution::remove()));
  }
  for (size_t i = 0; i < applicable; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0: rewriter.register_policy(policy({"orders"}, "sum(orders.a" + n + ") < 1000", Resolution::remove())); break;
      case 1:
        rewriter.register_policy(
            policy({"customers"}, "count(DISTINCT customers.b" + n + ") >= 2", Resolution::kill()));
        break;
      default:
        rewriter.register_policy(policy({"orders", "customers"},
                                        "max(orders.c" + n + ") <= 50 AND customers.region = 'EU'",
                                        Resolution::remove()));
    }
  }
  const sql_syntax::AstSelectBlock block =
      aggregating ? block_of("SELECT o.cid, count(*) FROM orders AS o JOIN customers AS c ON c.id = o.cid "
                             "WHERE o.id > 0 GROUP BY o.cid")
                  : block_of("SELECT o.id, c.name FROM orders AS o JOIN customers AS c ON c.id = o.cid WHERE o.id > 0");
  const quorvel::sql::SelectAnalysis analysis =
      quorvel::sql::SelectAnalysis::from_select_with_id(block, 0, rewriter.aggregate_registry());
  rw::RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  const rw::PolicyIdSet none;

  for (auto _ : state) {
    sql_syntax::AstSelectBlock copy = block;
    const rw::ScopePolicyResolution resolved = rw::resolve_scope_policies(
        rewriter.policy_store(), analysis.table_scope.direct_tables, std::nullopt, false, none, none);
    for (const rw::ApplicablePolicy& entry : resolved.applicable) {
      const PolicyIr::Zvk& zvk = entry.policy->zvk();
      const rw::ConstraintExprCtx ctx{rewriter.policy_store(), entry.id, nullptr};
      auto predicate = rw::build_zvk_filter_expr(zvk.sources, zvk.constraint, zvk.sink_alias, zvk.source_aliases,
                                                 false, context, analysis.table_scope, analysis.is_aggregate, ctx);
      if (!predicate) {
        state.SkipWithError("predicate failed");
        return;
      }
      (void)rw::add_filter(copy, std::move(predicate).value(), analysis.is_aggregate);
    }
    if (resolved.applicable.size() != applicable) {
      state.SkipWithError("unexpected applicable count");
      return;
    }
    benchmark::DoNotOptimize(copy);
  }
  state.counters["per_policy"] = benchmark::Counter(static_cast<double>(applicable),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_BlockPredicates)
    ->ArgsProduct({{1, 10, 100}, {0, 10000}, {0, 1}})
    ->ArgNames({"applicable", "unrelated", "aggregating"})
    ->Unit(benchmark::kMicrosecond);

void BM_DominancePruning(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto layout = state.range(1);
  quorvel::policy_store::PolicyStore store;
  for (size_t i = 0; i < n; ++i) {
    const size_t quantity = layout == 0 ? 0 : layout == 1 ? i : i % 10;
    const std::string bound = std::to_string((i * 7919) % 1000);
    store.register_maybe_parsed(policy({"t"}, "count(DISTINCT t.q" + std::to_string(quantity) + ") > " + bound,
                                       i % 2 == 0 ? Resolution::remove() : Resolution::kill()),
                                std::nullopt);
  }
  rw::ApplicablePolicies list;
  list.reserve(n);
  for (quorvel::policy_store::PolicyId id = 0; id < n; ++id) {
    list.push_back(rw::ApplicablePolicy{&store.entry(id)->policy, id, rw::ApplicabilityVerdict::Applies});
  }
  for (auto _ : state) {
    rw::DominancePruneResult result = rw::prune_dominated_applicable_with_store(store, list);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DominancePruning)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1, 2}})
    ->ArgNames({"thresholds", "layout"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
