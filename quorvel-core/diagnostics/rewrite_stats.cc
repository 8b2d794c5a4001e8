/*
 * Collects the counters and phase durations of a rewrite in a mutex-guarded RewriteStatsCell,
 * converts them to milliseconds and writes them as ordered JSON. StatDuration keeps whole seconds
 * plus a nanosecond remainder below 10^9, and reports 64-bit second overflow through
 * invariant_failed. Every cell mutator goes through update, which takes the lock, refuses a
 * poisoned cell and poisons it when its callback throws. snapshot copies the record under the same
 * lock. RewriteStatsExport::from_stats then derives the timings, and to_json_value lays out the
 * counters followed by a nested "timings" object.
 */
#include "quorvel-core/diagnostics/rewrite_stats.h"

#include <limits>
#include <system_error>

#include "quorvel-core/diagnostics/invariant.h"

namespace quorvel::diagnostics {

namespace {

constexpr uint64_t kNanosPerSec = 1'000'000'000;
constexpr const char* kOverflowText = "overflow when adding durations";
// Used both when locking throws and when a poisoned cell is touched, so the two cases report the
// same text.
constexpr const char* kLockText = "rewrite stats lock";

// A std::system_error thrown by std::mutex locking becomes invariant_failed with kLockText, so
// callers see a single kind of failure for the lock.
std::unique_lock<std::mutex> lock_cell(std::mutex& mutex) {
  try {
    return std::unique_lock<std::mutex>(mutex);
  } catch (const std::system_error&) {
    invariant_failed(kLockText);
  }
}

}  // namespace

// The whole seconds in `nanos` move into `secs`, and the remainder stays: secs 2 with nanos
// 3,500,000,000 gives carry 3 and the result {5, 500,000,000}. The overflow test runs before the
// addition, so the sum never wraps.
StatDuration StatDuration::from_parts(uint64_t secs, uint64_t nanos) {
  const uint64_t carry = nanos / kNanosPerSec;
  if (secs > std::numeric_limits<uint64_t>::max() - carry) invariant_failed(kOverflowText);
  return StatDuration{secs + carry, static_cast<uint32_t>(nanos % kNanosPerSec)};
}

StatDuration StatDuration::plus(StatDuration other) const {
  uint64_t s = 0;
  if (__builtin_add_overflow(secs, other.secs, &s)) invariant_failed(kOverflowText);
  uint32_t ns = nanos + other.nanos;  // both below 10^9, so no 32-bit overflow
  // The sum is at most 1,999,999,998, so one subtraction normalises it. For example, 700,000,000 +
  // 600,000,000 = 1,300,000,000 becomes 300,000,000 with one more second.
  if (ns >= kNanosPerSec) {
    ns -= static_cast<uint32_t>(kNanosPerSec);
    // The carry can overflow even when the seconds addition above did not, for example when s is
    // already the maximum.
    if (s == std::numeric_limits<uint64_t>::max()) invariant_failed(kOverflowText);
    ++s;
  }
  return StatDuration{s, ns};
}

// The conversion goes through double, so the fraction is exact only to double precision. {1,
// 500,000,000} gives (1 + 0.5) * 1000 = 1500.0.
double StatDuration::as_millis() const {
  return (static_cast<double>(secs) + static_cast<double>(nanos) / static_cast<double>(kNanosPerSec)) * 1000.0;
}

RewriteStatsTimings RewriteStats::timings() const {
  RewriteStatsTimings t;
  t.elapsed_parse_ms = elapsed_parse.as_millis();
  t.elapsed_analysis_ms = elapsed_analysis.as_millis();
  t.elapsed_statement_tables_ms = elapsed_statement_tables.as_millis();
  t.elapsed_scope_analysis_ms = elapsed_scope_analysis.as_millis();
  t.elapsed_candidate_lookup_ms = elapsed_candidate_lookup.as_millis();
  t.elapsed_planning_ms = elapsed_planning.as_millis();
  t.elapsed_rewrite_ms = elapsed_rewrite.as_millis();
  t.elapsed_format_ms = elapsed_format.as_millis();
  // The durations are summed before conversion, so plus can raise the overflow invariant here even
  // when each field was accepted on its own.
  const StatDuration total = elapsed_parse.plus(elapsed_analysis)
                                 .plus(elapsed_statement_tables)
                                 .plus(elapsed_scope_analysis)
                                 .plus(elapsed_candidate_lookup)
                                 .plus(elapsed_planning)
                                 .plus(elapsed_rewrite)
                                 .plus(elapsed_format);
  t.elapsed_total_ms = total.as_millis();
  return t;
}

// Copies the counters field by field and computes the timings once. A counter added to
// RewriteStats must be added here and in to_json_value.
RewriteStatsExport RewriteStatsExport::from_stats(const RewriteStats& s) {
  RewriteStatsExport e;
  e.total_policies = s.total_policies;
  e.candidate_policies = s.candidate_policies;
  e.applicable_policies = s.applicable_policies;
  e.dominated_policies = s.dominated_policies;
  e.query_nodes = s.query_nodes;
  e.select_scopes_analyzed = s.select_scopes_analyzed;
  e.ast_nodes_visited_analysis = s.ast_nodes_visited_analysis;
  e.ast_nodes_visited_rewrite = s.ast_nodes_visited_rewrite;
  e.policy_constraints_parsed_during_rewrite = s.policy_constraints_parsed_during_rewrite;
  e.timings = s.timings();
  return e;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the output
// members.
nlohmann::ordered_json RewriteStatsExport::to_json_value() const {
  nlohmann::ordered_json t = nlohmann::ordered_json::object();
  t["elapsed_parse_ms"] = timings.elapsed_parse_ms;
  t["elapsed_analysis_ms"] = timings.elapsed_analysis_ms;
  t["elapsed_statement_tables_ms"] = timings.elapsed_statement_tables_ms;
  t["elapsed_scope_analysis_ms"] = timings.elapsed_scope_analysis_ms;
  t["elapsed_candidate_lookup_ms"] = timings.elapsed_candidate_lookup_ms;
  t["elapsed_planning_ms"] = timings.elapsed_planning_ms;
  t["elapsed_rewrite_ms"] = timings.elapsed_rewrite_ms;
  t["elapsed_format_ms"] = timings.elapsed_format_ms;
  t["elapsed_total_ms"] = timings.elapsed_total_ms;

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["total_policies"] = total_policies;
  j["candidate_policies"] = candidate_policies;
  j["applicable_policies"] = applicable_policies;
  j["dominated_policies"] = dominated_policies;
  j["query_nodes"] = query_nodes;
  j["select_scopes_analyzed"] = select_scopes_analyzed;
  j["ast_nodes_visited_analysis"] = ast_nodes_visited_analysis;
  j["ast_nodes_visited_rewrite"] = ast_nodes_visited_rewrite;
  j["policy_constraints_parsed_during_rewrite"] = policy_constraints_parsed_during_rewrite;
  // The timings object is built first but inserted last, so "timings" follows all nine counters.
  j["timings"] = std::move(t);
  return j;
}

// nlohmann's dump treats a negative indent as compact output and a non-negative one as pretty
// printing with that many spaces.
std::string RewriteStatsExport::to_json(int indent) const { return to_json_value().dump(indent); }

// The callback runs with mutex_ held, so it must not call another operation of this cell, because
// std::mutex is not recursive. The poison flag is checked only after the lock is taken, so the
// check and the update see the same state.
template <class F>
void RewriteStatsCell::update(F&& f) {
  auto lock = lock_cell(mutex_);
  if (poisoned_) invariant_failed(kLockText);
  try {
    f(stats_);
  } catch (...) {
    // The exception still propagates to the caller unchanged. Only later operations see the flag
    // and fail.
    poisoned_ = true;
    throw;
  }
}

// A pointer-to-member selects which of the eight durations to grow. The field is assigned only
// after plus returns, so an overflow leaves it unchanged, although update still poisons the cell.
void RewriteStatsCell::add_duration(StatDuration RewriteStats::*field, StatDuration d) {
  update([&](RewriteStats& s) { s.*field = (s.*field).plus(d); });
}

// The whole record is replaced, timings included, before total_policies is set, so nothing from
// the previous rewrite survives.
void RewriteStatsCell::reset(uint64_t total_policies) {
  update([&](RewriteStats& s) {
    s = RewriteStats{};
    s.total_policies = total_policies;
  });
}

// Overwrites rather than adds, unlike the other counter operations.
void RewriteStatsCell::set_query_nodes(uint64_t count) {
  update([&](RewriteStats& s) { s.query_nodes = count; });
}

void RewriteStatsCell::record_select_scope() {
  update([](RewriteStats& s) { ++s.select_scopes_analyzed; });
}

void RewriteStatsCell::record_constraint_parse() {
  update([](RewriteStats& s) { ++s.policy_constraints_parsed_during_rewrite; });
}

// Besides the timings, this also keeps total_policies, query_nodes and ast_nodes_visited_analysis
// as they are; only the six listed counters go back to `saved`.
void RewriteStatsCell::restore_rewrite_counts(const RewriteStats& saved) {
  update([&](RewriteStats& s) {
    s.candidate_policies = saved.candidate_policies;
    s.applicable_policies = saved.applicable_policies;
    s.dominated_policies = saved.dominated_policies;
    s.select_scopes_analyzed = saved.select_scopes_analyzed;
    s.ast_nodes_visited_rewrite = saved.ast_nodes_visited_rewrite;
    s.policy_constraints_parsed_during_rewrite = saved.policy_constraints_parsed_during_rewrite;
  });
}

// The three counts are added in one locked update, so a snapshot never sees just some of them.
void RewriteStatsCell::accumulate_scope_diagnostics(uint64_t candidates, uint64_t applicable, uint64_t dominated) {
  update([&](RewriteStats& s) {
    s.candidate_policies += candidates;
    s.applicable_policies += applicable;
    s.dominated_policies += dominated;
  });
}

void RewriteStatsCell::add_ast_nodes_visited_analysis(uint64_t count) {
  update([&](RewriteStats& s) { s.ast_nodes_visited_analysis += count; });
}

void RewriteStatsCell::add_ast_nodes_visited_rewrite(uint64_t count) {
  update([&](RewriteStats& s) { s.ast_nodes_visited_rewrite += count; });
}

// Each add_elapsed_* forwards to add_duration with its matching field. A duration overflow poisons
// the cell.
void RewriteStatsCell::add_elapsed_parse(StatDuration d) { add_duration(&RewriteStats::elapsed_parse, d); }
void RewriteStatsCell::add_elapsed_analysis(StatDuration d) { add_duration(&RewriteStats::elapsed_analysis, d); }
void RewriteStatsCell::add_elapsed_statement_tables(StatDuration d) {
  add_duration(&RewriteStats::elapsed_statement_tables, d);
}
void RewriteStatsCell::add_elapsed_scope_analysis(StatDuration d) {
  add_duration(&RewriteStats::elapsed_scope_analysis, d);
}
void RewriteStatsCell::add_elapsed_candidate_lookup(StatDuration d) {
  add_duration(&RewriteStats::elapsed_candidate_lookup, d);
}
void RewriteStatsCell::add_elapsed_planning(StatDuration d) { add_duration(&RewriteStats::elapsed_planning, d); }
void RewriteStatsCell::add_elapsed_rewrite(StatDuration d) { add_duration(&RewriteStats::elapsed_rewrite, d); }
void RewriteStatsCell::add_elapsed_format(StatDuration d) { add_duration(&RewriteStats::elapsed_format, d); }

// The copy is taken under the lock, so it reflects the state between two updates. A poisoned cell
// fails here too.
RewriteStats RewriteStatsCell::snapshot() const {
  auto lock = lock_cell(mutex_);
  if (poisoned_) invariant_failed(kLockText);
  return stats_;
}

}  // namespace quorvel::diagnostics
