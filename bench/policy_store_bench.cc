// Candidate lookup and registration through the policy store.
//
// A store of P policies is filled by ordinary registration (each constraint compiled by the
// store). The queried tables {orders, customers} carry C candidates between them, dealt over
// the single-source slot of each table and the source set {orders, customers}, at ids spread
// over the whole registration history; every other policy reads one of many other tables or
// a pair of them, and a tenth of all policies are deactivated. One iteration of a lookup
// benchmark is one lookup read to the end. "per_candidate" is the time per yielded id; lookup
// cost should follow C, not P.
//
// Families:
//   BM_StoreCandidateLookup/P/C   candidate_scope_lookup (no sink, covered sets), merged and read
//                                 C <= 100: every queried index is a list; C = 3000: bitmaps
//   BM_StoreEnforcementLookup/P/C enforcement_candidate_lookup, read to the end
//   BM_StoreCandidateIds/P/C      candidate_ids_for_tables (collected into a vector)
//   BM_RegisterCompiling/N        N registrations into a fresh store, each compiling its constraint
//   BM_RegisterPrecompiled/N      the same with the compiled constraints handed in

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/policy/policy_compile.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/sql/dialect.h"

namespace {

using quorvel::names::TableKey;
using quorvel::policy::PolicyIr;
using quorvel::policy_store::PolicyId;
using quorvel::policy_store::PolicyIndexMergeIter;
using quorvel::policy_store::PolicyStore;

constexpr size_t kPoliciesPerOtherTable = 50;

PolicyIr policy_of(std::vector<std::string> sources, size_t n) {
  PolicyIr::Zvk zvk;
  const std::string& first = sources.front();
  zvk.constraint = "count(DISTINCT " + first + ".c" + std::to_string(n % 5) + ") > " + std::to_string(n % 100);
  if (sources.size() > 1) zvk.constraint += " AND max(" + sources[1] + ".v) < 9";
  zvk.sources = std::move(sources);
  zvk.on_fail = n % 3 == 0 ? quorvel::policy::Resolution::kill() : quorvel::policy::Resolution::remove();
  return PolicyIr{std::move(zvk)};
}

// The policies of the synthetic store, in registration order.
std::vector<PolicyIr> synthetic_policies(size_t policies, size_t candidates) {
  std::vector<PolicyIr> out;
  out.reserve(policies);
  const size_t other_tables = policies / kPoliciesPerOtherTable + 2;
  const size_t stride = candidates == 0 ? policies + 1 : policies / candidates;
  size_t next_candidate = 0;
  size_t dealt = 0;
  for (size_t id = 0; id < policies; ++id) {
    if (dealt < candidates && id == next_candidate) {
      switch (dealt % 3) {
        case 0: out.push_back(policy_of({"orders"}, id)); break;
        case 1: out.push_back(policy_of({"customers"}, id)); break;
        default: out.push_back(policy_of({"orders", "customers"}, id)); break;
      }
      ++dealt;
      next_candidate += stride;
    } else if (id % 4 == 0) {
      out.push_back(policy_of({"t" + std::to_string(id % other_tables), "t" + std::to_string((id / 4) % other_tables)},
                              id));
    } else {
      out.push_back(policy_of({"t" + std::to_string(id % other_tables)}, id));
    }
  }
  return out;
}

struct SyntheticStore {
  SyntheticStore(size_t policies, size_t candidates) {
    for (PolicyIr& policy : synthetic_policies(policies, candidates)) {
      store.register_maybe_parsed(std::move(policy), std::nullopt);
    }
    queried = {store.intern_table_key("orders"), store.intern_table_key("customers")};
    // Deactivate a tenth of the policies that are not candidates.
    const std::vector<PolicyId> found = store.candidate_ids_for_tables(queried);
    size_t next = 0;
    for (PolicyId id = 0; id < policies; ++id) {
      if (next < found.size() && found[next] == id) {
        ++next;
        continue;
      }
      if (id % 10 == 5) store.deactivate(id);
    }
    expected = found.size();
  }

  bool queried_bitmaps() const {
    auto slot = store.candidate_by_source().find(queried[0]);
    return slot != store.candidate_by_source().end() && slot->second.is_bitmap();
  }

  PolicyStore store;
  std::vector<TableKey> queried;
  size_t expected = 0;
};

// Stores are costly to fill; each configuration builds its store once.
const SyntheticStore& store_for(size_t policies, size_t candidates) {
  static std::map<std::pair<size_t, size_t>, std::unique_ptr<SyntheticStore>> stores;
  auto& slot = stores[{policies, candidates}];
  if (!slot) slot = std::make_unique<SyntheticStore>(policies, candidates);
  return *slot;
}

void report(benchmark::State& state, size_t candidates) {
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["per_candidate"] = benchmark::Counter(
      static_cast<double>(candidates), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

size_t drain(PolicyIndexMergeIter it) {
  size_t found = 0;
  while (std::optional<PolicyId> id = it.next()) {
    benchmark::DoNotOptimize(*id);
    ++found;
  }
  return found;
}

void BM_StoreCandidateLookup(benchmark::State& state) {
  const SyntheticStore& s = store_for(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  state.SetLabel(s.queried_bitmaps() ? "bitmaps" : "lists");
  size_t found = 0;
  for (auto _ : state) found = drain(s.store.candidate_scope_lookup(s.queried, nullptr, false).iter());
  if (found != s.expected) state.SkipWithError("lookup found the wrong number of candidates");
  report(state, found);
}

void BM_StoreEnforcementLookup(benchmark::State& state) {
  const SyntheticStore& s = store_for(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  state.SetLabel(s.queried_bitmaps() ? "bitmaps" : "lists");
  size_t found = 0;
  for (auto _ : state) found = drain(s.store.enforcement_candidate_lookup(s.queried).iter());
  report(state, found);
}

void BM_StoreCandidateIds(benchmark::State& state) {
  const SyntheticStore& s = store_for(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  state.SetLabel(s.queried_bitmaps() ? "bitmaps" : "lists");
  size_t found = 0;
  for (auto _ : state) {
    std::vector<PolicyId> ids = s.store.candidate_ids_for_tables(s.queried);
    found = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  report(state, found);
}

void lookup_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"policies", "candidates"});
  for (int64_t policies : {10, 1000, 100000}) {
    for (int64_t candidates : {1, 10, 100}) {
      if (candidates <= policies) b->Args({policies, candidates});
    }
  }
  b->Args({100000, 3000});
}
BENCHMARK(BM_StoreCandidateLookup)->Apply(lookup_args);
BENCHMARK(BM_StoreEnforcementLookup)->Apply(lookup_args);
BENCHMARK(BM_StoreCandidateIds)->Apply(lookup_args);

void BM_RegisterCompiling(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const std::vector<PolicyIr> policies = synthetic_policies(count, count / 10);
  for (auto _ : state) {
    PolicyStore store;
    for (const PolicyIr& policy : policies) store.register_maybe_parsed(policy, std::nullopt);
    benchmark::DoNotOptimize(store.active_count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_RegisterCompiling)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RegisterPrecompiled(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const std::vector<PolicyIr> policies = synthetic_policies(count, count / 10);
  const auto registry = quorvel::sql::AggregateRegistry::for_dialect(quorvel::sql::SqlDialect::DuckDb);
  std::vector<quorvel::policy::ParsedPolicyConstraint> parsed;
  for (const PolicyIr& policy : policies) {
    parsed.push_back(quorvel::policy::parse_policy_constraint_with_registry(policy.zvk().constraint, registry).value());
  }
  for (auto _ : state) {
    PolicyStore store;
    for (size_t i = 0; i < count; ++i) store.register_maybe_parsed(policies[i], parsed[i]);
    benchmark::DoNotOptimize(store.active_count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_RegisterPrecompiled)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
