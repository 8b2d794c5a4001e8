#pragma once

// ORDER BY items read against a SELECT block's projection, for rewrites that move a block
// under a wrapper and must order the wrapper's output the way the query ordered the block's.

#include <cstddef>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

enum class OrderByItemClass : unsigned char {
  // A number literal: a position in the output, the same outside the wrapper.
  Literal,
  // Column references all bare output names, no aggregate call and no subquery: it means the
  // same over the output columns, so it is kept as written.
  OutputExpression,
  // A bare output name, or an expression printed exactly like a projection item's expression:
  // that item's output column.
  OutputIdentifier,
  // Anything else: it needs the block's own rows.
  Unmapped,
};

struct MappedOrderByItem {
  OrderByItemClass kind = OrderByItemClass::Unmapped;
  // OutputIdentifier only: the item's output name and its 1-based position in the projection.
  sql_syntax::AstIdent ident;
  size_t position = 0;
};

// The parts of a column reference whose every part is unquoted and made only of ASCII letters,
// digits, '_' and '$'; empty for any other expression. Such a part prints as written or, when it
// is a reserved word or starts with a digit, double-quoted, never with a dot inside: two such
// references print alike exactly when their parts are equal byte for byte, so they are
// compared without printing.
std::span<const sql_syntax::AstIdent> plain_column_parts(const sql_syntax::AstExpr& expr);

// One classification per ORDER BY item, in order. A bare name matches an output name ASCII
// case-insensitively and wins over a printed match; items after a wildcard item are never
// matched, since their positions are unknown. Plain column references (plain_column_parts) are
// compared by parts, other expressions by print, printed only when a lookup reaches them; a
// projection past a few items is indexed instead, keeping the work linear in both lists.
// A query's few ORDER BY items are classified inline: every wrapper asks for them once.
using MappedOrderBy = absl::InlinedVector<MappedOrderByItem, 4>;
MappedOrderBy map_order_by_items(std::span<const sql_syntax::AstOrderByExpr> order_by,
                                 std::span<const sql_syntax::AstSelectListItem> projection,
                                 const sql::AggregateRegistry& registry);

}  // namespace quorvel::rewriter
