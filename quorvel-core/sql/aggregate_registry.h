#pragma once

// The aggregate functions known for one SQL dialect, their classification, and the name tests
// every later stage uses on syntax trees (is this call an aggregate, does this expression hold
// one, can this aggregate be evaluated per row).

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "quorvel-core/sql/dialect.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expr_walk.h"

namespace quorvel::sql {

// How an aggregate behaves when a query is split or re-aggregated. The numeric order is
// meaningful: everything below `scan_transformable` is distributive.
enum class AggregateClassification : uint8_t {
  distributive_inline = 0,
  decomposable_inline = 1,
  scan_transformable = 2,
  holistic = 3,
  unknown_custom_aggregate = 4,
};

// The one distributivity test shared by every user of the registry.
inline bool is_distributive(AggregateClassification c) { return static_cast<uint8_t>(c) < 2; }

// Reads a classification label: trims Unicode white space, lower-cases ASCII, then
// "distributive_inline", "decomposable_inline", "scan_transformable", "unknown_custom_aggregate"
// or "unknown_custom"; anything else, the empty text included, is `holistic`. Never fails.
AggregateClassification parse_classification(std::string_view label);

struct AggregateClassificationName {
  // The same mapping as parse_classification.
  static AggregateClassification from_str(std::string_view label) { return parse_classification(label); }
};

// Where an entry came from; only the catalog merge reads it (it protects builtin entries).
enum class AggregateFunctionSource : uint8_t { builtin = 0, introspected = 1, user_declared = 2 };

// One registry entry. Each key of the registry holds its own copy.
struct AggregateFunction {
  std::string name;                   // canonical name, normalised
  std::optional<std::string> schema;  // as supplied; absent for builtins
  std::vector<std::string> aliases;   // each normalised
  AggregateClassification classification = AggregateClassification::unknown_custom_aggregate;
  AggregateFunctionSource source = AggregateFunctionSource::builtin;
  bool operator==(const AggregateFunction&) const = default;
};

// One aggregate declared by a catalog snapshot, as the registry merges it. The snapshot reader
// keeps its own record of the JSON document and converts each entry into this.
struct AggregateMergeEntry {
  std::string name;
  std::optional<std::string> schema;
  std::vector<std::string> aliases;
  std::optional<std::string> classification;  // a label for parse_classification
  std::optional<std::string> source;          // "user_declared" (any case, padded) or anything else
  bool operator==(const AggregateMergeEntry&) const = default;
};

// Trims every double-quote character at both ends (nothing else, not even blanks), then
// lower-cases ASCII letters.
std::string normalize_name(std::string_view name);

// The parts of a call's qualified name, bare (without quote characters), joined with ".".
std::string function_name(const sql_syntax::AstFunctionCall& call);

// "count", "count_star", "regr_count", "approx_distinct", "approx_count_distinct", byte for byte
// (callers pass normalised names).
bool is_count_like_name(std::string_view name);

// What the aggregate search enters (see walk_aggregate_search_calls): calls (expression
// arguments), binary and unary operators, parentheses, IS [NOT] NULL / TRUE / FALSE (not
// UNKNOWN), IN lists with their items, BETWEEN and CASE (conditions before results).
inline constexpr sql_syntax::ExprWalk kAggregateSearchWalk{
    {sql_syntax::AstExprKind::FunctionCall, sql_syntax::AstExprKind::BinaryOp, sql_syntax::AstExprKind::UnaryOp,
     sql_syntax::AstExprKind::Nested, sql_syntax::AstExprKind::IsNull, sql_syntax::AstExprKind::IsBool,
     sql_syntax::AstExprKind::InList, sql_syntax::AstExprKind::Between, sql_syntax::AstExprKind::Case},
    {sql_syntax::ChildSlot::Part, sql_syntax::ChildSlot::CallArgument, sql_syntax::ChildSlot::InListItem},
    /*case_conditions_first=*/true};

// Visits, in order, every function call that the aggregate search reaches in `expr`: the
// operand of IS [NOT] TRUE / FALSE / NULL, the tested expression and the items of IN (list),
// the tested expression and bounds of BETWEEN, both sides of a binary operator (left first),
// the operand of a unary operator, a parenthesised expression, a CASE's operand, its WHEN
// conditions, its THEN results and its ELSE, and the expression arguments (named or not) of
// every call, after the call itself. Casts, subqueries, FILTER, ORDER BY, window clauses and
// every other node kind are not entered. `visit` returns true to stop the walk; the result
// tells whether it was stopped. The walk keeps its own stack, so long operator chains are safe.
bool walk_aggregate_search_calls(const sql_syntax::AstExpr& expr,
                                 absl::FunctionRef<bool(const sql_syntax::AstFunctionCall&)> visit);
// The same walk, also handing over the expression node that holds each call (to print it
// without copying).
bool walk_aggregate_search_call_exprs(
    const sql_syntax::AstExpr& expr,
    absl::FunctionRef<bool(const sql_syntax::AstExpr&, const sql_syntax::AstFunctionCall&)> visit);

class AggregateRegistry {
 public:
  using Entries = absl::flat_hash_map<std::string, AggregateFunction>;

  AggregateRegistry() = default;

  // The builtin aggregates of a dialect.
  static AggregateRegistry for_dialect(SqlDialect dialect);

  // Merges the aggregates a catalog snapshot declares, in list order, into `registry`.
  static AggregateRegistry merge_introspected(AggregateRegistry registry,
                                              std::span<const AggregateMergeEntry> entries);

  // Inserts a builtin entry under its normalised name and, when there are aliases, once more
  // under the first alias; the entry lists all aliases. Used while building.
  void insert_builtin(std::string_view name, AggregateClassification classification,
                      std::initializer_list<std::string_view> aliases = {});

  // The entry under the normalised name, else under the normalised last "."-separated piece.
  const AggregateFunction* lookup(std::string_view name) const;

  // A registered name, or (ClickHouse only) a registered name followed by one combinator suffix.
  bool is_aggregate_name(std::string_view name) const;
  bool is_aggregate_call(const sql_syntax::AstFunctionCall& call) const;

  // Whether the aggregate has a per-row form (registered as scan_transformable, or a name of
  // the list / count_if / approx-distinct / count families).
  bool is_scan_transformable(std::string_view name) const;

  // Whether the aggregate search (walk_aggregate_search_calls) reaches an aggregate call.
  bool expr_contains_aggregate(const sql_syntax::AstExpr& expr) const;

  // Declares one aggregate under its normalised name, replacing any entry there (builtins too).
  void register_user_aggregate(std::string name, std::optional<std::string> schema,
                               AggregateClassification classification);
  // The same with a classification label as the Python caller passes it: a label goes through
  // parse_classification, no label means unknown_custom_aggregate.
  void register_user_aggregate(std::string name, std::optional<std::string> schema,
                               std::optional<std::string_view> classification_label);

  const Entries& entries() const { return entries_ ? *entries_ : empty_entries(); }
  bool combinator_suffixes() const { return combinator_suffixes_; }
  // The dialect the builtin list was made for; SQL built next to these aggregates (an average
  // split into a sum and a count) must follow that dialect's arithmetic.
  SqlDialect dialect() const { return dialect_; }

 private:
  static const Entries& empty_entries();
  // The table to change: a registry shared with a copy is copied first, so copies never see
  // each other's changes.
  Entries& writable_entries();

  // Rewrite contexts copy the registry at every scope of every query, while it only changes
  // while a context is being set up; sharing the table keeps those copies to a pointer copy.
  std::shared_ptr<Entries> entries_;
  bool combinator_suffixes_ = false;
  SqlDialect dialect_ = SqlDialect::DuckDb;
};

// The aggregate search of row-level predicates and of block aggregation: every expression kind
// is entered (CAST, IN, BETWEEN, LIKE, FILTER, window clauses ...) except the inside of a
// subquery or EXISTS, which aggregates over its own rows. A call the registry knows as an
// aggregate counts; with `windowed_counts` false a call with an OVER clause does not (it is
// evaluated per row), though its arguments are still searched.
bool contains_aggregate_call(const sql_syntax::AstExpr& expr, const AggregateRegistry& registry,
                             bool windowed_counts);
// The same search, visiting each outermost aggregate call (the aggregates nested in its
// arguments are not visited again) in pre-order.
void for_each_aggregate_call(const sql_syntax::AstExpr& expr, const AggregateRegistry& registry,
                             bool windowed_counts,
                             absl::FunctionRef<void(const sql_syntax::AstExpr&)> visit);

// Whether `expr` holds a function call anywhere, subqueries included. Without one no registry
// finds an aggregate call in it, which a compiled constraint can record once for every registry.
bool contains_function_call(const sql_syntax::AstExpr& expr);

// Inserts the PostgreSQL builtin list (Umbra shares it).
void load_postgres(AggregateRegistry& registry);

}  // namespace quorvel::sql
