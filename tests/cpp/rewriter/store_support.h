#pragma once

// Registering policies the way a rewriter does, for the rewriter tests: the constraint is
// compiled with the given registry and the compilation handed to the store (or, with
// `compile` false, the store is left to register the policy as it can).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/policy/policy_compile.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/policy_store.h"

namespace quorvel::rewriter::testing {

struct PolicySpec {
  std::vector<std::string> sources;
  std::string constraint;
  std::optional<std::string> sink = std::nullopt;
};

inline policy::PolicyIr policy_record(PolicySpec spec) {
  policy::PolicyIr::Zvk zvk;
  zvk.sources = std::move(spec.sources);
  zvk.constraint = std::move(spec.constraint);
  zvk.on_fail = policy::Resolution::remove();
  zvk.sink = std::move(spec.sink);
  return policy::PolicyIr{std::move(zvk)};
}

inline policy_store::PolicyId register_compiled(policy_store::PolicyStore& store, PolicySpec spec,
                                                const sql::AggregateRegistry& registry) {
  auto parsed = policy::parse_policy_constraint_with_registry(spec.constraint, registry);
  EXPECT_TRUE(parsed.ok()) << spec.constraint;
  std::optional<policy::ParsedPolicyConstraint> compiled;
  if (parsed.ok()) compiled = std::move(parsed).value();
  return store.register_maybe_parsed(policy_record(std::move(spec)), std::move(compiled));
}

}  // namespace quorvel::rewriter::testing
