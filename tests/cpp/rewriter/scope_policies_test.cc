/*
 * Tests for how the rewriter decides which stored policies govern a query scope, how it counts
 * that decision and how it reports the counts. Each test fills a PolicyStore through the
 * add_policy fixture. The tests treat the ids as assigned in insertion order from 0, so
 * deactivate(n) and the numbered comments refer to the n-th policy added. The store is then
 * queried through the rewriter's resolution, applicability, summary or pushdown functions, and the
 * results are compared as applicable ids, verdicts or ScopePlanDiagnostics counters. The summary
 * tests also check that per-scope diagnostics are kept in recording order, summed by aggregate()
 * and serialised to JSON.
 */
#include "quorvel-core/rewriter/scope_policies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/sql/parse.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"

namespace quorvel::rewriter {
namespace {

using policy_store::PolicyId;
using policy_store::PolicyStore;
using testing::add_policy;
using testing::tables;

// Keeps the resolution's own order, so comparing against a vector checks which ids apply and also
// their order.
std::vector<PolicyId> ids_of(const ScopePolicyResolution& r) {
  std::vector<PolicyId> out;
  for (const ApplicablePolicy& entry : r.applicable) out.push_back(entry.id);
  return out;
}

// Arguments follow the field order candidate, applicable, dominated, skipped_pushdown,
// skipped_exists_handled; emitted_policy_actions and warnings keep their defaults, so callers set
// those afterwards when a test needs them.
ScopePlanDiagnostics counters(uint64_t candidate, uint64_t applicable, uint64_t dominated, uint64_t pushed,
                              uint64_t exists) {
  ScopePlanDiagnostics d;
  d.candidate_policies = candidate;
  d.applicable_policies = applicable;
  d.dominated_policies = dominated;
  d.skipped_pushdown = pushed;
  d.skipped_exists_handled = exists;
  return d;
}

// The policy names only orders while the scope reads users, so it is not even a candidate and
// every counter stays zero. The trailing arguments are: no sink, no cross-source matching, and
// empty pushed and exists-handled id lists.
TEST(ResolveScopePolicies, NoMatchingPolicyCountsNothing) {
  PolicyStore store;
  add_policy(store, "SOURCES orders CONSTRAINT count(*) > 1 ON FAIL REMOVE");
  const ScopePolicyResolution r = resolve_scope_policies(store, tables({"users"}), std::nullopt, false, {}, {});
  EXPECT_TRUE(r.applicable.empty());
  EXPECT_EQ(r.diagnostics, counters(0, 0, 0, 0, 0));
}

// Each id lands in exactly one counter. Here that gives candidates 0, 1, 3 and 4 (4 in all), with
// 2 excluded by deactivation. Policy 0 appears in both the pushed list {0} and the exists list {0,
// 1} but is counted only as pushed. Policy 1 is counted as exists-handled. Policy 3 is a candidate
// that fails because u is not read. Only 4 ends up applicable.
TEST(ResolveScopePolicies, CountingOrder) {
  PolicyStore store;
  add_policy(store, "SOURCES t CONSTRAINT count(t.x) > 1 ON FAIL REMOVE");   // 0: pushed and exists-handled
  add_policy(store, "SOURCES t CONSTRAINT sum(t.y) > 1 ON FAIL REMOVE");     // 1: exists-handled
  add_policy(store, "SOURCES t CONSTRAINT max(t.z) > 1 ON FAIL REMOVE");     // 2: inactive
  add_policy(store, "SOURCES t, u SINK s CONSTRAINT count(*) > 1 ON FAIL REMOVE");  // 3: u not read
  add_policy(store, "SOURCES t CONSTRAINT min(t.w) > 1 ON FAIL KILL");       // 4: applies
  ASSERT_TRUE(store.deactivate(2));
  const ScopePolicyResolution r =
      resolve_scope_policies(store, tables({"t"}), std::string_view("S"), false, {0}, {0, 1});
  EXPECT_EQ(ids_of(r), (std::vector<PolicyId>{4}));
  // 0 counts only as pushed; 2 is not a candidate any more; 3 is a candidate that does not apply.
  EXPECT_EQ(r.diagnostics, counters(4, 1, 0, 1, 1));
}

// A count(DISTINCT) of at least 10 implies one of at least 5, so both policies are applicable but
// id 0 is counted as dominated and only id 1 is returned.
TEST(ResolveScopePolicies, LowerBoundsFiveAndTen) {
  PolicyStore store;
  add_policy(store, "SOURCES t CONSTRAINT count(DISTINCT t.u) >= 5 ON FAIL REMOVE");
  add_policy(store, "SOURCES t CONSTRAINT count(DISTINCT t.u) >= 10 ON FAIL REMOVE");
  const ScopePolicyResolution r = resolve_scope_policies(store, tables({"t"}), std::nullopt, false, {}, {});
  EXPECT_EQ(ids_of(r), (std::vector<PolicyId>{1}));
  EXPECT_EQ(r.diagnostics, counters(2, 2, 1, 0, 0));
}

TEST(ResolveScopePolicies, SinkPoliciesAndRequiredSources) {
  PolicyStore store;
  add_policy(store, "SOURCES required a, b SINK s CONSTRAINT count(*) > 0 ON FAIL REMOVE");
  // Reduces a resolution to one verdict: NotApplicable when nothing applies, otherwise the verdict
  // of the first applicable entry.
  const auto verdict = [&](std::initializer_list<std::string_view> read, std::optional<std::string_view> sink) {
    const ScopePolicyResolution r = resolve_scope_policies(store, tables(read), sink, false, {}, {});
    return r.applicable.empty() ? ApplicabilityVerdict::NotApplicable : r.applicable[0].verdict;
  };
  // Reading only b leaves the required source a unread, which is reported as its own verdict
  // rather than as NotApplicable.
  EXPECT_EQ(verdict({"b"}, "s"), ApplicabilityVerdict::RequiredSourceMissing);
  // a is read but b is not; b is not marked required and cross-source matching is off, so the
  // policy simply does not apply.
  EXPECT_EQ(verdict({"a"}, "s"), ApplicabilityVerdict::NotApplicable);
  // The quoted "S" sink is expected to match the policy's unquoted sink s. A different sink or no
  // sink at all makes the policy inapplicable even when both sources are read.
  EXPECT_EQ(verdict({"a", "b"}, "\"S\""), ApplicabilityVerdict::Applies);
  EXPECT_EQ(verdict({"a", "b"}, "other"), ApplicabilityVerdict::NotApplicable);
  EXPECT_EQ(verdict({"a", "b"}, std::nullopt), ApplicabilityVerdict::NotApplicable);
}

// Reading only a of the two sources admits the policy only when the cross-source flag is true.
TEST(ResolveScopePolicies, CrossSourceAdmitsPartialOverlap) {
  PolicyStore store;
  add_policy(store, "SOURCES a, b CONSTRAINT count(*) > 0 ON FAIL REMOVE");
  EXPECT_TRUE(resolve_scope_policies(store, tables({"a"}), std::nullopt, false, {}, {}).applicable.empty());
  EXPECT_EQ(resolve_scope_policies(store, tables({"a"}), std::nullopt, true, {}, {}).applicable.size(), 1u);
}

// Turns raw source text into the table-key set that compiled_policy_applicability and
// candidate_scope_lookup take, using the same from_source parsing as the sink key.
sql::OrderedTableKeySet table_set(const std::vector<std::string_view>& names) {
  sql::OrderedTableKeySet out;
  for (std::string_view name : names) out.insert(names::TableKey::from_source(name));
  return out;
}

// Exercises compiled_policy_applicability directly on stored entries. with_sink passes either the
// key for s or nullptr, and partial is the cross-source flag.
TEST(CompiledPolicyApplicability, Matrix) {
  PolicyStore store;
  add_policy(store, "CONSTRAINT count(*) > 0 ON FAIL REMOVE");                                  // 0
  add_policy(store, "SOURCES a, b CONSTRAINT count(*) > 0 ON FAIL REMOVE");                     // 1
  add_policy(store, "SOURCES a, required b CONSTRAINT count(*) > 0 ON FAIL REMOVE");         // 2
  add_policy(store, "SOURCES required a, b SINK s CONSTRAINT count(*) > 0 ON FAIL REMOVE");  // 3
  const names::TableKey s = names::TableKey::from_source("s");
  struct Row {
    PolicyId id;
    std::vector<std::string_view> read;
    bool with_sink;
    bool partial;
    ApplicabilityVerdict expected;
  };
  using V = ApplicabilityVerdict;
  // Policy 0 has no SOURCES and applies even to an empty read set. A partial overlap admits policy
  // 1 on a alone but not policy 2, whose unread b is required. Reading c overlaps nothing, so it
  // fails even with partial set.
  const std::vector<Row> rows = {
      {0, {}, false, false, V::Applies},          {1, {"a", "b"}, false, false, V::Applies},
      {1, {"a"}, false, false, V::NotApplicable}, {1, {"a"}, false, true, V::Applies},
      {2, {"a"}, false, true, V::NotApplicable},  {1, {"c"}, false, true, V::NotApplicable},
      {3, {"b"}, true, false, V::RequiredSourceMissing},
      {3, {"a"}, true, false, V::NotApplicable},  {3, {"a", "b"}, true, false, V::Applies},
      {3, {"a", "b"}, false, false, V::NotApplicable},
  };
  for (const Row& row : rows) {
    // The label carries only the id and the partial flag, so rows sharing both are told apart by
    // their position in the failure output.
    SCOPED_TRACE(std::to_string(row.id) + (row.partial ? " partial" : ""));
    // entry(row.id) is dereferenced directly, so every id in rows must name a stored policy.
    EXPECT_EQ(compiled_policy_applicability(*store.entry(row.id), table_set(row.read), row.with_sink ? &s : nullptr,
                                            row.partial),
              row.expected);
  }
}

TEST(PlanStatementRewriteSummary, OneEntryPerScopeWithDirectTables) {
  PolicyStore store;
  add_policy(store, "SOURCES t CONSTRAINT count(t.x) > 5 ON FAIL REMOVE");
  add_policy(store, "SOURCES t CONSTRAINT count(t.x) > 10 ON FAIL REMOVE");
  add_policy(store, "SOURCES u CONSTRAINT sum(u.y) < 10 ON FAIL KILL");
  // The statement has three scopes: the outer SELECT reading t, the IN subquery reading u, and the
  // EXISTS subquery reading v.
  auto statement = sql::parse_query("SELECT * FROM t WHERE t.a IN (SELECT u.a FROM u) AND EXISTS (SELECT 1 FROM v)");
  ASSERT_TRUE(statement);
  const StatementRewriteSummary summary = plan_statement_rewrite_summary(store, *statement);
  ASSERT_EQ(summary.scope_diagnostics.size(), 3u);
  // The outer scope sees both t policies, and the bound of 10 dominates the bound of 5. The u
  // scope sees one policy and the v scope none. aggregate() sums each counter over the scopes,
  // giving 2+1+0 = 3 candidates and 3 applicable.
  EXPECT_EQ(summary.scope_diagnostics[0], counters(2, 2, 1, 0, 0));
  EXPECT_EQ(summary.scope_diagnostics[1], counters(1, 1, 0, 0, 0));
  EXPECT_EQ(summary.scope_diagnostics[2], counters(0, 0, 0, 0, 0));
  EXPECT_EQ(summary.aggregate(), counters(3, 3, 1, 0, 0));
}

TEST(PlanStatementRewriteSummary, InsertUsesTheStatementSink) {
  PolicyStore store;
  add_policy(store, "SOURCES t SINK audit CONSTRAINT count(*) > 0 ON FAIL REMOVE");
  // The INSERT target becomes the scope's sink, and Audit in mixed case is expected to match the
  // policy's sink audit.
  auto statement = sql::parse_query("INSERT INTO Audit SELECT * FROM t");
  ASSERT_TRUE(statement);
  const StatementRewriteSummary summary = plan_statement_rewrite_summary(store, *statement);
  ASSERT_EQ(summary.scope_diagnostics.size(), 1u);
  EXPECT_EQ(summary.scope_diagnostics[0], counters(1, 1, 0, 0, 0));
}

// The second argument lists tables read only in subqueries; a policy on such a table still counts
// for the scope.
TEST(ScopeHasEnforcementPolicies, CountsSourcesReadOnlyInSubqueries) {
  PolicyStore store;
  EXPECT_FALSE(scope_has_enforcement_policies(store, tables({"t"}), tables({"u"})));
  add_policy(store, "SOURCES u CONSTRAINT count(*) > 0 ON FAIL REMOVE");
  EXPECT_TRUE(scope_has_enforcement_policies(store, tables({"t"}), tables({"u"})));
  EXPECT_FALSE(scope_has_enforcement_policies(store, tables({"t"}), tables({})));
  // A multi-source policy: applies when the scope reads both, or reads one and a subquery the other.
  add_policy(store, "SOURCES a, b CONSTRAINT count(*) > 0 ON FAIL REMOVE");
  EXPECT_TRUE(scope_has_enforcement_policies(store, tables({"a", "b"}), tables({})));
  EXPECT_FALSE(scope_has_enforcement_policies(store, tables({"a"}), tables({})));
  EXPECT_TRUE(scope_has_enforcement_policies(store, tables({"a"}), tables({"b"})));
  // Deactivating the two-source policy removes it even when both sources are read directly, so
  // nothing active remains for a and b.
  ASSERT_TRUE(store.deactivate(1));
  EXPECT_FALSE(scope_has_enforcement_policies(store, tables({"a", "b"}), tables({})));
}

TEST(StatementRewriteSummaryCell, RecordResetSnapshot) {
  StatementRewriteSummaryCell cell;
  EXPECT_TRUE(cell.snapshot().scope_diagnostics.empty());
  ScopePlanDiagnostics first = counters(1, 1, 0, 0, 0);
  first.warnings = {"w1"};
  ScopePlanDiagnostics second = counters(2, 1, 1, 1, 0);
  second.emitted_policy_actions = 1;
  second.warnings = {"w2", "w3"};
  // Scopes are kept in recording order, and aggregate() sums the counters while concatenating
  // warnings in that same order: w1, then w2 and w3.
  cell.record_scope(first);
  cell.record_scope(second);
  const StatementRewriteSummary summary = cell.snapshot();
  ASSERT_EQ(summary.scope_diagnostics.size(), 2u);
  EXPECT_EQ(summary.scope_diagnostics[1], second);
  ScopePlanDiagnostics total = counters(3, 2, 1, 1, 0);
  total.emitted_policy_actions = 1;
  total.warnings = {"w1", "w2", "w3"};
  EXPECT_EQ(summary.aggregate(), total);
  // Reading does not clear; reset does.
  EXPECT_EQ(cell.snapshot(), summary);
  cell.reset();
  EXPECT_TRUE(cell.snapshot().scope_diagnostics.empty());
  // An empty summary aggregates to a default ScopePlanDiagnostics, so no counter starts from a
  // non-zero value.
  EXPECT_EQ(StatementRewriteSummary{}.aggregate(), ScopePlanDiagnostics{});
}

TEST(StatementRewriteSummary, JsonKeysInFieldOrder) {
  StatementRewriteSummary summary;
  // Distinct values 1 to 6 make any swapped key in the output show up as a mismatch.
  ScopePlanDiagnostics scope = counters(3, 2, 1, 4, 5);
  scope.emitted_policy_actions = 6;
  scope.warnings = {"dimension \"d\" unused"};
  summary.scope_diagnostics.push_back(scope);
  summary.scope_diagnostics.push_back(ScopePlanDiagnostics{});
  // Two-space indentation per level, keys in field order, embedded quotes escaped with a
  // backslash, and an empty warnings list printed as [] on one line.
  EXPECT_EQ(summary.to_json(),
            "{\n"
            "  \"scope_diagnostics\": [\n"
            "    {\n"
            "      \"candidate_policies\": 3,\n"
            "      \"applicable_policies\": 2,\n"
            "      \"dominated_policies\": 1,\n"
            "      \"skipped_pushdown\": 4,\n"
            "      \"skipped_exists_handled\": 5,\n"
            "      \"emitted_policy_actions\": 6,\n"
            "      \"warnings\": [\n"
            "        \"dimension \\\"d\\\" unused\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"candidate_policies\": 0,\n"
            "      \"applicable_policies\": 0,\n"
            "      \"dominated_policies\": 0,\n"
            "      \"skipped_pushdown\": 0,\n"
            "      \"skipped_exists_handled\": 0,\n"
            "      \"emitted_policy_actions\": 0,\n"
            "      \"warnings\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(StatementRewriteSummary{}.to_json(), "{\n  \"scope_diagnostics\": []\n}");
}

// A planner takes each table's pushdown policies from its block's single candidate lookup; for
// every table that lookup read they must be the store's own pushdown lookup of the table.
TEST(JoinPushdownPolicies, AgreeWithTheStoresLookupOfEachTable) {
  PolicyStore store;
  add_policy(store, "SOURCES t CONSTRAINT t.x > 0 ON FAIL REMOVE");                  // 0: pushable
  add_policy(store, "SOURCES main.t CONSTRAINT t.y > 0 ON FAIL REMOVE");             // 1: pushable, qualified
  add_policy(store, "SOURCES other.t CONSTRAINT t.z > 0 ON FAIL REMOVE");            // 2: another schema's t
  add_policy(store, "SOURCES t CONSTRAINT t.w > 0 ON FAIL KILL");                    // 3: not pushable
  add_policy(store, "SOURCES t, u CONSTRAINT count(*) > 0 ON FAIL REMOVE");          // 4: two sources
  add_policy(store, "SOURCES u CONSTRAINT u.v > 0 ON FAIL REMOVE");                  // 5: pushable
  add_policy(store, "SOURCES u CONSTRAINT u.q > 0 ON FAIL REMOVE");                  // 6: inactive
  add_policy(store, "SOURCES t SINK s CONSTRAINT t.x > 0 ON FAIL REMOVE");           // 7: has a sink
  add_policy(store, "SOURCES \"T\" CONSTRAINT \"T\".x > 0 ON FAIL REMOVE");           // 8: quoted name
  add_policy(store, "CONSTRAINT count(*) > 0 ON FAIL REMOVE");                       // 9: no source
  ASSERT_TRUE(store.deactivate(6));
  const names::TableKey sink = names::TableKey::from_source("s");
  // The blocks cover a bare t, a qualified t, another schema's t alongside u, an unrelated
  // schema's t, a quoted "T" with a qualified u, and a table with no policies.
  const std::vector<std::vector<std::string_view>> blocks = {
      {"t"}, {"main.t"}, {"other.t", "u"}, {"x.t", "u", "v"}, {"\"T\"", "main.u"}, {"v"}};
  size_t pushed = 0;
  for (const std::vector<std::string_view>& names : blocks) {
    const sql::OrderedTableKeySet block = table_set(names);
    // Every block is looked up with and without a sink and with both cross-source settings: 6
    // blocks × 2 × 2 = 24 lookups.
    for (const names::TableKey* sink_key : {static_cast<const names::TableKey*>(nullptr), &sink}) {
      for (bool cross_source : {false, true}) {
        const std::vector<PolicyId> candidates =
            store.candidate_scope_lookup(block, sink_key, cross_source).iter().collect();
        // First filters the block's candidates down to pushable policies, then splits them per
        // table; each per-table result must equal the store's direct lookup for that table.
        const BlockPolicyIds pushdowns = join_pushdown_policies(store, candidates);
        for (const names::TableKey& table : block) {
          const BlockPolicyIds found = join_pushdown_policies_of(store, pushdowns, table.text());
          EXPECT_EQ(std::vector<PolicyId>(found.begin(), found.end()), store.join_pushdown_candidates(table))
              << table.text();
          // The running total proves some lookups found pushable policies, since the equality
          // alone would also hold if every lookup came back empty.
          pushed += found.size();
        }
      }
    }
  }
  // The blocks reached pushable policies at all (lookups finding nothing would agree vacuously).
  EXPECT_GT(pushed, 0u);
  // A bare t reaches the policies of every schema's t; the KILL, two-source, sink and unscoped
  // policies are never pushed.
  const std::vector<PolicyId> t_candidates =
      store.candidate_scope_lookup(table_set({"t"}), nullptr, false).iter().collect();
  const BlockPolicyIds t_pushdowns = join_pushdown_policies(store, t_candidates);
  // Policies 0, 1 and 2 cover t in every schema, and the quoted "T" of policy 8 is expected to
  // reach the bare t as well. Policies 3 (KILL), 4 (two sources), 7 (sink) and 9 (no source) are
  // excluded, and 5 and 6 are on u.
  EXPECT_EQ(std::vector<PolicyId>(t_pushdowns.begin(), t_pushdowns.end()), (std::vector<PolicyId>{0, 1, 2, 8}));
}

}  // namespace
}  // namespace quorvel::rewriter
