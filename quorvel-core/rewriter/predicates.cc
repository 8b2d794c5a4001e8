/*
 * Prepares policy constraints for enforcement inside rewritten statements. scan_policy_expr splits
 * a constraint into its AND conjuncts and turns each into something that can filter rows:
 * aggregates with a single-row form are transformed in place, others become scalar subqueries over
 * whole source tables, and shapes that cannot be expressed fail with an error pointing to
 * Partial-Push. The count(DISTINCT ...) tests pick out threshold and cardinality-one comparisons
 * that are treated specially. The column helpers report whether a conjunct reads columns outside
 * aggregates and which source tables its names qualify. ConstraintExprCtx fetches constraints,
 * preferring an active entry's stored scan-ready form.
 */
#include "quorvel-core/rewriter/predicates.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "quorvel-core/policy/semiring.h"
#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/scan_transform.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/visit.h"

namespace quorvel::rewriter {

using namespace sql_syntax;

namespace {

// Strips up to at_most AstNested layers; a negative at_most is never reached by i, so -1 strips
// every layer while 1 strips only the outermost.
const AstExpr& without_parentheses(const AstExpr& expr, int at_most) {
  const AstExpr* e = &expr;
  for (int i = 0; i != at_most; ++i) {
    const auto* nested = e->as<AstNested>();
    if (nested == nullptr) break;
    e = nested->inner.get();
  }
  return *e;
}

bool is_comparison(AstBinaryOperator op) {
  switch (op) {
    case AstBinaryOperator::Eq:
    case AstBinaryOperator::NotEq:
    case AstBinaryOperator::Lt:
    case AstBinaryOperator::LtEq:
    case AstBinaryOperator::Gt:
    case AstBinaryOperator::GtEq:
      return true;
    default:
      return false;
  }
}

bool is_count_distinct_call(const AstExpr& expr) {
  const auto* call = expr.as<AstFunctionCall>();
  // The name is compared case-insensitively through its printed SQL, so COUNT(DISTINCT x) matches;
  // a call without an argument list never does.
  if (call == nullptr || !text::ascii_iequals(to_sql(call->name), "count")) return false;
  const AstFunctionArgList* list = call->arg_list();
  return list != nullptr && list->duplicate_treatment == AstDuplicateTreatment::Distinct;
}

// count(DISTINCT ...) op <right> with a comparison operator, or null.
const AstBinaryOp* count_distinct_comparison(const AstExpr& expr) {
  const auto* binary = expr.as<AstBinaryOp>();
  // Only the left operand is tested, so `5 < count(DISTINCT x)` is not recognised.
  if (binary == nullptr || !is_comparison(binary->op) || !is_count_distinct_call(*binary->left)) return nullptr;
  return binary;
}

}  // namespace

bool is_count_distinct_cardinality_one_check(const AstExpr& expr) {
  // Every layer of parentheses is stripped, so ((count(DISTINCT a) = 1)) qualifies. Any comparison
  // operator is accepted, but the literal must be written exactly as 1, so 1.0 does not match.
  const AstBinaryOp* comparison = count_distinct_comparison(without_parentheses(expr, -1));
  if (comparison == nullptr) return false;
  const auto* one = comparison->right->as<AstLiteral>();
  return one != nullptr && one->kind == AstLiteralKind::Number && one->text == "1";
}

bool is_count_distinct_not_unique_check(const AstExpr& expr) {
  if (!is_count_distinct_cardinality_one_check(expr)) return false;
  // Of the cardinality-one checks, only the != operator marks the not-unique case, e.g.
  // count(DISTINCT id) != 1.
  const auto* binary = without_parentheses(expr, 1).as<AstBinaryOp>();
  return binary != nullptr && binary->op == AstBinaryOperator::NotEq;
}

bool is_count_distinct_threshold_comparison(const AstExpr& expr) {
  const AstBinaryOp* comparison = count_distinct_comparison(expr);
  // Only ordering operators qualify, e.g. count(DISTINCT u) >= 5. The right side may be a literal
  // of any kind, and no parentheses are stripped here.
  if (comparison == nullptr || comparison->op == AstBinaryOperator::Eq || comparison->op == AstBinaryOperator::NotEq) {
    return false;
  }
  return comparison->right->as<AstLiteral>() != nullptr;
}

Result<AstExpr> ConstraintExprCtx::expr(std::string_view constraint) const {
  return store.constraint_expr(policy_id, constraint, stats);
}

Result<AstExpr> ConstraintExprCtx::scan_policy_base_expr(std::string_view constraint) const {
  const policy_store::CompiledPolicy* entry = store.entry(policy_id);
  // The stored scan-ready form is used only for an active entry that has one; in every other case
  // the constraint is fetched through the store as usual.
  if (entry != nullptr && entry->active && entry->scan_ready_expr) return *entry->scan_ready_expr;
  return expr(constraint);
}

namespace {

using diagnostics::RewriteError;

// Each conjunct through `each`, joined again left to right; the first error ends it.
template <class Each>
Result<AstExpr> per_conjunct(AstExpr expr, Each&& each) {
  // A constraint whose top node is not AND goes through `each` whole, so an OR at the top stays
  // one conjunct.
  if (const auto* binary = expr.as<AstBinaryOp>(); binary == nullptr || binary->op != AstBinaryOperator::And) {
    return each(std::move(expr));
  }
  std::optional<AstExpr> joined;
  for (AstExpr& conjunct : take_and_conjuncts(std::move(expr))) {
    Result<AstExpr> done = each(std::move(conjunct));
    if (!done) return done;
    // With conjuncts a, b, c the result is (a AND b) AND c, rebuilt left-nested in the original
    // order.
    joined = joined ? and_expr(std::move(*joined), std::move(done).value()) : std::move(done).value();
  }
  return std::move(*joined);
}

bool is_or(const AstExpr& expr) {
  const auto* binary = expr.as<AstBinaryOp>();
  return binary != nullptr && binary->op == AstBinaryOperator::Or;
}

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// A single-row form must hold no aggregate: the database rejects one where rows are filtered.
Result<AstExpr> without_leftover_aggregates(AstExpr single, const sql::AggregateRegistry& registry) {
  std::vector<std::string> leftover;
  sql::for_each_aggregate_call(single, registry, /*windowed_counts=*/true,
                                  [&](const AstExpr& call) { leftover.push_back(to_sql(call)); });
  if (leftover.empty()) return single;
  return Result<AstExpr>::failure(RewriteError::unsupported_statement(
      "policy aggregate(s) without a single-row form require Partial-Push: " + join_texts(leftover)));
}

Result<AstExpr> single_row(AstExpr expr, const sql::AggregateRegistry& registry) {
  Result<AstExpr> single = transform_scan_aggregates(std::move(expr), registry);
  if (!single) return single;
  return without_leftover_aggregates(std::move(single).value(), registry);
}

// Aggregates over whole source tables: the query's aliases turned back into the tables.
Result<AstExpr> whole_table(AstExpr expr, std::span<const std::string> tables, const names::AliasByBase& to_base) {
  // Qualifiers go from the query's aliases back to base table names before the subquery is built,
  // because the subquery reads the tables themselves rather than the aliased scope.
  rewrite_column_qualifiers(expr, to_base);
  return scalar_policy_subquery_expr(std::move(expr), tables);
}

// Per-predicate inputs shared by every conjunct. The references borrow from scan_policy_expr's
// locals and must not outlive that call.
struct ScanInputs {
  std::span<const std::string> tables;
  const sql::AggregateRegistry& registry;
  bool has_sink;
  // Alias -> base table: the inverse of the scope's alias map, made once per predicate.
  const names::AliasByBase& to_base;
};

// Declared ahead of scan_or because the two call each other.
Result<AstExpr> scan_conjunct(AstExpr expr, const ScanInputs& in, bool scan_ready);

Result<AstExpr> scan_or(AstExpr expr, const ScanInputs& in) {
  // Called only after is_or has confirmed the top node. Each side is split into its own conjuncts
  // and scanned as not scan-ready, so both sides get the full treatment even when the whole came
  // from the stored form.
  auto& binary = *expr.as<AstBinaryOp>();
  auto scan_side = [&](AstExpr side) {
    return per_conjunct(std::move(side), [&](AstExpr c) { return scan_conjunct(std::move(c), in, false); });
  };
  Result<AstExpr> left = scan_side(std::move(*binary.left));
  if (!left) return left;
  Result<AstExpr> right = scan_side(std::move(*binary.right));
  if (!right) return right;
  return AstExpr(AstBinaryOp(std::move(left).value(), AstBinaryOperator::Or, std::move(right).value()));
}

Result<AstExpr> scan_conjunct(AstExpr expr, const ScanInputs& in, bool scan_ready) {
  const bool no_tables = in.tables.empty();
  std::vector<policy::AggregateAnalysis> aggregates;
  policy::collect_aggregates(expr, in.registry, aggregates);
  std::vector<const policy::AggregateAnalysis*> non_distributive;
  for (const auto& a : aggregates) {
    if (!a.distributive) non_distributive.push_back(&a);
  }

  // A non-distributive aggregate cannot be enforced here when there are no tables, when a sink is
  // written, or when the conjunct also reads a bare column; each of these fails and lists the
  // calls.
  if (!non_distributive.empty()) {
    if (no_tables || in.has_sink || expr_has_column_outside_aggregate(expr, false, in.registry)) {
      std::vector<std::string> calls;
      for (const auto* a : non_distributive) calls.push_back(a->call_text);
      return Result<AstExpr>::failure(RewriteError::unsupported_statement(
          "non-distributive policy aggregate(s) require Partial-Push: " + join_texts(calls)));
    }
    const bool transformable = std::all_of(non_distributive.begin(), non_distributive.end(),
                                           [&](const auto* a) { return in.registry.is_scan_transformable(a->name); });
    if (transformable) {
      // expr is passed by copy, so it stays intact for the whole-table fallback when some
      // aggregate survives the transformation.
      Result<AstExpr> single = transform_scan_aggregates(expr, in.registry);
      if (!single) return single;
      if (!sql::contains_aggregate_call(*single, in.registry, /*windowed_counts=*/true)) {
        AstExpr out = std::move(single).value();
        rewrite_column_qualifiers(out, in.to_base);
        return out;
      }
    }
    return whole_table(std::move(expr), in.tables, in.to_base);
  }

  // For a stored scan-ready conjunct, only an OR or a purely aggregate conjunct is reworked; any
  // other is returned as stored.
  if (scan_ready) {
    // The stored form is already single-row where it can be.
    if (no_tables || in.has_sink) return expr;
    if (is_or(expr)) return scan_or(std::move(expr), in);
    if (aggregates.empty() || expr_has_column_outside_aggregate(expr, false, in.registry)) return expr;
    return whole_table(std::move(expr), in.tables, in.to_base);
  }

  // Without tables or with a sink, a subquery over source tables cannot be used, so only a
  // single-row form is accepted.
  if (no_tables || in.has_sink) return single_row(std::move(expr), in.registry);
  if (is_or(expr)) return scan_or(std::move(expr), in);
  if (aggregates.empty() || expr_has_column_outside_aggregate(expr, false, in.registry) ||
      is_count_distinct_threshold_comparison(expr)) {
    return single_row(std::move(expr), in.registry);
  }
  // Order matters: ordering operators against a literal were taken above and != becomes FALSE
  // here, so the next test matches count(DISTINCT ...) only when compared to 1 with =, and that
  // comparison is evaluated over whole tables.
  if (is_count_distinct_not_unique_check(expr)) return AstExpr(AstLiteral::boolean_value(false));
  if (is_count_distinct_cardinality_one_check(expr)) return whole_table(std::move(expr), in.tables, in.to_base);
  // The single-row form when it exists, exactly what registration stores for such a conjunct:
  // a distributive conjunct must not change meaning because another conjunct has no form.
  Result<AstExpr> single = transform_scan_aggregates(expr, in.registry);
  if (!single) return single;
  if (!sql::contains_aggregate_call(*single, in.registry, /*windowed_counts=*/true)) return single;
  return whole_table(std::move(expr), in.tables, in.to_base);
}

std::vector<std::string> lowered_sources(std::span<const std::string> tables) {
  std::vector<std::string> out;
  out.reserve(tables.size());
  // Lowered once so that matching qualifiers in collect_referenced_source_tables is ASCII
  // case-insensitive.
  for (const std::string& t : tables) out.push_back(text::ascii_lower(t));
  return out;
}

Result<AstExpr> subquery_of_one(AstExpr expr, std::span<const std::string> tables) {
  if (const auto* binary = expr.as<AstBinaryOp>(); binary != nullptr && is_comparison(binary->op)) {
    const std::vector<std::string> left = referenced_source_tables(*binary->left, tables);
    const std::vector<std::string> right = referenced_source_tables(*binary->right, tables);
    // A comparison whose sides each read exactly one source table is split: for two different
    // tables, sum(a.x) > max(b.y) becomes a subquery over a compared with a subquery over b, while
    // one shared table wraps the whole comparison. Table names arrive lower-cased.
    if (left.size() == 1 && right.size() == 1) {
      auto& parts = *expr.as<AstBinaryOp>();
      if (left.front() != right.front()) {
        return AstExpr(AstBinaryOp(sql::scalar_subquery(std::move(*parts.left), left.front()), parts.op,
                                   sql::scalar_subquery(std::move(*parts.right), right.front())));
      }
      return sql::scalar_subquery(std::move(expr), left.front());
    }
  }
  const std::vector<std::string> referenced = referenced_source_tables(expr, tables);
  if (referenced.size() == 1) return sql::scalar_subquery(std::move(expr), referenced.front());
  // A conjunct that names no source table is tied to the only table when there is exactly one;
  // with several tables it cannot be placed and fails.
  if (referenced.empty() && tables.size() == 1) return sql::scalar_subquery(std::move(expr), tables.front());
  return Result<AstExpr>::failure(
      RewriteError::unsupported_statement("non-distributive multi-source aggregate predicate requires Partial-Push"));
}

}  // namespace

Result<AstExpr> scan_policy_expr(AstExpr expr, std::span<const std::string> tables,
                                 const sql::AggregateRegistry& registry, bool has_sink,
                                 const names::AliasByBase& aliases, bool scan_ready) {
  // Inverted once here so that every conjunct shares it through ScanInputs.
  const names::AliasByBase to_base = aliases.inverse();
  const ScanInputs in{tables, registry, has_sink, to_base};
  return per_conjunct(std::move(expr), [&](AstExpr c) { return scan_conjunct(std::move(c), in, scan_ready); });
}

Result<AstExpr> scalar_policy_subquery_expr(AstExpr expr, std::span<const std::string> tables) {
  return per_conjunct(std::move(expr), [&](AstExpr c) { return subquery_of_one(std::move(c), tables); });
}

std::vector<std::string> referenced_source_tables(const AstExpr& expr, std::span<const std::string> tables) {
  std::vector<std::string> out;
  collect_referenced_source_tables(expr, lowered_sources(tables), out);
  // Sorted and deduplicated, so a table named several times counts once: a.x + A.y + b.z gives [a,
  // b].
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void collect_referenced_source_tables(const AstExpr& expr, const std::vector<std::string>& sources,
                                      std::vector<std::string>& out) {
  for_each_descendant(AstConstNodeRef(&expr), [&](AstConstNodeRef node) -> bool {
    auto* const* e = std::get_if<const AstExpr*>(&node);
    if (e == nullptr) return false;
    const auto* ref = (*e)->as<AstCompoundIdent>();
    if (ref == nullptr) return true;
    // Only the first part of a name with two or more parts is matched, so a bare column never
    // counts toward a source table.
    if (ref->parts.size() >= 2) {
      std::string first = text::ascii_lower(ref->parts.front().value);
      if (std::find(sources.begin(), sources.end(), first) != sources.end()) out.push_back(std::move(first));
    }
    return false;
  });
}

Result<std::vector<std::string>> non_distributive_aggregates(const AstExpr& expr,
                                                             const sql::AggregateRegistry& registry) {
  // Always succeeds, returning the call text of each non-distributive aggregate in the order
  // collected.
  std::vector<policy::AggregateAnalysis> aggregates;
  policy::collect_aggregates(expr, registry, aggregates);
  std::vector<std::string> out;
  for (auto& a : aggregates) {
    if (!a.distributive) out.push_back(std::move(a.call_text));
  }
  return out;
}

bool expr_has_column_outside_aggregate(const AstExpr& expr, bool inside, const sql::AggregateRegistry& registry) {
  // Constraints are small: the pending walk fits inline and allocates nothing.
  absl::InlinedVector<std::pair<const AstExpr*, bool>, 16> pending{{&expr, inside}};
  while (!pending.empty()) {
    auto [e, in_aggregate] = pending.back();
    pending.pop_back();
    const AstExprKind kind = e->kind();
    if (kind == AstExprKind::Identifier || kind == AstExprKind::CompoundIdentifier) {
      if (!in_aggregate) return true;
      continue;
    }
    const auto* call = e->as<AstFunctionCall>();
    // Once inside an aggregate, everything below stays inside, nested non-aggregate calls
    // included.
    const bool args_inside = in_aggregate || (call != nullptr && registry.is_aggregate_call(*call));
    const AstExpr* filter = call != nullptr ? call->filter().get() : nullptr;
    for_each_child(AstConstNodeRef(e), [&](AstConstNodeRef child) {
      auto* const* c = std::get_if<const AstExpr*>(&child);
      if (c == nullptr) return;  // a subquery or EXISTS: its columns are its own
      // A FILTER clause counts as outside its aggregate, so count(*) FILTER (WHERE x > 0) reports
      // x as a bare column.
      pending.emplace_back(*c, *c == filter ? false : args_inside);
    });
  }
  return false;
}

}  // namespace quorvel::rewriter
