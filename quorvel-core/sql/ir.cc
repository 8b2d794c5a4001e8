/*
 * Lowers a parsed statement into the text-based QueryIr. A SELECT query becomes Select, an INSERT
 * whose source is a plain SELECT becomes InsertSelect, an UPDATE becomes Update, and anything else
 * becomes a Passthrough tagged with a kind string. Expressions and names are stored as printer
 * text, and each variant also keeps the whole statement text. FROM entries go through
 * lower_table_with_joins and lower_table_factor: a base source that cannot be lowered fails the
 * whole lowering, but a joined source that cannot be lowered is only left out. The QuorvelSelect
 * and QueryIr methods later read table names back from these lists.
 */
#include "quorvel-core/sql/ir.h"

#include <utility>

#include "quorvel-core/sql/expr.h"
#include "sql-syntax/printer.h"

namespace quorvel::sql {

using namespace sql_syntax;

namespace {

using IrResult = Expected<QueryIr, ParseError>;

std::optional<std::string> alias_value(const std::optional<AstTableAlias>& alias) {
  if (!alias) return std::nullopt;
  return alias->name.value;
}

// An absent expression box maps to no reference rather than to empty text.
std::optional<ExprRef> optional_ref(const Box<AstExpr>& expr) {
  if (!expr) return std::nullopt;
  return expr_to_ref(*expr);
}

// Other statements are split by their own kind; any kind not listed here is tagged "other".
std::string_view passthrough_kind(const AstStatement& statement) {
  switch (statement.kind()) {
    case AstStatementKind::Delete:
      return "delete";
    case AstStatementKind::Other:
      switch (statement.as<AstOtherStatement>()->kind) {
        case AstOtherKind::CreateTable:
          return "create_table";
        case AstOtherKind::Drop:
          return "drop";
        case AstOtherKind::Explain:
          return "explain";
        case AstOtherKind::Copy:
          return "copy";
        default:
          return "other";
      }
    default:
      return "other";
  }
}

IrResult passthrough(std::string kind, std::string_view sql) {
  return QueryIr{QueryIr::Passthrough{std::move(kind), std::string(sql)}};
}

IrResult lower_insert(const AstInsert& insert, std::string_view sql) {
  // An INSERT without a source query fails outright instead of becoming a passthrough.
  if (!insert.source) return IrResult::failure(ParseError::unsupported("insert without source query"));
  IrResult lowered = lower_query(*insert.source, sql);
  if (!lowered) return lowered;
  auto* select = std::get_if<QueryIr::Select>(&lowered->value);
  // When the source body is no plain SELECT block, its lowering is a "query::" passthrough, and
  // the whole INSERT then becomes an "insert" passthrough.
  if (select == nullptr) return passthrough("insert", sql);
  QueryIr::InsertSelect out;
  // The target is printed as written and never carries an alias here.
  out.table = TableRef{to_sql(insert.table), std::nullopt};
  out.columns.reserve(insert.columns.size());
  for (const AstIdent& column : insert.columns) out.columns.push_back(column.value);
  // The select is moved out of the lowered source, which is discarded afterwards.
  out.source = std::move(select->select);
  out.sql = std::string(sql);
  return QueryIr{std::move(out)};
}

IrResult lower_update(const AstUpdate& update, std::string_view sql) {
  // FROM first, then the target: this order decides which error a statement reports.
  QueryIr::Update out;
  out.from.reserve(update.from.size());
  for (const AstFromEntry& entry : update.from) {
    auto item = lower_table_with_joins(entry);
    if (!item) return IrResult::failure(std::move(item).error());
    out.from.push_back(std::move(item).value());
  }
  // Fails for a target that is neither a named nor a derived table.
  auto target = lower_table_factor(update.target.relation);
  if (!target) return IrResult::failure(std::move(target).error());
  out.target = std::move(target).value();
  out.assignments.reserve(update.assignments.size());
  // Assignments cannot fail, so nothing after the target lowering can stop the update.
  for (const AstAssignment& assignment : update.assignments) out.assignments.push_back(lower_assignment(assignment));
  out.selection = optional_ref(update.selection);
  out.sql = std::string(sql);
  return QueryIr{std::move(out)};
}

}  // namespace

Expected<QueryIr, ParseError> parse_query_to_ir(std::string_view sql) {
  auto statement = parse_query_with_dialect(sql, SqlDialect::DuckDb);
  if (!statement) return IrResult::failure(std::move(statement).error());
  // The same text is passed on, so every variant's sql field equals the input.
  return lower_statement(statement.value(), sql);
}

// Tries query, then insert, then update; DELETE and every other kind become a passthrough.
Expected<QueryIr, ParseError> lower_statement(const AstStatement& statement, std::string_view sql) {
  if (const auto* query = statement.as<AstQuery>()) return lower_query(*query, sql);
  if (const auto* insert = statement.as<AstInsert>()) return lower_insert(*insert, sql);
  if (const auto* update = statement.as<AstUpdate>()) return lower_update(*update, sql);
  return passthrough(std::string(passthrough_kind(statement)), sql);
}

Expected<QueryIr, ParseError> lower_query(const AstQuery& query, std::string_view sql) {
  QuorvelSelect out;
  if (query.with) {
    out.ctes.reserve(query.with->ctes.size());
    // Only CTE names are kept; their bodies are never lowered, so a table inside one cannot fail
    // the query.
    for (const AstCommonTableExpr& cte : query.with->ctes) out.ctes.push_back(cte.alias.name.value);
  }
  const AstSelectBlock* select = query.body ? query.body->as<AstSelectBlock>() : nullptr;
  if (select == nullptr) {
    // Without a body the kind is just "query::"; otherwise the body's debug dump follows it.
    std::string kind = "query::";
    if (query.body) kind += debug_dump(*query.body);
    return passthrough(std::move(kind), sql);
  }
  if (!query.order_by.empty()) {
    // All ORDER BY items go into one string, so order_by holds at most one element: items x and y
    // give "ORDER BY x, y".
    std::string clause = "ORDER BY ";
    for (size_t i = 0; i < query.order_by.size(); ++i) {
      if (i > 0) clause += ", ";
      print(query.order_by[i], clause);
    }
    out.order_by.push_back(std::move(clause));
  }
  // LIMIT comes from the query, not from the select block.
  out.limit = optional_ref(query.limit);
  out.from.reserve(select->from.size());
  for (const AstFromEntry& entry : select->from) {
    auto item = lower_table_with_joins(entry);
    // The first FROM entry that cannot be lowered fails the whole query, before the projection or
    // any later clause is read.
    if (!item) return IrResult::failure(std::move(item).error());
    out.from.push_back(std::move(item).value());
  }
  out.projection.reserve(select->projection.size());
  for (const AstSelectListItem& item : select->projection) out.projection.push_back(lower_projection(item));
  out.selection = optional_ref(select->selection);
  out.having = optional_ref(select->having);
  // Any other grouping kind leaves group_by empty, and is_aggregation_with then treats the select
  // as ungrouped.
  if (select->group_by.kind == AstGroupByKind::Expressions) {
    out.group_by.reserve(select->group_by.exprs.size());
    for (const AstExpr& e : select->group_by.exprs) out.group_by.push_back(expr_to_ref(e));
  }
  out.sql = std::string(sql);
  // DISTINCT ON counts as distinct; its ON expressions are not recorded.
  out.distinct = select->distinct.kind == AstDistinctKind::Distinct || select->distinct.kind == AstDistinctKind::DistinctOn;
  return QueryIr{QueryIr::Select{std::move(out)}};
}

ProjectionItem lower_projection(const AstSelectListItem& item) {
  switch (item.kind) {
    case AstSelectItemKind::UnnamedExpr:
      return ProjectionItem{expr_to_ref(item.expr), std::nullopt};
    case AstSelectItemKind::ExprWithAlias:
      return ProjectionItem{expr_to_ref(item.expr), item.alias.value};
    case AstSelectItemKind::Wildcard:
    case AstSelectItemKind::QualifiedWildcard:
      break;
  }
  // A wildcard keeps its printed item text as the expression and has no alias.
  return ProjectionItem{ExprRef{to_sql(item)}, std::nullopt};
}

Expected<TableRef, ParseError> lower_table_factor(const AstTableSource& source) {
  if (const auto* named = source.as<AstNamedTable>()) return TableRef{to_sql(named->name), alias_value(named->alias)};
  // A derived table without a subquery falls through to the failure below.
  if (const auto* derived = source.as<AstDerivedTable>(); derived != nullptr && derived->subquery) {
    std::string name = "(";
    print(*derived->subquery, name);
    name += ')';
    return TableRef{std::move(name), alias_value(derived->alias)};
  }
  return Expected<TableRef, ParseError>::failure(ParseError::unsupported("table factor " + debug_dump(source)));
}

Expected<FromItem, ParseError> lower_table_with_joins(const AstFromEntry& entry) {
  auto base = lower_table_factor(entry.relation);
  if (!base) return Expected<FromItem, ParseError>::failure(std::move(base).error());
  FromItem item;
  // The base table's name and alias are copied here, before the base is moved into tables.
  item.relation = base->name;
  item.alias = base->alias;
  // One slot per join plus one for the base table.
  item.tables.reserve(entry.joins.size() + 1);
  item.tables.push_back(std::move(base).value());
  item.joins.reserve(entry.joins.size());
  for (const AstJoin& join : entry.joins) {
    // A source the model cannot name (UNNEST, a table function ...) is left out of the tables
    // but keeps its join.
    if (auto joined = lower_table_factor(join.relation)) item.tables.push_back(std::move(joined).value());
    // The join is recorded even when its source failed to lower, so joins can outnumber the joined
    // entries in tables.
    item.joins.push_back(JoinRef{to_sql(join.relation), join_constraint_sql(join.kind)});
  }
  return item;
}

std::optional<std::string> join_constraint_sql(const AstJoinKind& kind) {
  // Cross and APPLY joins have no constraint, whatever the constraint field holds.
  switch (kind.op) {
    case AstJoinOperator::Cross:
    case AstJoinOperator::CrossApply:
    case AstJoinOperator::OuterApply:
      return std::nullopt;
    default:
      break;
  }
  if (const auto* on = std::get_if<AstJoinOn>(&kind.constraint)) {
    // An ON without an expression gives no constraint.
    if (!on->expr) return std::nullopt;
    return to_sql(*on->expr);
  }
  if (const auto* using_ = std::get_if<AstJoinUsing>(&kind.constraint)) {
    std::string text = "USING (";
    for (size_t i = 0; i < using_->columns.size(); ++i) {
      if (i > 0) text += ", ";
      // Only each column's unquoted value is used, so a quoted column is printed bare.
      text += using_->columns[i].value;
    }
    text += ')';
    return text;
  }
  if (std::holds_alternative<AstJoinNatural>(kind.constraint)) return std::string("NATURAL");
  // Any other constraint kind gives none.
  return std::nullopt;
}

Assignment lower_assignment(const AstAssignment& assignment) {
  std::string target;
  // A tuple assignment wraps its targets in parentheses, so targets a and b give "(a, b)"; a
  // non-tuple target is printed bare.
  if (assignment.tuple) target += '(';
  for (size_t i = 0; i < assignment.targets.size(); ++i) {
    if (i > 0) target += ", ";
    print(assignment.targets[i], target);
  }
  if (assignment.tuple) target += ')';
  return Assignment{std::move(target), expr_to_ref(assignment.value)};
}

ExprRef expr_to_ref(const AstExpr& expr) { return ExprRef{to_sql(expr)}; }

std::vector<std::string> QuorvelSelect::visible_tables() const {
  std::vector<std::string> out;
  for (const FromItem& item : from) {
    // A join whose source did not lower contributes nothing, since only entries in tables are
    // walked.
    for (const TableRef& table : item.tables) out.push_back(table.alias ? *table.alias : table.name);
  }
  return out;
}

std::vector<std::string> QuorvelSelect::direct_base_tables() const {
  std::vector<std::string> out;
  for (const FromItem& item : from) {
    for (const TableRef& table : item.tables) out.push_back(table.name);
  }
  return out;
}

bool QuorvelSelect::is_aggregation_with(const AggregateRegistry& registry) const {
  // Any GROUP BY expression list makes the select aggregating before any projection is parsed.
  if (!group_by.empty()) return true;
  for (const ProjectionItem& item : projection) {
    // Each projection text is parsed again with DuckDB's grammar. A wildcard item is rejected by
    // that parse and counts as no aggregate.
    auto parsed = parse_projection_expr(item.expr.sql, DialectContext::duckdb());
    // A windowed call is evaluated per row; casts and every other expression are searched.
    if (parsed && contains_aggregate_call(parsed.value(), registry, /*windowed_counts=*/false)) return true;
  }
  return false;
}

std::vector<std::string> QueryIr::direct_base_tables() const {
  if (const auto* select = std::get_if<Select>(&value)) return select->select.direct_base_tables();
  if (const auto* insert = std::get_if<InsertSelect>(&value)) {
    // An empty source box gives just the target table.
    std::vector<std::string> out = insert->source ? insert->source->direct_base_tables() : std::vector<std::string>{};
    out.push_back(insert->table.name);
    return out;
  }
  if (const auto* update = std::get_if<Update>(&value)) {
    // The target comes first, then every lowered table of the FROM entries in order.
    std::vector<std::string> out{update->target.name};
    for (const FromItem& item : update->from) {
      for (const TableRef& table : item.tables) out.push_back(table.name);
    }
    return out;
  }
  return {};
}

const std::string& QueryIr::sql() const {
  // The Select case returns directly. The visit covers every alternative: it reaches into the
  // nested select for Select and reads the sql field for the others.
  if (const auto* select = std::get_if<Select>(&value)) return select->select.sql;
  return std::visit(
      [](const auto& v) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Select>) {
          return v.select.sql;
        } else {
          return v.sql;
        }
      },
      value);
}

}  // namespace quorvel::sql
