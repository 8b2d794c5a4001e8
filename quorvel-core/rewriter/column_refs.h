#pragma once

// Putting a policy constraint into a query's terms, one column reference at a time: base-table
// qualifiers become the query's aliases, policy source aliases are replaced, sink and
// `_OUTPUT_` references become the expressions the statement outputs, and a few plain
// renames. Every walk here enters every kind of expression (IN lists, BETWEEN, LIKE, CAST,
// FILTER, window clauses, literals of arrays and structs ...) but never the inside of a
// subquery or EXISTS, whose names belong to their own scope. Walks keep their own stack.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/rewriter/result.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// Reduces every qualified column reference to its last part, quote style kept.
void unqualify_columns(sql_syntax::AstExpr& expr);

// Renames every plain identifier whose ASCII-lower-cased text is a key of `renames` to the
// mapped text (unquoted). Qualified references are not touched, nor a lambda's parameters
// inside its body.
void replace_identifiers(sql_syntax::AstExpr& expr, const names::OrderedTextMap& renames);

// Replaces the qualifier of every qualified reference whose (normalised) qualifier has an
// alias in `aliases`: the reference becomes exactly alias.column, the alias printed as the
// query wrote it.
void rewrite_column_qualifiers(sql_syntax::AstExpr& expr, const names::AliasByBase& aliases);

// Makes `into` a copy of `from` with rewrite_column_qualifiers applied. A plain t.c, the usual
// aggregate argument, is built in place with its alias instead of copied and then walked.
void copy_with_column_qualifiers(const sql_syntax::AstExpr& from, const names::AliasByBase& aliases,
                                 sql_syntax::AstExpr& into);

// Replaces the first part of every qualified reference whose printed qualifier, ASCII
// lower-cased with its quotes, is a key of `replacements` by the mapped text. An empty map
// returns the expression untouched.
sql_syntax::AstExpr replace_source_alias_qualifiers(sql_syntax::AstExpr expr,
                                                    const names::OrderedTextMap& replacements);
void replace_source_alias_qualifiers_in_function(sql_syntax::AstFunctionCall& call,
                                                 const names::OrderedTextMap& replacements);

// Adds to `out`, under the normalised key of its last part, a copy of every qualified
// reference whose key is not there yet (the first met wins; `out` is never cleared).
void collect_compound_columns_by_name(const sql_syntax::AstExpr& expr, OutputExprMap& out);

// Replaces every reference qualified by the sink's name with the output expression of its
// column; references to columns the mapping lacks stay. Never fails.
sql_syntax::AstExpr replace_sink_columns(sql_syntax::AstExpr expr, std::string_view sink, const OutputExprMap& names);

// Like replace_sink_columns for `qualifier` (callers pass "_OUTPUT_"), but a column that is
// ambiguous (Unsupported, kind invalid_sink_column) or missing (Catalog, kind
// invalid_sink_column) is an error; the leftmost bad reference is reported.
Result<sql_syntax::AstExpr> replace_sink_columns_strict(sql_syntax::AstExpr expr, std::string_view qualifier,
                                                        const OutputExprMap& names, const OrderedNameSet& ambiguous);

// The sink replacements of one policy: `_OUTPUT_` strictly when the mapping is not empty, then
// the sink alias, and the sink's name unless the alias stands for a sink that is also a source
// (then the name keeps naming the source table).
Result<sql_syntax::AstExpr> apply_policy_sink_column_replacements(sql_syntax::AstExpr expr, std::string_view sink,
                                                                  std::optional<std::string_view> sink_alias,
                                                                  std::span<const std::string> sources,
                                                                  const OutputColumnMapping& mapping);

}  // namespace quorvel::rewriter
