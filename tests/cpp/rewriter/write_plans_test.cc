/*
 * Tests the planning of policy filters for writes. plan_update_scope picks the policies that apply
 * to an UPDATE's table scope and returns actions, each with a policy id, resolution, description
 * and predicate, plus diagnostic counters. apply_update_scope_plan then ANDs those actions into
 * the statement's WHERE. For MERGE, plan_merge_source_filters returns filters that
 * filter_table_factor pushes into the USING source, wrapping a base table in a derived SELECT.
 * enforce_update and enforce_merge run this whole path from statement text to printed SQL, so the
 * cases can compare final text.
 */
#include "quorvel-core/rewriter/write_plans.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/sql/source_tables.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;

// The UPDATE after planning and applying every policy, or "error: <text>".
struct UpdateOutcome {
  // Holds the printed, rewritten statement or "error: <text>". The diagnostics stay empty when
  // planning fails.
  std::string sql;
  ScopePlanDiagnostics diagnostics;
};

// The sink is the target's text, so policies with SINK acct apply. The output mapping links target
// columns to the values being assigned, which is how sink and _OUTPUT_ columns are judged on the
// written values.
UpdateOutcome enforce_update(QuorvelRewriter& rewriter, std::string_view text) {
  sql_syntax::AstStatement stmt = statement(text);
  auto* update = stmt.as<sql_syntax::AstUpdate>();
  if (update == nullptr) {
    ADD_FAILURE() << "not an UPDATE: " << text;
    return {};
  }
  // The target's name is printed as the query wrote it, and that text serves as both the sink and
  // the target given to the planner.
  const auto* target = update->target.relation.as<sql_syntax::AstNamedTable>();
  const std::string target_text = names::TableName::from_object_name(target->name).text();
  RewriteContext context;
  context.sink = target_text;
  context.output_mapping =
      update_output_column_mapping(update->target.relation, update->assignments, rewriter.catalog());
  // The scope includes tables read in the FROM part, so a policy on ledger can apply.
  const sql::TableScope scope = update_table_scope(*update);
  auto plan = plan_update_scope(rewriter.policy_store(), nullptr, scope, target_text, context);
  if (!plan) return {"error: " + plan.error().to_string(), {}};
  UpdateOutcome out{"", plan.value().diagnostics};
  // The plan is applied in place to update->selection, so printing stmt afterwards shows the
  // rewritten WHERE.
  const Status applied = apply_update_scope_plan(plan.value(), update->assignments, update->selection, context,
                                                 rewriter.policy_store(), scope, rewriter.catalog(), target_text,
                                                 rewriter.ui_followup());
  // The diagnostics kept above survive even when applying fails.
  out.sql = applied ? sql_text(stmt) : "error: " + applied.error().to_string();
  return out;
}

const char* const kKillAcct =
    "acct.balance < 1000 OR CASE WHEN NOT coalesce(acct.balance < 1000, false) THEN quorvel_kill() ELSE true END";

// Each policy's predicate is qualified by how the UPDATE names the table: a policy alias x is read
// as acct, and an UPDATE alias a replaces acct.
TEST(UpdateScopePlan, PredicatesByPolicy) {
  struct Case {
    std::vector<std::string> policies;
    const char* update;
    std::string sql;
  };
  // In the balance * 2 case, the read value and the written value are joined by AND and placed on
  // both sides of the kill form without parentheses, since AND binds tighter than OR. The ledger
  // case with a required source reduces the predicate to false, so no row is updated.
  const Case cases[] = {
      // No policy reads the table: the UPDATE is unchanged.
      {{"SOURCES orders CONSTRAINT orders.amount > 0 ON FAIL REMOVE"}, "UPDATE acct SET balance = 1 WHERE id = 2",
       "UPDATE acct SET balance = 1 WHERE id = 2"},
      {{"SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL REMOVE"}, "UPDATE acct SET note = 'x'",
       "UPDATE acct SET note = 'x' WHERE acct.balance < 1000"},
      {{"SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL KILL"}, "UPDATE acct SET note = 'x'",
       std::string("UPDATE acct SET note = 'x' WHERE ") + kKillAcct},
      // The target's columns are judged on the row read and on the values the UPDATE writes:
      // writing a passing value never launders a row the policy hides.
      {{"SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL KILL"}, "UPDATE acct SET balance = balance * 2",
       "UPDATE acct SET balance = balance * 2 WHERE acct.balance < 1000 AND balance * 2 < 1000 OR CASE WHEN NOT "
       "coalesce(acct.balance < 1000 AND balance * 2 < 1000, false) THEN quorvel_kill() ELSE true END"},
      // The target's alias qualifies the predicate.
      {{"SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL REMOVE"}, "UPDATE acct AS a SET note = 'x' WHERE a.id = 2",
       "UPDATE acct AS a SET note = 'x' WHERE a.id = 2 AND a.balance < 1000"},
      // A policy source alias is read as the source.
      {{"SOURCES acct AS x CONSTRAINT x.balance < 1000 ON FAIL REMOVE"}, "UPDATE acct SET note = 'x'",
       "UPDATE acct SET note = 'x' WHERE acct.balance < 1000"},
      // Sink columns are the values being assigned, other target columns stay as they are, and
      // the row read passes too.
      {{"SOURCES acct SINK acct CONSTRAINT acct.balance <= acct.cap ON FAIL REMOVE"},
       "UPDATE acct SET balance = balance + 10",
       "UPDATE acct SET balance = balance + 10 WHERE acct.balance <= acct.cap AND balance + 10 <= acct.cap"},
      // A required source the UPDATE does not read: every row fails.
      {{"SOURCES acct, REQUIRED ledger SINK acct CONSTRAINT acct.balance > 0 ON FAIL REMOVE"},
       "UPDATE acct SET balance = 1", "UPDATE acct SET balance = 1 WHERE false"},
      // A table read in the FROM part is a source of the UPDATE too, under its alias.
      {{"SOURCES ledger CONSTRAINT ledger.ok ON FAIL REMOVE"},
       "UPDATE acct SET balance = l.amount FROM ledger AS l WHERE l.id = acct.id",
       "UPDATE acct SET balance = l.amount FROM ledger AS l WHERE l.id = acct.id AND l.ok"},
      // Policies in ascending id order, each ANDed to the right.
      {{"SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL REMOVE",
        "SOURCES acct CONSTRAINT acct.id > 0 ON FAIL REMOVE"},
       "UPDATE acct SET note = 'x' WHERE id = 2",
       "UPDATE acct SET note = 'x' WHERE id = 2 AND acct.balance < 1000 AND acct.id > 0"},
      {{"SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL UDF audit_fn"}, "UPDATE acct SET balance = 1",
       "error: unsupported query form: tuple UDF resolution 'audit_fn' on UPDATE is not supported yet; use ON FAIL "
       "REMOVE or KILL"},
      {{"SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL UI"}, "UPDATE acct SET balance = 1",
       "error: unsupported query form: UI resolution for UPDATE requires update-specific rewrite mode"},
  };
  // A fresh rewriter per case, so policy ids restart and one case's policies never leak into the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    QuorvelRewriter rewriter;
    for (const std::string& text : c.policies) rewriter.register_policy(policy_from_text(text));
    EXPECT_EQ(enforce_update(rewriter, c.update).sql, c.sql);
  }
}

// sum(acct.balance) < 1000 becomes a.balance < 1000, with the aggregate judged on each row alone.
TEST(UpdateScopePlan, AggregatesTakeTheirRowForm) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(policy_from_text("SOURCES acct CONSTRAINT sum(acct.balance) < 1000 ON FAIL REMOVE"));
  EXPECT_EQ(enforce_update(rewriter, "UPDATE acct AS a SET note = 'x'").sql,
            "UPDATE acct AS a SET note = 'x' WHERE a.balance < 1000");
}

// With no sink, _OUTPUT_.balance is mapped through the assignment to balance * 2. note is not
// assigned, so _OUTPUT_.note has no mapping and the plan fails with invalid_sink_column.
TEST(UpdateScopePlan, OutputColumnsWithoutSink) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(policy_from_text("SOURCES acct CONSTRAINT _OUTPUT_.balance < 1000 ON FAIL REMOVE"));
  sql_syntax::AstStatement stmt = statement("UPDATE acct SET balance = balance * 2");
  auto& update = *stmt.as<sql_syntax::AstUpdate>();
  RewriteContext context;
  context.output_mapping = update_output_column_mapping(update.target.relation, update.assignments, rewriter.catalog());
  const sql::TableScope scope = update_table_scope(update);
  auto plan = plan_update_scope(rewriter.policy_store(), nullptr, scope, std::nullopt, context);
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  ASSERT_EQ(plan.value().actions.size(), 1u);
  EXPECT_EQ(sql_text(plan.value().actions[0].predicate), "balance * 2 < 1000");

  QuorvelRewriter missing;
  missing.register_policy(policy_from_text("SOURCES acct CONSTRAINT _OUTPUT_.note <> 'x' ON FAIL REMOVE"));
  auto failed = plan_update_scope(missing.policy_store(), nullptr, scope, std::nullopt, context);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind_code(), "invalid_sink_column");
  EXPECT_EQ(failed.error().to_string(), "_OUTPUT_.note is not a projected output column");
}

// Three policies register as ids 0, 1 and 2, and all three apply. count(*) >= 5 is implied by
// count(*) >= 10, so it is dropped, which leaves two actions.
TEST(UpdateScopePlan, ActionFieldsAndCounters) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(policy_from_text("SOURCES acct CONSTRAINT count(*) >= 5 ON FAIL REMOVE"));
  rewriter.register_policy(policy_from_text("SOURCES acct CONSTRAINT count(*) >= 10 ON FAIL REMOVE"));
  rewriter.register_policy(
      policy_from_text("SOURCES acct CONSTRAINT acct.balance > 0 ON FAIL UDF Kill DESCRIPTION 'no overdraft'"));
  const UpdateOutcome out = enforce_update(rewriter, "UPDATE acct SET balance = 1");
  // The bound-5 policy is dominated by the bound-10 one.
  EXPECT_EQ(out.diagnostics.candidate_policies, 3u);
  EXPECT_EQ(out.diagnostics.applicable_policies, 3u);
  EXPECT_EQ(out.diagnostics.dominated_policies, 1u);
  EXPECT_EQ(out.diagnostics.emitted_policy_actions, 2u);

  sql_syntax::AstStatement stmt = statement("UPDATE acct SET balance = 1");
  const sql::TableScope scope = update_table_scope(*stmt.as<sql_syntax::AstUpdate>());
  RewriteContext context;
  context.sink = "acct";
  auto plan = plan_update_scope(rewriter.policy_store(), nullptr, scope, "acct", context);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan.value().actions.size(), 2u);
  // Action 1 is policy 2. Its UDF name keeps the case it was written in, and its description keeps
  // the quotes from the policy text.
  const UpdatePolicyAction& kill = plan.value().actions[1];
  EXPECT_EQ(kill.policy_id, 2u);
  EXPECT_EQ(kill.resolution, policy::Resolution::udf("Kill"));
  EXPECT_EQ(kill.description, std::optional<std::string>("'no overdraft'"));
  EXPECT_EQ(sql_text(kill.predicate), "acct.balance > 0");
}

// The plan still holds both actions when policy 0 is deleted. Applying checks the store at that
// point, so only acct.id > 0 reaches the WHERE.
TEST(UpdateScopePlan, PolicyDeactivatedAfterPlanningIsSkipped) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(policy_from_text("SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL REMOVE"));
  rewriter.register_policy(policy_from_text("SOURCES acct CONSTRAINT acct.id > 0 ON FAIL REMOVE"));
  sql_syntax::AstStatement stmt = statement("UPDATE acct SET note = 'x'");
  auto& update = *stmt.as<sql_syntax::AstUpdate>();
  const sql::TableScope scope = update_table_scope(update);
  RewriteContext context;
  context.sink = "acct";
  auto plan = plan_update_scope(rewriter.policy_store(), nullptr, scope, "acct", context);
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(rewriter.delete_policy(std::nullopt, std::nullopt, std::string("acct.balance < 1000"), std::nullopt,
                                     std::nullopt));
  ASSERT_TRUE(apply_update_scope_plan(plan.value(), update.assignments, update.selection, context,
                                      rewriter.policy_store(), scope, rewriter.catalog(), "acct",
                                      rewriter.ui_followup()));
  EXPECT_EQ(sql_text(stmt), "UPDATE acct SET note = 'x' WHERE acct.id > 0");
}

// The MERGE after planning its source filters, or "error: <text>".
struct MergeOutcome {
  std::string sql;
  ScopePlanDiagnostics diagnostics;
};

// Builds a fresh rewriter from the policy texts, plans filters for the MERGE source against the
// target's key, and pushes their conjunction into the source.
MergeOutcome enforce_merge(const std::vector<std::string>& policies, std::string_view text) {
  QuorvelRewriter rewriter;
  for (const std::string& policy : policies) rewriter.register_policy(policy_from_text(policy));
  sql_syntax::AstStatement stmt = statement(text);
  auto* merge = stmt.as<sql_syntax::AstMerge>();
  if (merge == nullptr) {
    ADD_FAILURE() << "not a MERGE: " << text;
    return {};
  }
  const auto* target = merge->target.as<sql_syntax::AstNamedTable>();
  const names::TableKey target_key =
      names::TableKey::from_source(names::TableName::from_object_name(target->name).text());
  auto plan = plan_merge_source_filters(rewriter.policy_store(), nullptr,
                                        sql::table_factor_source_tables(merge->source), merge->source, &target_key);
  if (!plan) return {"error: " + plan.error().to_string(), {}};
  MergeOutcome out{"", plan.value().diagnostics};
  // With no filter the source is left untouched, so the output equals kMerge exactly.
  if (!plan.value().filters.empty()) {
    const Status filtered = filter_table_factor(merge->source, join_conjuncts(std::move(plan.value().filters)));
    if (!filtered) return {"error: " + filtered.error().to_string(), out.diagnostics};
  }
  out.sql = sql_text(stmt);
  return out;
}

constexpr std::string_view kMerge =
    "MERGE INTO tgt USING src ON tgt.id = src.id WHEN MATCHED THEN UPDATE SET v = src.v "
    "WHEN NOT MATCHED THEN INSERT VALUES (src.id, src.v)";
// merge_using("src") rebuilds kMerge exactly, so expected texts differ from the input only in the
// USING source.
constexpr std::string_view kMergeTail =
    " ON tgt.id = src.id WHEN MATCHED THEN UPDATE SET v = src.v WHEN NOT MATCHED THEN INSERT VALUES (src.id, src.v)";

std::string merge_using(std::string_view source) {
  return "MERGE INTO tgt USING " + std::string(source) + std::string(kMergeTail);
}

TEST(MergeSourcePlan, FiltersByResolution) {
  const std::string kill = "src.v > 0 OR CASE WHEN NOT coalesce(src.v > 0, false) THEN quorvel_kill() ELSE true END";
  const std::string refused = "error: unsupported query form: ";
  struct Case {
    std::string policy;
    std::string sql;
  };
  // The base table src becomes (SELECT * FROM src WHERE <filter>) AS src, so the ON and WHEN
  // clauses still reach it as src. Tuple UDFs named kill in any case act as Kill, and every other
  // non-Remove resolution, other than Kill, is refused.
  const Case cases[] = {
      {"SOURCES src CONSTRAINT src.v > 0 ON FAIL REMOVE", merge_using("(SELECT * FROM src WHERE src.v > 0) AS src")},
      {"SOURCES src CONSTRAINT src.v > 0 ON FAIL KILL", merge_using("(SELECT * FROM src WHERE " + kill + ") AS src")},
      {"SOURCES src CONSTRAINT src.v > 0 ON FAIL UDF kill",
       merge_using("(SELECT * FROM src WHERE " + kill + ") AS src")},
      {"SOURCES src CONSTRAINT src.v > 0 ON FAIL UDF Quorvel_Kill",
       merge_using("(SELECT * FROM src WHERE " + kill + ") AS src")},
      {"SOURCES src CONSTRAINT src.v > 0 ON FAIL UDF audit_fn",
       refused + "tuple UDF resolution 'audit_fn' on MERGE is not supported yet; use ON FAIL REMOVE or KILL"},
      {"SOURCES src CONSTRAINT src.v > 0 ON FAIL RELATION UDF audit_batch",
       refused + "relation UDF resolution on MERGE is not supported yet"},
      {"SOURCES src CONSTRAINT src.v > 0 ON FAIL UI", refused + "UI resolution on MERGE is not supported yet"},
      // A policy on another table, or writing into another table, says nothing here.
      {"SOURCES other CONSTRAINT other.v > 0 ON FAIL KILL", std::string(kMerge)},
      {"SOURCES src SINK pub CONSTRAINT src.v > 0 ON FAIL REMOVE", std::string(kMerge)},
      {"SOURCES src SINK pub CONSTRAINT src.v > 0 ON FAIL UI", std::string(kMerge)},
      // A policy writing into the MERGE target applies.
      {"SOURCES src SINK TGT CONSTRAINT src.v > 0 ON FAIL REMOVE",
       merge_using("(SELECT * FROM src WHERE src.v > 0) AS src")},
      // ... as for an INSERT, a required source the MERGE source does not read lets no row pass.
      {"SOURCES src, REQUIRED ledger SINK tgt CONSTRAINT src.v > 0 ON FAIL REMOVE",
       merge_using("(SELECT * FROM src WHERE false) AS src")},
      {"SOURCES src, REQUIRED ledger SINK pub CONSTRAINT src.v > 0 ON FAIL REMOVE", std::string(kMerge)},
      // An aggregate takes its single-row form: each source row is judged on its own.
      {"SOURCES src CONSTRAINT sum(src.v) >= 2 ON FAIL REMOVE",
       merge_using("(SELECT * FROM src WHERE src.v >= 2) AS src")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    EXPECT_EQ(enforce_merge({c.policy}, kMerge).sql, c.sql);
  }
}

// Both filters are qualified by the alias s and joined by AND, and the kill form is parenthesised
// because it contains an OR. The derived SELECT keeps src AS s inside and is aliased s outside.
TEST(MergeSourcePlan, AliasedSourceQualifiesByItsAlias) {
  const MergeOutcome out = enforce_merge(
      {"SOURCES src CONSTRAINT src.v > 0 ON FAIL REMOVE", "SOURCES src CONSTRAINT src.id < 9 ON FAIL KILL"},
      "MERGE INTO tgt USING src AS s ON tgt.id = s.id WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.v)");
  EXPECT_EQ(out.sql,
            "MERGE INTO tgt USING (SELECT * FROM src AS s WHERE s.v > 0 AND (s.id < 9 OR CASE WHEN NOT coalesce(s.id "
            "< 9, false) THEN quorvel_kill() ELSE true END)) AS s ON tgt.id = s.id WHEN NOT MATCHED THEN INSERT "
            "VALUES (s.id, s.v)");
}

TEST(MergeSourcePlan, DerivedSourceKeepsOnlyRemoveFilters) {
  // The walk enforces every resolution inside a derived source; the plan neither refuses nor
  // counts the others, and the Remove filter is not applied to a derived table.
  const std::string merge = merge_using("(SELECT * FROM src) AS src");
  const MergeOutcome out = enforce_merge(
      {"SOURCES src CONSTRAINT src.v > 0 ON FAIL UI", "SOURCES src CONSTRAINT src.id < 9 ON FAIL REMOVE"}, merge);
  // The derived source is printed unchanged: neither the UI policy nor the Remove filter is added
  // to it. Of the two candidates, only the Remove policy counts as applicable.
  EXPECT_EQ(out.sql, merge);
  EXPECT_EQ(out.diagnostics.candidate_policies, 2u);
  EXPECT_EQ(out.diagnostics.applicable_policies, 1u);
}

// Both count(*) bounds are kept in their row form, where count(*) becomes 1, so every source row
// fails. The policy whose sources include other is not counted as a candidate, and the dominated
// count stays zero.
TEST(MergeSourcePlan, NoDominancePruning) {
  const MergeOutcome out = enforce_merge({"SOURCES src CONSTRAINT count(*) >= 5 ON FAIL REMOVE",
                                          "SOURCES src CONSTRAINT count(*) >= 10 ON FAIL REMOVE",
                                          "SOURCES src, other CONSTRAINT count(*) >= 1 ON FAIL REMOVE"},
                                         kMerge);
  EXPECT_EQ(out.sql, merge_using("(SELECT * FROM src WHERE 1 >= 5 AND 1 >= 10) AS src"));
  ScopePlanDiagnostics expected;
  expected.candidate_policies = 2;
  expected.applicable_policies = 2;
  EXPECT_EQ(out.diagnostics, expected);
}

// With no source tables and no target key, a policy that names a source yields no filter, so a
// VALUES source is left as written.
TEST(MergeSourcePlan, EmptySourceTablesPassOverPoliciesWithSources) {
  QuorvelRewriter rewriter;
  rewriter.register_policy(policy_from_text("SOURCES src CONSTRAINT src.v > 0 ON FAIL KILL"));
  sql_syntax::AstStatement stmt = statement("MERGE INTO tgt USING (VALUES (1, 2)) AS s(id, v) ON tgt.id = s.id "
                                            "WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.v)");
  const auto& merge = *stmt.as<sql_syntax::AstMerge>();
  auto plan = plan_merge_source_filters(rewriter.policy_store(), nullptr, sql::OrderedTableKeySet{}, merge.source,
                                        nullptr);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan.value().filters.empty());
}

}  // namespace
}  // namespace quorvel::rewriter
