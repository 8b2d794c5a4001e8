/*
 * Tests PolicyStore's candidate lookups, which pick the active policies that a set of tables, a
 * sink or a delete request may concern. Policies are numbered from zero as they are registered,
 * and deactivate hides an id from the lookups while its entry stays in the store. The early tests
 * pin expected ids over small fixtures, before and after a deactivation. The last two compare the
 * indexed lookups with per-entry tests and with a plain scan over all entries, across every subset
 * of a set of names, several sinks and a seeded mix of registrations and deletions. Qualified,
 * quoted and look-alike names test how a filed key is matched to a table.
 */
#include <gtest/gtest.h>

#include <absl/container/flat_hash_set.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/policy_store/scope_candidates.h"
#include "tests/cpp/policy_store/store_fixtures.h"

namespace quorvel::policy_store {
namespace {

using names::TableKey;
using testing::make_policy;
using testing::PolicyFields;
using testing::table_keys;
using Ids = std::vector<PolicyId>;
using Names = std::vector<std::string>;

// P0 = sources [orders], P1 = sources [orders, customers], P2 = neither sources nor sink,
// P3 = sink audit and no sources, P4 = sources [customers] with sink audit.
PolicyStore fixture_store() {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"orders"}}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"orders", "customers"}}), std::nullopt);
  store.register_maybe_parsed(make_policy({}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sink = "audit"}), std::nullopt);
  // P4 has both a source and a sink, so it can be reached either way.
  store.register_maybe_parsed(make_policy({.sources = {"customers"}, .sink = "audit"}), std::nullopt);
  return store;
}

// Keeps only the ids, in the order of the entries, so entry lookups compare against id lists.
std::vector<PolicyId> ids_of(const std::vector<CandidateEntry>& entries) {
  std::vector<PolicyId> out;
  for (const CandidateEntry& entry : entries) out.push_back(entry.first);
  return out;
}

TEST(PolicyStoreLookups, FixtureTable) {
  const TableKey audit = TableKey::from_source("audit");
  const TableKey orders = TableKey::from_source("orders");
  const TableKey customers = TableKey::from_source("customers");
  const TableKey nothing = TableKey::from_source("nothing");
  const std::vector<TableKey> o = table_keys({"orders"});
  const std::vector<TableKey> oc = table_keys({"orders", "customers"});
  const std::vector<TableKey> c = table_keys({"customers"});
  const std::vector<TableKey> none;
  const Names orders_caps = {"ORDERS"};
  const Names both_names = {"orders", "customers"};
  const Names customers_name = {"customers"};
  const Names no_names;

  using Lookup = std::function<Ids(const PolicyStore&)>;
  // any decides whether a multi-source policy needs all of its sources among the tables or only
  // one of them; in the first two cases P1 appears only with any. These lambdas hold references to
  // the local vectors above, which outlive cases.
  auto scope = [](const std::vector<TableKey>& tables, const TableKey* sink, bool any) -> Lookup {
    return [&tables, sink, any](const PolicyStore& s) { return s.candidate_scope_lookup(tables, sink, any).iter().collect(); };
  };
  auto enforcement = [](const std::vector<TableKey>& tables) -> Lookup {
    return [&tables](const PolicyStore& s) { return s.enforcement_candidate_lookup(tables).iter().collect(); };
  };
  // A null sources pointer means no list was given, which is not the same as an empty list:
  // "delete everything" matches every policy, while "delete []" matches none.
  auto remove = [](const Names* sources, const TableKey* sink) -> Lookup {
    return [sources, sink](const PolicyStore& s) {
      std::optional<std::span<const std::string>> given;
      if (sources != nullptr) given = std::span<const std::string>(*sources);
      return s.candidate_ids_for_delete_lookup(given, sink);
    };
  };

  struct Case {
    const char* name;
    Lookup lookup;
    Ids all_active;      // in the fixture as registered
    Ids p0_deactivated;  // after deactivating P0
  };
  // The unscoped P2 appears in every scope and enforcement lookup. A single-source policy is in
  // scope when its table is listed, and a sink policy when its sink is asked for. Enforcement
  // takes a policy when any of its sources is listed and ignores sinks, so P3 never appears there.
  // Delete with a list picks P0 and P4, each on a listed table, but not the two-source P1. With
  // both a list and a sink, both must match, so [orders] with audit finds nothing.
  const std::vector<Case> cases = {
      {"scope {orders}", scope(o, nullptr, false), {0, 2}, {2}},
      {"scope {orders} any", scope(o, nullptr, true), {0, 1, 2}, {1, 2}},
      {"scope {orders} sink audit", scope(o, &audit, false), {0, 2, 3, 4}, {2, 3, 4}},
      {"scope {orders, customers}", scope(oc, nullptr, false), {0, 1, 2, 4}, {1, 2, 4}},
      {"scope {} no sink", scope(none, nullptr, false), {2}, {2}},
      {"scope {} sink audit", scope(none, &audit, false), {2, 3, 4}, {2, 3, 4}},
      {"ids for {orders, customers}",
       [&](const PolicyStore& s) { return s.candidate_ids_for_tables(oc); },
       {0, 1, 2, 4},
       {1, 2, 4}},
      {"entries for {orders} sink audit",
       [&](const PolicyStore& s) { return ids_of(s.candidate_entries_for_scope(o, &audit)); },
       {0, 2, 3, 4},
       {2, 3, 4}},
      {"enforcement {orders}", enforcement(o), {0, 1, 2}, {1, 2}},
      {"enforcement {customers}", enforcement(c), {1, 2, 4}, {1, 2, 4}},
      {"enforcement {}", enforcement(none), {2}, {2}},
      {"join pushdown orders", [&](const PolicyStore& s) { return s.join_pushdown_candidates(orders); }, {0}, {}},
      {"join pushdown customers (has a sink)",
       [&](const PolicyStore& s) { return s.join_pushdown_candidates(customers); },
       {},
       {}},
      {"join pushdown unknown table", [&](const PolicyStore& s) { return s.join_pushdown_candidates(nothing); }, {}, {}},
      {"delete ORDERS", remove(&orders_caps, nullptr), {0}, {}},
      {"delete [orders, customers]", remove(&both_names, nullptr), {0, 4}, {4}},
      {"delete sink audit", remove(nullptr, &audit), {3, 4}, {3, 4}},
      {"delete [customers] sink audit", remove(&customers_name, &audit), {4}, {4}},
      {"delete [orders] sink audit", remove(&orders_caps, &audit), {}, {}},
      {"delete []", remove(&no_names, nullptr), {}, {}},
      {"delete [] sink audit", remove(&no_names, &audit), {}, {}},
      {"delete sink nothing", remove(nullptr, &nothing), {}, {}},
      {"delete everything", remove(nullptr, nullptr), {0, 1, 2, 3, 4}, {1, 2, 3, 4}},
  };

  PolicyStore store = fixture_store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lookup(store), c.all_active);
  }
  // Deactivating P0 must drop it from every lookup and leave the rest unchanged, as the second
  // column shows.
  ASSERT_TRUE(store.deactivate(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", P0 deactivated");
    EXPECT_EQ(c.lookup(store), c.p0_deactivated);
  }
}

TEST(PolicyStoreLookups, AnyRangeOfTablesServesAndItsOrderDoesNotMatter) {
  const PolicyStore store = fixture_store();
  const std::vector<TableKey> reversed = table_keys({"customers", "orders"});
  // The hash set gives its tables in an unspecified order, yet the ids come back in ascending
  // order.
  const absl::flat_hash_set<TableKey> set(reversed.begin(), reversed.end());
  const Ids expected = {0, 1, 2, 4};
  EXPECT_EQ(store.candidate_ids_for_tables(set), expected);
  EXPECT_EQ(store.candidate_ids_for_tables(reversed), expected);
  EXPECT_EQ(store.enforcement_candidate_lookup(set).iter().collect(), expected);
}

TEST(PolicyStoreLookups, UnscopedIndexJoinsTheViewOnlyWhenItHoldsIds) {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"orders"}}), std::nullopt);
  const std::vector<TableKey> o = table_keys({"orders"});
  // With no unscoped policy registered, the view merges only the orders index.
  EXPECT_EQ(store.candidate_scope_lookup(o, nullptr, false).size(), 1u);
  EXPECT_EQ(store.enforcement_candidate_lookup(o).size(), 1u);
  store.register_maybe_parsed(make_policy({}), std::nullopt);
  // The unscoped policy now adds its id to every view.
  EXPECT_EQ(store.candidate_scope_lookup(o, nullptr, false).size(), 2u);
  EXPECT_EQ(store.enforcement_candidate_lookup(o).size(), 2u);
  // A deactivated unscoped policy keeps its index non-empty; the merge hides the id.
  ASSERT_TRUE(store.deactivate(1));
  EXPECT_EQ(store.candidate_scope_lookup(o, nullptr, false).size(), 2u);
  // candidate_ids_for_tables drops the deactivated id that the raw view size still counts.
  EXPECT_EQ(store.candidate_ids_for_tables(o), Ids{0});
}

TEST(PolicyStoreLookups, CollectActiveCandidateEntriesKeepsInputOrderAndCopiesRecords) {
  PolicyStore store = fixture_store();
  ASSERT_TRUE(store.deactivate(2));
  // The input has a repeated 4, an unknown 9 and the deactivated 2. The result keeps input order
  // and the repeat, and drops the other two.
  const Ids ids = {4, 2, 9, 0, 4};
  const std::vector<CandidateEntry> entries = collect_active_candidate_entries(ids, store);
  EXPECT_EQ(ids_of(entries), (Ids{4, 0, 4}));
  EXPECT_EQ(entries[0].second, store.entry(4)->policy);
  // Each entry carries a copy of the policy record; here that is P0's sources.
  EXPECT_EQ(entries[1].second.zvk().sources, Names{"orders"});
}

TEST(PolicyStoreLookups, ManyCandidatesAcrossTheListToBitmapBoundary) {
  // 600 single-source policies on orders (a bitmap), interleaved with policies elsewhere.
  PolicyStore store;
  Ids expected;
  // Even ids go to orders and odd ids to t0 through t6, so the orders index holds 600 ids
  // interleaved with others.
  for (PolicyId id = 0; id < 1200; ++id) {
    if (id % 2 == 0) {
      store.register_maybe_parsed(make_policy({.sources = {"orders"}}), std::nullopt);
      expected.push_back(id);
    } else {
      store.register_maybe_parsed(make_policy({.sources = {"t" + std::to_string(id % 7)}}), std::nullopt);
    }
  }
  // At 600 ids the orders index is in its bitmap form, which is the case this test covers.
  ASSERT_TRUE(store.candidate_by_source().find("orders")->second.is_bitmap());
  const std::vector<TableKey> o = table_keys({"orders"});
  EXPECT_EQ(store.candidate_ids_for_tables(o), expected);
  ASSERT_TRUE(store.deactivate(0));
  // 1198 is the last orders id; removing the first and the last tests both ends of the bitmap.
  ASSERT_TRUE(store.deactivate(1198));
  expected.erase(expected.begin());
  expected.pop_back();
  EXPECT_EQ(store.candidate_ids_for_tables(o), expected);
  // Every orders policy has one source, no sink and the default resolution, so join pushdown finds
  // the same list.
  EXPECT_EQ(store.join_pushdown_candidates(o[0]), expected);
  const Names orders_name = {"orders"};
  EXPECT_EQ(store.candidate_ids_for_delete_lookup(std::span<const std::string>(orders_name), nullptr), expected);
}

TEST(PolicyStoreLookups, QualifiedNamesReachPoliciesOnTheirTables) {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"payroll"}}), std::nullopt);                       // 0
  store.register_maybe_parsed(make_policy({.sources = {"main.payroll", "orders"}}), std::nullopt);        // 1
  store.register_maybe_parsed(make_policy({.sink = "hr.audit"}), std::nullopt);                           // 2
  store.register_maybe_parsed(make_policy({.sources = {"hr.payroll"}, .on_fail = policy::Resolution::kill()}),
                              std::nullopt);  // 3
  const std::vector<TableKey> main_payroll = table_keys({"main.payroll"});
  const std::vector<TableKey> full = table_keys({"memory.main.payroll", "ORDERS"});
  const std::vector<TableKey> bare = table_keys({"payroll"});
  const std::vector<TableKey> other = table_keys({"xpayroll", "payroll_x", "hr.payroll.x"});
  const std::vector<TableKey> none;
  const TableKey audit = TableKey::from_source("audit");
  const TableKey main_audit = TableKey::from_source("main.audit");

  // main.payroll matches the unqualified payroll (0) but not hr.payroll (3), whose qualifier
  // differs, nor the two-source P1 without any.
  EXPECT_EQ(store.candidate_scope_lookup(main_payroll, nullptr, false).iter().collect(), (Ids{0}));
  EXPECT_EQ(store.candidate_scope_lookup(main_payroll, nullptr, true).iter().collect(), (Ids{0, 1}));
  // The three-part name and the upper-case ORDERS reach both of P1's sources.
  EXPECT_EQ(store.candidate_scope_lookup(full, nullptr, false).iter().collect(), (Ids{0, 1}));
  // The bare name reaches payroll and hr.payroll, but P1 still needs orders.
  EXPECT_EQ(store.candidate_scope_lookup(bare, nullptr, false).iter().collect(), (Ids{0, 3}));
  // Names that only contain payroll, or that extend hr.payroll, match nothing.
  EXPECT_EQ(store.candidate_scope_lookup(other, nullptr, true).iter().collect(), (Ids{}));
  // Sink audit reaches the policy with sink hr.audit, but main.audit does not.
  EXPECT_EQ(store.candidate_scope_lookup(none, &audit, false).iter().collect(), (Ids{2}));
  EXPECT_EQ(store.candidate_scope_lookup(none, &main_audit, false).iter().collect(), (Ids{}));
  EXPECT_EQ(store.enforcement_candidate_lookup(main_payroll).iter().collect(), (Ids{0, 1}));
  // P3 on hr.payroll resolves by kill and P1 has two sources, which leaves P0 whatever the case of
  // the name.
  EXPECT_EQ(store.join_pushdown_candidates(TableKey::from_source("Main.Payroll")), (Ids{0}));
  EXPECT_EQ(store.join_pushdown_candidates(TableKey::from_source("payroll")), (Ids{0}));
  // memory.hr.payroll finds a single-source policy, while xpayroll, which only ends in payroll,
  // does not.
  EXPECT_TRUE(store.has_single_source_slot("memory.hr.payroll"));
  EXPECT_FALSE(store.has_single_source_slot("xpayroll"));
}

// The per-entry form of the candidate lookup keeps exactly the ids the lookup merges, for
// every subset of a set of tables (qualified, quoted and look-alike names among them) and every
// sink; narrowing a wider lookup's ids with it gives the narrower lookup.
TEST(PolicyStoreLookups, EntryTestAgreesWithTheScopeLookup) {
  PolicyStore store;
  store.register_maybe_parsed(make_policy({.sources = {"payroll"}}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"main.payroll", "orders"}}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sink = "hr.audit"}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"hr.payroll"}, .on_fail = policy::Resolution::kill()}),
                              std::nullopt);
  store.register_maybe_parsed(make_policy({}), std::nullopt);
  // The list adds a repeated source, a quoted name and a quoted name containing a dot, so key
  // matching is tested beyond plain names.
  store.register_maybe_parsed(make_policy({.sources = {"orders", "orders"}}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"customers"}, .sink = "audit"}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"\"Orders\"", "customers", "payroll"}}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"orders"}}), std::nullopt);
  store.register_maybe_parsed(make_policy({.sources = {"x.\"a.b\""}}), std::nullopt);
  // Entry 8 is a plain orders policy. Deactivating it means the per-entry test must reject an
  // inactive entry for per_entry to equal looked_up.
  ASSERT_TRUE(store.deactivate(8));
  const std::vector<TableKey> universe =
      table_keys({"main.payroll", "orders", "\"Orders\"", "customers", "xpayroll", "memory.hr.payroll", "\"a.b\""});
  const TableKey audit = TableKey::from_source("audit");
  const TableKey main_audit = TableKey::from_source("main.audit");
  const TableKey hr_audit = TableKey::from_source("hr.audit");
  const std::vector<const TableKey*> sinks = {nullptr, &audit, &main_audit, &hr_audit};
  size_t nonempty = 0;
  for (const TableKey* sink : sinks) {
    const Ids wide = store.candidate_scope_lookup(universe, sink, false).iter().collect();
    // Seven names give 128 subsets, each tried with four sinks: 512 lookups in all.
    for (uint32_t mask = 0; mask < (1u << universe.size()); ++mask) {
      std::vector<TableKey> tables;
      for (size_t i = 0; i < universe.size(); ++i) {
        if ((mask >> i) & 1u) tables.push_back(universe[i]);
      }
      const Ids looked_up = store.candidate_scope_lookup(tables, sink, false).iter().collect();
      Ids per_entry;
      for (PolicyId id = 0; id < store.entries().size(); ++id) {
        if (is_scope_candidate(*store.entry(id), tables, sink)) per_entry.push_back(id);
      }
      EXPECT_EQ(per_entry, looked_up) << "mask " << mask << " sink " << (sink ? sink->text() : "none");
      // wide was looked up with every table and the sink, so it holds each candidate of a smaller
      // set looked up without a sink. Filtering it per entry must reproduce that lookup.
      Ids narrowed;
      for (PolicyId id : wide) {
        if (is_scope_candidate(*store.entry(id), tables, nullptr)) narrowed.push_back(id);
      }
      EXPECT_EQ(narrowed, store.candidate_scope_lookup(tables, nullptr, false).iter().collect()) << "mask " << mask;
      if (!looked_up.empty()) ++nonempty;
    }
  }
  // The table is not vacuous: most scopes find something.
  EXPECT_GT(nonempty, 400u);
}

// Every lookup, after each step of a mix of registrations and deletions, yields exactly the
// active policies a scan of all entries picks by their keys, in ascending order. The scan
// decides "a filed key names a table" from the key texts alone (same bare name, then
// table_key_texts_match), apart from the indexes and the hashes they keep.
TEST(PolicyStoreLookups, LookupsAgreeWithAScanThroughRegistersAndDeletes) {
  // A filed key names a table when the bare names are equal and table_key_texts_match accepts the
  // two texts.
  const auto names_key = [](const TableKey& table, const TableKey& filed) {
    return names::key_bare_name(table.text()) == names::key_bare_name(filed.text()) &&
           names::table_key_texts_match(table.text(), filed.text());
  };
  const auto reads = [&](const std::vector<TableKey>& tables, const TableKey& filed) {
    for (const TableKey& table : tables) {
      if (names_key(table, filed)) return true;
    }
    return false;
  };
  // The active ids, in id order, whose entry `hit` takes.
  const auto scan = [](const PolicyStore& store, const auto& hit) {
    Ids out;
    for (PolicyId id = 0; id < store.entries().size(); ++id) {
      const CompiledPolicy& entry = *store.entry(id);
      if (entry.active && hit(entry)) out.push_back(id);
    }
    return out;
  };
  const auto scan_scope = [&](const PolicyStore& store, const std::vector<TableKey>& tables, const TableKey* sink,
                              bool any) {
    return scan(store, [&](const CompiledPolicy& entry) {
      const size_t n = entry.source_keys.size();
      // An unscoped policy, one with no sources and no sink, is hit by every scope.
      bool hit = n == 0 && !entry.sink_key;
      if (sink != nullptr && entry.sink_key && names_key(*sink, *entry.sink_key)) hit = true;
      // A single-source policy needs its one table listed, whatever any says.
      if (n == 1 && reads(tables, entry.source_keys[0])) hit = true;
      if (n > 1) {
        size_t read = 0;
        for (const TableKey& source : entry.source_keys) read += reads(tables, source) ? 1 : 0;
        // With any, one listed source is enough; otherwise every source must be listed. A repeated
        // source such as orders, orders is counted once per copy.
        if (any ? read > 0 : read == n) hit = true;
      }
      return hit;
    });
  };
  const auto scan_enforcement = [&](const PolicyStore& store, const std::vector<TableKey>& tables) {
    return scan(store, [&](const CompiledPolicy& entry) {
      // Enforcement ignores sinks: a policy with only a sink is never hit.
      bool hit = entry.source_keys.empty() && !entry.sink_key;
      for (const TableKey& source : entry.source_keys) hit = hit || reads(tables, source);
      return hit;
    });
  };
  const auto scan_join_pushdown = [&](const PolicyStore& store, const TableKey& table) {
    return scan(store, [&](const CompiledPolicy& entry) {
      // Join pushdown needs the entry's join_pushdown flag and exactly one source.
      return entry.join_pushdown && entry.source_keys.size() == 1 && names_key(table, entry.source_keys[0]);
    });
  };
  const auto scan_single_source_slot = [&](const PolicyStore& store, const TableKey& table) {
    // Scans every entry, active or not, so a deleted policy keeps its slot.
    for (const auto& entry : store.entries()) {
      if (entry->source_keys.size() == 1 && names_key(table, entry->source_keys[0])) return true;
    }
    return false;
  };

  // Policy shapes drawn in turn; qualified, quoted and look-alike names share bare names.
  const std::vector<PolicyFields> shapes = {
      {.sources = {"payroll"}},
      {.sources = {"main.payroll", "orders"}},
      {.sink = "hr.audit"},
      {.sources = {"hr.payroll"}, .on_fail = policy::Resolution::kill()},
      {},
      {.sources = {"orders", "orders"}},
      {.sources = {"customers"}, .sink = "audit"},
      {.sources = {"\"Orders\"", "customers", "payroll"}},
      {.sources = {"orders"}},
      {.sources = {"xpayroll"}},
      {.sources = {"main.orders"}, .sink = "main.audit"},
      {.sources = {"customers", "hr.payroll"}},
  };
  const std::vector<TableKey> universe =
      table_keys({"main.payroll", "orders", "\"Orders\"", "customers", "memory.hr.payroll", "xpayroll"});
  const TableKey audit = TableKey::from_source("audit");
  const TableKey main_audit = TableKey::from_source("main.audit");
  const TableKey hr_audit = TableKey::from_source("hr.audit");
  const std::vector<const TableKey*> sinks = {nullptr, &audit, &main_audit, &hr_audit};

  PolicyStore store;
  // A fixed seed, so every run draws the same sequence of steps.
  uint64_t state = 12345;
  size_t compared_nonempty = 0;
  for (size_t step = 0; step < 40; ++step) {
    // A 64-bit linear congruential step. The draws below use the high bits (state >> 33), since
    // the low bits of such a generator repeat with short periods.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Every third step deletes once the store has entries: 13 of the 40 steps, starting at step 2
    // when two policies exist.
    if (step % 3 == 2 && !store.entries().empty()) {
      // A delete of some earlier policy; one already deleted stays so and reports it.
      const PolicyId victim = (state >> 33) % store.entries().size();
      const bool was_active = store.entry(victim)->active;
      // deactivate reports whether the victim was active, so deleting it a second time returns
      // false.
      EXPECT_EQ(store.deactivate(victim), was_active) << "step " << step;
    } else {
      store.register_maybe_parsed(make_policy(shapes[(state >> 33) % shapes.size()]), std::nullopt);
    }
    // Six names give 64 subsets; with four sinks and both values of any, that is 512 scope
    // comparisons per step.
    for (uint32_t mask = 0; mask < (1u << universe.size()); ++mask) {
      std::vector<TableKey> tables;
      for (size_t i = 0; i < universe.size(); ++i) {
        if ((mask >> i) & 1u) tables.push_back(universe[i]);
      }
      for (const TableKey* sink : sinks) {
        for (bool any : {false, true}) {
          const Ids expected = scan_scope(store, tables, sink, any);
          EXPECT_EQ(store.candidate_scope_lookup(tables, sink, any).iter().collect(), expected)
              << "step " << step << " mask " << mask << " any " << any << " sink "
              << (sink ? sink->text() : "none");
          if (!expected.empty()) ++compared_nonempty;
        }
      }
      EXPECT_EQ(store.enforcement_candidate_lookup(tables).iter().collect(), scan_enforcement(store, tables))
          << "step " << step << " mask " << mask;
    }
    // The per-table lookups are checked for each name on its own after every step.
    for (const TableKey& table : universe) {
      EXPECT_EQ(store.join_pushdown_candidates(table), scan_join_pushdown(store, table)) << "step " << step;
      EXPECT_EQ(store.has_single_source_slot(table.text()), scan_single_source_slot(store, table))
          << "step " << step << " " << table.text();
    }
  }
  // The mix both registers and deletes, and most lookups find something.
  EXPECT_GT(store.entries().size(), 20u);
  EXPECT_LT(store.active_count(), store.entries().size());
  EXPECT_GT(compared_nonempty, 10000u);
}

}  // namespace
}  // namespace quorvel::policy_store
