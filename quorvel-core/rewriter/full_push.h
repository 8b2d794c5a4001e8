#pragma once

// The statement driver of the full-push strategy: builds the context each statement kind needs
// and sends the statement to the query walk or the write path, rewriting it in place.

#include <cstdint>

#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewrite_context.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

class QuorvelRewriter;

// The first error ends the rewrite; the statement may then be partly rewritten and is the
// caller's to discard.
// `candidates`, when given, is the request's candidate lookup over the statement's reads
// (statement_candidates.h), which a query's blocks take instead of looking up the same again.
// `sample_possible` false: no sample can be met (RewriteContext::sample_possible).
Status rewrite_statement_full_push(const QuorvelRewriter& rewriter, sql_syntax::AstStatement& statement,
                                   const RewriteOptions& options, const StatementCandidates* candidates = nullptr,
                                   bool sample_possible = true);

// How many policies the source filters of a MERGE whose source is a plain table apply; 0 for
// any other source.
uint64_t merge_source_applicable_count(const QuorvelRewriter& rewriter, const sql_syntax::AstMerge& merge);

}  // namespace quorvel::rewriter
