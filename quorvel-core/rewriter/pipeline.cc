#include "quorvel-core/rewriter/pipeline.h"

#include <chrono>
#include <memory>
#include <utility>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/rewriter/full_push.h"
#include "quorvel-core/rewriter/reserved_names.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/sql/statement_tables.h"
#include "quorvel-core/sql/table_bodies.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::rewriter {

using namespace sql_syntax;
using diagnostics::ErrorKind;
using diagnostics::RewriteError;
using diagnostics::RewriteStatsCell;
using diagnostics::StatDuration;

namespace {

using Clock = std::chrono::steady_clock;

StatDuration since(Clock::time_point start) { return StatDuration::from_chrono(Clock::now() - start); }

// The clock is read only where statistics are kept: a request without them pays no clock read.
Clock::time_point start_if(bool timed) { return timed ? Clock::now() : Clock::time_point{}; }

RewriteError unsupported_form(const AstStatement& statement) {
  std::string message = "unsupported statement form with registered policies: ";
  message += statement_label(statement);
  return RewriteError::unsupported_statement(message);
}

// A table-valued call such as query_table('t') reads a table that only its argument text names,
// so no policy can be matched against what it reads; with any policy active it is refused.
RewriteError name_reading_call(std::string_view function) {
  std::string message = "table function ";
  message += function;
  message += " reads tables by name";
  return RewriteError::unsupported_statement(message);
}

// Policies that act without a candidate: a kill, a UDF or a review may still have to run.
bool only_candidate_driven_policies(const policy_store::PolicyStore& store) {
  return store.ui_count() == 0 && store.kill_or_udf_count() == 0 && store.relation_udf_count() == 0;
}

// A table read where no scope is found (a DELETE's USING, rows a RETURNING list hands back, a
// TABLE body should one be left unexpanded) cannot be enforced by any engine; when a policy
// concerns one, the statement is refused rather than passed on.
bool unscoped_reads_have_policies(const policy_store::PolicyStore& store, const sql::StatementReads& reads,
                                  const std::optional<names::TableKey>& sink) {
  if (reads.unscoped.empty()) return false;
  return store.candidate_scope_lookup(reads.unscoped, sink ? &*sink : nullptr, true).iter().next().has_value();
}

// Whether a query reads no table any candidate lookup of the store could file a policy under,
// told from the tables' key texts alone: the store holds no policy that applies whatever is read
// and none over a set of sources, and no key a single-source policy is filed under (active or
// not) names a table the query reads. Then every lookup over the query's reads finds nothing,
// and the steps below would return the statement as written. False whenever that is not plain.
bool no_policy_can_concern(const policy_store::PolicyStore& store, const AstStatement& statement,
                           const StatementOutline& outline) {
  if (!store.candidate_unscoped().empty() || !store.candidate_source_sets().sets().empty()) return false;
  return sql::all_query_reads_pass(statement, outline,
                                   [&store](std::string_view table) { return !store.has_single_source_slot(table); });
}

// Merges the semiring of the candidates of `tables` and `sink` into `semiring` and keeps their
// ids in `candidates`; the number of candidates.
// With `cache`, the lookup kept for the same store, tables and sink is taken.
uint64_t count_candidates(const policy_store::PolicyStore& store, const sql::OrderedTableKeySet& tables,
                          const std::optional<names::TableKey>& sink, policy::SemiringAnalysis& semiring,
                          StatementCandidates& candidates, StatementCandidateCache* cache) {
  const names::TableKey* sink_key = sink ? &*sink : nullptr;
  candidates.store = &store;
  candidates.sink = sink;
  if (cache != nullptr) {
    const std::shared_ptr<const StatementCandidateCache::Found> found = cache->lookup(store, tables, sink_key);
    candidates.ids = found->ids;
    semiring = found->semiring;
  } else {
    StatementCandidateCache::Found found = look_up_statement_candidates(store, tables, sink_key);
    candidates.ids = std::move(found.ids);
    semiring = std::move(found.semiring);
  }
  return candidates.ids.size();
}

}  // namespace

StatementClass classify_statement(const AstStatement& statement) {
  switch (statement.kind()) {
    case AstStatementKind::Query: return StatementClass::Query;
    case AstStatementKind::Insert: return StatementClass::Insert;
    case AstStatementKind::Update: return StatementClass::Update;
    case AstStatementKind::Merge: return StatementClass::Merge;
    case AstStatementKind::Delete: return StatementClass::Delete;
    case AstStatementKind::Other: return StatementClass::Other;
  }
  return StatementClass::Other;
}

std::string_view statement_label(const AstStatement& statement) {
  switch (statement.kind()) {
    case AstStatementKind::Query: return "query";
    case AstStatementKind::Insert: return "insert";
    case AstStatementKind::Update: return "update";
    case AstStatementKind::Delete: return "delete";
    case AstStatementKind::Merge: return "other";
    case AstStatementKind::Other: break;
  }
  switch (statement.as<AstOtherStatement>()->kind) {
    case AstOtherKind::Copy: return "copy";
    case AstOtherKind::CreateTable: return "create_table";
    case AstOtherKind::Drop: return "drop";
    case AstOtherKind::Explain: return "explain";
    default: return "other";
  }
}

RewriteRequest RewriteRequest::analyze_with_stats(std::string_view sql, AstStatement& statement, RewriteOptions options,
                                                  const policy_store::PolicyStore& store,
                                                  const sql::AggregateRegistry& registry, RewriteStatsCell* stats) {
  return analyze_with_stats(sql, statement, std::move(options), store, registry, stats,
                            sql::collect_statement_reads(statement));
}

RewriteRequest RewriteRequest::analyze_with_stats(std::string_view sql, AstStatement& statement, RewriteOptions options,
                                                  const policy_store::PolicyStore& store,
                                                  const sql::AggregateRegistry& registry, RewriteStatsCell* stats,
                                                  const sql::StatementReads& reads, StatementCandidateCache* cache) {
  RewriteRequest request;
  Clock::time_point start = start_if(stats != nullptr);
  request.registry = &registry;
  request.statement = &statement;
  if (stats != nullptr) {
    request.analysis = sql::StatementAnalysis::from_statement_with_registry(statement, registry, stats);
    request.analysis_complete = true;
  } else {
    request.analysis.sink_key = sql::statement_sink_key(statement);
  }
  request.statement_class = classify_statement(statement);
  if (const auto* query = statement.as<AstQuery>(); query != nullptr && query->body) {
    if (query->body->as<AstSelectBlock>() != nullptr) request.has_limit = query->limit || query->offset || query->fetch;
  }
  if (stats != nullptr) {
    stats->add_elapsed_analysis(since(start));
    stats->set_query_nodes(request.analysis.scopes.size());
  }

  // `reads.tables` holds exactly the statement's keys and every scope's tables.
  start = start_if(stats != nullptr);
  request.candidate_count =
      count_candidates(store, reads.tables, request.analysis.sink_key, request.semiring, request.candidates, cache);
  if (stats != nullptr) stats->add_elapsed_candidate_lookup(since(start));

  request.options = std::move(options);
  request.sql = sql;
  return request;
}

const sql::StatementAnalysis& RewriteRequest::full_analysis() {
  if (!analysis_complete) {
    analysis = sql::StatementAnalysis::from_statement_with_registry(*statement, *registry, nullptr);
    analysis_complete = true;
  }
  return analysis;
}

std::optional<bool> RewriteRequest::aggregation() const {
  const auto* query = statement->as<AstQuery>();
  if (query == nullptr || !query->body) return std::nullopt;
  const auto* select = query->body->as<AstSelectBlock>();
  if (select == nullptr) return std::nullopt;
  return sql::select_is_aggregate(*select, *registry);
}

bool FullPushEngine::matches(const QuorvelRewriter& rewriter, const RewriteRequest& request) const {
  if (rewriter.policy_store().active_count() == 0 || request.statement_class == StatementClass::Other ||
      request.options.use_partial_push) {
    return false;
  }
  if (request.semiring.all_distributive) return true;
  for (const std::string& call : request.semiring.non_distributive_calls) {
    const std::string lower = text::ascii_lower(call);
    for (std::string_view holistic : {"array_agg", "string_agg", "median"}) {
      if (lower.find(holistic) != std::string::npos) return false;
    }
    if (!rewriter.aggregate_registry().is_scan_transformable(call)) return false;
  }
  return true;
}

Result<std::optional<std::string>> FullPushEngine::rewrite(const QuorvelRewriter& rewriter,
                                                           RewriteRequest& request) const {
  // Full push is the last engine to see the statement once it runs (it always yields a text or
  // an error), so it rewrites the parsed statement itself instead of a copy.
  if (Status status = rewrite_statement_full_push(rewriter, *request.statement, request.options, &request.candidates,
                                                  request.sample_possible);
      !status) {
    return Result<std::optional<std::string>>::failure(std::move(status).error());
  }
  const Clock::time_point start = start_if(request.options.collect_stats);
  // The rewrite adds filters, hidden columns and wrappers: room for half as much again as the
  // input and a wrapper's worth holds the usual output at once.
  std::string text = sql::render_statement(*request.statement, request.sql.size() + request.sql.size() / 2 + 1024);
  if (request.options.collect_stats) rewriter.stats().add_elapsed_format(since(start));
  return std::optional<std::string>(std::move(text));
}

bool PartialPushEngine::matches(const QuorvelRewriter& rewriter, const RewriteRequest& request) const {
  return rewriter.policy_store().active_count() != 0 && request.statement_class != StatementClass::Other &&
         (request.options.use_partial_push || !request.semiring.all_distributive);
}

bool sample_possible(const AstStatement& statement, const sql::StatementReads& reads,
                     const policy_store::PolicyStore& store) {
  // The reads saw every block of a query and each source it reads directly, which is all the
  // sample test looks at; what else can enter the tree comes from policy text.
  return statement.kind() != AstStatementKind::Query || reads.sampled || store.sampling_text_count() != 0;
}

Result<std::string> RewritePipeline::rewrite(const QuorvelRewriter& rewriter, std::string_view sql,
                                             RewriteOptions options) const {
  const policy_store::PolicyStore& store = rewriter.policy_store();
  if (store.active_count() == 0) return std::string(sql);
  RewriteStatsCell* stats = options.collect_stats ? &rewriter.stats() : nullptr;
  if (stats != nullptr) stats->reset(store.active_count());
  rewriter.statement_summary().reset();

  // The early exit below costs little beside a parse.
  Clock::time_point start = start_if(stats != nullptr);
  StatementOutline outline;
  auto parsed = sql::parse_query_with_dialect(sql, options.dialect.value_or(rewriter.dialect()), outline);
  if (!parsed) return Result<std::string>::failure(RewriteError::parse(std::move(parsed).error()));
  AstStatement statement = std::move(parsed).value();
  if (stats != nullptr) stats->add_elapsed_parse(since(start));

  const bool ui_with_partial_push = options.use_partial_push && store.ui_count() > 0;
  if (stats == nullptr && !ui_with_partial_push && only_candidate_driven_policies(store) &&
      no_policy_can_concern(store, statement, outline)) {
    return std::string(sql);
  }
  // Read off the outline the parse left, before anything changes the tree: every table the
  // statement reads without a walk through its expressions.
  sql::StatementReads reads = sql::collect_statement_reads(statement, outline);
  if (!reads.name_reading_function.empty()) {
    return Result<std::string>::failure(name_reading_call(reads.name_reading_function));
  }
  // `TABLE t` is `SELECT * FROM t`; written out as that block it is a scope the walk enforces.
  // Rare enough that the reads are simply collected again.
  if (reads.table_bodies != 0) {
    sql::expand_table_bodies(statement);
    reads = sql::collect_statement_reads(statement);
  }

  RewriteRequest request = RewriteRequest::analyze_with_stats(sql, statement, std::move(options), store,
                                                              rewriter.aggregate_registry(), stats, reads,
                                                              &rewriter.candidate_cache());
  // The reads live until the engines are done with the request.
  request.candidates.tables = &reads.tables;
  request.sample_possible = sample_possible(statement, reads, store);
  if (ui_with_partial_push) {
    return Result<std::string>::failure(
        RewriteError::unsupported_statement("UI resolution is not supported with partial-push rewrites yet"));
  }
  if (unscoped_reads_have_policies(store, reads, request.analysis.sink_key)) return Result<std::string>::failure(unsupported_form(statement));
  // Most statements read no protected table: the request's one candidate lookup over the reads
  // (whose merged semiring the engines read) tells so before any scope is analysed.
  if (request.candidate_count == 0) {
    if (request.statement_class == StatementClass::Other) return Result<std::string>::failure(unsupported_form(statement));
    if (only_candidate_driven_policies(store)) return std::string(sql);
  }
  // A column or table the statement names like one the rewrite adds could be read in its place
  // (a hidden policy column bound to the user's value): such a statement is not rewritten.
  // The blocks the reads listed answer whether; only a statement to refuse is walked again, for
  // the first such name in scope order.
  if (gives_reserved_name(statement, reads)) {
    const std::optional<std::string> reserved = first_reserved_name(statement);
    diagnostics::check_invariant(reserved.has_value(), "a reserved name found in a block is found in scope order");
    return Result<std::string>::failure(RewriteError::unsupported_statement(
        "names beginning with " + std::string(kReservedNamePrefix) + " are reserved for the rewrite: " + *reserved));
  }

  start = start_if(stats != nullptr);
  for (const std::unique_ptr<RewriteEngine>& engine : engines_) {
    if (!engine->matches(rewriter, request)) continue;
    auto produced = engine->rewrite(rewriter, request);
    if (!produced) return Result<std::string>::failure(std::move(produced).error());
    if (produced.value()) {
      if (stats != nullptr) stats->add_elapsed_rewrite(since(start));
      return std::move(*produced.value());
    }
  }
  if (stats != nullptr) stats->add_elapsed_rewrite(since(start));
  if (request.statement_class == StatementClass::Other) return Result<std::string>::failure(unsupported_form(statement));
  // No engine could enforce the statement: it comes back as written only when no policy
  // applies to it.
  uint64_t applicable = plan_statement_rewrite_summary(store, statement).aggregate().applicable_policies;
  if (const auto* merge = statement.as<AstMerge>()) applicable += merge_source_applicable_count(rewriter, *merge);
  if (applicable > 0) {
    return Result<std::string>::failure(
        RewriteError::unsupported(ErrorKind::RewriteStrategyUnavailable,
                                  "no rewrite strategy can enforce the policies that apply to this statement"));
  }
  return std::string(sql);
}

const RewritePipeline& DEFAULT_PIPELINE() {
  static const RewritePipeline pipeline = [] {
    std::vector<std::unique_ptr<RewriteEngine>> engines;
    engines.push_back(std::make_unique<FullPushEngine>());
    engines.push_back(std::make_unique<PartialPushEngine>());
    return RewritePipeline(std::move(engines));
  }();
  return pipeline;
}

Result<std::string> QuorvelRewriter::rewrite(std::string_view sql) const {
  return rewrite_with_options(sql, RewriteOptions{});
}

Result<std::string> QuorvelRewriter::rewrite_with_options(std::string_view sql, RewriteOptions options) const {
  ui_followup_.set(std::nullopt);
  return DEFAULT_PIPELINE().rewrite(*this, sql, std::move(options));
}

}  // namespace quorvel::rewriter
