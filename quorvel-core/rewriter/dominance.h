#pragma once

// Dropping an applicable threshold policy that a stricter policy of the same scope already
// enforces, so a scope does not carry predicates that can never decide anything.

#include <cstddef>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/policy_index.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/filter_builders.h"

namespace quorvel::rewriter {

// One policy that applies to a scope: the record inside the store's entry, its id, and the
// verdict of the applicability test (Applies or RequiredSourceMissing).
struct ApplicablePolicy {
  const policy::PolicyIr* policy = nullptr;
  policy_store::PolicyId id = 0;
  ApplicabilityVerdict verdict = ApplicabilityVerdict::Applies;
};

// A scope's applicable policies: mostly one or two, held inline as the list passes from the
// lookup through pruning to the building of actions.
using ApplicablePolicies = absl::InlinedVector<ApplicablePolicy, 4>;

struct DominancePruneResult {
  ApplicablePolicies kept;  // input order
  size_t removed = 0;
};

// Removes every Applies entry whose threshold is implied by a stricter entry of the same kind.
// Only Remove and Kill policies take part, and two entries compare only when they have the same
// resolution kind, direction and quantity, and read the same sources in the same roles (source
// and required keys, sink and its alias, source aliases, dimensions): a bound on
// count(DISTINCT t.u) over one table says nothing about the same text over another. A Remove
// policy without a cached threshold gets one from its constraint text (not stored back).
DominancePruneResult prune_dominated_applicable_with_store(const policy_store::PolicyStore& store,
                                                          ApplicablePolicies applicable);

}  // namespace quorvel::rewriter
