/*
 * Splits a multi-source Remove or Kill policy into one single-source part per source, for a SELECT
 * block that has a nullable source table. The store-level entry point looks up the block's
 * candidates and tries split_policy_by_source_local_conjuncts on each active multi-source
 * candidate. It builds a list only when at least one candidate splits, placing parts and whole
 * entries in candidate order. A split first tries the source-local conjuncts stored at
 * registration, preferring parts compiled then. If that fails, it regroups the constraint's
 * conjuncts by the single source each one references. Parts come out without an origin, which the
 * entry point fills in.
 */
#include "quorvel-core/source_sets/split.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "quorvel-core/sql/conjuncts.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/source_tables.h"

namespace quorvel::source_sets {

using names::TableKey;
using policy::PolicyIr;
using policy::TableKeySet;
using policy::collect_referenced_policy_sources;
using policy::derived_policy_record;
using sql::join_conjunct_chain;
using sql::parse_constraint_expr;
using sql::split_conjuncts;
using policy_store::BranchPolicyEntry;
using sql_syntax::AstExpr;

namespace {

using Entries = std::vector<BranchPolicyEntry>;

BranchPolicyEntry part_of(const PolicyIr& policy, const std::string& source, AstExpr chain) {
  // A single conjunct comes back from the chain join unchanged, so the record's constraint is
  // the printed chain.
  std::vector<AstExpr> conjuncts;
  // Copied, because the chain is also moved into the returned entry.
  conjuncts.push_back(chain);
  PolicyIr record = derived_policy_record(policy, std::span<const std::string>(&source, 1), std::move(conjuncts));
  // The caller knows which candidate the part comes from.
  return BranchPolicyEntry{std::move(record), std::move(chain), std::nullopt};
}

// Every policy source must be among the tables, or this path gives none and the caller falls back
// to computed conjuncts. Parts follow source-name order. For example, sources [a, b, c] with
// stored chains for a and c give two parts, a then c.
std::optional<Entries> from_stored_conjuncts(const PolicyIr& policy, const policy::SourceLocalConjuncts& local,
                                             const sql::OrderedTableKeySet& tables,
                                             const policy_store::CompiledPolicy* compiled) {
  const auto& sources = policy.zvk().sources;
  // The store keyed the record's sources at registration, one key per name in order: those are
  // the keys made here.
  std::vector<TableKey> made;
  // The registration keys are reused only when there is exactly one per source name; otherwise
  // keys are rebuilt from the names.
  const bool keyed = compiled != nullptr && compiled->source_keys.size() == sources.size();
  if (!keyed) {
    made.reserve(sources.size());
    for (const std::string& name : sources) made.push_back(TableKey::from_source(name));
  }
  const std::span<const TableKey> keys =
      keyed ? std::span<const TableKey>(compiled->source_keys) : std::span<const TableKey>(made);
  for (const TableKey& key : keys) {
    if (!tables.contains_matching(key)) return std::nullopt;
  }
  Entries out;
  for (size_t i = 0; i < sources.size(); ++i) {
    for (const auto& [key, chain] : local) {
      // Keys are compared by text, and only the first stored chain that matches is used for a
      // source.
      if (key.text() == keys[i].text()) {
        // The part compiled at registration is exactly the one part_of makes.
        const std::shared_ptr<const policy_store::CompiledPolicy>* compiled_part =
            compiled != nullptr && i < compiled->branch_parts.size() && compiled->branch_parts[i]
                ? &compiled->branch_parts[i]
                : nullptr;
        if (compiled_part != nullptr) {
          out.push_back(policy_store::reference_entry(*compiled_part, std::nullopt));
        } else {
          out.push_back(part_of(policy, sources[i], chain));
        }
        break;
      }
    }
  }
  // Empty when no source had a stored chain, which lets the computed path try.
  if (out.empty()) return std::nullopt;
  return out;
}

// Each conjunct must reference exactly one policy source, and the block must read it. Example with
// sources [a, b]: a.x > 1 AND b.y < 2 AND a.z = 0 groups into a: [a.x > 1, a.z = 0] and b: [b.y <
// 2], giving two parts. A conjunct like a.x = b.y (two sources) or 1 = 1 (none) gives none.
std::optional<Entries> from_computed_conjuncts(const PolicyIr& policy, const AstExpr* expr,
                                               const sql::OrderedTableKeySet& tables) {
  std::optional<AstExpr> constraint;
  if (expr != nullptr) {
    constraint = *expr;
  } else {
    auto parsed = parse_constraint_expr(policy.zvk().constraint);
    if (!parsed) return std::nullopt;
    constraint = std::move(parsed).value();
  }
  const auto& sources = policy.zvk().sources;
  const TableKeySet keys = sql::policy_source_keys(sources);

  // Groups by source key; a policy names a handful of sources, so a list beats hashing.
  std::vector<std::pair<TableKey, std::vector<AstExpr>>> groups;
  TableKeySet referenced;
  for (AstExpr& conjunct : split_conjuncts(std::move(*constraint))) {
    referenced.clear();
    collect_referenced_policy_sources(conjunct, keys, referenced);
    if (referenced.size() != 1) return std::nullopt;
    const TableKey& source = *referenced.begin();
    if (!tables.contains_matching(source)) return std::nullopt;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == source; });
    if (group == groups.end()) {
      groups.emplace_back(source, std::vector<AstExpr>{});
      // emplace_back may reallocate the vector, so the iterator is taken again as the new last
      // element.
      group = groups.end() - 1;
    }
    group->second.push_back(std::move(conjunct));
  }

  Entries out;
  // Parts follow the order of the source names, not the order of the conjuncts.
  for (const std::string& name : sources) {
    const TableKey key = TableKey::from_source(name);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    // Taken out once: a second name with the same key finds nothing.
    if (group == groups.end() || group->second.empty()) continue;
    out.push_back(part_of(policy, name, join_conjunct_chain(std::move(group->second))));
    group->second.clear();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool is_splittable_policy(const PolicyIr& policy) {
  const auto& p = policy.zvk();
  return !p.sink && p.required_sources.empty() && p.dimension_queries.empty() &&
         (p.on_fail.is_remove() || p.on_fail.is_kill());
}

std::optional<Entries> split_select_policies_for_nullable_joins_for_store(const policy_store::PolicyStore& store,
                                                                          const sql_syntax::AstSelectBlock& select,
                                                                          const sql::OrderedTableKeySet& tables,
                                                                          const TableKey* sink) {
  // Without a nullable source table, none is returned and the caller keeps its regular candidate
  // list.
  if (!sql::select_has_nullable_source_table(select)) return std::nullopt;
  const std::vector<policy_store::PolicyId> ids = store.candidate_scope_lookup(tables, sink, false).iter().collect();
  if (ids.empty()) return std::nullopt;

  // Only a multi-source candidate can split, and most blocks have none that does: their parts
  // are made first, and the whole entries of the other candidates only once one of them split.
  std::vector<std::optional<Entries>> parts(ids.size());
  bool split = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    const policy_store::CompiledPolicy* entry = store.entry(ids[i]);
    // Missing, inactive or single-source candidates are not tried; they appear whole later if
    // another candidate splits.
    if (entry == nullptr || !entry->active || entry->policy.zvk().sources.size() <= 1) continue;
    const policy::SourceLocalConjuncts* local = entry->source_local_conjuncts ? &*entry->source_local_conjuncts : nullptr;
    const AstExpr* expr = entry->constraint ? &entry->constraint->expr : nullptr;
    parts[i] = split_policy_by_source_local_conjuncts(entry->policy, local, expr, tables, entry);
    split = split || parts[i].has_value();
  }
  if (!split) return std::nullopt;

  Entries out;
  // A policy gives one entry, or one part per source when it splits.
  size_t most = 0;
  // Example: three ids where one splits into two parts gives 2 + 1 + 1 = 4 reserved slots. This is
  // an upper bound, since inactive ids are skipped below.
  for (size_t i = 0; i < ids.size(); ++i) most += parts[i] ? parts[i]->size() : 1;
  out.reserve(most);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (parts[i]) {
      for (BranchPolicyEntry& part : *parts[i]) {
        // Parts come out with no origin, so the candidate id is set here.
        part.origin_id = ids[i];
        out.push_back(std::move(part));
      }
      continue;
    }
    const policy_store::CompiledPolicy* entry = store.entry(ids[i]);
    // The lookup hands out active ids only.
    if (entry == nullptr || !entry->active) continue;
    out.push_back(policy_store::whole_branch_entry(store, ids[i]));
  }
  return out;
}

std::optional<Entries> split_policy_by_source_local_conjuncts(const PolicyIr& policy,
                                                              const policy::SourceLocalConjuncts* local_conjuncts,
                                                              const AstExpr* expr,
                                                              const sql::OrderedTableKeySet& tables,
                                                              const policy_store::CompiledPolicy* compiled) {
  if (!is_splittable_policy(policy)) return std::nullopt;
  if (local_conjuncts != nullptr) {
    // A failed stored path (a source outside the tables, or no chain matched) falls through to
    // regrouping the constraint.
    if (auto stored = from_stored_conjuncts(policy, *local_conjuncts, tables, compiled)) return stored;
  }
  return from_computed_conjuncts(policy, expr, tables);
}

}  // namespace quorvel::source_sets
