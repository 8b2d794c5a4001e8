/*
 * Compiles a policy's dimension join plan in two passes over the constraint's equalities.
 * compile_dimension_join_plan first gathers the dimension keys (each dimension table plus every
 * alias naming one). collect_dimension_join_graph then walks the constraint, storing
 * dimension-to-source links in DimensionSourceLinks (first per key) and dimension-to-dimension
 * equalities as edges. dimension_table_targets finally turns each dimension table into a target
 * holding positions in those links and edges. The targets therefore depend on the collection being
 * complete.
 */
#include "quorvel-core/policy/dimension_plan.h"

#include "quorvel-core/policy/predicate_walk.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/printer.h"

namespace quorvel::policy {

namespace {

using names::TableKey;
using sql_syntax::AstBinaryOp;
using sql_syntax::AstBinaryOperator;
using sql_syntax::AstCompoundIdent;
using sql_syntax::AstExpr;
using sql_syntax::AstFunctionCall;

// The key of the table a column reference of two or more parts belongs to (its first part).
std::optional<TableKey> column_table_key(const AstExpr& expr) {
  // Only a qualified reference of two or more parts counts; a bare column such as amount gives
  // nothing, and p.emp_id gives the key of p.
  const auto* compound = expr.as<AstCompoundIdent>();
  if (compound == nullptr || compound->parts.size() < 2) return std::nullopt;
  return TableKey::from_source(sql_syntax::to_sql(compound->parts.front()));
}

// A linear scan with names::table_keys_match instead of a set lookup, so a key that names the same
// table as a source without being equal to its key still counts.
bool names_a_source(const TableKey& key, const TableKeySet& source_keys) {
  for (const TableKey& source : source_keys) {
    if (names::table_keys_match(key, source)) return true;
  }
  return false;
}

// Null when the call has no argument list or an empty one, so min() is rejected by the caller.
const AstExpr* first_argument_expr(const AstFunctionCall& call) {
  const sql_syntax::AstFunctionArgList* list = call.arg_list();
  if (list == nullptr || list->args.empty()) return nullptr;
  return list->args.front().expr();
}

}  // namespace

// The index stored is entries_.size() before the push, which is exactly the position the new entry
// takes; on a repeated key neither container changes, so the first link wins.
bool DimensionSourceLinks::insert_first(TableKey key, AstExpr equality) {
  auto [it, fresh] = index_.try_emplace(key, entries_.size());
  if (!fresh) return false;
  entries_.emplace_back(std::move(key), std::move(equality));
  return true;
}

// The pointer is into entries_ and stays valid only until a later insert_first grows the vector.
const AstExpr* DimensionSourceLinks::find(const TableKey& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::optional<size_t> DimensionSourceLinks::index_of(const TableKey& key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::vector<DimensionTableTarget> dimension_table_targets(std::span<const std::string> dimension_tables,
                                                          const TextMap& dimension_aliases,
                                                          const DimensionSourceLinks& source_links,
                                                          std::span<const DimensionJoinEdge> edges) {
  std::vector<DimensionTableTarget> out;
  out.reserve(dimension_tables.size());
  for (const std::string& name : dimension_tables) {
    DimensionTableTarget& target = out.emplace_back();
    target.name = name;
    // scope_keys[0] is always the name's own key; each alias naming the table follows, in the
    // iteration order of the alias map.
    target.scope_keys.push_back(TableKey::from_source(name));
    for (const TextMap::Entry& entry : dimension_aliases) {
      if (!text::ascii_iequals(entry.second, name)) continue;
      // Only the first matching alias becomes the alias, but every matching alias still joins
      // scope_keys.
      if (!target.alias) target.alias = entry.first;
      target.scope_keys.push_back(TableKey::from_source(entry.first));
    }
    // When an alias exists it was pushed right after the name's key, so index 1 is the first
    // alias's key; e.g. payroll with alias p gives key p.
    target.key = target.alias ? target.scope_keys[1] : target.scope_keys[0];
    target.source_link = source_links.index_of(target.key);
    if (target.source_link) {
      // Links are always written dimension column = source column, so the dimension's key column
      // is the left side.
      target.link_key_column =
          dimension_key_columns(source_links.entries()[*target.source_link].second, name, dimension_aliases).left;
    }
    for (size_t i = 0; i < edges.size(); ++i) {
      // Edges are matched to the target by exact key equality, not table_keys_match;
      // edge_key_columns is kept parallel to edges.
      if (edges[i].left_table == target.key || edges[i].right_table == target.key) {
        target.edges.push_back(i);
        target.edge_key_columns.push_back(dimension_key_columns(edges[i].equality, name, dimension_aliases));
      }
    }
  }
  // A second pass, because positions j refer to the whole list, which exists only after the first
  // loop.
  for (DimensionTableTarget& target : out) {
    for (size_t j = 0; j < out.size(); ++j) {
      for (const TableKey& key : target.scope_keys) {
        if (names::table_keys_match(key, out[j].scope_keys.front())) {
          target.read_when_joined.push_back(j);
          // Stops at the first matching scope key so each position j is added at most once.
          break;
        }
      }
    }
  }
  return out;
}

std::optional<std::string> dimension_key_column(const AstExpr& side, std::string_view name,
                                                const TextMap& dimension_aliases) {
  const auto* ref = side.as<AstCompoundIdent>();
  if (ref == nullptr || ref->parts.size() < 2) return std::nullopt;
  std::string_view qualifier = ref->parts[0].value;
  // The qualifier is resolved through the alias map once; e.g. p.emp_id with p mapped to payroll
  // is compared as payroll.
  if (const std::string* table = dimension_aliases.find(qualifier)) qualifier = *table;
  if (!text::ascii_iequals(qualifier, name)) return std::nullopt;
  return names::normalize_key(ref->parts[1].value);
}

DimensionKeyColumns dimension_key_columns(const AstExpr& equality, std::string_view name,
                                          const TextMap& dimension_aliases) {
  const auto* binary = equality.as<AstBinaryOp>();
  // A non-equality gives both sides empty.
  if (binary == nullptr || binary->op != AstBinaryOperator::Eq) return {};
  return DimensionKeyColumns{dimension_key_column(*binary->left, name, dimension_aliases),
                             dimension_key_column(*binary->right, name, dimension_aliases)};
}

std::optional<std::pair<TableKey, AstExpr>> dimension_equality_side(const AstExpr& expr,
                                                                    const TableKeySet& dimension_keys) {
  std::optional<TableKey> key = column_table_key(expr);
  if (!key || !dimension_keys.contains(*key)) return std::nullopt;
  return std::pair<TableKey, AstExpr>(std::move(*key), expr);
}

std::optional<AstExpr> source_join_equivalence_expr(const AstExpr& expr, const TableKeySet& source_keys) {
  const AstExpr* column = &expr;
  if (const auto* call = expr.as<AstFunctionCall>()) {
    // Compared in lower case, so MAX(s.id) is unwrapped like max(s.id); every other function
    // rejects the side.
    const std::string name = text::ascii_lower(sql::function_name(*call));
    if (name != "min" && name != "max") return std::nullopt;
    column = first_argument_expr(*call);
    if (column == nullptr) return std::nullopt;
  }
  std::optional<TableKey> key = column_table_key(*column);
  if (!key || !source_keys.contains(*key)) return std::nullopt;
  // For max(s.id) the result is s.id itself, without the call.
  return *column;
}

std::optional<std::pair<TableKey, AstExpr>> dimension_equality_pair(const AstExpr& left, const AstExpr& right,
                                                                    const TableKeySet& dimension_keys,
                                                                    const TableKeySet& source_keys) {
  // Tried with the dimension on either side. The equality is rebuilt rather than copied, so the
  // dimension column always ends up on the left and any min / max wrapper is dropped: max(s.id) =
  // d.k becomes d.k = s.id.
  auto link = [&](const AstExpr& dimension_side,
                  const AstExpr& source_side) -> std::optional<std::pair<TableKey, AstExpr>> {
    std::optional<TableKey> key = column_table_key(dimension_side);
    if (!key || !dimension_keys.contains(*key)) return std::nullopt;
    std::optional<AstExpr> source = source_join_equivalence_expr(source_side, source_keys);
    if (!source) return std::nullopt;
    return std::pair<TableKey, AstExpr>(std::move(*key),
                                        AstExpr(AstBinaryOp(dimension_side, AstBinaryOperator::Eq, std::move(*source))));
  };
  if (auto found = link(left, right)) return found;
  return link(right, left);
}

void collect_dimension_join_graph(const AstExpr& expr, const TableKeySet& dimension_keys,
                                  const TableKeySet& source_keys, DimensionSourceLinks& source_links,
                                  std::vector<DimensionJoinEdge>& edges) {
  // Links and edges are recorded in walk order (pre-order).
  sql_syntax::walk_expr(kDimensionJoinWalk, expr, [&](const AstExpr& node) {
    if (const auto* unary = node.as<sql_syntax::AstUnaryOp>()) {
      // Nothing under NOT can link a dimension: the equality is negated.
      return unary->op == sql_syntax::AstUnaryOperator::Not ? sql_syntax::WalkStep::Skip : sql_syntax::WalkStep::Enter;
    }
    const auto* op = node.as<AstBinaryOp>();
    // A non-equality operator is entered so that equalities nested under AND / OR are still
    // reached.
    if (op == nullptr || op->op != AstBinaryOperator::Eq) return sql_syntax::WalkStep::Enter;
    if (auto link = dimension_equality_pair(*op->left, *op->right, dimension_keys, source_keys)) {
      source_links.insert_first(std::move(link->first), std::move(link->second));
      // A linked equality is not entered further.
      return sql_syntax::WalkStep::Skip;
    }
    std::optional<TableKey> left_key = column_table_key(*op->left);
    std::optional<TableKey> right_key = column_table_key(*op->right);
    // An edge needs both sides to be dimension columns; an equality with only one dimension side,
    // or none, is recorded nowhere.
    if (left_key && right_key && dimension_keys.contains(*left_key) && dimension_keys.contains(*right_key)) {
      const bool left_names_source = names_a_source(*left_key, source_keys);
      const bool right_names_source = names_a_source(*right_key, source_keys);
      edges.push_back(DimensionJoinEdge{node, std::move(*left_key), std::move(*right_key), left_names_source,
                                        right_names_source});
    }
    // Every equality that is not a link ends here too, so the sides of an equality are never
    // walked.
    return sql_syntax::WalkStep::Skip;
  });
}

std::optional<DimensionJoinPlan> compile_dimension_join_plan(const AstExpr& constraint,
                                                             std::span<const std::string> dimension_tables,
                                                             const TextMap& dimension_aliases,
                                                             const TableKeySet& source_keys) {
  // Without dimension tables there is nothing to join, whatever the constraint says.
  if (dimension_tables.empty()) return std::nullopt;
  TableKeySet dimension_keys;
  dimension_keys.reserve(dimension_tables.size() + dimension_aliases.size());
  for (const std::string& table : dimension_tables) dimension_keys.insert(TableKey::from_source(table));
  for (const auto& [alias, table] : dimension_aliases) {
    for (const std::string& dimension : dimension_tables) {
      // An alias is a dimension key only when its table names a dimension table; the break keeps
      // it from being inserted again for a second match.
      if (text::ascii_iequals(table, dimension)) {
        dimension_keys.insert(TableKey::from_source(alias));
        break;
      }
    }
  }
  DimensionJoinPlan plan;
  // Links and edges must be complete before the targets are built, since targets store positions
  // into them.
  collect_dimension_join_graph(constraint, dimension_keys, source_keys, plan.source_links, plan.edges);
  plan.tables = dimension_table_targets(dimension_tables, dimension_aliases, plan.source_links, plan.edges);
  return plan;
}

}  // namespace quorvel::policy
