#pragma once

// The rewriter: the object that owns every piece of state of one planner (registered policies,
// catalog, aggregate registry, default dialect) and the three cells that keep what the last
// rewrite left for its caller (statistics, per-scope summary, UI follow-up SQL). Registration,
// deletion and catalog updates all go through it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/compiled.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/derived_propagation.h"
#include "quorvel-core/rewriter/in_exists_joins.h"
#include "quorvel-core/rewriter/candidate_cache.h"
#include "quorvel-core/rewriter/policy_facts_cache.h"
#include "quorvel-core/rewriter/predicate_cache.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewrite_context.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "quorvel-core/sql/dialect.h"
#include "quorvel-core/sql/table_key_set.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// The follow-up UPDATE of the last edited-rows rewrite, taken once by the caller. An operation
// that throws while holding the lock poisons the cell: later values are dropped and `take`
// gives nothing.
class UiFollowupCell {
 public:
  UiFollowupCell() = default;
  UiFollowupCell(const UiFollowupCell&) = delete;
  UiFollowupCell& operator=(const UiFollowupCell&) = delete;

  void set(std::optional<std::string> value);
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> value_;  // guarded by mutex_
  bool poisoned_ = false;             // guarded by mutex_
};

// An aggregate declared by the user, kept so that a later catalog snapshot, which rebuilds the
// registry, does not forget it.
struct UserAggregateDeclaration {
  std::string name;
  std::optional<std::string> schema;
  sql::AggregateClassification classification = sql::AggregateClassification::unknown_custom_aggregate;
  bool operator==(const UserAggregateDeclaration&) const = default;
};

// Neither copyable nor movable (its cells hold mutexes); the factories below return it by
// guaranteed copy elision.
class QuorvelRewriter {
 public:
  // No policies, DuckDB aggregates and dialect, an empty catalog that is not loaded.
  QuorvelRewriter();
  QuorvelRewriter(const QuorvelRewriter&) = delete;
  QuorvelRewriter& operator=(const QuorvelRewriter&) = delete;

  // A new rewriter with `register_policy` applied to each policy in order.
  static QuorvelRewriter from_policies(std::vector<policy::PolicyIr> policies);

  // Takes the snapshot's dialect (DuckDB when absent or unknown), replaces the catalog (now
  // loaded) and rebuilds the registry for that dialect with the snapshot's aggregates merged in
  // and the user's declarations applied again on top, in the order they were made. Registered
  // policies are neither validated again nor recompiled.
  void apply_catalog_snapshot(policy::CatalogSnapshot snapshot);

  // Declares an aggregate and records the declaration. A label goes through the registry's
  // classification reading; no label means an unknown custom aggregate.
  void register_user_aggregate(std::string name, std::optional<std::string> schema,
                               sql::AggregateClassification classification);
  void register_user_aggregate(std::string name, std::optional<std::string> schema,
                               std::optional<std::string_view> classification_label);

  // Compiles the constraint with this rewriter's registry, validates the policy while a catalog
  // is loaded, registers it and prepares its scan-ready form. On an error nothing is registered.
  Result<policy_store::PolicyId> register_validated_policy(policy::PolicyIr policy);
  // Registers without validation; a constraint that does not compile is kept uncompiled.
  policy_store::PolicyId register_policy(policy::PolicyIr policy);

  // Deactivates the first (lowest id) active policy that matches every given filter, comparing
  // raw texts byte for byte: the sources by position, the sink, the stored (preprocessed)
  // constraint, the resolution with its function name, the description. False when none
  // matches. With no filter the oldest active policy goes.
  bool delete_policy(std::optional<std::vector<std::string>> sources, std::optional<std::string> sink,
                     std::optional<std::string> constraint, std::optional<policy::Resolution> on_fail,
                     std::optional<std::string> description);

  // Copies of the active policies in id order.
  std::vector<policy::PolicyIr> policies() const;

  // A separate rewriter for one set-operation branch or outer-join side: a store holding just
  // `entries`, the given catalog and dialect, a copy of this rewriter's aggregate registry (and
  // user declarations), and fresh cells whose records never reach this rewriter.
  QuorvelRewriter with_branch_view(std::vector<policy_store::BranchPolicyEntry> entries,
                                   const policy::TableCatalog& catalog, sql::SqlDialect dialect) const;

  // The outer-join split of a SELECT block (source_sets/split.h): the branch store it enforces
  // and, per id of that store, the statement id the entry stands for.
  struct NullableJoinSplit {
    std::shared_ptr<const policy_store::PolicyStore> store;
    std::vector<std::optional<policy_store::PolicyId>> origins;
  };
  // The split of `select`, whose direct tables are `tables`, under `sink`; none when the block
  // keeps every candidate whole. Apart from whether the block has a null-supplying table, a
  // split depends only on the store, the tables in order and the sink, so the splits of recent
  // blocks are kept and forgotten with the branch stores.
  std::shared_ptr<const NullableJoinSplit> nullable_join_split(const sql_syntax::AstSelectBlock& select,
                                                               const sql::OrderedTableKeySet& tables,
                                                               const names::TableKey* sink) const;
  // A branch rewriter over `store` (one this rewriter made) with this rewriter's catalog and
  // dialect, as with_branch_view makes it.
  QuorvelRewriter with_branch_store(std::shared_ptr<const policy_store::PolicyStore> store) const;

  // Rewrites one SQL statement so that the database enforces the active policies: the
  // follow-up cell is emptied, then the default pipeline runs (pipeline.cc) with default
  // options or with the caller's.
  Result<std::string> rewrite(std::string_view sql) const;
  Result<std::string> rewrite_with_options(std::string_view sql, RewriteOptions options) const;

  diagnostics::RewriteStats last_rewrite_stats() const { return stats_.snapshot(); }
  // Takes the pending follow-up SQL out, leaving none.
  std::optional<std::string> last_ui_followup_sql() const { return ui_followup_.take(); }
  StatementRewriteSummary last_statement_rewrite_summary() const { return statement_summary_.snapshot(); }
  // The summary that planning `statement` would record, without rewriting or recording.
  StatementRewriteSummary plan_statement_summary(const sql_syntax::AstStatement& statement) const;

  // Enforces the relation-UDF policy of the query's top SELECT on the finished query by wrapping
  // it (defined in relation_resolution.cc). A set-operation body whose branch has one is refused;
  // other bodies stay as they are. On an error the query is left as it was.
  Status apply_query_relation_resolution(sql_syntax::AstQuery& query, const RewriteContext& context) const;
  // The refusal above for one body: an error when a SELECT block it reaches through
  // set-operation branches and parentheses has a relation policy under this rewriter's store
  // and `context`. The walk asks it of each branch it hands to a branch rewriter, whose store
  // can make a policy apply that the statement's store does not.
  Status refuse_relation_resolution_in_branches(const sql_syntax::AstQueryBody& body,
                                                const RewriteContext& context) const;

  // The full-push walk (defined in query_walk.cc): reaches every scope of a query in a fixed
  // order and enforces each SELECT block in place. The context is handed down by reference
  // and copied only where a level needs a changed one; the block a limit-first wrapper wraps
  // appends the semijoin filters it leaves for that wrapper to it. The first error ends the
  // walk; the partly rewritten tree is then the caller's to discard.
  Status rewrite_query_with_context(sql_syntax::AstQuery& query, RewriteContext& context) const;
  Status rewrite_set_expr(sql_syntax::AstQueryBody& body, RewriteContext& context) const;
  // Both sides of a set operation whose policies span the sides and cannot be split: each side
  // is walked with every policy that touches a table it reads.
  Status rewrite_set_operation_with_cross_source_fallback(sql_syntax::AstQueryBody& left,
                                                          sql_syntax::AstQueryBody& right,
                                                          const RewriteContext& context) const;
  Status rewrite_select(sql_syntax::AstSelectBlock& select, RewriteContext& context) const;
  // Every subquery anywhere inside `expr`, each walked as a query of its own.
  Status rewrite_expr_subqueries(sql_syntax::AstExpr& expr, RewriteContext& context) const;
  // The query of a derived table, or the sources of a parenthesised join; the argument
  // subqueries of table-valued calls. Named tables are left alone.
  Status rewrite_derived_table_factor(sql_syntax::AstTableSource& source, RewriteContext& context) const;

  // IN and EXISTS conjuncts of the block's WHERE turned into joins (defined in
  // in_exists_joins.cc; the contract with the walk is in in_exists_joins.h). A block whose WHERE
  // holds no top-level IN or EXISTS over a subquery is not touched. With `statement`, the
  // request's kept candidate lookup, a conjunct's candidates are narrowed from it where they
  // can be (StatementCandidates::narrow_into); the choice is the same either way.
  //
  // IN: x IN (SELECT item ...) over a table of an active Remove policy whose constraint
  // compares an aggregate becomes JOIN (SELECT item, <the policy's aggregate side> AS
  // __quorvel_filter_in_metric_<id> ... GROUP BY item) AS in_subquery ON x = in_subquery.<item
  // name>, with one filter to apply later. The conjunct stays when the subquery orders or
  // limits, is grouped by anything but exactly the item, has QUALIFY or DISTINCT ON, or its
  // item holds an aggregate or window call. `statement`, when given, holds the request's kept
  // candidates, narrowed where that gives what the lookup would; `sample_possible` false
  // (RewriteContext) skips looking for a sample in the subquery, which then cannot hold one.
  Result<InSubqueryJoins> rewrite_in_subqueries_as_joins_impl(sql_syntax::AstSelectBlock& select,
                                                              const StatementCandidates* statement = nullptr,
                                                              bool sample_possible = true) const;
  // EXISTS: a correlated EXISTS (SELECT ... FROM t WHERE t.k = outer.k ...) over one plain
  // table t of an active Remove policy that the outer block does not read becomes
  // JOIN (SELECT t.k AS k, <aggregate> AS agg_0 FROM t ... GROUP BY t.k) AS exists_subquery
  // ON outer.k = exists_subquery.k, and the constraint on exists_subquery.agg_0 goes into WHERE.
  // The conjunct stays unless the subquery is one SELECT over one table without joins, WITH,
  // ORDER BY, LIMIT, OFFSET, FETCH, GROUP BY, HAVING, QUALIFY, DISTINCT ON or aggregate items.
  // `statement` and `sample_possible` as for IN.
  Result<ExistsSubqueryJoins> rewrite_exists_subqueries_as_joins_impl(sql_syntax::AstSelectBlock& select,
      const StatementCandidates* statement = nullptr, bool sample_possible = true) const;
  // The same two rewrites, their findings made in `out` (which must be empty, a default one):
  // the walk asks them of every block, where a result would move the findings twice and tear
  // the emptied copies down. On an error `out` is left half made.
  Status rewrite_in_subqueries_as_joins_into(sql_syntax::AstSelectBlock& select, const StatementCandidates* statement,
                                             bool sample_possible, InSubqueryJoins& out) const;
  Status rewrite_exists_subqueries_as_joins_into(sql_syntax::AstSelectBlock& select,
                                                 const StatementCandidates* statement, bool sample_possible,
                                                 ExistsSubqueryJoins& out) const;

  const policy_store::PolicyStore& policy_store() const { return *policy_store_; }
  const policy::TableCatalog& catalog() const { return *catalog_; }
  const sql::AggregateRegistry& aggregate_registry() const { return aggregate_registry_; }
  sql::SqlDialect dialect() const { return dialect_; }
  const std::vector<UserAggregateDeclaration>& user_aggregates() const { return user_aggregates_; }
  // The cells record from the rewrite path, which only reads the rest of the rewriter.
  StatementRewriteSummaryCell& statement_summary() const { return statement_summary_; }
  UiFollowupCell& ui_followup() const { return ui_followup_; }
  diagnostics::RewriteStatsCell& stats() const { return stats_; }
  // Policy predicates kept across rewrites; the rewrite path adds to it.
  PolicyPredicateCache& predicate_cache() const { return predicate_cache_; }
  // What derived-table propagation reads of a policy, kept across rewrites.
  PolicyFactsCache<DerivedPolicyFacts>& derived_policy_facts() const { return derived_policy_facts_; }
  // The request's candidate lookups, kept across rewrites.
  StatementCandidateCache& candidate_cache() const { return candidate_cache_; }

 private:
  struct BranchParts;
  explicit QuorvelRewriter(std::vector<policy::PolicyIr> policies);
  explicit QuorvelRewriter(BranchParts parts);
  // The same with a catalog shared as it is, not copied.
  QuorvelRewriter with_branch_view(std::vector<policy_store::BranchPolicyEntry> entries,
                                   std::shared_ptr<const policy::TableCatalog> catalog, sql::SqlDialect dialect) const;

  // The store a change goes to: a store shared with another holder is copied first.
  policy_store::PolicyStore& writable_store();
  // Forgets the branch stores made so far: a change of policies or aggregates would make them
  // differ from the stores the same entries now give. Kept predicates and policy facts go with
  // them: those of a replaced entry or registry are never asked for again, yet keep what they
  // name alive. So do the kept candidate lookups, which the changed store would answer anew.
  void forget_branch_stores();
  // A branch store made earlier from the same unchanged entries, or none.
  std::shared_ptr<const policy_store::PolicyStore> cached_branch_store(
      const std::vector<policy_store::BranchPolicyEntry>& entries) const;
  // The prepared branch store of `entries`: a kept one, or one built (and kept when it can be).
  std::shared_ptr<const policy_store::PolicyStore> branch_store(std::vector<policy_store::BranchPolicyEntry> entries) const;

  // Shared with no one but a branch rewriter's store, which may be one a cache keeps.
  std::shared_ptr<const policy_store::PolicyStore> policy_store_;
  // Immutable once built: every branch rewriter made for an outer-join side or a set-operation
  // branch shares it rather than copying it.
  std::shared_ptr<const policy::TableCatalog> catalog_;
  sql::AggregateRegistry aggregate_registry_;
  mutable StatementRewriteSummaryCell statement_summary_;
  mutable UiFollowupCell ui_followup_;
  mutable diagnostics::RewriteStatsCell stats_;
  mutable PolicyPredicateCache predicate_cache_;
  mutable PolicyFactsCache<InSemijoinPolicyFacts> in_semijoin_facts_;
  mutable PolicyFactsCache<DerivedPolicyFacts> derived_policy_facts_;
  mutable StatementCandidateCache candidate_cache_;
  sql::SqlDialect dialect_ = sql::SqlDialect::DuckDb;
  std::vector<UserAggregateDeclaration> user_aggregates_;
  // The branch stores of entry lists that only repeat compiled entries (the common outer-join
  // split and set-operation branches), kept across rewrites: a statement shape that splits
  // builds, registers and prepares its branch store once, not on every rewrite.
  struct CachedBranchStore {
    // Per entry in order: the compiled entry it repeats and the statement id it stands for.
    std::vector<std::pair<std::shared_ptr<const policy_store::CompiledPolicy>, std::optional<policy_store::PolicyId>>>
        key;
    std::shared_ptr<const policy_store::PolicyStore> store;
  };
  // The outer-join splits of recent blocks, by their direct tables in order and sink; a null
  // split records that nothing split.
  struct CachedSplit {
    std::vector<names::TableKey> tables;
    std::optional<names::TableKey> sink;
    std::shared_ptr<const NullableJoinSplit> split;
  };
  mutable std::mutex branch_stores_mutex_;
  mutable std::vector<CachedBranchStore> branch_stores_;  // guarded by branch_stores_mutex_
  mutable std::vector<CachedSplit> splits_;               // guarded by branch_stores_mutex_
};

}  // namespace quorvel::rewriter
