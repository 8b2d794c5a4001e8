#pragma once

// Turning one applicable policy into the pass predicate of one SELECT scope, and deciding
// whether a candidate policy applies to a scope at all.

#include <cstdint>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy_store/compiled.h"
#include "quorvel-core/sql/table_key_set.h"

namespace quorvel::rewriter {

// Whether a candidate applies to a scope. A policy bound to the statement's sink applies even
// when one of its required sources is not read; its predicate is then the literal false.
enum class ApplicabilityVerdict : uint8_t {
  Applies = 0,
  RequiredSourceMissing = 1,
  NotApplicable = 2,
};

// `tables` are the tables the scope reads, `sink` the statement's write target (null: none).
// With `partial`, a multi-source policy without sink or required sources applies as soon as
// one of its sources is read (the cross-source fallback of a set operation).
ApplicabilityVerdict compiled_policy_applicability(const policy_store::CompiledPolicy& policy,
                                                   const sql::OrderedTableKeySet& tables,
                                                   const names::TableKey* sink, bool partial);

}  // namespace quorvel::rewriter
