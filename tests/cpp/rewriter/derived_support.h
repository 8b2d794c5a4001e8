#pragma once

// The whole derived-table propagation of one block, as the derived tests read it.

#include <string>
#include <utility>

#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/derived_propagation.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter::testing {

// The block of `sql` after the plan, its hidden columns and its parent HAVING ("none" when
// nothing is planned), or the error; planned with `facts` when given, else reading every
// constraint anew, and with the request's kept candidates `statement` when given.
inline std::string propagated_block(const policy_store::PolicyStore& store, const sql::AggregateRegistry& registry,
                                    const std::string& sql, PolicyFactsCache<DerivedPolicyFacts>* facts = nullptr,
                                    const StatementCandidates* statement = nullptr) {
  sql_syntax::AstSelectBlock block = select(sql);
  auto prep = plan_derived_policy_propagations(store, block, registry, nullptr, facts, statement);
  if (!prep.ok()) return "error: " + prep.error().to_string();
  if (!prep.value()) return "none";
  auto applied = apply_derived_hidden_projections(block, *prep.value());
  if (!applied.ok()) return "error: " + applied.error().to_string();
  apply_derived_parent_having(block, std::move(prep.value()->parent_predicates));
  return sql_text(block);
}

}  // namespace quorvel::rewriter::testing
