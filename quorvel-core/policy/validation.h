#pragma once

// Validating a policy against the catalog before it is stored: every constraint column is
// qualified, every named table exists, a policy without a sink reads its source columns only
// through aggregates (unless a column is single-valued for another reason), and every
// referenced column exists in a table the policy names. The first problem found is reported.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/dialect_context.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/dimension_plan.h"
#include "quorvel-core/policy/policy_compile.h"
#include "quorvel-core/policy/policy_record.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expr_walk.h"

namespace quorvel::policy {

// Row-level scalar functions: a source column passed through one of them still reaches the
// result row by row, so it counts as unaggregated.
inline constexpr std::array<std::string_view, 40> ROW_LEVEL_SCALAR_FUNCTIONS = {
    "abs", "ceil", "ceiling", "char_length", "coalesce", "concat", "date_trunc", "day", "extract",
    "floor", "greatest", "ifnull", "isnull", "least", "len", "length", "lower", "ltrim", "md5",
    "month", "nullif", "nvl", "octet_length", "regexp_replace", "replace", "round", "rtrim",
    "sha256", "sqrt", "strpos", "substr", "substring", "to_char", "to_date", "to_timestamp", "trim",
    "try_cast", "upper", "year", "cast"};

using TextSet = absl::flat_hash_set<std::string>;

// Checks a compiled policy against the catalog, in a fixed order, and returns the first failure
// as a catalog error with validation phase "catalog_validation"; nothing when the policy fits.
std::optional<diagnostics::RewriteError> validate_zvk_policy_parsed(
    const TableCatalog& catalog, const sql::AggregateRegistry& registry, std::span<const std::string> sources,
    std::span<const std::string> dimension_tables, const TextMap& dimension_aliases,
    const TextMap& dimension_queries, const std::optional<std::string>& sink,
    const std::optional<std::string>& sink_alias, const TextMap& source_aliases,
    const ParsedPolicyConstraint& constraint);

// The catalog-free check of a constraint text: it must compile (with the dialect's builtin
// aggregates) and every column must be qualified (phase "constraint_syntax").
std::optional<diagnostics::RewriteError> validate_constraint_expression(std::string_view text,
                                                                        const sql::DialectContext& dialect);

// What the unaggregated-column collector enters: calls (expression arguments), unary and binary
// operators, CAST, parentheses, IS [NOT] NULL, the tested side of IN lists and IN subqueries,
// BETWEEN and CASE.
inline constexpr sql_syntax::ExprWalk kUnaggregatedColumnWalk{
    {sql_syntax::AstExprKind::FunctionCall, sql_syntax::AstExprKind::UnaryOp, sql_syntax::AstExprKind::Cast,
     sql_syntax::AstExprKind::Nested, sql_syntax::AstExprKind::IsNull, sql_syntax::AstExprKind::InList,
     sql_syntax::AstExprKind::InSubquery, sql_syntax::AstExprKind::Between, sql_syntax::AstExprKind::BinaryOp,
     sql_syntax::AstExprKind::Case}};

// What the sink-equality search enters: two-operand operators and parentheses.
inline constexpr sql_syntax::ExprWalk kSinkEqualityWalk{
    {sql_syntax::AstExprKind::BinaryOp, sql_syntax::AstExprKind::Nested}};

// Collects the source columns a constraint reads outside aggregates, in order of first
// occurrence, ASCII lower-cased, each once.
struct UnaggregatedSourceColumnCollector {
  TableKeySet source_table_keys;
  std::vector<std::string> collected;
  TextSet seen;
  const sql::AggregateRegistry& registry;

  // Walks `expr` with the two marks: inside an aggregate call, and inside a call of a function
  // that is neither an aggregate nor a row-level scalar function. A column is recorded only
  // when neither is set; a row-level function clears the second mark for its arguments.
  void visit_expr_with_context(const sql_syntax::AstExpr& expr, bool inside_aggregate, bool inside_other_function);
};

std::vector<std::string> unaggregated_source_columns_expr(const sql_syntax::AstExpr& expr,
                                                          const sql::AggregateRegistry& registry,
                                                          const TableKeySet& source_keys);

// Source columns compared by = or <> with a column of a sink key (through AND, OR, other
// binary operators and parentheses only), ASCII lower-cased.
TextSet source_columns_in_sink_equality_expr(const sql_syntax::AstExpr& expr, const TableKeySet& source_keys,
                                             const TableKeySet& sink_keys);
void collect_source_sink_equality_pairs(const sql_syntax::AstExpr& expr, const TableKeySet& source_keys,
                                        const TableKeySet& sink_keys, TextSet& out);

// Source columns compared (>, <, >=, <=, =, <>) with anything that is not a qualified column:
// such a column is pinned to one value. ASCII lower-cased. The walk is kImplicitUniquenessWalk
// (predicate_walk.h): operators, parentheses and IS [NOT] NULL.
TextSet implicit_uniqueness_source_columns_expr(const sql_syntax::AstExpr& expr, const TableKeySet& source_keys);
void collect_implicit_uniqueness_source_columns(const sql_syntax::AstExpr& expr, const TableKeySet& source_keys,
                                                TextSet& out);

// "qualifier.column" as the parts print, when `expr` is a compound column reference whose
// qualifier's key is in `keys`.
std::optional<std::string> qualified_sink_column(const sql_syntax::AstExpr& expr, const TableKeySet& keys);

}  // namespace quorvel::policy
