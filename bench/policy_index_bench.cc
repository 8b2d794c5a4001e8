// Merged candidate iteration over policy indexes.
//
// A synthetic store of P policies is laid out the way registration files them: the queried
// tables (orders, customers) carry C candidates between them, dealt over the single-source
// index of each table and the source set {orders, customers}, with ids spread over the whole
// registration history; every other policy sits under one of many other tables or other
// two-table source sets. One benchmark iteration is one lookup as the store runs it: probe the
// single-source map per table, ask the source-set index for the covered sets, build the merged
// view and read it to the end. The "per_candidate" counter is the time per yielded id. Lookup
// cost should follow C, not P.
//
// Families:
//   BM_MergedLookup/P/C       C <= 100: every queried index is a list
//                             C >= 1536: the queried indexes are bitmaps
//   BM_MergedLookupMixed/P/C  one bitmap index (C ids) merged with two small lists
//   BM_CollectActiveSorted/N  one index of N ids read alone, a tenth of them inactive
//   BM_PushIds/N              filling one index with N ids (lists up to 511, then a bitmap)

#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy_store/policy_index.h"
#include "quorvel-core/policy_store/source_set_index.h"

namespace {

using quorvel::names::TableKey;
using quorvel::policy_store::ActiveSet;
using quorvel::policy_store::MergedPolicyIndexView;
using quorvel::policy_store::PolicyId;
using quorvel::policy_store::PolicyIndex;
using quorvel::policy_store::PolicyIndexMergeIter;
using quorvel::policy_store::SourceSetPolicyIndex;

// The indexes and active flags of a store of `policies` policies, `candidates` of which a
// lookup of {orders, customers} finds. Built once per benchmark configuration.
struct SyntheticStore {
  static constexpr size_t kPoliciesPerOtherTable = 50;

  SyntheticStore(size_t policies, size_t candidates) : active(policies, 1) {
    const TableKey orders = TableKey::from_source("orders");
    const TableKey customers = TableKey::from_source("customers");
    queried = {orders, customers};
    std::vector<TableKey> others;
    for (size_t t = 0; t < policies / kPoliciesPerOtherTable + 2; ++t) {
      others.push_back(TableKey::from_source("t" + std::to_string(t)));
    }
    // Candidates at evenly spread ids, dealt round-robin over orders, customers and the set
    // {orders, customers}; every fourth other policy reads two other tables.
    const size_t stride = candidates == 0 ? policies + 1 : policies / candidates;
    size_t next_candidate = 0;
    size_t dealt = 0;
    for (PolicyId id = 0; id < policies; ++id) {
      if (dealt < candidates && id == next_candidate) {
        switch (dealt % 3) {
          case 0: by_source[orders].push_id(id); break;
          case 1: by_source[customers].push_id(id); break;
          default: source_sets.register_policy(queried, id); break;
        }
        ++dealt;
        next_candidate += stride;
      } else if (id % 4 == 0) {
        const std::array<TableKey, 2> pair = {others[id % others.size()], others[(id / 4) % others.size()]};
        source_sets.register_policy(pair, id);
      } else {
        by_source[others[id % others.size()]].push_id(id);
      }
    }
  }

  ActiveSet active_set() const { return ActiveSet(active); }

  bool queried_bitmaps() const {
    auto found = by_source.find(queried[0]);
    return found != by_source.end() && found->second.is_bitmap();
  }

  std::vector<uint8_t> active;
  std::vector<TableKey> queried;
  absl::flat_hash_map<TableKey, PolicyIndex> by_source;
  SourceSetPolicyIndex source_sets;
};

void report(benchmark::State& state, size_t candidates) {
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["per_candidate"] = benchmark::Counter(
      static_cast<double>(candidates), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MergedLookup(benchmark::State& state) {
  const auto policies = static_cast<size_t>(state.range(0));
  const auto candidates = static_cast<size_t>(state.range(1));
  const SyntheticStore store(policies, candidates);
  state.SetLabel(store.queried_bitmaps() ? "bitmaps" : "lists");
  size_t found = 0;
  for (auto _ : state) {
    MergedPolicyIndexView view(store.active_set());
    for (const TableKey& table : store.queried) {
      if (auto slot = store.by_source.find(table); slot != store.by_source.end()) view.add(slot->second);
    }
    for (const PolicyIndex* index : store.source_sets.index_lists_for(store.queried, false)) view.add(*index);
    PolicyIndexMergeIter it = view.iter();
    found = 0;
    while (std::optional<PolicyId> id = it.next()) {
      benchmark::DoNotOptimize(*id);
      ++found;
    }
  }
  if (found != candidates) state.SkipWithError("lookup found the wrong number of candidates");
  report(state, candidates);
}
BENCHMARK(BM_MergedLookup)
    ->ArgNames({"policies", "candidates"})
    ->Args({10, 1})
    ->Args({10, 10})
    ->Args({1000, 1})
    ->Args({1000, 10})
    ->Args({1000, 100})
    ->Args({100000, 1})
    ->Args({100000, 10})
    ->Args({100000, 100})
    ->Args({100000, 1536})
    ->Args({100000, 10000});

// Merges plain indexes (no store layout around them).
void run_merge(ActiveSet active, const std::deque<PolicyIndex>& indexes, uint64_t& sink) {
  MergedPolicyIndexView view(active);
  for (const PolicyIndex& index : indexes) view.add(index);
  PolicyIndexMergeIter it = view.iter();
  while (std::optional<PolicyId> id = it.next()) sink += *id;
}

void BM_MergedLookupMixed(benchmark::State& state) {
  const auto policies = static_cast<size_t>(state.range(0));
  const auto bitmap_candidates = static_cast<size_t>(state.range(1));
  // One table holds `bitmap_candidates` ids (a bitmap from 512 on); two small lists of 5 ids
  // each come from two further tables, overlapping it in part.
  const std::vector<uint8_t> active(policies, 1);
  std::deque<PolicyIndex> indexes(3);
  const size_t stride = policies / bitmap_candidates;
  for (size_t i = 0; i < bitmap_candidates; ++i) indexes[0].push_id(i * stride);
  for (size_t i = 0; i < 5; ++i) {
    indexes[1].push_id(i * stride + 1);
    indexes[2].push_id(i * 2 * stride);
  }
  state.SetLabel(indexes[0].is_bitmap() ? "bitmap+lists" : "lists");
  MergedPolicyIndexView counted(ActiveSet{active});
  for (const PolicyIndex& index : indexes) counted.add(index);
  const size_t candidates = counted.iter().collect().size();
  for (auto _ : state) {
    uint64_t sum = 0;
    run_merge(ActiveSet(active), indexes, sum);
    benchmark::DoNotOptimize(sum);
  }
  report(state, candidates);
}
BENCHMARK(BM_MergedLookupMixed)
    ->ArgNames({"policies", "bitmap_ids"})
    ->Args({1000, 511})
    ->Args({1000, 512})
    ->Args({100000, 512})
    ->Args({100000, 10000});

void BM_CollectActiveSorted(benchmark::State& state) {
  const auto ids = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> active(ids * 2, 1);
  PolicyIndex index;
  for (PolicyId id = 0; id < ids; ++id) {
    index.push_id(id * 2);
    if (id % 10 == 0) active[id * 2] = 0;
  }
  for (auto _ : state) {
    std::vector<PolicyId> out = index.collect_active_sorted(ActiveSet(active));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(index.is_bitmap() ? "bitmap" : "list");
  report(state, ids - (ids + 9) / 10);
}
BENCHMARK(BM_CollectActiveSorted)->Arg(10)->Arg(511)->Arg(512)->Arg(100000);

void BM_PushIds(benchmark::State& state) {
  const auto ids = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    PolicyIndex index;
    for (PolicyId id = 0; id < ids; ++id) index.push_id(id);
    benchmark::DoNotOptimize(index.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids));
}
BENCHMARK(BM_PushIds)->Arg(100)->Arg(511)->Arg(512)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
