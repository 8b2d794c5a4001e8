/*
 * Checks that two compiled policy entries agree on every field a rewrite reads. Fields with plain
 * equality are compared directly, while parsed SQL expressions are compared by their rendered
 * text. Optional parts are checked for presence before their contents are read.
 */
#pragma once

// Field-by-field comparison of two compiled entries, for tests that build one entry two ways.

#include <gtest/gtest.h>

#include "quorvel-core/policy_store/compiled.h"
#include "quorvel-core/sql/render.h"

namespace quorvel::policy_store::testing {

// Everything a rewrite reads from an entry; the branch parts are compared by their callers.
inline void expect_same_entry(const CompiledPolicy& a, const CompiledPolicy& b) {
  // Labels every failure below with the first entry's id and constraint text, so a mismatch inside
  // a loop of entries can be traced to its policy.
  SCOPED_TRACE("policy " + std::to_string(a.id) + ": " + a.policy.zvk().constraint);
  EXPECT_EQ(a.policy, b.policy);
  // ASSERT rather than EXPECT, because the branch below dereferences both optionals and would be
  // undefined if only one were set.
  ASSERT_EQ(a.constraint.has_value(), b.constraint.has_value());
  if (a.constraint) {
    EXPECT_EQ(a.constraint->text.view(), b.constraint->text.view());
    // Expressions are compared through their rendered SQL, so two separately built trees count as
    // equal when they print the same.
    EXPECT_EQ(sql::render_expr(a.constraint->expr), sql::render_expr(b.constraint->expr));
  }
  EXPECT_EQ(a.semiring, b.semiring);
  EXPECT_TRUE(a.source_keys == b.source_keys);
  EXPECT_TRUE(a.required_source_keys == b.required_source_keys);
  EXPECT_TRUE(a.sink_key == b.sink_key);
  EXPECT_EQ(a.threshold, b.threshold);
  // Only presence is checked for this expression; its content is not compared.
  EXPECT_EQ(a.scan_ready_expr.has_value(), b.scan_ready_expr.has_value());
  ASSERT_EQ(a.source_local_conjuncts.has_value(), b.source_local_conjuncts.has_value());
  if (a.source_local_conjuncts) {
    // Sizes must match before indexing, or the loop would read past the shorter list.
    ASSERT_EQ(a.source_local_conjuncts->size(), b.source_local_conjuncts->size());
    for (size_t i = 0; i < a.source_local_conjuncts->size(); ++i) {
      EXPECT_EQ((*a.source_local_conjuncts)[i].first.text(), (*b.source_local_conjuncts)[i].first.text());
      EXPECT_EQ(sql::render_expr((*a.source_local_conjuncts)[i].second),
                sql::render_expr((*b.source_local_conjuncts)[i].second));
    }
  }
  EXPECT_TRUE(a.referenced_source_keys == b.referenced_source_keys);
  EXPECT_TRUE(a.referenced_column_keys == b.referenced_column_keys);
  EXPECT_EQ(a.dimension_plan, b.dimension_plan);
  EXPECT_EQ(a.branch_semiring, b.branch_semiring);
  EXPECT_EQ(a.branch_threshold, b.branch_threshold);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.active, b.active);
  EXPECT_EQ(a.join_pushdown, b.join_pushdown);
}

}  // namespace quorvel::policy_store::testing
