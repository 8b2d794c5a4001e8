#pragma once

// The records that travel with one rewrite: the options of the call and the context handed
// down the statement walk, scope by scope.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/rewriter/policy_ids.h"
#include "quorvel-core/rewriter/temp_column_name.h"
#include "quorvel-core/sql/dialect.h"
#include "quorvel-core/sql/dialect_context.h"

namespace quorvel::rewriter {

class LimitedBlockFindings;
class PolicyPredicateCache;
struct StatementCandidates;

// How a UI resolution in a scope relates to the statement's target.
enum class UiScopeMode : uint8_t {
  Off = 0,               // no UI policy registered, MERGE, default contexts
  InsertTarget = 1,      // the source query of an INSERT
  QueryScope = 2,        // a query while a UI policy is active
  UpdateApproval = 3,    // an UPDATE reviewed by approval only
  UpdateEditedRows = 4,  // an UPDATE whose reviewed rows come back edited
};

// One policy comparison that the IN-subquery rewrite leaves for an outer block or a wrapper to
// apply.
struct ExtraVktFilter {
  TempColumnName agg_column;     // hidden output column carrying the filter's aggregate
  std::string alias;             // the derived table that holds the metric
  TempColumnName metric_column;  // the metric column inside that derived table
  std::string threshold;         // right-hand side of the comparison, as SQL text
  std::string_view op;           // ">", "<", ">=", "<=", "=" or "!=" (fixed text)
  bool operator==(const ExtraVktFilter&) const = default;
};

// The options of one rewrite call.
struct RewriteOptions {
  std::optional<std::string> ui_stream_endpoint;
  bool use_partial_push = false;
  bool collect_stats = false;
  // UPDATE review mode: edited rows (true) or approval only (false).
  bool ui_edited_rows = false;
  // Absent: the rewriter's own dialect.
  std::optional<sql::SqlDialect> dialect;
};

// The context of one scope level of a rewrite. Owned by the walk that made it; a callee that
// needs a changed one gets a copy (every field, flags included).
struct RewriteContext {
  sql::AggregateRegistry aggregate_registry = sql::DialectContext::duckdb().aggregates();
  // The statement's write target as printed (INSERT or UPDATE); absent for plain queries.
  std::optional<std::string> sink;
  // Output columns of the statement, for `_OUTPUT_` references.
  OutputColumnMapping output_mapping;
  // Policies already enforced through derived-table propagation.
  PolicyIdSet derived_policy_ids;
  // IN-semijoin filters handed outward to an enclosing limit-first wrapper.
  std::vector<ExtraVktFilter> semijoin_filters;
  std::optional<std::string> ui_stream_endpoint;
  // Set only for the cross-source fallback of a set operation: multi-source policies then
  // apply to a scope that reads some of their sources.
  bool cross_source_branch = false;
  // Set only on the context under which the limit-first wrapper (limit_first.h) rewrites the
  // body of the query it wraps; it covers that wrapped SELECT block only. While it is set the
  // block plans no resolution actions and no join pushdown (the wrapper enforces them on its
  // outer SELECT), IN-subquery filters of an aggregating block are projected under hidden names
  // and handed out through `semijoin_filters`, and the wrapper declines, so the wrapped block is
  // not wrapped again. The walk clears it for everything below the block: derived tables,
  // expression subqueries and `in_subquery` are walked with a copy whose flag is clear and whose
  // `semijoin_filters` is empty (each is enforced in its own scope; a nested query with its own
  // LIMIT gets its own wrapper), and so are the query-level ORDER BY, LIMIT, OFFSET and FETCH
  // subqueries. Carried into nested scopes, the flag would leave every one of them unenforced.
  bool limit_inner = false;
  // Where the wrapped block (the one `limit_inner` covers) leaves its scope and the policies
  // planning found for it, so that its wrapper does not look them up again; set by the
  // wrapper, written only under `limit_inner`.
  LimitedBlockFindings* limited_findings = nullptr;
  bool collect_stats = false;
  UiScopeMode ui_mode = UiScopeMode::Off;
  // The rewriter's kept policy predicates (predicate_cache.h); none: every predicate is built.
  PolicyPredicateCache* predicate_cache = nullptr;
  // The request's candidate lookup over the statement's reads (statement_candidates.h); none:
  // every block looks its candidates up.
  const StatementCandidates* statement_candidates = nullptr;
  // False only when neither the statement as parsed nor any active policy's text holds a sample:
  // nothing in the tree the walk sees can then draw one, and a sample test answers no without
  // walking (sql::draws_sample(node, possible)). True asks the walk.
  bool sample_possible = true;
};

}  // namespace quorvel::rewriter
