/*
 * Turns policy records into compiled entries and files them so that lookups can find them. A
 * registration first fixes the stored constraint text and its compiled expression, semiring and
 * threshold. fill_keys and fill_from_expr then derive the interned keys and plans, and publish
 * files the entry in every index, gives it a dominance record and appends it with its active flag.
 * The entry's id is its position in `entries_`. Branch entries are either recompiled from the
 * expression they carry or copied field by field from their origin. Deactivation and
 * set_scan_ready_expr swap in a changed copy of an entry, so holders of the old pointer keep what
 * they saw; set_scan_ready_expr changes the entry in place only when no one else holds it.
 */
#include "quorvel-core/policy_store/policy_store.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/policy/dimension_plan.h"
#include "quorvel-core/policy/policy_compile.h"
#include "quorvel-core/policy/preprocess.h"
#include "quorvel-core/policy/semiring.h"
#include "quorvel-core/policy/threshold.h"
#include "quorvel-core/policy_store/output_readers.h"
#include "quorvel-core/policy/source_conjuncts.h"
#include "quorvel-core/sql/columns.h"
#include "quorvel-core/sql/dialect.h"
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/samples.h"

namespace quorvel::policy_store {

namespace {

using names::ColumnKey;
using names::TableKey;
using policy::PolicyIr;
using policy::Resolution;

// Records the key in `filed_keys_` before returning its index (operator[] creates an empty one on
// first use), so add_matching and has_single_source_slot can reach the index through a table's
// matching keys.
PolicyIndex& slot(IndexByTable& map, names::MatchingKeyIndex& filed, const TableKey& key) {
  filed.add(key);
  return map[key];
}

// A policy may be enforced source by source only when nothing ties its sources together
// beyond the constraint: no sink, no required sources, no dimension joins.
bool may_have_source_local_conjuncts(const PolicyIr::Zvk& policy, size_t source_key_count) {
  // Counts interned source keys, not record texts. For example, a remove policy on sources a and b
  // with no sink, required sources or dimensions qualifies, while the same policy on a alone does
  // not.
  return (policy.on_fail.is_remove() || policy.on_fail.is_kill()) && !policy.sink.has_value() &&
         policy.required_sources.empty() && policy.dimension_tables.empty() && policy.dimension_queries.empty() &&
         source_key_count > 1;
}

// Counts the record's source texts; index_entry also requires exactly one source key before filing
// the policy under join_pushdown_by_source_.
bool join_pushdown_flag(const PolicyIr::Zvk& policy) {
  return policy.on_fail.is_remove() && !policy.sink.has_value() && policy.sources.size() == 1 &&
         policy.required_sources.empty();
}

}  // namespace

// The map is keyed by a view of the shared key's own bytes (key.text()), not by `normalized`,
// which dies on return. Two spellings that normalise alike get the same key.
names::TableKey PolicyStore::intern_table_key(std::string_view text) {
  std::string normalized = names::normalize_key(text);
  if (auto it = table_keys_.find(normalized); it != table_keys_.end()) return it->second;
  TableKey key = TableKey::from_normalized(names::SharedString::make(normalized));
  table_keys_.emplace(key.text(), key);
  return key;
}

// Same scheme as intern_table_key, over a separate map, so a table and a column with equal text
// get different keys.
names::ColumnKey PolicyStore::intern_column_key(std::string_view text) {
  std::string normalized = names::normalize_key(text);
  if (auto it = column_keys_.find(normalized); it != column_keys_.end()) return it->second;
  ColumnKey key = ColumnKey::from_normalized(names::SharedString::make(normalized));
  column_keys_.emplace(key.text(), key);
  return key;
}

// Appends in record order, so source_keys[i] names sources[i]; fill_branch_parts relies on that
// pairing. Repeated names are kept as given.
void PolicyStore::fill_keys(CompiledPolicy& entry) {
  const PolicyIr::Zvk& policy = entry.policy.zvk();
  for (const std::string& source : policy.sources) entry.source_keys.push_back(intern_table_key(source));
  for (const std::string& source : policy.required_sources) {
    entry.required_source_keys.push_back(intern_table_key(source));
  }
  if (policy.sink) entry.sink_key = intern_table_key(*policy.sink);
}

// Requires entry.constraint to be set, since it reads the expression. Referenced column keys are
// interned in this store and then deduplicated. Source-local conjuncts are split only for eligible
// policies, and a dimension plan is built only when the record has dimension tables or queries.
void PolicyStore::fill_from_expr(CompiledPolicy& entry) {
  const PolicyIr::Zvk& policy = entry.policy.zvk();
  const sql_syntax::AstExpr& expr = entry.constraint->expr;
  entry.constraint_names_output = sql::expr_names_qualifier(expr, kOutputQualifier);
  entry.constraint_calls_functions = sql::contains_function_call(expr);
  entry.referenced_source_keys = policy::compile_constraint_referenced_source_keys(expr, entry.source_keys);
  entry.referenced_column_keys = dedup_referenced_column_keys(compile_constraint_referenced_column_keys(*this, expr));
  if (may_have_source_local_conjuncts(policy, entry.source_keys.size())) {
    entry.source_local_conjuncts = policy::compile_source_local_conjuncts(expr, entry.source_keys);
  }
  if (!policy.dimension_tables.empty() || !policy.dimension_queries.empty()) {
    const absl::flat_hash_set<TableKey> source_set(entry.source_keys.begin(), entry.source_keys.end());
    entry.dimension_plan =
        policy::compile_dimension_join_plan(expr, policy.dimension_tables, policy.dimension_aliases, source_set);
  }
}

// The id is the current entry count because publish appends exactly one entry. Every later step
// reads the record's constraint only after it has been replaced by its stored form.
PolicyId PolicyStore::register_maybe_parsed(PolicyIr policy, std::optional<policy::ParsedPolicyConstraint> parsed) {
  CompiledPolicy entry;
  entry.id = entries_.size();
  PolicyIr::Zvk& zvk = policy.zvk();

  if (!parsed) {
    // Compiled with this store's dialect aggregates; on failure `parsed` stays empty and the
    // policy registers without a constraint, keys and threshold still derived.
    auto compiled = policy::parse_policy_constraint_with_registry(zvk.constraint, dialect_->aggregates());
    // A constraint that does not compile still registers, without its compiled parts.
    if (compiled.ok()) parsed = std::move(compiled).value();
  }

  // Everything after this point, the stored record included, sees the preprocessed text.
  zvk.constraint = parsed ? std::move(parsed->text) : policy::preprocess_policy_constraint(zvk.constraint);
  // Interning makes equal constraint texts share one string object, which
  // register_unchanged_branch_entry tests with same_object.
  names::SharedString text = constraint_texts_.intern(zvk.constraint);

  if (parsed) {
    entry.constraint = CompiledExpr{text, std::move(parsed->expr)};
    entry.semiring = std::move(parsed->semiring);
  } else {
    auto aggregates = policy::analyze_constraint_with_registry(zvk.constraint, dialect_->aggregates());
    if (aggregates.ok()) {
      entry.semiring = merge_semiring_from_aggregates(std::move(aggregates).value());
    } else {
      // A constraint that neither compiles nor analyses still gets a summary: its text behind this
      // marker as a non-distributive call, so any merge over it reports all_distributive false.
      entry.semiring.non_distributive_calls = {"unparseable::" + zvk.constraint};
      entry.semiring.aggregate_count = 0;
      entry.semiring.all_distributive = false;
    }
  }

  // `zvk` points into `policy` and is not read after this move; the later steps read `stored`.
  entry.policy = std::move(policy);
  fill_keys(entry);

  const PolicyIr::Zvk& stored = entry.policy.zvk();
  // A threshold the caller compiled wins; otherwise only remove policies get one, derived from the
  // stored text.
  if (parsed && parsed->threshold) {
    entry.threshold = std::move(parsed->threshold);
  } else if (stored.on_fail.is_remove()) {
    entry.threshold = policy::threshold_predicate_from_policy_constraint(stored.constraint, dialect_->aggregates());
  }
  entry.join_pushdown = join_pushdown_flag(stored);

  // Every step below dereferences the compiled constraint, so an uncompiled policy gets none of
  // these fields.
  if (entry.constraint) {
    fill_from_expr(entry);
    fill_branch_view(entry);
    if (entry.source_local_conjuncts) fill_branch_parts(entry);
  }
  return publish(std::move(entry));
}

// One slot per record source; a slot stays null when no conjunct chain is keyed by that source's
// key text, or when compile_branch_part declines. The first matching chain is used.
void PolicyStore::fill_branch_parts(CompiledPolicy& entry) {
  const std::vector<std::string>& sources = entry.policy.zvk().sources;
  entry.branch_parts.resize(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    for (const auto& [key, chain] : *entry.source_local_conjuncts) {
      if (key.text() != entry.source_keys[i].text()) continue;
      entry.branch_parts[i] = compile_branch_part(entry.policy, sources[i], chain);
      break;
    }
  }
}

// Builds a one-source record whose only conjunct is `chain`, and compiles it like a branch
// registration, judged by the DuckDB builtins. The part gets no id and is not published; fill_keys
// and fill_from_expr still intern its keys in this store. Its branch view is its own semiring and
// threshold.
std::shared_ptr<const CompiledPolicy> PolicyStore::compile_branch_part(const PolicyIr& policy,
                                                                       const std::string& source,
                                                                       const sql_syntax::AstExpr& chain) {
  // The record and expression the split makes for this source, registered as a branch store
  // registers a part handed to it.
  std::vector<sql_syntax::AstExpr> conjuncts;
  conjuncts.push_back(chain);
  PolicyIr record = policy::derived_policy_record(policy, std::span<const std::string>(&source, 1), std::move(conjuncts));
  const std::string& text = record.zvk().constraint;
  // Registration would store another text: such a part is left to the split to make.
  if (policy::preprocess_policy_constraint(text) != text) return nullptr;
  const sql::AggregateRegistry& builtins = sql::DialectContext::duckdb().aggregates();
  CompiledPolicy part;
  part.constraint = CompiledExpr{names::SharedString::make(text), chain};
  part.semiring = merge_semiring_from_aggregates(policy::analyze_constraint_expr(part.constraint->expr, builtins));
  part.policy = std::move(record);
  fill_keys(part);
  const PolicyIr::Zvk& stored = part.policy.zvk();
  if (stored.on_fail.is_remove()) {
    part.threshold = policy::threshold_predicate_from_policy_constraint(stored.constraint, builtins);
  }
  part.join_pushdown = join_pushdown_flag(stored);
  fill_from_expr(part);
  part.branch_semiring = part.semiring;
  part.branch_threshold = part.threshold;
  return std::make_shared<const CompiledPolicy>(std::move(part));
}

// Uses the DuckDB builtins whatever `dialect_` is, so for a store of another dialect
// `branch_semiring` may differ from `semiring`.
void PolicyStore::fill_branch_view(CompiledPolicy& entry) {
  // Exactly what register_branch_entry works out for the policy when it is not handed these.
  const sql::AggregateRegistry& builtins = sql::DialectContext::duckdb().aggregates();
  entry.branch_semiring =
      merge_semiring_from_aggregates(policy::analyze_constraint_expr(entry.constraint->expr, builtins));
  const PolicyIr::Zvk& stored = entry.policy.zvk();
  if (stored.on_fail.is_remove()) {
    entry.branch_threshold = policy::threshold_predicate_from_policy_constraint(stored.constraint, builtins);
  }
}

// An unchanged branch is copied from its origin instead. Otherwise the carried expression is kept
// while the record's text is brought to stored form, and every derived field is computed afresh.
// The branch view is set to the entry's own semiring and threshold.
PolicyId PolicyStore::register_branch_entry(BranchPolicyEntry branch) {
  if (branch.unchanged) return register_unchanged_branch_entry(std::move(branch));
  CompiledPolicy entry;
  entry.id = entries_.size();
  PolicyIr::Zvk& zvk = branch.policy.zvk();

  // The text is brought into the stored form; the expression given is kept as it is.
  zvk.constraint = policy::preprocess_policy_constraint(zvk.constraint);
  entry.constraint = CompiledExpr{constraint_texts_.intern(zvk.constraint), std::move(branch.expr)};
  // Branch stores judge aggregates by the DuckDB builtins whatever the rewriter's dialect.
  entry.semiring = merge_semiring_from_aggregates(policy::analyze_constraint_expr(entry.constraint->expr, dialect_->aggregates()));

  entry.policy = std::move(branch.policy);
  fill_keys(entry);

  const PolicyIr::Zvk& stored = entry.policy.zvk();
  if (stored.on_fail.is_remove()) {
    entry.threshold = policy::threshold_predicate_from_policy_constraint(stored.constraint, dialect_->aggregates());
  }
  entry.join_pushdown = join_pushdown_flag(stored);

  fill_from_expr(entry);
  // A branch store built from this one judges the policy the same way.
  entry.branch_semiring = entry.semiring;
  entry.branch_threshold = entry.threshold;
  return publish(std::move(entry));
}

// Copies every derived field from the origin without recomputing; the semiring and threshold come
// from the origin's branch view, not its own.
PolicyId PolicyStore::register_unchanged_branch_entry(BranchPolicyEntry branch) {
  // The record is the origin's, whose constraint is already in its stored form (preprocessing
  // it again changes nothing), and the expression is the origin's compiled one: every part the
  // registration above would derive from them is the origin's, except what the branch store's
  // own aggregate judgement gives, which the origin keeps for this.
  const CompiledPolicy& origin = *branch.unchanged;
  CompiledPolicy entry;
  entry.id = entries_.size();
  names::SharedString text = constraint_texts_.intern(origin.policy.zvk().constraint);
  // The origin's compiled constraint is shared when its text is the one this store interns (an
  // entry of the base store always; a part compiled at registration holds a text of its own).
  if (origin.constraint && origin.constraint->text.same_object(text)) {
    entry.constraint = origin.constraint;
  } else if (branch.by_reference) {
    entry.constraint = CompiledExpr{std::move(text), origin.constraint->expr};
  } else {
    entry.constraint = CompiledExpr{std::move(text), std::move(branch.expr)};
  }
  entry.semiring = origin.branch_semiring;
  // By reference the origin's record is copied; otherwise the branch's own record is moved in.
  entry.policy = branch.by_reference ? origin.policy : std::move(branch.policy);
  entry.source_keys = origin.source_keys;
  entry.required_source_keys = origin.required_source_keys;
  entry.sink_key = origin.sink_key;
  entry.threshold = origin.branch_threshold;
  entry.join_pushdown = origin.join_pushdown;
  entry.constraint_names_output = origin.constraint_names_output;
  entry.constraint_calls_functions = origin.constraint_calls_functions;
  entry.referenced_source_keys = origin.referenced_source_keys;
  entry.referenced_column_keys = origin.referenced_column_keys;
  entry.source_local_conjuncts = origin.source_local_conjuncts;
  entry.dimension_plan = origin.dimension_plan;
  entry.branch_semiring = origin.branch_semiring;
  entry.branch_threshold = origin.branch_threshold;
  entry.branch_parts = origin.branch_parts;
  return publish(std::move(entry));
}

// Order keeps the parallel arrays aligned: one dominance record and one active flag per entry,
// each pushed once, so dominance_records_[id], active_flags_[id] and entries_[id] all name the
// same policy.
PolicyId PolicyStore::publish(CompiledPolicy entry) {
  const PolicyId id = entry.id;
  index_entry(entry);
  DominanceRecord& record = dominance_records_.emplace_back();
  const PolicyIr::Zvk& zvk = entry.policy.zvk();
  // Only remove and kill policies with a threshold get a scope; others keep a default record.
  if (entry.threshold && (zvk.on_fail.is_remove() || zvk.on_fail.is_kill())) {
    // Taken before try_emplace grows the map, so a new scope gets the next number and a known
    // scope keeps its own. For example, with scopes 0 and 1 numbered, a new scope gets 2 and a
    // repeat of the first gets 0.
    const uint32_t next = dominance_scope_count();
    record.scope = dominance_scopes_
                       .try_emplace(make_dominance_scope(zvk, *entry.threshold, entry.source_keys,
                                                         entry.required_source_keys, entry.sink_key),
                                    next)
                       .first->second;
    record.direction = entry.threshold->direction;
    record.bound = entry.threshold->bound;
  }
  // Made non-const so that set_scan_ready_expr may complete an entry no one else holds yet.
  entries_.push_back(std::make_shared<CompiledPolicy>(std::move(entry)));
  // active_count_ is counted here, not in index_entry.
  active_flags_.push_back(1);
  ++active_count_;
  return id;
}

// Returns a reference, so callers can both increment and decrement the matching counter.
uint64_t& PolicyStore::resolution_counter(const policy::Resolution& resolution) {
  return std::visit(
      [this](const auto& r) -> uint64_t& {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Resolution::Remove>) {
          return remove_count_;
        } else if constexpr (std::is_same_v<R, Resolution::Ui>) {
          return ui_count_;
        } else if constexpr (std::is_same_v<R, Resolution::RelationUdf>) {
          return relation_udf_count_;
        } else {
          // Kill and Udf both end the statement, so the rewriter counts them together.
          static_assert(std::is_same_v<R, Resolution::Kill> || std::is_same_v<R, Resolution::Udf>);
          return kill_or_udf_count_;
        }
      },
      resolution.value);
}

namespace {

// Every text of the policy but its description and resolution, any of which a rewrite may parse
// and put into a statement.
bool has_sampling_text(const PolicyIr& policy) {
  const PolicyIr::Zvk& zvk = policy.zvk();
  const auto any_in = [](const auto& texts) {
    return std::any_of(texts.begin(), texts.end(), [](const std::string& text) { return sql::text_may_draw_sample(text); });
  };
  const auto any_in_map = [](const policy::TextMap& map) {
    return std::any_of(map.begin(), map.end(), [](const policy::TextMap::Entry& entry) {
      return sql::text_may_draw_sample(entry.first) || sql::text_may_draw_sample(entry.second);
    });
  };
  return sql::text_may_draw_sample(zvk.constraint) || any_in(zvk.sources) || any_in(zvk.required_sources) ||
         any_in(zvk.dimension_tables) || any_in_map(zvk.dimension_aliases) || any_in_map(zvk.dimension_queries) ||
         any_in_map(zvk.source_aliases) || (zvk.sink && sql::text_may_draw_sample(*zvk.sink)) ||
         (zvk.sink_alias && sql::text_may_draw_sample(*zvk.sink_alias));
}

}  // namespace

// Filing follows the source key count. With none, the policy goes to the unscoped indexes, but
// only when it has no sink; a sink-only policy is found through by_sink_ alone. With one, it goes
// to the per-source maps, and with more, to the source-set indexes. For example, sources {a, b}
// with sink s land in both source-set indexes and in by_sink_ under s.
void PolicyStore::index_entry(const CompiledPolicy& entry) {
  const size_t n = entry.source_keys.size();
  if (n == 0) {
    if (!entry.sink_key) {
      candidate_unscoped_.push_id(entry.id);
      enforcement_unscoped_.push_id(entry.id);
    }
  } else if (n == 1) {
    slot(candidate_by_source_, filed_keys_, entry.source_keys[0]).push_id(entry.id);
    slot(enforcement_by_source_, filed_keys_, entry.source_keys[0]).push_id(entry.id);
  } else {
    candidate_source_sets_.register_policy(entry.source_keys, entry.id);
    enforcement_source_sets_.register_policy(entry.source_keys, entry.id);
  }
  if (entry.sink_key) slot(by_sink_, filed_keys_, *entry.sink_key).push_id(entry.id);
  if (entry.join_pushdown && n == 1) slot(join_pushdown_by_source_, filed_keys_, entry.source_keys[0]).push_id(entry.id);
  ids_.push_back(entry.id);
  // These counters mirror the ones deactivate decrements, so registration and deactivation must
  // keep the same tests.
  ++resolution_counter(entry.policy.zvk().on_fail);
  if (may_read_output(entry)) ++output_reading_count_;
  if (has_sampling_text(entry.policy)) ++sampling_text_count_;
}

// Copy-on-write: holders of the old pointer keep an entry that still reads active. Indexes and the
// dominance record stay as they are; the zeroed flag is what makes readers skip the id. Each
// counter is guarded against going below zero.
bool PolicyStore::deactivate(PolicyId id) {
  if (id >= entries_.size() || !entries_[id]->active) return false;
  const CompiledPolicy& current = *entries_[id];
  uint64_t& counter = resolution_counter(current.policy.zvk().on_fail);
  if (counter > 0) --counter;
  if (output_reading_count_ > 0 && may_read_output(current)) --output_reading_count_;
  if (sampling_text_count_ > 0 && has_sampling_text(current.policy)) --sampling_text_count_;
  auto changed = std::make_shared<CompiledPolicy>(current);
  changed->active = false;
  entries_[id] = std::move(changed);
  active_flags_[id] = 0;
  if (active_count_ > 0) --active_count_;
  return true;
}

// An inactive or uncompiled entry falls back to parsing `text`, which the caller must supply; the
// stored expression is returned by value.
sql_syntax::Expected<sql_syntax::AstExpr, diagnostics::RewriteError> PolicyStore::constraint_expr(
    PolicyId id, std::string_view text, diagnostics::RewriteStatsCell* stats) const {
  if (id < entries_.size()) {
    const CompiledPolicy& entry = *entries_[id];
    if (entry.active && entry.constraint) return entry.constraint->expr;
  }
  if (stats != nullptr) stats->record_constraint_parse();
  return sql::parse_projection_expr(text, sql::constraint_dialect());
}

void PolicyStore::set_scan_ready_expr(PolicyId id, sql_syntax::AstExpr expr) {
  if (id >= entries_.size()) return;
  // Computed before `expr` is moved into the entry.
  const bool names_output = sql::expr_names_qualifier(expr, kOutputQualifier);
  // A count of 1 means no outside holder, so changing it in place is unobservable; otherwise the
  // same copy-and-swap as deactivate is used.
  if (entries_[id].use_count() == 1) {
    // Only this store holds the entry (one just published, as every entry of a branch store
    // being built is): no holder can see it change, so it is completed without a copy. Every
    // entry is created non-const (publish and the copies below).
    auto& entry = const_cast<CompiledPolicy&>(*entries_[id]);
    entry.scan_ready_expr = std::move(expr);
    entry.scan_ready_names_output = names_output;
    return;
  }
  auto changed = std::make_shared<CompiledPolicy>(*entries_[id]);
  changed->scan_ready_expr = std::move(expr);
  changed->scan_ready_names_output = names_output;
  entries_[id] = std::move(changed);
}

// The count covers every aggregate, distributive or not. For example, three aggregates with one
// non-distributive give count 3, all_distributive false and one call text; an empty list gives 0
// and true.
policy::SemiringAnalysis merge_semiring_from_aggregates(std::vector<policy::AggregateAnalysis> aggregates) {
  policy::SemiringAnalysis out;
  out.aggregate_count = aggregates.size();
  out.all_distributive = true;
  for (policy::AggregateAnalysis& aggregate : aggregates) {
    if (!aggregate.distributive) {
      out.non_distributive_calls.push_back(std::move(aggregate.call_text));
      out.all_distributive = false;
    }
  }
  return out;
}

namespace {

// Unknown and inactive ids add nothing, so the span overload can be given ids read before a
// deactivation.
void merge_policy_semiring(policy::SemiringAnalysis& out, const PolicyStore& store, PolicyId id) {
  const CompiledPolicy* entry = store.entry(id);
  if (entry == nullptr || !entry->active) return;
  out.aggregate_count += entry->semiring.aggregate_count;
  if (!entry->semiring.all_distributive) out.all_distributive = false;
  out.non_distributive_calls.insert(out.non_distributive_calls.end(), entry->semiring.non_distributive_calls.begin(),
                                    entry->semiring.non_distributive_calls.end());
}

policy::SemiringAnalysis empty_semiring() {
  policy::SemiringAnalysis out;
  out.aggregate_count = 0;
  // True is the starting value because the policies' flags are ANDed into it.
  out.all_distributive = true;
  return out;
}

}  // namespace

// `visited` counts every id the cursor yields, including any that merge_policy_semiring skips.
policy::SemiringAnalysis merge_semiring(PolicyIndexMergeIter ids, const PolicyStore& store, uint64_t& visited) {
  policy::SemiringAnalysis out = empty_semiring();
  while (std::optional<PolicyId> id = ids.next()) {
    ++visited;
    merge_policy_semiring(out, store, *id);
  }
  return out;
}

policy::SemiringAnalysis merge_semiring(std::span<const PolicyId> ids, const PolicyStore& store) {
  policy::SemiringAnalysis out = empty_semiring();
  for (PolicyId id : ids) merge_policy_semiring(out, store, id);
  return out;
}

// Interns both halves of each reference in `store`, which is why the store is taken non-const.
ReferencedColumnKeys compile_constraint_referenced_column_keys(PolicyStore& store, const sql_syntax::AstExpr& expr) {
  std::vector<names::QualifiedColumn> columns;
  sql::visit_expr(expr, columns);
  ReferencedColumnKeys out;
  out.reserve(columns.size());
  for (const names::QualifiedColumn& column : columns) {
    out.emplace_back(store.intern_table_key(column.qualifier), store.intern_column_key(column.column));
  }
  return out;
}

// For example, [(t,b), (s,a), (t,b)] sorts to [(s,a), (t,b), (t,b)] and unique leaves [(s,a),
// (t,b)].
ReferencedColumnKeys dedup_referenced_column_keys(ReferencedColumnKeys pairs) {
  // Equal pairs have equal texts, so sorting first and then dropping neighbours keeps exactly
  // the first occurrences, in the order a stable sort of them would give.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.first.text() != b.first.text()) return a.first.text() < b.first.text();
    return a.second.text() < b.second.text();
  });
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace quorvel::policy_store
