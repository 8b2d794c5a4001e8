#pragma once

// Sets of policy ids that a rewrite carries between its steps (policies already enforced by
// pushdown, by IN/EXISTS joins or by derived-table propagation). Only membership is asked of
// them, never an order.

#include <absl/container/flat_hash_set.h>

#include "quorvel-core/policy_store/policy_index.h"

namespace quorvel::rewriter {

using PolicyIdSet = absl::flat_hash_set<policy_store::PolicyId>;

}  // namespace quorvel::rewriter
