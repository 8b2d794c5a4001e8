/*
 * Builds new syntax-tree fragments for the rewriter to splice into statements: identifiers, column
 * references, calls and aggregates, comparisons, CASE, conjunctions, scalar and derived
 * subqueries, CTE queries, joins and write-back statements. Larger builders are made from smaller
 * ones, e.g. function_call uses object_name and plain_ident, and scalar_subquery goes through
 * grouped_select and query_from_select. Each function returns freshly built nodes by value and
 * keeps no state between calls. Identifiers taken from parsed input have their span cleared, so a
 * built node carries no source position.
 */
#include "quorvel-core/sql/builders.h"

#include <utility>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::sql {

using namespace sql_syntax;

namespace {

// Wraps the text unquoted without checking it; ident_for_name is the form that decides between
// bare and quoted.
AstIdent plain_ident(std::string text) { return AstIdent::plain(std::move(text)); }

// A positional argument: only the value is set, so the other argument fields keep their defaults;
// named_arg starts from this.
AstFunctionArg positional_arg(AstExpr expr) {
  AstFunctionArg arg;
  arg.value = Box<AstExpr>(std::move(expr));
  return arg;
}

// Only an OR at the top of the expression matches; an OR already inside parentheses is an
// AstNested and is not grouped again.
bool is_or(const AstExpr& expr) {
  const auto* op = expr.as<AstBinaryOp>();
  return op != nullptr && op->op == AstBinaryOperator::Or;
}

AstExpr nested(AstExpr inner) { return AstNested{Box<AstExpr>(std::move(inner))}; }

}  // namespace

// Bare only when the text is non-empty, does not start with a digit, and holds only lower-case
// ASCII letters, digits and "_". For example "order_id" stays bare, while "Order", "1x", "a-b" and
// "" are quoted, so the spelling is kept as given.
AstIdent ident_for_name(std::string_view text) {
  bool plain = !text.empty() && !(text.front() >= '0' && text.front() <= '9');
  for (char c : text) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  }
  return plain ? AstIdent::plain(std::string(text)) : AstIdent::quoted(std::string(text));
}

// Clears both spans, so the reference built from parsed identifiers points at no source text.
AstExpr qualified_column_ident(AstIdent qualifier, AstIdent column) {
  qualifier.span = {};
  column.span = {};
  AstCompoundIdent ident;
  ident.parts.reserve(2);
  ident.parts.push_back(std::move(qualifier));
  ident.parts.push_back(std::move(column));
  return ident;
}

// Both parts are plain identifiers, unchecked, so callers pass names that are valid bare.
AstExpr qualified_column(std::string qualifier, std::string column) {
  AstCompoundIdent ident;
  ident.parts.reserve(2);
  ident.parts.push_back(plain_ident(std::move(qualifier)));
  ident.parts.push_back(plain_ident(std::move(column)));
  return ident;
}

AstQualifiedName object_name(std::string name) {
  AstQualifiedName result;
  result.parts.push_back(plain_ident(std::move(name)));
  return result;
}

// A one-part plain table name with no alias and no arguments.
AstTableSource table_factor(std::string_view name) {
  AstNamedTable table;
  table.name.parts.push_back(AstIdent::plain(name));
  return table;
}

// Every argument is positional and there is no DISTINCT; an empty list yields a call with no
// arguments, which quorvel_kill_pass_filter uses.
AstExpr function_call(std::string name, std::vector<AstExpr> args) {
  AstFunctionCall call;
  call.name = object_name(std::move(name));
  AstFunctionArgList list;
  list.args.reserve(args.size());
  for (auto& arg : args) list.args.push_back(positional_arg(std::move(arg)));
  call.args = std::move(list);
  return call;
}

// Exactly one argument, marked DISTINCT, e.g. count(DISTINCT t.c).
AstExpr distinct_aggregate(std::string name, AstExpr arg) {
  AstFunctionCall call;
  call.name = object_name(std::move(name));
  AstFunctionArgList list;
  list.duplicate_treatment = AstDuplicateTreatment::Distinct;
  list.args.push_back(positional_arg(std::move(arg)));
  call.args = std::move(list);
  return call;
}

AstExpr max_column(std::string table, std::string column) {
  std::vector<AstExpr> args;
  args.push_back(qualified_column(std::move(table), std::move(column)));
  return function_call("max", std::move(args));
}

AstExpr min_column(std::string table, std::string column) {
  std::vector<AstExpr> args;
  args.push_back(qualified_column(std::move(table), std::move(column)));
  return function_call("min", std::move(args));
}

// count(DISTINCT table.column) = 1 is true for a group with exactly one distinct non-NULL value,
// since COUNT(DISTINCT) skips NULLs.
AstExpr count_distinct_eq_one(std::string table, std::string column) {
  return AstBinaryOp(distinct_aggregate("count", qualified_column(std::move(table), std::move(column))),
                     AstBinaryOperator::Eq, int_literal(1));
}

// The literal's text is the decimal form, so -5 becomes the number text "-5".
AstExpr int_literal(int64_t value) { return AstLiteral::number(std::to_string(value)); }

AstExpr is_not_null(AstExpr expr) { return AstIsNull{Box<AstExpr>(std::move(expr)), true}; }

AstExpr duckdb_array(AstExpr element) {
  AstArrayLiteral array;
  array.elements.push_back(std::move(element));
  return array;
}

AstExpr binary_comparison(AstExpr left, AstBinaryOperator op, AstExpr right) {
  return AstBinaryOp(std::move(left), op, std::move(right));
}

// The column is a bare, unqualified identifier; an unknown operator gives nullopt, as in
// comparison_by_text.
std::optional<AstExpr> column_comparison(std::string column, std::string_view op, AstExpr value) {
  return comparison_by_text(plain_ident(std::move(column)), op, std::move(value));
}

// Only the six spellings below are accepted; any other, "<>" and "==" included, returns nullopt
// and the operands are discarded.
std::optional<AstExpr> comparison_by_text(AstExpr left, std::string_view op, AstExpr value) {
  AstBinaryOperator bin;
  if (op == "=") {
    bin = AstBinaryOperator::Eq;
  } else if (op == "<") {
    bin = AstBinaryOperator::Lt;
  } else if (op == ">") {
    bin = AstBinaryOperator::Gt;
  } else if (op == ">=") {
    bin = AstBinaryOperator::GtEq;
  } else if (op == "<=") {
    bin = AstBinaryOperator::LtEq;
  } else if (op == "!=") {
    bin = AstBinaryOperator::NotEq;
  } else {
    return std::nullopt;
  }
  return AstExpr(AstBinaryOp(std::move(left), bin, std::move(value)));
}

// A single WHEN branch with an ELSE.
AstExpr case_when(AstExpr condition, AstExpr result, AstExpr else_result) {
  AstCase node;
  node.conditions.push_back(std::move(condition));
  node.results.push_back(std::move(result));
  node.else_result = Box<AstExpr>(std::move(else_result));
  return node;
}

// Branches keep their order, so the first true condition wins; with no ELSE a row that matches
// none yields NULL. An empty list fails the invariant.
AstExpr case_when_or_null(std::vector<std::pair<AstExpr, AstExpr>> branches) {
  diagnostics::check_invariant(!branches.empty(), "CASE without a branch");
  AstCase node;
  node.conditions.reserve(branches.size());
  node.results.reserve(branches.size());
  for (auto& [condition, result] : branches) {
    node.conditions.push_back(std::move(condition));
    node.results.push_back(std::move(result));
  }
  return node;
}

// Empty gives nullopt and a single element is returned as is, even an OR, since it stands alone.
// Otherwise the chain is left-deep: [a, b OR c, d] becomes ((a AND (b OR c)) AND d).
std::optional<AstExpr> and_exprs(std::vector<AstExpr> exprs) {
  if (exprs.empty()) return std::nullopt;
  if (exprs.size() == 1) return std::move(exprs.front());
  // An OR operand joined by AND without parentheses would bind the AND to its right-hand side
  // only; the group keeps the chain the conjunction of the elements.
  auto conjunct = [](AstExpr& e) -> AstExpr { return is_or(e) ? nested(std::move(e)) : std::move(e); };
  AstExpr acc = conjunct(exprs.front());
  for (size_t i = 1; i < exprs.size(); ++i) {
    acc = AstBinaryOp(std::move(acc), AstBinaryOperator::And, conjunct(exprs[i]));
  }
  return acc;
}

// (SELECT expr FROM table), with no WHERE and no GROUP BY; the table is a plain one-part name.
AstExpr scalar_subquery(AstExpr expr, std::string table) {
  std::vector<AstSelectListItem> projection;
  projection.push_back(AstSelectListItem::unnamed(std::move(expr)));
  std::vector<AstFromEntry> from;
  from.push_back(AstFromEntry{table_factor(std::move(table)), {}});
  return AstScalarSubquery{
      Box<AstQuery>(query_from_select(grouped_select(std::move(projection), std::move(from), std::nullopt, {})))};
}

AstSelectListItem alias_expr(AstExpr expr, std::string alias) {
  return AstSelectListItem::with_alias(std::move(expr), plain_ident(std::move(alias)));
}

// Clears the span of an alias taken from parsed input.
AstSelectListItem alias_expr_ident(AstExpr expr, AstIdent alias) {
  alias.span = {};
  return AstSelectListItem::with_alias(std::move(expr), std::move(alias));
}

AstSelectListItem alias_column(std::string table, std::string column, std::string alias) {
  return alias_expr(qualified_column(std::move(table), std::move(column)), std::move(alias));
}

// An empty group_by leaves GROUP BY without expressions, and an absent selection leaves no WHERE.
AstSelectBlock grouped_select(std::vector<AstSelectListItem> projection, std::vector<AstFromEntry> from,
                              std::optional<AstExpr> selection, std::vector<AstExpr> group_by) {
  AstSelectBlock block;
  block.projection = std::move(projection);
  block.from = std::move(from);
  if (selection) block.selection = Box<AstExpr>(std::move(*selection));
  block.group_by.exprs = std::move(group_by);
  return block;
}

// The query has no WITH clause; only its body is set.
AstQuery query_from_select(AstSelectBlock block) {
  AstQuery query;
  query.body = Box<AstQueryBody>(AstQueryBody(std::move(block)));
  return query;
}

AstStatement statement_from_query(AstQuery query) { return AstStatement(std::move(query)); }

// The CTE name is plain and unchecked, with no column list.
AstCommonTableExpr cte(std::string_view name, AstQuery query) {
  AstCommonTableExpr result;
  result.alias.name = AstIdent::plain(name);
  result.query = Box<AstQuery>(std::move(query));
  return result;
}

// The CTEs stay in the given order.
AstQuery with_ctes(std::vector<AstCommonTableExpr> ctes, AstQueryBody body) {
  AstQuery query;
  query.with = AstWith{false, std::move(ctes)};
  query.body = Box<AstQueryBody>(std::move(body));
  return query;
}

namespace {

// SELECT * FROM source [WHERE filter].
AstSelectBlock select_every_column(AstTableSource source, std::optional<AstExpr> filter) {
  // A bare wildcard item, with no expression and no qualifier.
  AstSelectListItem wildcard;
  wildcard.kind = AstSelectItemKind::Wildcard;
  std::vector<AstSelectListItem> projection;
  projection.push_back(std::move(wildcard));
  std::vector<AstFromEntry> from;
  from.push_back(AstFromEntry{std::move(source), {}});
  return grouped_select(std::move(projection), std::move(from), std::move(filter), {});
}

}  // namespace

// Produces (SELECT * FROM source WHERE filter) AS alias. The source keeps its own name and alias
// inside the subquery, so the filter is written against those, while outer references must use the
// new alias.
AstTableSource wrap_table_with_filter(AstTableSource source, AstExpr filter, AstIdent alias) {
  AstDerivedTable derived;
  derived.subquery = Box<AstQuery>(query_from_select(select_every_column(std::move(source), std::move(filter))));
  alias.span = {};
  derived.alias = AstTableAlias{std::move(alias), {}};
  return derived;
}

// With no keys this is left CROSS JOIN right. Otherwise it is an INNER JOIN on left.k IS NOT
// DISTINCT FROM right.k for each key, joined by AND: keys [a, b] give left.a IS NOT DISTINCT FROM
// right.a AND left.b IS NOT DISTINCT FROM right.b.
AstFromEntry partial_push_join_from(std::string_view left, std::string_view right, std::span<const AstIdent> keys) {
  AstFromEntry entry;
  entry.relation = table_factor(std::string(left));
  AstJoin join;
  join.relation = table_factor(std::string(right));
  if (keys.empty()) {
    join.kind.op = AstJoinOperator::Cross;
  } else {
    std::vector<AstExpr> equalities;
    equalities.reserve(keys.size());
    for (const AstIdent& key : keys) {
      // A NULL group exists on both sides and must meet itself.
      AstExpr left_key = qualified_column_ident(plain_ident(std::string(left)), key);
      AstExpr right_key = qualified_column_ident(plain_ident(std::string(right)), key);
      equalities.push_back(
          AstIsDistinctFrom{Box<AstExpr>(std::move(left_key)), Box<AstExpr>(std::move(right_key)), /*negated=*/true});
    }
    auto condition = and_exprs(std::move(equalities));
    // and_exprs returns nullopt only for an empty list, which the keys.empty() branch already
    // handled.
    if (!condition) diagnostics::invariant_failed("join keys should not be empty");
    join.kind.op = AstJoinOperator::Inner;
    join.kind.constraint = AstJoinOn{Box<AstExpr>(std::move(*condition))};
  }
  entry.joins.push_back(std::move(join));
  return entry;
}

// WITH base_query AS (base), policy_eval AS (policy) SELECT base_query.* FROM a join of the two on
// the keys. Only base columns are projected; each base row appears once per matching policy_eval
// row and drops out when none matches (every pairing when there are no keys).
AstQuery partial_push_split_query(AstQuery base, AstQuery policy, std::span<const AstIdent> keys) {
  AstSelectListItem base_wildcard;
  base_wildcard.kind = AstSelectItemKind::QualifiedWildcard;
  base_wildcard.wildcard().qualifier = object_name("base_query");
  std::vector<AstSelectListItem> projection;
  projection.push_back(std::move(base_wildcard));
  std::vector<AstFromEntry> from;
  from.push_back(partial_push_join_from("base_query", "policy_eval", keys));
  AstSelectBlock block = grouped_select(std::move(projection), std::move(from), std::nullopt, {});
  std::vector<AstCommonTableExpr> ctes;
  ctes.reserve(2);
  ctes.push_back(cte("base_query", std::move(base)));
  ctes.push_back(cte("policy_eval", std::move(policy)));
  return with_ctes(std::move(ctes), AstQueryBody(std::move(block)));
}

// Builds predicate OR CASE WHEN NOT coalesce(predicate, false) THEN quorvel_kill() ELSE true END.
// quorvel_kill() is reached only when the predicate is false or NULL. When the predicate is true
// and the right side is still evaluated, coalesce gives true, NOT gives false and the ELSE yields
// true, so the call is never made for a passing row.
AstExpr quorvel_kill_pass_filter(AstExpr predicate) {
  // The predicate stands as the left operand of OR and as a call argument; neither position
  // needs a group around it, so its printed text keeps its meaning in both places.
  AstExpr pass = predicate;
  std::vector<AstExpr> coalesce_args;
  coalesce_args.reserve(2);
  coalesce_args.push_back(std::move(predicate));
  coalesce_args.push_back(AstLiteral::boolean_value(false));
  AstExpr not_passed = AstUnaryOp{AstUnaryOperator::Not, Box<AstExpr>(function_call("coalesce", std::move(coalesce_args)))};
  AstExpr kill = case_when(std::move(not_passed), function_call("quorvel_kill", {}), AstLiteral::boolean_value(true));
  return AstBinaryOp(std::move(pass), AstBinaryOperator::Or, std::move(kill));
}

std::string quorvel_filter_temp_column(std::string_view suffix) {
  std::string name;
  name.reserve(kQuorvelFilterPrefix.size() + suffix.size());
  name.append(kQuorvelFilterPrefix);
  name.append(suffix);
  return name;
}

// Trims Unicode white space, drops one pair of enclosing single quotes and lower-cases ASCII. Runs
// of "_", "(", ")", ",", " " and "." become a single "_", never at either end. A result not
// starting with a-z gets "expr_". Example: "'SUM(Amount)'" becomes "sum_amount", "(1)" becomes
// "expr_1", and "()" becomes "expr". Other bytes, such as "-" or non-ASCII, are kept as they are.
std::string sanitize_projection_alias(std::string_view input) {
  constexpr size_t kMaxChars = 50;
  std::string_view text = text::trim_unicode(input);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);

  // Lower-casing, turning punctuation into "_" and collapsing runs of "_" in one pass: every
  // byte that is or becomes "_" only marks a separator, emitted before the next kept byte.
  std::string out;
  out.reserve(text.size());
  bool pending_separator = false;
  for (char c : text) {
    switch (c) {
      case '_': case '(': case ')': case ',': case ' ': case '.':
        pending_separator = true;
        continue;
      default:
        break;
    }
    // Checking !out.empty() drops separators before the first kept byte; trailing ones are never
    // flushed because no byte follows them.
    if (pending_separator && !out.empty()) out.push_back('_');
    pending_separator = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (out.empty()) return "expr";
  // The prefix is added before truncation, so it counts toward the 50 characters.
  if (!(out.front() >= 'a' && out.front() <= 'z')) out.insert(0, "expr_");

  // Counts up to 50 characters by advancing pos by each length decode_utf8 reports, then cuts at
  // pos so the cut falls at the end of a decoded sequence rather than after a fixed number of
  // bytes.
  size_t pos = 0;
  for (size_t chars = 0; pos < out.size() && chars < kMaxChars; ++chars) {
    size_t len = 0;
    text::decode_utf8(out, pos, len);
    pos += len;
  }
  out.resize(pos);
  return out;
}

// ---- Re-applied aggregates ------------------------------------------------------------------

AstExpr aggregate_call(sql_syntax::AstQualifiedName name, AstExpr arg, bool distinct) {
  // Clears the spans of the name parts, which may come from a parsed call, then builds a
  // one-argument call, with DISTINCT when asked.
  for (AstIdent& part : name.parts) part.span = {};
  AstFunctionCall call;
  call.name = std::move(name);
  AstFunctionArgList list;
  if (distinct) list.duplicate_treatment = AstDuplicateTreatment::Distinct;
  list.args.push_back(positional_arg(std::move(arg)));
  call.args = std::move(list);
  return call;
}

// ---- Dimension joins ----------------------------------------------------------------------

AstTableSource aliased_table(std::string name, std::optional<AstIdent> alias) {
  AstNamedTable table;
  table.name = object_name(std::move(name));
  if (alias) table.alias = AstTableAlias{std::move(*alias), {}};
  return table;
}

// Reuses the slot's named table when it holds one, keeping its other fields, and otherwise
// replaces the node with a fresh one. Only the name, set to a single plain part, and the alias
// (set or cleared) are changed.
void build_aliased_table_in(AstTableSource& slot, std::string_view name, std::optional<AstIdent> alias) {
  auto* named = slot.as<AstNamedTable>();
  auto& table = named != nullptr ? *named : slot.node.emplace<AstNamedTable>();
  table.name.parts.clear();
  table.name.parts.push_back(plain_ident(std::string(name)));
  if (alias) table.alias.emplace(AstTableAlias{std::move(*alias), {}});
  else table.alias.reset();
}

AstTableSource derived_table(AstQuery query, AstIdent alias) {
  AstDerivedTable table;
  table.subquery = Box<AstQuery>(std::move(query));
  table.alias = AstTableAlias{std::move(alias), {}};
  return table;
}

AstJoin left_join_on(AstTableSource relation, AstExpr condition) {
  AstJoin join;
  join.relation = std::move(relation);
  join.kind.op = AstJoinOperator::LeftOuter;
  join.kind.constraint = AstJoinOn{Box<AstExpr>(std::move(condition))};
  return join;
}

// The join's relation is left default for the caller to fill through the returned reference. A
// later insertion into joins can reallocate the vector and make that reference dangle.
AstJoin& append_left_join_on(std::vector<AstJoin>& joins, Box<AstExpr> condition) {
  AstJoin& join = joins.emplace_back();
  join.kind.op = AstJoinOperator::LeftOuter;
  join.kind.constraint = AstJoinOn{std::move(condition)};
  return join;
}

// ---- TABLE name bodies --------------------------------------------------------------------

AstSelectBlock select_all_from(AstQualifiedName table) {
  // SELECT * FROM table, where the table holds only its name and no alias.
  return select_every_column(AstNamedTable{std::move(table), std::nullopt, std::nullopt}, std::nullopt);
}

// ---- Write-back statements ----------------------------------------------------------------

AstFunctionArg unnamed_arg(AstExpr value) { return positional_arg(std::move(value)); }

// A named argument using the equals form, with the name as an unchecked plain identifier.
AstFunctionArg named_arg(std::string name, AstExpr value) {
  AstFunctionArg arg = positional_arg(std::move(value));
  arg.kind = AstFunctionArgKind::Named;
  arg.name = plain_ident(std::move(name));
  arg.arg_operator = AstArgOperator::Equals;
  return arg;
}

AstExpr array_of(std::vector<AstExpr> elements) { return AstArrayLiteral{std::move(elements), false}; }

// SELECT * FROM name(args), a table function call; the args come from named_arg or unnamed_arg.
AstQuery select_all_from_call(std::string name, std::vector<AstFunctionArg> args) {
  AstNamedTable call;
  call.name = object_name(std::move(name));
  call.args = std::move(args);
  return query_from_select(select_every_column(std::move(call), std::nullopt));
}

// A single target that is the bare column name, with its span cleared.
AstAssignment assignment(AstIdent column, AstExpr value) {
  column.span = {};
  AstAssignment result;
  AstQualifiedName target;
  target.parts.push_back(std::move(column));
  result.targets.push_back(std::move(target));
  result.value = std::move(value);
  return result;
}

// UPDATE target SET assignments FROM from WHERE selection. The WHERE is always present, and the
// spans of the target's name parts are cleared.
AstStatement update_from(AstQualifiedName target, std::vector<AstAssignment> assignments,
                         std::vector<AstFromEntry> from, AstExpr selection) {
  for (AstIdent& part : target.parts) part.span = {};
  AstNamedTable table;
  table.name = std::move(target);
  AstUpdate update;
  update.target = AstFromEntry{std::move(table), {}};
  update.assignments = std::move(assignments);
  update.from = std::move(from);
  update.selection = Box<AstExpr>(std::move(selection));
  return update;
}

}  // namespace quorvel::sql
