// Merged candidate iteration over policy indexes.
//
// A synthetic store of P policies is laid out the way registration files them: the queried
// tables carry C candidates between them (split over two single-source indexes and one
// source-set index, ids spread over the whole registration history), every other policy sits
// under one of many other tables. One benchmark iteration is one lookup: build the merged view
// of the queried indexes and read it to the end. The "per_candidate" counter is the time per
// yielded id. Lookup cost should follow C, not P.
//
// Families:
//   BM_MergedLookup/P/C       C <= 100: every queried index is a list
//   BM_MergedLookup/P/C       C >= 1536: the queried indexes are bitmaps
//   BM_MergedLookupMixed/P/C  one bitmap index (C ids) merged with two small lists
//   BM_CollectActiveSorted/N  one index of N ids read alone, a tenth of them inactive
//   BM_PushIds/N              filling one index with N ids (lists up to 511, then a bitmap)

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "quorvel-core/policy_store/policy_index.h"

namespace {

using quorvel::policy_store::ActiveSet;
using quorvel::policy_store::MergedPolicyIndexView;
using quorvel::policy_store::PolicyId;
using quorvel::policy_store::PolicyIndex;
using quorvel::policy_store::PolicyIndexMergeIter;

// The indexes and active flags of a store of `policies` policies, `candidates` of which the
// queried tables find. Built once per benchmark configuration.
struct SyntheticStore {
  static constexpr size_t kQueriedIndexes = 3;
  static constexpr size_t kPoliciesPerOtherTable = 50;

  SyntheticStore(size_t policies, size_t candidates) : active(policies, 1) {
    queried.resize(kQueriedIndexes);
    other.resize(policies / kPoliciesPerOtherTable + 1);
    // Candidates at evenly spread ids, dealt round-robin over the queried indexes.
    const size_t stride = candidates == 0 ? policies + 1 : policies / candidates;
    size_t next_candidate = 0;
    size_t dealt = 0;
    for (PolicyId id = 0; id < policies; ++id) {
      if (dealt < candidates && id == next_candidate) {
        queried[dealt % kQueriedIndexes].push_id(id);
        ++dealt;
        next_candidate += stride;
      } else {
        other[id % other.size()].push_id(id);
      }
    }
  }

  ActiveSet active_set() const { return ActiveSet(active); }

  std::vector<uint8_t> active;
  std::deque<PolicyIndex> queried;
  std::deque<PolicyIndex> other;
};

template <class Sink>
void run_lookup(const SyntheticStore& store, const std::deque<PolicyIndex>& indexes, Sink& sink) {
  MergedPolicyIndexView view(store.active_set());
  for (const PolicyIndex& index : indexes) view.add(index);
  PolicyIndexMergeIter it = view.iter();
  while (std::optional<PolicyId> id = it.next()) sink += *id;
}

void report(benchmark::State& state, size_t candidates) {
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["per_candidate"] = benchmark::Counter(
      static_cast<double>(candidates), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MergedLookup(benchmark::State& state) {
  const auto policies = static_cast<size_t>(state.range(0));
  const auto candidates = static_cast<size_t>(state.range(1));
  const SyntheticStore store(policies, candidates);
  state.SetLabel(store.queried.front().is_bitmap() ? "bitmaps" : "lists");
  for (auto _ : state) {
    uint64_t sum = 0;
    run_lookup(store, store.queried, sum);
    benchmark::DoNotOptimize(sum);
  }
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

void BM_MergedLookupMixed(benchmark::State& state) {
  const auto policies = static_cast<size_t>(state.range(0));
  const auto bitmap_candidates = static_cast<size_t>(state.range(1));
  // One queried table holds `bitmap_candidates` ids (a bitmap from 512 on); two small lists of
  // 5 ids each come from two further tables.
  SyntheticStore store(policies, 0);
  store.queried.clear();
  store.queried.resize(3);
  const size_t stride = policies / bitmap_candidates;
  for (size_t i = 0; i < bitmap_candidates; ++i) store.queried[0].push_id(i * stride);
  for (size_t i = 0; i < 5; ++i) {
    store.queried[1].push_id(i * stride + 1);
    store.queried[2].push_id(i * 2 * stride + 2);
  }
  state.SetLabel(store.queried[0].is_bitmap() ? "bitmap+lists" : "lists");
  for (auto _ : state) {
    uint64_t sum = 0;
    run_lookup(store, store.queried, sum);
    benchmark::DoNotOptimize(sum);
  }
  report(state, bitmap_candidates + 10);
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
