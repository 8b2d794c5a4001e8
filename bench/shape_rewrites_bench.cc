// Rewrites that change a query's shape so that a policy reaches a table the query reads
// indirectly. Each case is timed beside parsing plus printing the same statement in this binary,
// and its ratio to that baseline is the figure its target is written for.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy/policy_text.h"
#include "quorvel-core/rewriter/derived_propagation.h"
#include "quorvel-core/rewriter/dimensions.h"
#include "quorvel-core/rewriter/in_exists_joins.h"
#include "quorvel-core/rewriter/limit_first.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/statement_candidates.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/sql/samples.h"
#include "quorvel-core/sql/statement_reads.h"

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

// ---- IN and EXISTS joins ----------------------------------------------------------------------
//
// BM_SemijoinParsePrint/C: parse and print statement C once (the yardstick).
// BM_SemijoinCopy/C: copy (and drop) the SELECT block of statement C, the setup of each rewrite
// below.
// BM_SemijoinJoins/C/U: the EXISTS rewrite, then the IN rewrite and its filters, on the SELECT
// block of statement C, with one Remove policy on `items` and U policies on 200 unrelated
// tables, and the request's kept candidates as the walk passes them.
// A block that changes is copied first, so the rewrite's own cost is SemijoinJoins -
// SemijoinCopy; a block with nothing to rewrite is rewritten in place.
// Statements C:
//   0  a block with a 20-conjunct WHERE and nothing to rewrite (an IN list, no subquery);
//   1  one IN conjunct over `items`;
//   2  one EXISTS conjunct over `items`.
// Targets (own cost / ParsePrint of the same C): C = 0 at most 0.05x, C = 1 at most 1x, C = 2 at
// most 1.5x; U = 10000 within 1.2x of U = 0 for each C.
//
// ---- Derived-table propagation --------------------------------------------------------------
//
// U: policies on 200 unrelated tables.
// BM_DerivedPlanApply/Q/U: one iteration copies statement Q (0: the smallest such query,
//   SELECT d.region, SUM(d.amount) FROM (SELECT o.region, o.amount FROM orders AS o) AS d
//   GROUP BY d.region; 2: a report-sized one) with two Remove policies on orders, plans the
//   propagation (with the policy facts and the request's kept candidates, as the walk does),
//   appends the hidden columns and adds the parent HAVING. BM_DerivedCopyOnly/Q and
//   BM_DerivedPlanOnly/Q split that time up.
//   Target: (PlanApply/Q/0 - CopyOnly/Q) at most 1x BM_DerivedParsePrint/Q.
// BM_DerivedNoEligible/U: plans an aggregating block with a 20-conjunct WHERE and no derived
//   table; nothing to do, no candidate lookup. Target: at most 0.05x BM_DerivedParsePrint/1.
// Both: U = 10000 within 1.2x of U = 0.

using quorvel::policy::PolicyIr;
using quorvel::policy::Resolution;

PolicyIr remove_policy(std::string source, std::string constraint) {
  PolicyIr::Zvk zvk;
  zvk.sources = {std::move(source)};
  zvk.constraint = std::move(constraint);
  zvk.on_fail = Resolution::remove();
  return PolicyIr{std::move(zvk)};
}

void add_semijoin_unrelated(rw::QuorvelRewriter& rewriter, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string table = "other_" + std::to_string(i % 200);
    rewriter.register_policy(remove_policy(table, table + ".v" + std::to_string(i) + " > 0"));
  }
}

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

void BM_SemijoinParsePrint(benchmark::State& state) {
  const std::string sql = semijoin_statement(state.range(0));
  for (auto _ : state) {
    auto parsed = quorvel::sql::parse_query(sql);
    if (!parsed) state.SkipWithError("parse failed");
    const std::string printed = quorvel::sql::render_statement(parsed.value());
    benchmark::DoNotOptimize(printed.data());
  }
}

void add_unrelated(rw::QuorvelRewriter& rewriter, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string table = "other_" + std::to_string(i % 200);
    rewriter.register_policy(remove_policy(table, "SUM(" + table + ".v" + std::to_string(i) + ") > 0"));
  }
}

sql_syntax::AstSelectBlock& body(sql_syntax::AstStatement& statement) {
  return *statement.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
}

// Arg 0: the smallest such query; arg 2: a report-sized one (more columns, filters, ordering).
const std::string& derived_sql(int64_t which) {
  static const std::string small =
      "SELECT d.region, SUM(d.amount) FROM (SELECT o.region, o.amount FROM orders AS o) AS d GROUP BY d.region";
  static const std::string report =
      "SELECT d.region, d.channel, SUM(d.amount) AS total, AVG(d.amount) AS mean, COUNT(*) AS n, MAX(d.placed_at) "
      "FROM (SELECT o.region, o.channel, o.amount, o.placed_at, o.status, o.cid FROM orders AS o WHERE o.status <> "
      "'cancelled' AND o.amount > 0 AND o.placed_at >= DATE '2024-01-01') AS d WHERE d.channel IN ('web', 'store') "
      "GROUP BY d.region, d.channel ORDER BY total DESC LIMIT 20";
  return which == 0 ? small : report;
}

const std::string& no_derived_sql() {
  static const std::string sql = [] {
    std::string text = "SELECT o.region, SUM(o.amount) FROM orders AS o JOIN customers AS c ON o.cid = c.id WHERE ";
    for (int i = 0; i < 20; ++i) text += (i > 0 ? " AND o.c" : "o.c") + std::to_string(i) + " > " + std::to_string(i);
    return text + " GROUP BY o.region";
  }();
  return sql;
}

// Arg 0 and 2: the derived-table statements; arg 1: the block without a derived table.
void BM_DerivedParsePrint(benchmark::State& state) {
  const std::string& sql = state.range(0) == 1 ? no_derived_sql() : derived_sql(state.range(0));
  for (auto _ : state) {
    auto parsed = quorvel::sql::parse_query(sql);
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
void BM_SemijoinCopy(benchmark::State& state) {
  const sql_syntax::AstSelectBlock original = semijoin_block(state.range(0));
  for (auto _ : state) {
    sql_syntax::AstSelectBlock block = original;
    benchmark::DoNotOptimize(&block);
  }
}

void BM_SemijoinJoins(benchmark::State& state) {
  rw::QuorvelRewriter rewriter;
  add_semijoin_unrelated(rewriter, static_cast<size_t>(state.range(1)));
  rewriter.register_policy(remove_policy("items", "COUNT(DISTINCT items.supplier) >= 3"));
  const sql_syntax::AstSelectBlock original = semijoin_block(state.range(0));
  // A block with nothing to rewrite is never changed, so it is rewritten in place; the others
  // are copied first (BM_SemijoinCopy).
  const bool changes = state.range(0) != 0;
  sql_syntax::AstSelectBlock unchanged = original;
  // The walk hands its context down; making one copies an aggregate registry.
  rw::RewriteContext context;
  // As the pipeline tells the walk: a sample can be met only from the block or a policy text.
  const bool sample_possible =
      rewriter.policy_store().sampling_text_count() != 0 || quorvel::sql::draws_sample(&original);
  // The request's candidate lookup over the statement's reads, made once per statement for its
  // scopes whatever they hold; the walk passes it to both rewrites.
  const quorvel::sql::StatementReads reads =
      quorvel::sql::collect_statement_reads(quorvel::sql::parse_query(semijoin_statement(state.range(0))).value());
  rw::StatementCandidates kept;
  kept.store = &rewriter.policy_store();
  kept.tables = &reads.tables;
  auto kept_ids = rewriter.policy_store().candidate_scope_lookup(reads.tables, nullptr, false).iter();
  while (const std::optional<quorvel::policy_store::PolicyId> id = kept_ids.next()) kept.ids.push_back(*id);
  for (auto _ : state) {
    sql_syntax::AstSelectBlock copy;
    if (changes) copy = original;
    sql_syntax::AstSelectBlock& block = changes ? copy : unchanged;
    auto exists = rewriter.rewrite_exists_subqueries_as_joins_impl(block, &kept, sample_possible);
    auto in = rewriter.rewrite_in_subqueries_as_joins_impl(block, &kept, sample_possible);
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

BENCHMARK(BM_SemijoinParsePrint)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SemijoinCopy)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SemijoinJoins)
    ->Args({0, 0})
    ->Args({0, 10000})
    ->Args({1, 0})
    ->Args({1, 10000})
    ->Args({2, 0})
    ->Args({2, 10000})
    ->Unit(benchmark::kMicrosecond);
// The request's candidate lookup over the statement's reads, as the pipeline keeps it for the
// walk, which hands it to the derived tables' planning.
struct KeptCandidates {
  quorvel::sql::StatementReads reads;
  rw::StatementCandidates candidates;

  KeptCandidates(const rw::QuorvelRewriter& rewriter, const sql_syntax::AstStatement& statement)
      : reads(quorvel::sql::collect_statement_reads(statement)) {
    candidates.store = &rewriter.policy_store();
    candidates.tables = &reads.tables;
    auto ids = rewriter.policy_store().candidate_scope_lookup(reads.tables, nullptr, false).iter();
    while (const std::optional<quorvel::policy_store::PolicyId> id = ids.next()) candidates.ids.push_back(*id);
  }
};

// The copy of the statement that BM_DerivedPlanApply makes each iteration (apply changes it).
void BM_DerivedCopyOnly(benchmark::State& state) {
  const sql_syntax::AstStatement parsed = quorvel::sql::parse_query(derived_sql(state.range(0))).value();
  for (auto _ : state) {
    sql_syntax::AstStatement statement = parsed;
    benchmark::DoNotOptimize(&statement);
  }
}

// Planning alone, on the parsed statement.
void BM_DerivedPlanOnly(benchmark::State& state) {
  rw::QuorvelRewriter rewriter;
  rewriter.register_policy(remove_policy("orders", "COUNT(DISTINCT orders.user_id) >= 5"));
  rewriter.register_policy(remove_policy("orders", "SUM(orders.amount) >= 100"));
  sql_syntax::AstStatement statement = quorvel::sql::parse_query(derived_sql(state.range(0))).value();
  const KeptCandidates kept(rewriter, statement);
  for (auto _ : state) {
    auto prep = rw::plan_derived_policy_propagations(rewriter.policy_store(), body(statement), rewriter.aggregate_registry(),
                                                  nullptr, &rewriter.derived_policy_facts(), &kept.candidates);
    benchmark::DoNotOptimize(prep);
  }
}

void BM_DerivedPlanApply(benchmark::State& state) {
  rw::QuorvelRewriter rewriter;
  add_unrelated(rewriter, static_cast<size_t>(state.range(1)));
  rewriter.register_policy(remove_policy("orders", "COUNT(DISTINCT orders.user_id) >= 5"));
  rewriter.register_policy(remove_policy("orders", "SUM(orders.amount) >= 100"));
  const sql_syntax::AstStatement parsed = quorvel::sql::parse_query(derived_sql(state.range(0))).value();
  const KeptCandidates kept(rewriter, parsed);
  for (auto _ : state) {
    sql_syntax::AstStatement statement = parsed;
    sql_syntax::AstSelectBlock& block = body(statement);
    auto prep = rw::plan_derived_policy_propagations(rewriter.policy_store(), block, rewriter.aggregate_registry(), nullptr,
                                                  &rewriter.derived_policy_facts(), &kept.candidates);
    if (!prep || !prep.value()) {
      state.SkipWithError("nothing planned");
      break;
    }
    if (!rw::apply_derived_hidden_projections(block, *prep.value())) state.SkipWithError("apply failed");
    rw::apply_derived_parent_having(block, std::move(prep.value()->parent_predicates));
    benchmark::DoNotOptimize(block.having.get());
  }
}

void BM_DerivedNoEligible(benchmark::State& state) {
  rw::QuorvelRewriter rewriter;
  add_unrelated(rewriter, static_cast<size_t>(state.range(0)));
  rewriter.register_policy(remove_policy("orders", "SUM(orders.amount) >= 100"));
  sql_syntax::AstStatement statement = quorvel::sql::parse_query(no_derived_sql()).value();
  const sql_syntax::AstSelectBlock& block = body(statement);
  for (auto _ : state) {
    auto prep = rw::plan_derived_policy_propagations(rewriter.policy_store(), block, rewriter.aggregate_registry(), nullptr,
                                                  &rewriter.derived_policy_facts());
    if (!prep || prep.value()) state.SkipWithError("unexpected plan");
    benchmark::DoNotOptimize(prep);
  }
}

BENCHMARK(BM_DerivedParsePrint)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DerivedCopyOnly)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DerivedPlanOnly)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DerivedPlanApply)->Args({0, 0})->Args({0, 10000})->Args({2, 0})->Args({2, 10000})->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_DerivedNoEligible)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---- Limit-first wrapper -----------------------------------------------------------------------
//
// Rows timed against BM_LimitFirstParsePrint; U: active policies on 200 unrelated tables, which
// must stay within 1.2x of none.
//   BM_LimitFirstDeclines/U: the walk's entry on a LIMIT query whose tables have no policy
//     (eligibility only; nothing is copied or walked): at most 0.05x. With no active policy at
//     all (U = 0) it stops before reading the tables; U = 1 is the lookup that U = 10000 scales.
//   BM_LimitFirstBuild/U: build_limited_policy_wrapper with 2 policies on the block's tables
//     (one hidden column, one read from a returned column), the query copy included: at most 2x.
//   BM_LimitFirstCopy: that copy alone (the wrapper takes the query by value), to subtract.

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
