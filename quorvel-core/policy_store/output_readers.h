#pragma once

// Which policies can read a statement's output columns (`_OUTPUT_.c`). Only those need the
// per-block table of output expressions the rewrite otherwise builds for every SELECT block, so
// the store counts them as it counts resolutions.

#include <string_view>

#include "quorvel-core/policy_store/compiled.h"

namespace quorvel::policy_store {

// The qualifier under which a constraint names the statement's output columns.
inline constexpr std::string_view kOutputQualifier = "_OUTPUT_";

// Whether the policy may name `_OUTPUT_`: some identifier anywhere in its compiled constraint
// (every expression position, subqueries and lambdas included) or some name of its record
// (sources, aliases, sink, dimensions) contains the qualifier, in any letter case. A policy
// whose constraint did not compile may name it. Errs only towards true: a policy the rewrite
// reads `_OUTPUT_` for is never answered false.
bool may_read_output(const CompiledPolicy& entry);

}  // namespace quorvel::policy_store
