/*
 * Works out how a lowered statement would be rewritten. choose_strategy reads keyword facts from a
 * normalized copy of the SQL text, semiring facts from the policy constraints and table facts from
 * the statement. It keeps the policies whose sources and sink the statement covers and prunes
 * Remove policies by dominance within each comparison scope. It then has the optimizer rank the
 * strategies and takes the front one. plan_query_with_registry adds one demonstration rewrite on a
 * fresh rewriter holding every given policy. ScopeInfo and ChosenPlan write their fields as JSON
 * in declaration order.
 */
#include "quorvel-core/rewriter/planner/planner.h"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/semiring.h"
#include "quorvel-core/policy/threshold.h"
#include "quorvel-core/policy_store/dominance_scope.h"
#include "quorvel-core/rewriter/pipeline.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::rewriter::planner {

namespace {

using namespace std::string_view_literals;

// Needles have a space on both sides and are matched against normalized text, so they hit whole
// keywords only, e.g. " JOIN " does not match inside JOINED. Each spelling with a word in between,
// such as LEFT OUTER JOIN, needs its own entry.
constexpr std::array<std::string_view, 6> kOuterJoinNeedles = {
    " LEFT JOIN "sv, " LEFT OUTER JOIN "sv, " RIGHT JOIN "sv, " RIGHT OUTER JOIN "sv, " FULL JOIN "sv,
    " FULL OUTER JOIN "sv};
constexpr std::array<std::string_view, 3> kSetOperationNeedles = {" UNION "sv, " EXCEPT "sv, " INTERSECT "sv};
// EXCEPT and the FULL joins also appear in the set-operation and outer-join lists, so such a
// statement sets those flags as well.
constexpr std::array<std::string_view, 4> kNonMonotonicNeedles = {" EXCEPT "sv, " FULL JOIN "sv,
                                                                  " FULL OUTER JOIN "sv, " ANTI JOIN "sv};
// Matches every join written with the JOIN keyword, outer and anti joins included. A
// comma-separated FROM list does not match.
constexpr std::array<std::string_view, 1> kJoinNeedles = {" JOIN "sv};

// The raw text with every run of white space made one space, a space at either end and ASCII
// letters upper-cased: the form every keyword test reads.
std::string normalized_raw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 2);
  out.push_back(' ');
  bool in_space = true;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t len = 1;
    // len is reset to 1 before each call and advances pos by the code point's byte count.
    // Multi-byte characters are therefore copied byte for byte, and only ASCII a–z changes case.
    const char32_t cp = text::decode_utf8(raw, pos, len);
    if (text::is_unicode_whitespace(cp)) {
      in_space = true;
    } else {
      // A space is written only before the next non-space text and never right after the leading
      // one, so "select\n  a" becomes " SELECT A ".
      if (in_space && out.size() > 1) out.push_back(' ');
      in_space = false;
      for (size_t i = pos; i < pos + len; ++i) {
        const char c = raw[i];
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      }
    }
    pos += len;
  }
  out.push_back(' ');
  return out;
}

bool contains_any(std::string_view normalized, std::span<const std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (normalized.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Counts across all policies handed in, not only the applicable ones; a constraint "o.amount >
// t.limit" adds 2.
uint64_t count_dots(std::span<const policy::PolicyIr> policies) {
  uint64_t dots = 0;
  for (const policy::PolicyIr& policy : policies) {
    for (char c : policy.zvk().constraint) dots += c == '.' ? 1 : 0;
  }
  return dots;
}

// Gives the query of a Select, or the source query of an InsertSelect. An Update or any other
// statement yields null, which leaves is_aggregation false.
const sql::QuorvelSelect* select_of(const sql::QueryIr& ir) {
  if (const auto* select = std::get_if<sql::QueryIr::Select>(&ir.value)) return &select->select;
  if (const auto* insert = std::get_if<sql::QueryIr::InsertSelect>(&ir.value)) return &*insert->source;
  return nullptr;
}

// The sink is the written table's name, not its alias: the insert target or the update target.
std::optional<std::string> statement_sink(const sql::QueryIr& ir) {
  if (const auto* insert = std::get_if<sql::QueryIr::InsertSelect>(&ir.value)) return insert->table.name;
  if (const auto* update = std::get_if<sql::QueryIr::Update>(&ir.value)) return update->target.name;
  return std::nullopt;
}

// An exact string comparison, used only on keys that have already passed through normalize_key.
bool contains_key(const std::vector<std::string>& keys, const std::string& key) {
  for (const std::string& k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Whether some statement table key of `keys` names the policy's table `key`.
bool reads_table(const std::vector<std::string>& keys, const std::string& key) {
  for (const std::string& k : keys) {
    if (names::table_key_texts_match(k, key)) return true;
  }
  return false;
}

// Whether every source of the policy is read by the statement (or, for a policy with a sink,
// stands among its required sources) and its sink, if any, is the statement's.
bool policy_applies(const policy::PolicyIr::Zvk& policy, const std::vector<std::string>& direct,
                    const std::vector<std::string>& visible, const std::optional<std::string>& sink_key) {
  std::vector<std::string> required;
  // Required sources count only for a policy with a sink. Such a policy applies even when the
  // statement never reads a source that is listed among its required sources.
  if (policy.sink) {
    required.reserve(policy.required_sources.size());
    for (const std::string& r : policy.required_sources) required.push_back(names::normalize_key(r));
  }
  for (const std::string& source : policy.sources) {
    const std::string key = names::normalize_key(source);
    const bool satisfied = (policy.sink && contains_key(required, key)) || reads_table(direct, key) ||
                           reads_table(visible, key);
    if (!satisfied) return false;
  }
  if (!policy.sink) return true;
  // A sink policy applies only to an InsertSelect or Update whose target matches its sink; a plain
  // Select has no sink key and fails here.
  return sink_key.has_value() && names::table_key_texts_match(names::normalize_key(*policy.sink), *sink_key);
}

// The sources in their roles that two policies must share before one can make the other
// redundant; the compared quantity and direction are judged by the pruning itself.
policy_store::DominanceScope comparison_scope(const policy::PolicyIr::Zvk& policy) {
  // Sources and required sources become table keys in their given order, and the alias and
  // dimension fields are assigned as they stand.
  policy_store::DominanceScope scope;
  for (const std::string& s : policy.sources) scope.source_keys.push_back(names::TableKey::from_source(s));
  for (const std::string& s : policy.required_sources) scope.required_keys.push_back(names::TableKey::from_source(s));
  if (policy.sink) scope.sink_key = names::TableKey::from_source(*policy.sink);
  scope.sink_alias = policy.sink_alias;
  scope.source_aliases = policy.source_aliases;
  scope.dimension_tables = policy.dimension_tables;
  scope.dimension_aliases = policy.dimension_aliases;
  scope.dimension_queries = policy.dimension_queries;
  return scope;
}

// The dominance pruning of the Remove policies, applied within each comparison scope, so that
// a bound over one table never drops a policy over another. Input order is kept.
std::vector<policy::PolicyIr> prune_by_comparison_scope(std::vector<policy::PolicyIr> applicable,
                                                        const sql::AggregateRegistry& registry) {
  // Zero or one policy has nothing to compare and comes back as given.
  if (applicable.size() < 2) return applicable;
  absl::flat_hash_map<policy_store::DominanceScope, size_t> group_of;
  std::vector<std::vector<size_t>> groups;
  // Groups indices by equal comparison scope. Groups are numbered by first appearance, and each
  // one lists its indices in ascending order.
  for (size_t i = 0; i < applicable.size(); ++i) {
    auto [slot, inserted] = group_of.try_emplace(comparison_scope(applicable[i].zvk()), groups.size());
    if (inserted) groups.emplace_back();
    groups[slot->second].push_back(i);
  }
  std::vector<bool> keep(applicable.size(), true);
  for (const std::vector<size_t>& group : groups) {
    // A policy alone in its group keeps the initial true flag.
    if (group.size() < 2) continue;
    std::vector<std::optional<policy::ThresholdPredicate>> predicates;
    predicates.reserve(group.size());
    for (size_t index : group) {
      const auto& zvk = applicable[index].zvk();
      // Only Remove policies get a threshold predicate. Other policies, and constraints that yield
      // no predicate, enter as null pointers at their own position, so kept lines up with group
      // index by index.
      predicates.push_back(zvk.on_fail.is_remove()
                               ? policy::threshold_predicate_from_policy_constraint(zvk.constraint, registry)
                               : std::nullopt);
    }
    std::vector<const policy::ThresholdPredicate*> candidates;
    candidates.reserve(group.size());
    for (const auto& predicate : predicates) candidates.push_back(predicate ? &*predicate : nullptr);
    const std::vector<bool> kept = policy::dominance_keep_flags(candidates);
    for (size_t i = 0; i < group.size(); ++i) keep[group[i]] = kept[i];
  }
  std::vector<policy::PolicyIr> out;
  out.reserve(applicable.size());
  for (size_t i = 0; i < applicable.size(); ++i) {
    // Survivors are moved out, leaving applicable with moved-from entries that are not read again.
    if (keep[i]) out.push_back(std::move(applicable[i]));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

void write_string_array(json::PrettyWriter& writer, const std::vector<std::string>& values) {
  writer.begin_array();
  for (const std::string& value : values) writer.string(value);
  writer.end_array();
}

}  // namespace

void ScopeInfo::write_json(json::PrettyWriter& writer) const {
  writer.begin_object();
  writer.key("visible_tables");
  write_string_array(writer, visible_tables);
  writer.key("is_aggregation");
  writer.boolean(is_aggregation);
  writer.key("has_join");
  writer.boolean(has_join);
  writer.key("has_outer_join");
  writer.boolean(has_outer_join);
  writer.key("has_set_operation");
  writer.boolean(has_set_operation);
  writer.key("has_non_monotonic_operation");
  writer.boolean(has_non_monotonic_operation);
  writer.key("requires_source_set_annotations");
  writer.boolean(requires_source_set_annotations);
  writer.key("requires_projection_propagation");
  writer.boolean(requires_projection_propagation);
  writer.key("propagated_column_count");
  writer.uint64(propagated_column_count);
  writer.key("has_sink_mapping");
  writer.boolean(has_sink_mapping);
  writer.key("has_finalize_capable_sink");
  writer.boolean(has_finalize_capable_sink);
  writer.key("policy_aggregate_count");
  writer.uint64(policy_aggregate_count);
  writer.key("policy_aggregates_distributive");
  writer.boolean(policy_aggregates_distributive);
  writer.key("non_distributive_policy_aggregates");
  write_string_array(writer, non_distributive_policy_aggregates);
  writer.end_object();
}

void ChosenPlan::write_json(json::PrettyWriter& writer) const {
  writer.begin_object();
  writer.key("strategy");
  writer.string(rewrite_strategy_name(strategy));
  writer.key("rewritten_sql");
  writer.string(rewritten_sql);
  writer.key("finalize_metadata");
  write_string_array(writer, finalize_metadata);
  writer.key("rewrite_error");
  writer.optional_string(rewrite_error ? &*rewrite_error : nullptr);
  writer.key("strategy_reasons");
  write_string_array(writer, strategy_reasons);
  writer.key("skipped_strategies");
  write_string_array(writer, skipped_strategies);
  writer.end_object();
}

std::vector<std::string> visible_tables(const sql::QueryIr& ir) {
  // Update tables appear by alias when one is given; the InsertSelect target below is always added
  // by name.
  auto name_of = [](const sql::TableRef& table) { return table.alias ? *table.alias : table.name; };
  return std::visit(
      [&](const auto& statement) -> std::vector<std::string> {
        using T = std::decay_t<decltype(statement)>;
        if constexpr (std::is_same_v<T, sql::QueryIr::Select>) {
          return statement.select.visible_tables();
        } else if constexpr (std::is_same_v<T, sql::QueryIr::InsertSelect>) {
          std::vector<std::string> tables = statement.source->visible_tables();
          tables.push_back(statement.table.name);
          return tables;
        } else if constexpr (std::is_same_v<T, sql::QueryIr::Update>) {
          std::vector<std::string> tables{name_of(statement.target)};
          for (const sql::FromItem& item : statement.from) {
            for (const sql::TableRef& table : item.tables) tables.push_back(name_of(table));
          }
          return tables;
        } else {
          return {};
        }
      },
      ir.value);
}

bool raw_contains_any(std::string_view raw, std::span<const std::string_view> needles) {
  return contains_any(normalized_raw(raw), needles);
}

PlanQueryResult choose_strategy(const sql::QueryIr& ir, std::span<const policy::PolicyIr> policies,
                                const sql::AggregateRegistry& registry) {
  PlanQueryResult result;
  ScopeInfo& scope = result.scope;
  const std::string& raw = ir.sql();

  scope.visible_tables = visible_tables(ir);
  scope.propagated_column_count = count_dots(policies);
  policy::SemiringAnalysis semiring = policy::analyze_policies_with_registry(policies, registry);

  const std::string normalized = normalized_raw(raw);
  scope.has_outer_join = contains_any(normalized, kOuterJoinNeedles);
  scope.has_set_operation = contains_any(normalized, kSetOperationNeedles);
  scope.has_non_monotonic_operation = contains_any(normalized, kNonMonotonicNeedles);
  // The builtin aggregates, whatever registry the policies are judged with.
  const sql::QuorvelSelect* select = select_of(ir);
  scope.is_aggregation =
      select != nullptr && select->is_aggregation_with(sql::DialectContext::duckdb().aggregates());
  scope.has_join = contains_any(normalized, kJoinNeedles);
  // Reads the raw text, not the normalized copy, so case and spacing must match exactly: "with x
  // as" or "SELECT *  FROM (" does not set the flag.
  scope.requires_projection_propagation =
      raw.find("SELECT * FROM (") != std::string::npos || raw.find("WITH ") != std::string::npos;
  scope.requires_source_set_annotations =
      scope.has_outer_join || scope.has_set_operation || scope.has_non_monotonic_operation;
  // Both sink facts come from this one test, so only an InsertSelect or Update gets the
  // "sink_finalize_capable" metadata below.
  const bool writes = std::holds_alternative<sql::QueryIr::InsertSelect>(ir.value) ||
                      std::holds_alternative<sql::QueryIr::Update>(ir.value);
  scope.has_sink_mapping = writes;
  scope.has_finalize_capable_sink = writes;
  scope.policy_aggregate_count = semiring.aggregate_count;
  scope.policy_aggregates_distributive = semiring.all_distributive;
  scope.non_distributive_policy_aggregates = std::move(semiring.non_distributive_calls);

  // The direct tables, the visible tables and the sink go through normalize_key once here, so
  // policy_applies compares normalized keys on both sides.
  std::vector<std::string> direct;
  for (const std::string& table : ir.direct_base_tables()) direct.push_back(names::normalize_key(table));
  std::vector<std::string> visible;
  visible.reserve(scope.visible_tables.size());
  for (const std::string& table : scope.visible_tables) visible.push_back(names::normalize_key(table));
  std::optional<std::string> sink_key;
  if (auto sink = statement_sink(ir)) sink_key = names::normalize_key(*sink);

  std::vector<policy::PolicyIr> applicable;
  for (const policy::PolicyIr& policy : policies) {
    if (policy_applies(policy.zvk(), direct, visible, sink_key)) applicable.push_back(policy);
  }
  result.applicable = prune_by_comparison_scope(std::move(applicable), registry);

  // A non-monotonic statement is ranked over every given policy when none applies directly.
  const bool rank_all = result.applicable.empty() && scope.has_non_monotonic_operation && !policies.empty();
  // For example, an EXCEPT query whose tables match no policy still ranks with all given policies.
  // It gets the FullPush candidate at score 5 instead of the lone fallback of the empty case.
  result.candidates = RewriteOptimizer::rank_candidates(
      scope, rank_all ? policies : std::span<const policy::PolicyIr>(result.applicable));

  ChosenPlan& chosen = result.chosen;
  // rank_candidates as shown always returns at least one candidate. The check leaves the default
  // fallback strategy and no reasons if the list were empty.
  if (!result.candidates.empty()) {
    chosen.strategy = result.candidates.front().strategy;
    chosen.strategy_reasons = result.candidates.front().reasons;
  }
  // Lists at most three entries however many candidates there are. With the five-candidate
  // maximum, the fifth is never listed.
  for (size_t i = 1; i < result.candidates.size() && i <= 3; ++i) {
    const CandidatePlan& skipped = result.candidates[i];
    chosen.skipped_strategies.push_back(std::string(rewrite_strategy_name(skipped.strategy)) + ": " +
                                        join(skipped.reasons, "; "));
  }
  if (scope.has_finalize_capable_sink) chosen.finalize_metadata.emplace_back("sink_finalize_capable");
  return result;
}

PlanQueryResult QuorvelPlanner::plan_query_with_registry(const sql::QueryIr& ir,
                                                         std::span<const policy::PolicyIr> policies,
                                                         const sql::AggregateRegistry& registry) const {
  PlanQueryResult result = choose_strategy(ir, policies, registry);

  // The demonstration runs on a rewriter of its own (no catalog, no validation, DuckDB), so
  // nothing the caller holds is touched.
  QuorvelRewriter rewriter;
  // Every given policy is registered, not only the applicable ones, so the rewrite sees the full
  // set the planner started from.
  for (const policy::PolicyIr& policy : policies) rewriter.register_policy(policy);
  rewriter.ui_followup().set(std::nullopt);
  RewriteOptions options;
  // Only a PartialPush choice changes the options; every other strategy runs the pipeline with
  // partial push off.
  options.use_partial_push = result.chosen.strategy == RewriteStrategy::PartialPush;
  options.dialect = rewriter.dialect();
  Result<std::string> rewritten = DEFAULT_PIPELINE().rewrite(rewriter, ir.sql(), std::move(options));
  if (rewritten) {
    result.chosen.rewritten_sql = std::move(*rewritten);
  } else {
    result.chosen.rewritten_sql = ir.sql();
    result.chosen.rewrite_error = rewritten.error().to_string();
  }
  return result;
}

}  // namespace quorvel::rewriter::planner
