/*
 * Splits a multi-source policy's constraint by source. collect_referenced_policy_sources finds the
 * source keys used as qualifiers of compound column references.
 * compile_constraint_referenced_source_keys returns those keys sorted.
 * compile_source_local_conjuncts applies the same search to each top-level AND term and groups the
 * terms by their single source. derived_policy_record turns one group into a narrowed policy
 * record whose constraint is re-rendered text.
 */
#include "quorvel-core/policy/source_conjuncts.h"

#include <algorithm>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/conjuncts.h"
#include "quorvel-core/sql/render.h"
#include "sql-syntax/printer.h"

namespace quorvel::policy {

using namespace sql_syntax;
using names::TableKey;

void collect_referenced_policy_sources(const AstExpr& expr, const TableKeySet& source_keys, TableKeySet& out) {
  walk_expr(kReferencedSourceWalk, expr, [&](const AstExpr& e) {
    // Only the first part is a qualifier: orders.amount yields the key for "orders", while a bare
    // column names no source.
    if (const auto* compound = e.as<AstCompoundIdent>(); compound != nullptr && compound->parts.size() >= 2) {
      TableKey key = TableKey::from_source(to_sql(compound->parts.front()));
      if (source_keys.contains(key)) out.insert(std::move(key));
    }
    // The walk keeps descending after a match, so every qualifier inside nested operators and
    // calls is seen.
    return WalkStep::Enter;
  });
}

ReferencedSourceKeys compile_constraint_referenced_source_keys(const AstExpr& expr,
                                                               std::span<const TableKey> source_keys) {
  const TableKeySet sources(source_keys.begin(), source_keys.end());
  TableKeySet referenced;
  collect_referenced_policy_sources(expr, sources, referenced);
  ReferencedSourceKeys result(referenced.begin(), referenced.end());
  // Sorting by key text makes the result independent of the hash set's iteration order.
  std::sort(result.begin(), result.end(),
            [](const TableKey& a, const TableKey& b) { return a.text() < b.text(); });
  return result;
}

std::optional<SourceLocalConjuncts> compile_source_local_conjuncts(const AstExpr& expr,
                                                                   std::span<const TableKey> source_keys) {
  // With one source there is nothing to split.
  if (source_keys.size() < 2) return std::nullopt;
  const TableKeySet sources(source_keys.begin(), source_keys.end());

  // Groups in first-reference order; a policy has a handful of sources, so a linear lookup
  // beats hashing here.
  std::vector<std::pair<TableKey, std::vector<AstExpr>>> groups;
  TableKeySet referenced;
  for (auto& conjunct : sql::split_conjuncts(expr)) {
    referenced.clear();
    collect_referenced_policy_sources(conjunct, sources, referenced);
    // One unplaceable term cancels the whole split, such as a constant test like 1 = 1 (no source)
    // or a.x = b.y (two sources).
    if (referenced.size() != 1) return std::nullopt;
    const TableKey& source = *referenced.begin();
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == source; });
    if (group == groups.end()) {
      groups.emplace_back(source, std::vector<AstExpr>{});
      group = std::prev(groups.end());
    }
    group->second.push_back(std::move(conjunct));
  }

  SourceLocalConjuncts result;
  // Output follows source_keys order, not first-reference order; clearing a used group keeps a key
  // listed twice from producing two entries.
  for (const auto& key : source_keys) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == key && !g.second.empty(); });
    if (group == groups.end()) continue;
    result.emplace_back(key, sql::join_conjunct_chain(std::move(group->second)));
    group->second.clear();
  }
  // Every grouped term's key comes from source_keys, so this is empty only when no conjunct was
  // grouped.
  if (result.empty()) return std::nullopt;
  return result;
}

PolicyIr derived_policy_record(const PolicyIr& policy, std::span<const std::string> sources,
                                       std::vector<AstExpr> conjuncts) {
  const auto& original = policy.zvk();
  auto is_given = [&sources](std::string_view name) {
    return std::find(sources.begin(), sources.end(), name) != sources.end();
  };
  // Fields not assigned below, such as the required sources, keep their defaults.
  PolicyIr::Zvk derived;
  derived.on_fail = original.on_fail;
  for (const auto& source : original.sources) {
    // Names are compared byte for byte and keep the original spelling and order.
    if (is_given(source)) derived.sources.push_back(source);
  }
  derived.dimension_tables = original.dimension_tables;
  derived.dimension_aliases = original.dimension_aliases;
  derived.dimension_queries = original.dimension_queries;
  derived.sink_alias = original.sink_alias;
  for (const auto& [alias, table] : original.source_aliases) {
    if (is_given(table)) derived.source_aliases.insert_or_assign(alias, table);
  }
  // The conjuncts are joined back into one AND chain and stored as SQL text.
  derived.constraint = sql::render_expr(sql::join_conjunct_chain(std::move(conjuncts)));
  derived.description = original.description;
  return PolicyIr{std::move(derived)};
}

}  // namespace quorvel::policy
