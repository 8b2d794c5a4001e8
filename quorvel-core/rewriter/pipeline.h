#pragma once

// The rewrite pipeline: one request is parsed and analysed once, the guards decide whether it
// may come back unchanged or must be refused, and the strategy engines are offered it in list
// order; the first engine that produces SQL wins.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/policy/semiring.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/candidate_cache.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewrite_context.h"
#include "quorvel-core/rewriter/statement_candidates.h"
#include "quorvel-core/rewriter/strategy.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/statement_reads.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

class QuorvelRewriter;

enum class StatementClass : uint8_t { Query = 0, Insert = 1, Update = 2, Merge = 3, Delete = 4, Other = 5 };

StatementClass classify_statement(const sql_syntax::AstStatement& statement);

// The statement's word in "unsupported statement form with registered policies: {}": "query",
// "insert", "update", "delete", "copy", "create_table", "drop", "explain", else "other" (MERGE
// included).
std::string_view statement_label(const sql_syntax::AstStatement& statement);

// What the engines know of one statement. Built per call; the parsed statement belongs to the
// pipeline, and the full-push engine, the last one ever to read it, rewrites it in place.
struct RewriteRequest {
  RewriteOptions options;
  // Merged over every candidate policy, in candidate order.
  policy::SemiringAnalysis semiring;
  // The statement's analysis. Built whole up front only when statistics are collected (they
  // count its scopes); otherwise only `sink_key` is filled, and an engine that reads more calls
  // full_analysis(), which builds the rest once. Full push reads none of it.
  sql::StatementAnalysis analysis;
  bool analysis_complete = false;
  const sql::AggregateRegistry* registry = nullptr;
  sql_syntax::AstStatement* statement = nullptr;
  std::string_view sql;
  uint64_t candidate_count = 0;
  // The ids that lookup found, for the walk's blocks; `candidates.tables` is set by the caller
  // that keeps the reads (the pipeline), and without it no block takes them.
  StatementCandidates candidates;
  // A query whose body is one SELECT block carries LIMIT, OFFSET or FETCH.
  bool has_limit = false;
  StatementClass statement_class = StatementClass::Other;
  // Whether the rewrite may meet a sample (RewriteContext::sample_possible); set by the caller
  // that keeps the reads.
  bool sample_possible = true;

  // Never fails. Records the analysis and candidate-lookup timings in `stats` when given.
  static RewriteRequest analyze_with_stats(std::string_view sql, sql_syntax::AstStatement& statement,
                                           RewriteOptions options, const policy_store::PolicyStore& store,
                                           const sql::AggregateRegistry& registry,
                                           diagnostics::RewriteStatsCell* stats);
  // The same with the statement's reads already collected (`reads` of this statement); with
  // `cache`, the candidate lookup kept there for `store` is taken (or made and kept).
  static RewriteRequest analyze_with_stats(std::string_view sql, sql_syntax::AstStatement& statement,
                                           RewriteOptions options, const policy_store::PolicyStore& store,
                                           const sql::AggregateRegistry& registry,
                                           diagnostics::RewriteStatsCell* stats, const sql::StatementReads& reads,
                                           StatementCandidateCache* cache = nullptr);

  // `analysis`, built whole on the first call (the statement must not have changed since the
  // request was made).
  const sql::StatementAnalysis& full_analysis();

  // For a query whose body is one SELECT block: whether that block aggregates. Absent for every
  // other statement or body. Told on each call from the statement as it stands (only partial
  // push asks, before it changes anything), not up front for every request.
  std::optional<bool> aggregation() const;
};

// Whether a rewrite of `statement` may meet a sample (RewriteContext::sample_possible): the
// reads (collected from this statement as parsed) saw one, a policy text may put one in, or the
// statement is no query (whose other sources the reads do not look at).
bool sample_possible(const sql_syntax::AstStatement& statement, const sql::StatementReads& reads,
                     const policy_store::PolicyStore& store);

// One strategy. Engines hold no data. `rewrite` gives the SQL text, nothing when the engine
// does not apply after all, or the error that ends the rewrite.
class RewriteEngine {
 public:
  virtual ~RewriteEngine() = default;
  virtual RewriteStrategy kind() const = 0;
  virtual int32_t priority() const = 0;
  virtual bool matches(const QuorvelRewriter& rewriter, const RewriteRequest& request) const = 0;
  virtual Result<std::optional<std::string>> rewrite(const QuorvelRewriter& rewriter, RewriteRequest& request) const = 0;
};

// Pushes every policy into the statement itself, scope by scope.
class FullPushEngine final : public RewriteEngine {
 public:
  RewriteStrategy kind() const override { return RewriteStrategy::FullPush; }
  int32_t priority() const override { return 0; }
  bool matches(const QuorvelRewriter& rewriter, const RewriteRequest& request) const override;
  // Always a text once it runs, also when nothing in the statement changed.
  Result<std::optional<std::string>> rewrite(const QuorvelRewriter& rewriter, RewriteRequest& request) const override;
};

// Evaluates what full push cannot in a separate policy query joined back to the caller's
// query (partial_push.h).
class PartialPushEngine final : public RewriteEngine {
 public:
  RewriteStrategy kind() const override { return RewriteStrategy::PartialPush; }
  int32_t priority() const override { return 10; }
  bool matches(const QuorvelRewriter& rewriter, const RewriteRequest& request) const override;
  Result<std::optional<std::string>> rewrite(const QuorvelRewriter& rewriter, RewriteRequest& request) const override;
};

class RewritePipeline {
 public:
  explicit RewritePipeline(std::vector<std::unique_ptr<RewriteEngine>> engines) : engines_(std::move(engines)) {}

  // The rewritten SQL, the input itself where nothing needs enforcing, or the error.
  Result<std::string> rewrite(const QuorvelRewriter& rewriter, std::string_view sql, RewriteOptions options) const;

  const std::vector<std::unique_ptr<RewriteEngine>>& engines() const { return engines_; }

 private:
  std::vector<std::unique_ptr<RewriteEngine>> engines_;
};

// The process-wide pipeline: full push, then partial push. Built on first use, never changed.
const RewritePipeline& DEFAULT_PIPELINE();

}  // namespace quorvel::rewriter
