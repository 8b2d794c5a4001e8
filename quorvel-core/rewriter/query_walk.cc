// The full-push walk over one query: CTEs, the limit-first wrapper, set operations, nested
// queries, subqueries in every expression position, derived tables, and each SELECT block.

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/rewriter/rewriter.h"

namespace quorvel::rewriter {

namespace {

// Until the walk's pieces are in place, a query that reaches it is refused rather than
// returned unenforced.
Status walk_unavailable() {
  return Status::failure(diagnostics::RewriteError::unsupported(diagnostics::ErrorKind::RewriteStrategyUnavailable,
                                                                "the full-push walk is not available"));
}

}  // namespace

Status QuorvelRewriter::rewrite_query_with_context(sql_syntax::AstQuery&, RewriteContext&) const {
  return walk_unavailable();
}

Status QuorvelRewriter::rewrite_set_expr(sql_syntax::AstQueryBody&, RewriteContext&) const {
  return walk_unavailable();
}

Status QuorvelRewriter::rewrite_set_operation_with_cross_source_fallback(sql_syntax::AstQueryBody&,
                                                                          sql_syntax::AstQueryBody&,
                                                                          const RewriteContext&) const {
  return walk_unavailable();
}

Status QuorvelRewriter::rewrite_select(sql_syntax::AstSelectBlock&, RewriteContext&) const {
  return walk_unavailable();
}

Status QuorvelRewriter::rewrite_expr_subqueries(sql_syntax::AstExpr&, RewriteContext&) const {
  return walk_unavailable();
}

Status QuorvelRewriter::rewrite_derived_table_factor(sql_syntax::AstTableSource&, RewriteContext&) const {
  return walk_unavailable();
}

}  // namespace quorvel::rewriter
