#pragma once

// Counters and phase timings of the last rewrite, the cell that guards them inside a rewriter,
// their conversion into milliseconds and their JSON form.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::diagnostics {

// A non-negative time span of whole seconds and nanoseconds (always below 1,000,000,000).
struct StatDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  // Nanoseconds of 1,000,000,000 or more carry into seconds.
  static StatDuration from_parts(uint64_t secs, uint64_t nanos);
  // A span measured with a (monotonic) clock; a negative span counts as zero.
  template <class Rep, class Period>
  static StatDuration from_chrono(std::chrono::duration<Rep, Period> d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns <= 0) return {};
    return from_parts(0, static_cast<uint64_t>(ns));
  }

  // Adds with nanosecond carry; seconds overflowing 64 bits throw InvariantViolation
  // "overflow when adding durations".
  StatDuration plus(StatDuration other) const;
  StatDuration& operator+=(StatDuration other) { return *this = plus(other); }

  double as_millis() const;

  bool operator==(const StatDuration&) const = default;
};

// Milliseconds of the eight phases and their total.
struct RewriteStatsTimings {
  double elapsed_parse_ms = 0.0;
  double elapsed_analysis_ms = 0.0;
  double elapsed_statement_tables_ms = 0.0;
  double elapsed_scope_analysis_ms = 0.0;
  double elapsed_candidate_lookup_ms = 0.0;
  double elapsed_planning_ms = 0.0;
  double elapsed_rewrite_ms = 0.0;
  double elapsed_format_ms = 0.0;
  double elapsed_total_ms = 0.0;

  bool operator==(const RewriteStatsTimings&) const = default;
};

// The figures of one rewrite; a new record is all zeros.
struct RewriteStats {
  uint64_t total_policies = 0;
  uint64_t candidate_policies = 0;
  uint64_t applicable_policies = 0;
  uint64_t dominated_policies = 0;
  uint64_t query_nodes = 0;  // scopes found by statement analysis, not tree nodes
  uint64_t select_scopes_analyzed = 0;
  uint64_t ast_nodes_visited_analysis = 0;
  uint64_t ast_nodes_visited_rewrite = 0;
  uint64_t policy_constraints_parsed_during_rewrite = 0;
  StatDuration elapsed_parse;
  StatDuration elapsed_analysis;  // contains statement tables and scope analysis
  StatDuration elapsed_statement_tables;
  StatDuration elapsed_scope_analysis;
  StatDuration elapsed_candidate_lookup;
  StatDuration elapsed_planning;
  StatDuration elapsed_rewrite;
  StatDuration elapsed_format;

  // Each duration in milliseconds; the total adds the eight durations as durations (the
  // analysis sub-phases count once more on top of the analysis that contains them) and then
  // converts, so it carries no per-phase rounding.
  RewriteStatsTimings timings() const;

  bool operator==(const RewriteStats&) const = default;
};

// The JSON form: the nine counters, then "timings".
struct RewriteStatsExport {
  uint64_t total_policies = 0;
  uint64_t candidate_policies = 0;
  uint64_t applicable_policies = 0;
  uint64_t dominated_policies = 0;
  uint64_t query_nodes = 0;
  uint64_t select_scopes_analyzed = 0;
  uint64_t ast_nodes_visited_analysis = 0;
  uint64_t ast_nodes_visited_rewrite = 0;
  uint64_t policy_constraints_parsed_during_rewrite = 0;
  RewriteStatsTimings timings;

  static RewriteStatsExport from_stats(const RewriteStats& stats);

  // Members in their fixed order, every member always present; numbers of milliseconds are
  // JSON floating-point numbers (zero is written 0.0). The embedding document picks the layout.
  nlohmann::ordered_json to_json_value() const;
  // The text of to_json_value(): compact by default, or indented by `indent` spaces per level
  // with one member per line (the layout of the pretty documents it may be embedded in).
  std::string to_json(int indent = -1) const;

  bool operator==(const RewriteStatsExport&) const = default;
};

// One RewriteStats behind a mutex. Every operation holds the lock only for its own update or
// copy. An operation that fails while holding the lock (only a duration overflow can) leaves
// the cell poisoned: every later operation throws InvariantViolation "rewrite stats lock",
// and the figures are not recovered.
class RewriteStatsCell {
 public:
  RewriteStatsCell() = default;
  RewriteStatsCell(const RewriteStatsCell&) = delete;
  RewriteStatsCell& operator=(const RewriteStatsCell&) = delete;

  // Zeroes everything, then sets total_policies.
  void reset(uint64_t total_policies);
  void set_query_nodes(uint64_t count);
  void record_select_scope();
  void record_constraint_parse();
  void accumulate_scope_diagnostics(uint64_t candidates, uint64_t applicable, uint64_t dominated);
  void add_ast_nodes_visited_analysis(uint64_t count);
  void add_ast_nodes_visited_rewrite(uint64_t count);
  void add_elapsed_parse(StatDuration d);
  void add_elapsed_analysis(StatDuration d);
  void add_elapsed_statement_tables(StatDuration d);
  void add_elapsed_scope_analysis(StatDuration d);
  void add_elapsed_candidate_lookup(StatDuration d);
  void add_elapsed_planning(StatDuration d);
  void add_elapsed_rewrite(StatDuration d);
  void add_elapsed_format(StatDuration d);
  RewriteStats snapshot() const;
  // Puts the rewrite counters (planned scopes, their candidate, applicable and dominated
  // policies, rewrite nodes, constraint parses) back to those of `saved`, keeping the timings:
  // for work that is thrown away and done again, whose time was spent but whose scopes must
  // not count twice.
  void restore_rewrite_counts(const RewriteStats& saved);

 private:
  template <class F>
  void update(F&& f);
  void add_duration(StatDuration RewriteStats::*field, StatDuration d);

  mutable std::mutex mutex_;
  RewriteStats stats_;
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace quorvel::diagnostics
