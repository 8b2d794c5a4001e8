// Rewrites that change a query's shape, each timed against parsing plus printing the same
// statement in this binary (the *ParsePrint rows). Every case also runs with 10,000 active
// policies on unrelated tables (last argument), which must stay within 1.2x of none.
//
// Limit-first (targets against BM_LimitFirstParsePrint):
//   BM_LimitFirstDeclines/U: the walk's entry on a LIMIT query whose tables have no policy
//     (eligibility only; nothing is copied or walked): at most 0.05x. With no active policy at
//     all (U = 0) it stops before reading the tables; U = 1 is the lookup that U = 10000 scales.
//   BM_LimitFirstBuild/U: build_limited_policy_wrapper with 2 policies on the block's tables
//     (one hidden column, one read from a returned column), the query copy included: at most 2x.
//   BM_LimitFirstCopy: that copy alone (the wrapper takes the query by value), to subtract.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/limit_first.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"

namespace {

namespace rw = quorvel::rewriter;

// ---- Limit-first

namespace limit_first_rows {

using quorvel::policy::PolicyIr;
using quorvel::policy::Resolution;

constexpr const char* kLimitedQuery =
    "SELECT o.id, o.amount, c.name FROM orders AS o JOIN customers AS c ON c.id = o.cust_id "
    "WHERE o.amount > 10 AND o.region <> 'XX' ORDER BY o.id DESC, c.name LIMIT 20";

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

void BM_LimitFirstParsePrint(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = quorvel::sql::parse_query(kLimitedQuery);
    const std::string printed = quorvel::sql::render_statement(parsed.value());
    benchmark::DoNotOptimize(printed.data());
  }
}

void BM_LimitFirstCopy(benchmark::State& state) {
  const sql_syntax::AstStatement statement = quorvel::sql::parse_query(kLimitedQuery).value();
  const auto& query = *statement.as<sql_syntax::AstQuery>();
  for (auto _ : state) {
    sql_syntax::AstQuery copy = query;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_LimitFirstDeclines(benchmark::State& state) {
  rw::QuorvelRewriter rewriter;
  add_unrelated(rewriter, static_cast<size_t>(state.range(0)));
  const sql_syntax::AstStatement statement = quorvel::sql::parse_query(kLimitedQuery).value();
  const auto& query = *statement.as<sql_syntax::AstQuery>();
  rw::RewriteContext context;
  auto walk = [](sql_syntax::AstQuery&, rw::RewriteContext&) { return rw::ok_status(); };
  for (auto _ : state) {
    auto out = rw::wrap_limited_policy_query(rewriter, query, context, walk);
    if (!out || out.value()) state.SkipWithError("the query was wrapped");
    benchmark::DoNotOptimize(out);
  }
}

void BM_LimitFirstBuild(benchmark::State& state) {
  rw::QuorvelRewriter rewriter;
  add_unrelated(rewriter, static_cast<size_t>(state.range(0)));
  rewriter.register_policy(policy("orders", "orders.user_id <> 2"));
  rewriter.register_policy(policy("customers", "customers.name <> 'bob'"));
  const sql_syntax::AstStatement statement = quorvel::sql::parse_query(kLimitedQuery).value();
  const auto& query = *statement.as<sql_syntax::AstQuery>();
  const rw::RewriteContext context;
  for (auto _ : state) {
    auto out = rw::build_limited_policy_wrapper(rewriter, query, context, rw::kLimitedCte, {});
    if (!out || !out.value()) state.SkipWithError("no wrapper");
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_LimitFirstParsePrint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LimitFirstCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LimitFirstDeclines)->Arg(0)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LimitFirstBuild)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace limit_first_rows

}  // namespace

BENCHMARK_MAIN();
