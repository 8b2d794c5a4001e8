#pragma once

// Turning one applicable policy into the pass predicate of one SELECT scope, the predicate
// pushed into one table occurrence of a join, and the verdict whether a candidate policy
// applies to a scope at all.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/compiled.h"
#include "quorvel-core/rewriter/predicates.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewrite_context.h"
#include "quorvel-core/sql/table_key_set.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/ast.h"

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

// A policy's constraint as an expression in the statement's terms, before any qualifier is
// mapped to a scope: the scan-ready form first when `use_scan_ready` (a scope that does not
// aggregate, a write path), else the compiled constraint with its aggregates intact. Source
// aliases are replaced, then sink columns (with a context sink) or `_OUTPUT_` columns (without
// one, when the context maps output columns).
struct PreparedConstraint {
  sql_syntax::AstExpr expr;
  // The stored scan-ready form was taken.
  bool scan_ready = false;
};
Result<PreparedConstraint> prepare_constraint(std::string_view constraint,
                                              const std::optional<std::string>& sink_alias,
                                              const policy::TextMap& source_aliases,
                                              std::span<const std::string> sources, const RewriteContext& context,
                                              bool use_scan_ready, const ConstraintExprCtx& ctx);

// The pass predicate of one policy in one scope, in the scope's own terms: qualifiers name the
// occurrences the scope reads, sink and `_OUTPUT_` columns are the statement's expressions,
// and aggregates take their single-row form unless the scope aggregates (then the predicate
// is valid in HAVING). A policy whose source the scope reads several times must hold for every
// occurrence: one predicate per occurrence (per combination of occurrences for several
// sources), ANDed. `required_source_missing` gives the literal false without reading the
// constraint. `kept_fallback` serves as the kept predicates when the context keeps none, as if
// the context had named it (a caller need not copy a whole context to name one). With
// `kept_out`, a kept predicate (found, or kept by this build) is handed out there instead of
// copied, and the result is then a default expression that stands for nothing; otherwise
// `*kept_out` is null and the result is the predicate.
Result<sql_syntax::AstExpr> build_zvk_filter_expr(std::span<const std::string> sources, std::string_view constraint,
                                                  const std::optional<std::string>& sink_alias,
                                                  const policy::TextMap& source_aliases,
                                                  bool required_source_missing, const RewriteContext& context,
                                                  const sql::TableScope& scope, bool is_aggregate,
                                                  const ConstraintExprCtx& ctx,
                                                  PolicyPredicateCache* kept_fallback = nullptr,
                                                  std::shared_ptr<const sql_syntax::AstExpr>* kept_out = nullptr);

// The predicate of a policy for one occurrence of `table` (a key), qualified by `alias`.
Result<sql_syntax::AstExpr> build_single_alias_zvk_filter_expr(
    std::string_view constraint, const std::optional<std::string>& sink_alias, const policy::TextMap& source_aliases,
    const RewriteContext& context, std::span<const std::string> sources, std::string_view table,
    const sql_syntax::AstIdent& alias, bool is_aggregate, const ConstraintExprCtx& ctx);

// The row-level predicate pushed into one occurrence of `table` in a join (qualified by
// `alias` when given). It is the predicate alone: a whole-table guard there would aggregate
// over the outer alias, or judge every row by the others. The catalog is not consulted.
Result<sql_syntax::AstExpr> join_pushdown_expr(const policy::PolicyIr& policy, const ConstraintExprCtx& ctx,
                                               std::string_view table, const std::optional<sql_syntax::AstIdent>& alias,
                                               const policy::TableCatalog& catalog, const RewriteContext& context);

// For a constraint comparing one qualified column of a source with a value (t.c op e, or
// e op t.c): count(DISTINCT t.c) = 1 AND min(t.c) op e AND max(t.c) op e, the column holding a
// single value that satisfies the comparison. None for every other shape.
std::optional<sql_syntax::AstExpr> unique_column_guard_from_constraint(std::string_view constraint,
                                                                       std::span<const std::string> sources,
                                                                       const ConstraintExprCtx& ctx);

}  // namespace quorvel::rewriter
