#include "quorvel-core/rewriter/resolution_wrappers.h"

#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "quorvel-core/rewriter/order_by_mapping.h"
#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/samples.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/printer.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using sql_syntax::AstCommonTableExpr;
using sql_syntax::AstExpr;
using sql_syntax::AstFromEntry;
using sql_syntax::AstIdent;
using sql_syntax::AstQuery;
using sql_syntax::AstQueryBody;
using sql_syntax::AstSelectBlock;
using sql_syntax::AstSelectItemKind;
using sql_syntax::AstSelectListItem;
using sql_syntax::Box;

namespace {

std::string fixed(std::string_view name) { return std::string(name); }

AstExpr column_of(std::string_view qualifier, const AstIdent& name) {
  return sql::qualified_column_ident(AstIdent::plain(fixed(qualifier)), name);
}

AstExpr fixed_column(std::string_view qualifier, std::string_view name) {
  return sql::qualified_column(fixed(qualifier), fixed(name));
}

std::vector<AstFromEntry> from_table(std::string_view name) {
  std::vector<AstFromEntry> from;
  from.push_back(AstFromEntry{sql::table_factor(fixed(name)), {}});
  return from;
}

AstExpr negate(AstExpr expr) {
  return sql_syntax::AstUnaryOp{sql_syntax::AstUnaryOperator::Not, Box<AstExpr>(std::move(expr))};
}

bool has_wildcard(const std::vector<AstSelectListItem>& projection) {
  for (const auto& item : projection) {
    if (item.kind == AstSelectItemKind::Wildcard || item.kind == AstSelectItemKind::QualifiedWildcard) return true;
  }
  return false;
}

// True when two names are equal ASCII case-insensitively, or a name equals one the wrapper
// appends itself: the database would bind every reference to the first of them.
// `appended` is any list of texts (the fixed names need no strings of their own).
template <class Texts>
bool names_collide(const std::vector<AstIdent>& names, const Texts& appended) {
  // A projection has a handful of items: comparing pairs costs less than lower-casing each name
  // into a hash set, which only a wide projection pays for.
  constexpr size_t kPairwiseLimit = 16;
  if (names.size() + std::size(appended) <= kPairwiseLimit) {
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string_view name = names[i].value;
      for (std::string_view other : appended) {
        if (text::ascii_iequals(name, other)) return true;
      }
      for (size_t j = 0; j < i; ++j) {
        if (text::ascii_iequals(name, names[j].value)) return true;
      }
    }
    return false;
  }
  absl::flat_hash_set<std::string> seen;
  seen.reserve(names.size() + std::size(appended));
  for (std::string_view name : appended) seen.insert(text::ascii_lower(name));
  for (const AstIdent& name : names) {
    if (!seen.insert(text::ascii_lower(name.value)).second) return true;
  }
  return false;
}

// Removes a plain DISTINCT from the block; true when there was one.
bool take_plain_distinct(AstSelectBlock& block) {
  if (block.distinct.kind != sql_syntax::AstDistinctKind::Distinct) return false;
  block.distinct.kind = sql_syntax::AstDistinctKind::None;
  return true;
}

AstSelectBlock select_star_from(AstQuery inner, std::string_view alias, bool distinct) {
  sql_syntax::AstDerivedTable derived;
  derived.subquery = Box<AstQuery>(std::move(inner));
  derived.alias = sql_syntax::AstTableAlias{AstIdent::plain(fixed(alias)), {}};
  AstSelectBlock result;
  if (distinct) result.distinct.kind = sql_syntax::AstDistinctKind::Distinct;
  result.projection.emplace_back().kind = AstSelectItemKind::Wildcard;
  result.from.push_back(AstFromEntry{std::move(derived), {}});
  return result;
}

// The KILL wrapper: SELECT * FROM (WITH t1 AS (block) SELECT <columns> FROM t1 WHERE <filter>)
// AS __quorvel_kill, whose filter reads nothing but t1's pass column. Everything but the block
// and the columns is the same for every wrapped block: that shell is made once, by the same
// builders and with both slots empty, and copied per statement; one copy of it costs less than
// building its parts and moving them into each other.
struct KillShell {
  AstSelectBlock block;

  // The slots of a copy: the query of the t1 CTE (its body is empty) and the SELECT over t1
  // (its projection is empty).
  static AstQuery& t1_query(AstSelectBlock& shell) {
    AstQuery& inner = *shell.from.front().relation.as<sql_syntax::AstDerivedTable>()->subquery;
    return *inner.with->ctes.front().query;
  }
  static AstSelectBlock& kept_select(AstSelectBlock& shell) {
    AstQuery& inner = *shell.from.front().relation.as<sql_syntax::AstDerivedTable>()->subquery;
    return *inner.body->as<AstSelectBlock>();
  }
};

const KillShell& kill_shell() {
  static const KillShell shell = [] {
    std::vector<AstCommonTableExpr> ctes;
    ctes.push_back(sql::cte("t1", AstQuery{}));
    AstSelectBlock kept = sql::grouped_select({}, from_table("t1"),
                                              sql::quorvel_kill_pass_filter(fixed_column("t1", kPolicyPassColumn)), {});
    AstQuery inner = sql::with_ctes(std::move(ctes), AstQueryBody(std::move(kept)));
    return KillShell{select_star_from(std::move(inner), kKillAlias, false)};
  }();
  return shell;
}

// The items are made in their places: an item is a large node, and one built aside would be
// moved in and torn down again. So is each column reference (what column_of gives, without a
// temporary ident and expression moved into it): the wrappers write one per output column.
// A name list used for nothing after (an rvalue) is moved into the references.
template <class Names>
std::vector<AstSelectListItem> columns_of(std::string_view qualifier, Names&& names) {
  constexpr bool kTake = !std::is_lvalue_reference_v<Names>;
  std::vector<AstSelectListItem> items(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    auto& parts = items[i].expr.node.emplace<sql_syntax::AstCompoundIdent>().parts;
    parts.reserve(2);
    parts.push_back(AstIdent::plain(qualifier));
    if constexpr (kTake) {
      parts.push_back(std::move(names[i]));
    } else {
      parts.push_back(names[i]);
    }
    parts.back().span = {};
  }
  return items;
}

}  // namespace

Status wrap_select_with_tuple_resolution_in_place(AstSelectBlock& block, AstExpr&& predicate,
                                                 std::string_view function) {
  ensure_projection_aliases(block);
  std::vector<AstIdent> names = projection_output_names(block.projection);
  if (names.empty()) {
    return Status::failure(
        RewriteError::unsupported_statement("tuple UDF resolution requires a non-empty SELECT projection"));
  }
  if (has_wildcard(block.projection)) {
    return Status::failure(RewriteError::unsupported_statement(
        "tuple UDF resolution does not support wildcard items in the SELECT projection"));
  }
  const std::string_view appended[] = {kPolicyPassColumn};
  if (names_collide(names, appended)) {
    return Status::failure(
        RewriteError::unsupported_statement("tuple UDF resolution requires unique output column names"));
  }
  const bool distinct = take_plain_distinct(block);
  // `predicate AS __quorvel_policy_pass`, made in its place.
  AstSelectListItem& pass_item = block.projection.emplace_back();
  pass_item.kind = AstSelectItemKind::ExprWithAlias;
  pass_item.expr = std::move(predicate);
  pass_item.alias = AstIdent::plain(kPolicyPassColumn);

  if (function == kKillFunction) {
    // The block moves out into t1's body, built in its node (moved once, not through a
    // temporary body), and the shell is copied straight into the place it leaves: no wrapper is
    // made aside, moved in and torn down.
    Box<AstQueryBody> wrapped;
    wrapped.build([&block] { return AstQueryBody(std::move(block)); });
    block = kill_shell().block;
    KillShell::kept_select(block).projection = columns_of("t1", std::move(names));
    KillShell::t1_query(block).body = std::move(wrapped);
    if (distinct) block.distinct.kind = sql_syntax::AstDistinctKind::Distinct;
    return ok_status();
  }

  std::vector<AstCommonTableExpr> ctes;
  ctes.push_back(sql::cte("t1", sql::query_from_select(std::move(block))));

  AstExpr pass = fixed_column("t1", kPolicyPassColumn);
  AstSelectBlock t2 = sql::grouped_select(columns_of("t1", names), from_table("t1"), pass, {});
  std::vector<AstExpr> args;
  args.reserve(names.size());
  for (const AstIdent& name : names) args.push_back(column_of("t1", name));
  AstExpr call = sql::function_call(fixed(function), std::move(args));

  AstSelectBlock t3;
  AstSelectBlock t4;
  if (names.size() == 1) {
    // One column: the function returns its replacement value.
    std::vector<AstSelectListItem> t3_items;
    t3_items.push_back(sql::alias_expr_ident(std::move(call), names.front()));
    t3 = sql::grouped_select(std::move(t3_items), from_table("t1"), negate(std::move(pass)), {});
    t4 = sql::grouped_select(columns_of("t3", names), from_table("t3"),
                             sql::is_not_null(column_of("t3", names.front())), {});
  } else {
    // Several columns: the function returns a record whose fields carry the output names.
    std::vector<AstSelectListItem> t3_items;
    t3_items.push_back(sql::alias_expr(std::move(call), fixed(kResolvedRowColumn)));
    t3 = sql::grouped_select(std::move(t3_items), from_table("t1"), negate(std::move(pass)), {});
    t4 = sql::grouped_select(columns_of(kResolvedRowColumn, names), from_table("t3"),
                             sql::is_not_null(AstIdent::plain(fixed(kResolvedRowColumn))), {});
  }

  sql_syntax::AstSetOperation body;
  body.op = sql_syntax::AstSetOperator::Union;
  body.quantifier = sql_syntax::AstSetQuantifier::All;
  body.left = Box<AstQueryBody>(AstQueryBody(t2));
  body.right = Box<AstQueryBody>(AstQueryBody(t4));
  ctes.push_back(sql::cte("t2", sql::query_from_select(std::move(t2))));
  ctes.push_back(sql::cte("t3", sql::query_from_select(std::move(t3))));
  ctes.push_back(sql::cte("t4", sql::query_from_select(std::move(t4))));
  AstQuery inner = sql::with_ctes(std::move(ctes), AstQueryBody(std::move(body)));
  block = select_star_from(std::move(inner), kTupleResolutionAlias, distinct);
  return ok_status();
}

Result<AstSelectBlock> wrap_select_with_tuple_resolution(AstSelectBlock block, AstExpr predicate,
                                                         std::string_view function) {
  Status wrapped = wrap_select_with_tuple_resolution_in_place(block, std::move(predicate), function);
  if (!wrapped) return Result<AstSelectBlock>::failure(std::move(wrapped).error());
  return block;
}

Result<AstQuery> wrap_query_with_relation_resolution(AstQuery query, AstExpr violation, std::string_view function,
                                                     const sql::AggregateRegistry& registry) {
  AstSelectBlock* body = query.body->as<AstSelectBlock>();
  if (body == nullptr) {
    return Result<AstQuery>::failure(
        RewriteError::unsupported_statement("relation UDF resolution requires a SELECT query body"));
  }
  // The input is read twice, by the batch check and by the result: a sample would be drawn twice
  // and the check could pass rows the result does not hold.
  if (sql::draws_sample(static_cast<const AstSelectBlock*>(body))) {
    return Result<AstQuery>::failure(RewriteError::unsupported_statement(
        "relation UDF resolution does not support sampled reads (USING SAMPLE, TABLESAMPLE)"));
  }
  AstSelectBlock input = std::move(*body);
  ensure_projection_aliases(input);
  const std::vector<AstIdent> names = projection_output_names(input.projection);
  if (names.empty()) {
    return Result<AstQuery>::failure(
        RewriteError::unsupported_statement("relation UDF resolution requires a non-empty SELECT projection"));
  }
  if (has_wildcard(input.projection)) {
    return Result<AstQuery>::failure(RewriteError::unsupported_statement(
        "relation UDF resolution does not support wildcard items in the SELECT projection"));
  }

  // ORDER BY moves to the outer SELECT, which sees only the input's columns: an item that is
  // not one of them is computed in the input under a hidden name.
  const MappedOrderBy mapped = map_order_by_items(query.order_by, input.projection, registry);
  std::vector<std::string> appended = {fixed(kRelationViolationColumn), fixed(kBatchViolationColumn)};
  for (size_t i = 0; i < mapped.size(); ++i) {
    if (mapped[i].kind == OrderByItemClass::Unmapped) appended.push_back("__quorvel_sort_" + std::to_string(i));
  }
  if (names_collide(names, appended)) {
    return Result<AstQuery>::failure(
        RewriteError::unsupported_statement("relation UDF resolution requires unique output column names"));
  }

  std::vector<sql_syntax::AstOrderByExpr> order_by = std::move(query.order_by);
  for (size_t i = 0, sort = 2; i < order_by.size(); ++i) {
    AstExpr& expr = *order_by[i].expr;
    switch (mapped[i].kind) {
      case OrderByItemClass::Literal:
      case OrderByItemClass::OutputExpression:
        break;
      case OrderByItemClass::OutputIdentifier:
        expr = column_of(kRelationInputCte, mapped[i].ident);
        break;
      case OrderByItemClass::Unmapped:
        input.projection.push_back(sql::alias_expr(std::move(expr), appended[sort]));
        expr = fixed_column(kRelationInputCte, appended[sort]);
        ++sort;
        break;
    }
  }

  const bool distinct = take_plain_distinct(input);
  input.projection.push_back(sql::alias_expr(std::move(violation), fixed(kRelationViolationColumn)));

  std::vector<AstExpr> bool_or_args;
  bool_or_args.push_back(fixed_column(kRelationInputCte, kRelationViolationColumn));
  std::vector<AstSelectListItem> agg_items;
  agg_items.push_back(
      sql::alias_expr(sql::function_call("bool_or", std::move(bool_or_args)), fixed(kBatchViolationColumn)));
  AstSelectBlock agg = sql::grouped_select(std::move(agg_items), from_table(kRelationInputCte), std::nullopt, {});

  std::vector<AstExpr> decide_args;
  decide_args.push_back(fixed_column(kRelationAggCte, kBatchViolationColumn));
  std::vector<AstFromEntry> from = from_table(kRelationInputCte);
  sql_syntax::AstJoin cross;
  cross.relation = sql::table_factor(fixed(kRelationAggCte));
  cross.kind.op = sql_syntax::AstJoinOperator::Cross;
  from.front().joins.push_back(std::move(cross));
  AstSelectBlock outer = sql::grouped_select(columns_of(kRelationInputCte, names), std::move(from),
                                             sql::function_call(fixed(function), std::move(decide_args)), {});
  if (distinct) outer.distinct.kind = sql_syntax::AstDistinctKind::Distinct;

  // The query's own CTEs come first: the input may read them, and a CTE may shadow a table.
  sql_syntax::AstWith with = query.with ? std::move(*query.with) : sql_syntax::AstWith{};
  with.ctes.push_back(sql::cte(fixed(kRelationInputCte), sql::query_from_select(std::move(input))));
  with.ctes.push_back(sql::cte(fixed(kRelationAggCte), sql::query_from_select(std::move(agg))));

  AstQuery result;
  result.with = std::move(with);
  result.body = Box<AstQueryBody>(AstQueryBody(std::move(outer)));
  result.order_by = std::move(order_by);
  result.order_by_all = query.order_by_all;
  result.limit = std::move(query.limit);
  result.limit_all = query.limit_all;
  result.limit_percent = query.limit_percent;
  result.offset = std::move(query.offset);
  result.fetch = std::move(query.fetch);
  result.locking = std::move(query.locking);
  return result;
}

AstExpr combine_violation_exprs(std::vector<AstExpr> predicates) {
  if (predicates.empty()) return sql_syntax::AstLiteral::boolean_value(false);
  AstExpr any_pass = std::move(predicates.front());
  for (size_t i = 1; i < predicates.size(); ++i) {
    any_pass = sql_syntax::AstBinaryOp(std::move(any_pass), sql_syntax::AstBinaryOperator::Or,
                                       sql_syntax::AstNested{Box<AstExpr>(std::move(predicates[i]))});
  }
  // A NULL flag would be skipped by bool_or; coalesce counts it as a violation.
  std::vector<AstExpr> args;
  args.reserve(2);
  args.push_back(std::move(any_pass));
  args.push_back(sql_syntax::AstLiteral::boolean_value(false));
  return negate(sql::function_call("coalesce", std::move(args)));
}

Status remap_order_by_for_tuple_resolution(AstQuery& query, const sql::AggregateRegistry& registry) {
  if (query.order_by.empty()) return ok_status();
  const AstSelectBlock* body = query.body->as<AstSelectBlock>();
  if (body == nullptr || body->from.size() != 1 || !body->from.front().joins.empty()) return ok_status();
  const auto* derived = body->from.front().relation.as<sql_syntax::AstDerivedTable>();
  if (derived == nullptr || !derived->alias) return ok_status();
  const std::string_view alias = derived->alias->name.value;
  if (alias != kKillAlias && alias != kTupleResolutionAlias) return ok_status();
  const AstQuery& inner = *derived->subquery;
  if (!inner.with || inner.with->ctes.empty()) return ok_status();
  const AstSelectBlock* t1 = inner.with->ctes.front().query->body->as<AstSelectBlock>();
  if (t1 == nullptr || t1->projection.empty()) return ok_status();

  // The wrapped block's items without the pass column, which the wrapper does not pass on.
  const std::span<const AstSelectListItem> items(t1->projection.data(), t1->projection.size() - 1);
  const MappedOrderBy mapped = map_order_by_items(query.order_by, items, registry);
  for (size_t i = 0; i < mapped.size(); ++i) {
    if (mapped[i].kind == OrderByItemClass::Unmapped) {
      return Status::failure(RewriteError::unsupported_statement(
          "ORDER BY " + sql_syntax::to_sql(query.order_by[i]) +
          " cannot be kept with a KILL or UDF policy; order by an output column"));
    }
  }
  for (size_t i = 0; i < mapped.size(); ++i) {
    if (mapped[i].kind == OrderByItemClass::OutputIdentifier) *query.order_by[i].expr = mapped[i].ident;
  }
  return ok_status();
}

}  // namespace quorvel::rewriter
