#pragma once

// Compiling a policy constraint once, at registration: the preprocessed text, the parsed
// expression with averages split into sum over count, the column references it makes, its
// semiring analysis and, where it has that shape, its threshold predicate.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/policy/semiring.h"
#include "quorvel-core/policy/threshold.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expected.h"

namespace quorvel::policy {

struct ParsedPolicyConstraint {
  std::string text;                                     // after the UNIQUE shorthands were rewritten
  sql_syntax::AstExpr expr;                             // parsed, averages decomposed
  std::vector<names::QualifiedColumn> qualified_columns;  // compound references of expr, walk order
  std::vector<std::string> unqualified_columns;         // bare column names, walk order
  SemiringAnalysis semiring;
  std::optional<ThresholdPredicate> threshold;
  bool operator==(const ParsedPolicyConstraint&) const = default;
};

// Collects the bare (one-part) column names of an expression, without quote characters, in
// pre-order, through the kinds of kUnqualifiedColumnWalk (predicate_walk.h): IS [NOT] NULL,
// unary and binary operators (left first), parentheses and the expression arguments of calls
// (aggregate or not); a bare column standing only inside CASE, BETWEEN, IN, a cast, LIKE or
// any other node is not seen.
struct UnqualifiedColumnCollector {
  std::vector<std::string> columns;

  void visit(const sql_syntax::AstExpr& expr);
};

// Compiles a constraint: preprocess, parse as one expression, split averages (with the
// registry's dialect arithmetic), then collect columns, analyse and derive the threshold from
// the split expression. A text that does not parse after preprocessing fails with
// UnsupportedStatement "Invalid constraint SQL expression '{preprocessed text}'".
sql_syntax::Expected<ParsedPolicyConstraint, diagnostics::RewriteError> parse_policy_constraint_with_registry(
    std::string_view constraint, const sql::AggregateRegistry& registry);

}  // namespace quorvel::policy
