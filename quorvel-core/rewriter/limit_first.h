#pragma once

// The limit-first rewrite. A filter placed inside a query with LIMIT, OFFSET or FETCH changes
// which rows the limit keeps, so such a query is kept whole (ordering and limit included) as a
// common table expression, its block's policies are enforced in an outer SELECT over that CTE,
// and whatever the deferred predicates read that the block does not return is projected by the
// CTE under a hidden __quorvel_filter_ name. The outer SELECT returns only the block's own
// columns:
//
//   WITH __quorvel_limited AS (SELECT o.id, c.id AS __quorvel_filter_id FROM orders AS o
//        JOIN customers AS c ON c.id = o.cust_id ORDER BY o.id LIMIT 3)
//   SELECT id FROM __quorvel_limited WHERE __quorvel_filter_id <> 2 ORDER BY id
//
// Two entries use it: the statement walk (wrap_limited_policy_query, CTE "__quorvel_limited"),
// which first rewrites what the wrapped block encloses, and the partial-push engine (the render
// entries), which wraps the statement as written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewrite_context.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/compact_text.h"

namespace quorvel::rewriter {

class QuorvelRewriter;

inline constexpr std::string_view kLimitedCte = "__quorvel_limited";

// The columns a wrapper's predicates read from its CTE beyond the block's own, in the order
// they were first met: key -> (expression the CTE projects, hidden column name). A column
// reference is keyed by its normalised qualifier and column; an aggregate call by its printed
// text ("agg::" and the print), two calls printing alike sharing a column. Names are unquoted
// identifiers of ASCII letters, digits and "_", never equal (ASCII case-insensitively) to
// another hidden name or to one of the block's output names.
class HiddenColumnTable {
 public:
  struct Entry {
    // Made in place: an expression is a large node, moved once rather than through a default,
    // and the key and the name are moved once from the caller's.
    Entry(std::string&& key_in, sql_syntax::AstExpr&& expr_in, sql_syntax::CompactText&& name_in, bool aggregate_in,
          bool word_name_in)
        : key(std::move(key_in)),
          expr(std::move(expr_in)),
          name(std::move(name_in)),
          aggregate(aggregate_in),
          word_name(word_name_in) {}

    // An aggregate's key is printed only when a comparison needs it: equal calls print alike,
    // and most calls differ already in a way that keeps their prints apart (see
    // find_aggregate), so usually none is printed. Empty until then.
    std::string key;
    sql_syntax::AstExpr expr;
    // Kept as the tree keeps names: the CTE's alias takes it over by a move when drained.
    sql_syntax::CompactText name;
    bool aggregate = false;
    // An aggregate call named by one part of ASCII letters, digits and "_": it prints apart
    // from a call of another such name (see calls_may_print_alike).
    bool word_name = false;
  };

  // `taken`: the block's output names, ASCII lower-cased.
  explicit HiddenColumnTable(std::vector<std::string> taken = {});

  std::span<const Entry> entries() const { return entries_; }
  // Hands each entry, in order, to `take`, which may move from it, and leaves the table empty
  // of them; their names are no longer taken. The entries are not moved out as a whole: they
  // sit inline in the table, so that would move each of them once more.
  template <class Take>
  void drain_entries(Take&& take) {
    for (Entry& entry : entries_) take(entry);
    entries_.clear();
    by_key_.clear();
    hidden_names_.clear();
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The name of the column entry under `key`, or nullptr.
  const sql_syntax::CompactText* find(const std::string& key) const;
  // The name of the aggregate entry whose call prints exactly like `call`, or nullptr. Equal
  // calls are matched without printing, and a call is printed only against an entry it may
  // print like (calls_may_print_alike).
  const sql_syntax::CompactText* find_aggregate(const sql_syntax::AstExpr& call);
  // The same for a caller that has read the call's name: `word_name` is its one name part when
  // that is unquoted ASCII letters, digits and "_", else nullptr.
  const sql_syntax::CompactText* find_aggregate(const sql_syntax::AstExpr& call, const sql_syntax::AstIdent* word_name);
  // Whether a hidden or output name is `lower` (ASCII lower-cased).
  bool name_taken(std::string_view lower) const;
  // Adds an entry under a new key; `name` must be free. Returns the stored name. The expression
  // is moved straight into its entry.
  const sql_syntax::CompactText& add(std::string key, sql_syntax::AstExpr&& expr, sql_syntax::CompactText name);
  // Adds an aggregate entry for a call find_aggregate did not find; `name` must be free.
  const sql_syntax::CompactText& add_aggregate(sql_syntax::AstExpr&& call, sql_syntax::CompactText name);
  // The same, `word_name` telling whether the call has such a name.
  const sql_syntax::CompactText& add_aggregate(sql_syntax::AstExpr&& call, sql_syntax::CompactText name,
                                               bool word_name);

 private:
  // A wrapper reads a handful of hidden columns: up to this many a scan of the entries beats
  // hashing their keys, and the key index is built only past it.
  static constexpr size_t kLinearLimit = 8;

  // A block returns a few columns: up to this many its names are scanned, past it indexed.
  static constexpr size_t kOutputScanLimit = 16;

  Entry& append(std::string&& key, sql_syntax::AstExpr&& expr, sql_syntax::CompactText&& name, bool aggregate,
                bool word_name);

  // A wrapper reads a handful of hidden columns: they sit inline unless there are many.
  absl::InlinedVector<Entry, 4> entries_;
  absl::flat_hash_map<std::string, size_t> by_key_;  // built past kLinearLimit entries
  absl::flat_hash_set<std::string> hidden_names_;    // lower-cased, built past kLinearLimit entries
  std::vector<std::string> outputs_;                 // lower-cased output names
  absl::flat_hash_set<std::string> output_index_;    // built past kOutputScanLimit names
  bool mixed_case_names_ = false;                    // an entry's name has an upper-case letter
};

// What the outer SELECT can read of a block's own columns: per projection item that has an
// output name, that name and, for a column item, which column it is. The columns point into the
// block's projection, read in place rather than copied: valid while that projection is alive
// and unchanged.
struct LimitedOutputColumns {
  struct Column {
    const sql_syntax::AstIdent* name = nullptr;  // the output name as written (quote style kept)
    // A plain or qualified column item (aliased or not): its column part, else nullptr, and
    // the parts before it (its qualifier; empty for a plain column).
    const sql_syntax::AstIdent* column = nullptr;
    std::span<const sql_syntax::AstIdent> qualifier;
  };
  // A block returns a few columns: they sit inline unless there are many.
  absl::InlinedVector<Column, 4> columns;
  // The block's FROM is one table source without joins, so an unqualified column item is the
  // column of that source whatever qualifier a predicate gives it.
  bool single_source = false;

  static LimitedOutputColumns from_select(const sql_syntax::AstSelectBlock& block);
  // The output name a predicate reference can be read as: an item that is the same column and
  // whose output name no other item shares (ASCII case-insensitively); else nullptr.
  // `qualifier` is the reference's qualifier parts ASCII lower-cased and joined with ".",
  // `column` its column ASCII lower-cased; an item's qualifier and column match when they
  // lower-case and join to exactly those texts, and an item without a qualifier matches any
  // qualifier when the block has a single source.
  const sql_syntax::AstIdent* column_name(std::string_view qualifier, std::string_view column) const;
  // The same for a reference given by its parts as written: `qualifier` stands for its parts
  // lower-cased and joined with ".", `column` for its column lower-cased, compared byte by byte
  // without making either text.
  const sql_syntax::AstIdent* column_of(std::span<const sql_syntax::AstIdent> qualifier,
                                        const sql_syntax::AstIdent& column) const;
  // Every output name, ASCII lower-cased, in projection order.
  std::vector<std::string> lower_names() const;

 private:
  // `item`'s output name unless another item's name is the same ASCII case-insensitively.
  const sql_syntax::AstIdent* unshared_name(const Column& item) const;
};

// Whether a policy applies to the block: its direct tables (those of TableScope::from_select)
// have a candidate, with any overlap of a multi-source policy's sources and no sink, that is
// active. Cheap when nothing applies: no scope is built and no policy is read.
bool select_has_applicable_policy(const QuorvelRewriter& rewriter, const sql_syntax::AstSelectBlock& block);

// What the block's candidates say about a wrapper of it: no candidate (None); candidates that
// planning may still find inapplicable (Candidate); or an active candidate without a sink whose
// every source is among the block's direct tables (Applies). Such a policy applies to the block
// whatever its walk adds (the walk never takes a named table out of the FROM list), so under a
// context without sink and without derived-table policy ids the wrapper has an action for it
// and never declines.
enum class LimitedPolicyVerdict : uint8_t { None, Candidate, Applies };
LimitedPolicyVerdict limited_policy_verdict(const QuorvelRewriter& rewriter, const sql_syntax::AstSelectBlock& block);

// `predicate` as the outer SELECT reads it. With `aggregating`, each aggregate call becomes a
// hidden column (the first met of equal calls names the column, keyed by its printed text,
// numbered __quorvel_filter_agg_<n> by the table's entry count). Then each qualified column
// reference becomes the output name of an item that is the same column, or else a hidden
// column keyed by its qualifier and column: __quorvel_filter_<column> while that name is free,
// else __quorvel_filter_<qualifier>_<column>. Bare references stay as they are. The walks
// reach every expression kind but never the inside of a subquery.
sql_syntax::AstExpr rewrite_filter_for_outer(sql_syntax::AstExpr predicate, const LimitedOutputColumns& exposed,
                                             bool aggregating, const sql::AggregateRegistry& registry,
                                             HiddenColumnTable& table);

// False when `a` and `b` surely print differently, decided without printing: both are calls
// whose names are one unquoted part of ASCII letters, digits and "_" (printed bare or
// double-quoted, then "(", " " or nothing), and the names differ; or, of one such name, both
// are plain `name([DISTINCT |ALL ]args)` calls with the same modifier whose arguments are all
// plain column references (plain_column_parts), and they have different counts of arguments
// or an argument whose parts differ. True says nothing: the two may print alike.
bool calls_may_print_alike(const sql_syntax::AstExpr& a, const sql_syntax::AstExpr& b);

// Appends to `out` a copy of every aggregate call in `expr` (pre-order, children left to right,
// continuing into an aggregate's own arguments), never entering a subquery.
void collect_aggregate_exprs(const sql_syntax::AstExpr& expr, const sql::AggregateRegistry& registry,
                             std::vector<sql_syntax::AstExpr>& out);

// Replaces every sub-expression equal to `target` (structurally, positions ignored) by a copy
// of `replacement`, without entering the replaced nodes or any subquery.
void replace_expr_exact(sql_syntax::AstExpr& expr, const sql_syntax::AstExpr& target,
                        const sql_syntax::AstExpr& replacement);

// Wraps `query`, whose body must be a SELECT block, in the CTE `cte_name` and enforces the
// block's policies (planned on the block itself, so joins planning adds stay inside the CTE)
// on an outer SELECT over it. `semijoin_filters` are comparisons the IN-subquery rewrite left
// for the wrapper; each becomes one more filter. Nothing when there is no action at all.
// The outer SELECT gets the query's ORDER BY when every item maps onto the returned columns;
// a relation policy wraps the result. A review (UI) action is refused, as are plain DISTINCT
// and wildcard items, two relation actions, and a relation action beside a KILL or tuple UDF.
// Under a context without kept predicates the rewriter's are used.
Result<std::optional<sql_syntax::AstQuery>> build_limited_policy_wrapper(
    const QuorvelRewriter& rewriter, sql_syntax::AstQuery query, const RewriteContext& context,
    std::string_view cte_name, std::span<const ExtraVktFilter> semijoin_filters);

// Rewrites `copy` (the query about to be wrapped) under `inner`, the caller's context with
// `limit_inner` set and no semijoin filters. The statement walk passes its body walk
// (rewrite_set_expr on copy.body): the WITH list is not walked again (the caller has done it),
// and the query-level ORDER BY, LIMIT, OFFSET and FETCH subqueries are walked with a copy of
// `inner` whose flag is clear. What the walk hands out in `inner.semijoin_filters` reaches the
// wrapper.
using LimitedBodyWalk = absl::FunctionRef<Status(sql_syntax::AstQuery& copy, RewriteContext& inner)>;

// The statement walk's entry. Declines (nothing) while `context.limit_inner` is set, for a
// query without LIMIT, OFFSET or FETCH, for a body that is not one SELECT block, and when no
// policy applies to the block. Otherwise a copy of the query is rewritten by `walk` with the
// flag set, which applies to the wrapped block only (see RewriteContext::limit_inner), and is
// wrapped in "__quorvel_limited". The caller replaces the query by the result and does not walk
// the result again. On an error or nothing the caller's query is unchanged.
Result<std::optional<sql_syntax::AstQuery>> wrap_limited_policy_query(const QuorvelRewriter& rewriter,
                                                                      const sql_syntax::AstQuery& query,
                                                                      const RewriteContext& context,
                                                                      LimitedBodyWalk walk);

// The same for a caller that drops the statement on an error: where the wrapper cannot decline
// (limited_policy_verdict is Applies, the context has no sink and no derived-table policy ids),
// `query` itself is walked and moved into the result instead of a copy; an error then leaves
// it partly rewritten. Nothing still leaves it unchanged.
Result<std::optional<sql_syntax::AstQuery>> wrap_limited_policy_query_consuming(const QuorvelRewriter& rewriter,
                                                                                sql_syntax::AstQuery& query,
                                                                                const RewriteContext& context,
                                                                                LimitedBodyWalk walk);

// The partial-push entries: the statement (a query with LIMIT, OFFSET or FETCH over one SELECT
// block) wrapped as written under the default context, and printed. The first gives nothing
// when the statement is not eligible or nothing is enforced; the second makes that the error
// "limit-first policy rewrite found no applicable policy actions".
Result<std::optional<std::string>> try_render_limited_policy_wrapper(const QuorvelRewriter& rewriter,
                                                                     const sql_syntax::AstStatement& statement,
                                                                     std::string_view cte_name);
Result<std::string> render_limited_policy_wrapper(const QuorvelRewriter& rewriter,
                                                  const sql_syntax::AstStatement& statement,
                                                  std::string_view cte_name);

}  // namespace quorvel::rewriter
