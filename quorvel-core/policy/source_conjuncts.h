#pragma once

// A multi-source policy can be enforced piece by piece when each top-level AND term of its
// constraint names columns of exactly one source. These are the operations that splitting
// rests on: finding the sources a conjunct references, grouping conjuncts by source, and the
// narrowed policy record a group of conjuncts becomes. The store compiles them at registration
// and source_sets/ splits with them, so they sit below both.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/policy_record.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expr_walk.h"

namespace quorvel::policy {

using TableKeySet = absl::flat_hash_set<names::TableKey>;
// Distinct referenced sources, sorted by key text.
using ReferencedSourceKeys = absl::InlinedVector<names::TableKey, 4>;
// (source, conjunct chain of that source's conjuncts), in the policy's source order.
using SourceLocalConjuncts = absl::InlinedVector<std::pair<names::TableKey, sql_syntax::AstExpr>, 4>;

// What the referenced-source search enters: IS [NOT] NULL / TRUE / FALSE (not UNKNOWN), unary
// and binary operators, parentheses, BETWEEN, IN lists with their items, CASE and the
// expression arguments of calls.
inline constexpr sql_syntax::ExprWalk kReferencedSourceWalk{
    {sql_syntax::AstExprKind::IsBool, sql_syntax::AstExprKind::IsNull, sql_syntax::AstExprKind::UnaryOp,
     sql_syntax::AstExprKind::Nested, sql_syntax::AstExprKind::BinaryOp, sql_syntax::AstExprKind::Between,
     sql_syntax::AstExprKind::InList, sql_syntax::AstExprKind::Case, sql_syntax::AstExprKind::FunctionCall},
    {sql_syntax::ChildSlot::Part, sql_syntax::ChildSlot::CallArgument, sql_syntax::ChildSlot::InListItem}};

// Adds to `out` every source key named as the first part of a compound column reference that
// kReferencedSourceWalk reaches. Aliases are not resolved; qualifiers that are not source keys are ignored.
void collect_referenced_policy_sources(const sql_syntax::AstExpr& expr, const TableKeySet& source_keys,
                                       TableKeySet& out);

// The distinct sources the constraint references, sorted ascending by key text.
ReferencedSourceKeys compile_constraint_referenced_source_keys(const sql_syntax::AstExpr& expr,
                                                               std::span<const names::TableKey> source_keys);

// The constraint's conjuncts grouped by the one source each references, or nothing when the
// policy has fewer than two sources or some conjunct references no source or several.
std::optional<SourceLocalConjuncts> compile_source_local_conjuncts(const sql_syntax::AstExpr& expr,
                                                                   std::span<const names::TableKey> source_keys);

// A policy record narrowed to some of its sources and some of its constraint's conjuncts: the
// given sources (names as written in `policy`, kept in its order), no required sources, no
// sink (its alias stays), only the source aliases whose table is one of the given names
// (byte comparison), and the printed conjunct chain as constraint. `conjuncts` is non-empty.
PolicyIr derived_policy_record(const PolicyIr& policy, std::span<const std::string> sources,
                                       std::vector<sql_syntax::AstExpr> conjuncts);

}  // namespace quorvel::policy
