#include "quorvel-core/rewriter/dimensions.h"

#include <cstdint>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/predicate_walk.h"
#include "quorvel-core/policy/preprocess.h"
#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/expr_walk.h"
#include "sql-syntax/printer.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using names::TableKey;
using policy::DimensionJoinPlan;
using policy::TableKeySet;
using policy::TextMap;
using sql_syntax::AstBinaryOp;
using sql_syntax::AstBinaryOperator;
using sql_syntax::AstCompoundIdent;
using sql_syntax::AstExpr;
using sql_syntax::AstFromEntry;
using sql_syntax::AstIdent;
using sql_syntax::AstSelectBlock;
using sql_syntax::AstTableSource;
using sql_syntax::Box;

namespace {

std::string warning(std::string_view head, std::string_view name, std::string_view tail) {
  std::string text;
  text.reserve(head.size() + name.size() + tail.size());
  text.append(head).append(name).append(tail);
  return text;
}

constexpr std::string_view kJoinedTail =
    "' is joined for policy evaluation; query output multiplicity may increase if dimension cardinality or key "
    "relationships change";
constexpr std::string_view kNotUniqueTail =
    "' join uses constraint equality but the dimension key column is not marked unique in the catalog; rows may "
    "duplicate if the relationship is not one-to-one";
constexpr std::string_view kNoLinkTail =
    "' was not joined: no equality link to the query or another dimension in the policy constraint and catalog "
    "row count is not 1";

// The key of a column reference's qualifier (every part but the column), or nothing for a bare
// name.
std::optional<TableKey> qualifier_key(const AstCompoundIdent& ref) {
  if (ref.parts.size() < 2) return std::nullopt;
  if (ref.parts.size() == 2) return TableKey::from_source(sql_syntax::to_sql(ref.parts.front()));
  std::string qualifier;
  for (size_t i = 0; i + 1 < ref.parts.size(); ++i) {
    if (i > 0) qualifier += '.';
    qualifier += sql_syntax::to_sql(ref.parts[i]);
  }
  return TableKey::from_source(qualifier);
}

// The names under which a FROM entry's tables can be referred to.
void add_exposed_names(const AstTableSource& source, TableKeySet& out) {
  if (const auto* named = source.as<sql_syntax::AstNamedTable>()) {
    if (named->alias) {
      out.insert(TableKey::from_source(named->alias->name.value));
    } else {
      out.insert(TableKey::from_object_name(named->name));
      if (named->name.parts.size() > 1) out.insert(TableKey::from_source(sql_syntax::to_sql(named->name.parts.back())));
    }
    return;
  }
  if (const auto* nested = source.as<sql_syntax::AstNestedJoin>()) {
    if (nested->alias) out.insert(TableKey::from_source(nested->alias->name.value));
    if (nested->entry) {
      add_exposed_names(nested->entry->relation, out);
      for (const sql_syntax::AstJoin& join : nested->entry->joins) add_exposed_names(join.relation, out);
    }
    return;
  }
  std::visit(
      [&](const auto& node) {
        if constexpr (requires { node.alias; }) {
          if (node.alias) out.insert(TableKey::from_source(node.alias->name.value));
        }
      },
      source.node);
}

// The FROM entry a join ON `on` belongs to: the first one holding a table the condition names,
// else the last one.
size_t join_target_entry(const AstSelectBlock& select, const AstExpr& on) {
  const size_t last = select.from.size() - 1;
  if (last == 0) return 0;
  TableKeySet named;
  sql_syntax::walk_expr(policy::kDimensionJoinWalk, on, [&](const AstExpr& e) {
    if (const auto* ref = e.as<AstCompoundIdent>()) {
      if (auto key = qualifier_key(*ref)) named.insert(std::move(*key));
    }
    return sql_syntax::WalkStep::Enter;
  });
  if (named.empty()) return last;
  for (size_t i = 0; i < last; ++i) {
    TableKeySet exposed;
    add_exposed_names(select.from[i].relation, exposed);
    for (const sql_syntax::AstJoin& join : select.from[i].joins) add_exposed_names(join.relation, exposed);
    for (const TableKey& key : named) {
      if (exposed.contains(key)) return i;
    }
  }
  return last;
}

// The equality to join a dimension on, and whether it links the dimension to a source (whose
// side then names the source as the block does).
struct FoundEquality {
  AstExpr equality;
  bool source_link = false;
};

std::optional<FoundEquality> find_equality(const DimensionJoinPlan& plan, const TableKey& key,
                                           const sql::OrderedTableKeySet& joined) {
  if (const AstExpr* link = plan.source_links.find(key)) return FoundEquality{*link, true};
  for (const policy::DimensionJoinEdge& edge : plan.edges) {
    if (edge.left_table == key && joined.contains_matching(edge.right_table)) {
      return FoundEquality{edge.equality, false};
    }
    if (edge.right_table == key && joined.contains_matching(edge.left_table)) {
      return FoundEquality{reverse_equality(edge.equality), false};
    }
  }
  return std::nullopt;
}

// The names of a SELECT block that the dimension joins ask about, as the block stood before
// any of them: what TableScope::visible_tables collects (the keys of the tables the block
// reads, those inside its derived tables and the keys of derived tables' aliases included,
// and the alias of each named table under the table's key, a later alias of a table replacing
// the earlier in place), held as texts and copies. A block names a handful of tables, and
// each dimension join asks about them a few times: no key is interned, nothing allocated for
// a short name, and an alias's own key is made once rather than at every question. Copies,
// because the joins appended to the block may move its table sources.
class BlockNames {
 public:
  explicit BlockNames(const AstSelectBlock& select) {
    for (const AstFromEntry& entry : select.from) {
      add(entry.relation);
      for (const sql_syntax::AstJoin& join : entry.joins) add(join.relation);
    }
  }

  // A table of the block names the same table as the key `key` (names::table_keys_match).
  bool reads_matching(std::string_view key) const {
    for (const std::string& table : tables_) {
      if (names::table_key_texts_match(table, key)) return true;
    }
    return false;
  }
  // The key of one of the block's aliases names the same table as the key `key`.
  bool alias_key_matching(std::string_view key) const {
    for (const Alias& alias : aliases_) {
      if (names::table_key_texts_match(alias.key, key)) return true;
    }
    return false;
  }

  // The source side of a link is written with the source's table name; a block that aliases
  // the source only knows it by the alias. The side of a link is a column reference: a plain
  // t.c takes the alias in place here, as rewrite_column_qualifiers does it; anything else
  // goes through that renaming with the aliases as the block's scope holds them.
  void name_source_side(AstExpr& equality) const {
    auto* binary = equality.as<AstBinaryOp>();
    if (binary == nullptr || aliases_.empty()) return;
    if (auto* ref = binary->right->as<AstCompoundIdent>(); ref != nullptr && ref->parts.size() == 2) {
      TableKey::PlainKeyBuffer buffer;
      if (const std::optional<std::string_view> key =
              TableKey::plain_parts_key_text(std::span<const AstIdent>(ref->parts.data(), 1), buffer)) {
        if (const AstIdent* alias = alias_of(*key)) {
          AstIdent& qualifier = ref->parts.front();
          qualifier.value = alias->value;
          qualifier.quote_style = alias->quote_style;
          qualifier.span = {};
        }
        return;
      }
    }
    names::AliasByBase by_base;
    for (const Alias& alias : aliases_) {
      by_base.insert(TableKey::from_normalized(names::SharedString::make(base(alias))), alias.ident);
    }
    rewrite_column_qualifiers(*binary->right, by_base);
  }

  // The table keys as one ordered set (TableScope::tables).
  sql::OrderedTableKeySet table_keys() const {
    sql::OrderedTableKeySet keys;
    for (const std::string& table : tables_) keys.insert(TableKey::from_normalized(names::SharedString::make(table)));
    return keys;
  }
  // Each alias as written, in the order its table was first met.
  template <class Visit>
  void for_each_alias(Visit&& visit) const {
    for (const Alias& alias : aliases_) visit(alias.ident);
  }

 private:
  struct Alias {
    size_t table;    // the key of the table it names, in tables_ (the first table met of that key)
    AstIdent ident;  // as written, span cleared
    std::string key;   // normalize_key of its text
  };

  // TableScope's add_source, without what only a full scope records.
  void add(const AstTableSource& source) {
    if (const auto* named = source.as<sql_syntax::AstNamedTable>()) {
      TableKey::PlainKeyBuffer buffer;
      if (const std::optional<std::string_view> plain = TableKey::plain_object_key_text(named->name, buffer)) {
        tables_.emplace_back(*plain);
      } else {
        tables_.emplace_back(TableKey::from_object_name(named->name).text());
      }
      if (named->alias) add_alias(tables_.size() - 1, named->alias->name);
    } else if (const auto* derived = source.as<sql_syntax::AstDerivedTable>()) {
      if (derived->alias) tables_.emplace_back(TableKey::from_source(derived->alias->name.value).text());
      if (!derived->subquery || !derived->subquery->body) return;
      if (const auto* inner = derived->subquery->body->as<AstSelectBlock>()) {
        for (const AstFromEntry& entry : inner->from) {
          add(entry.relation);
          for (const sql_syntax::AstJoin& join : entry.joins) add(join.relation);
        }
      }
    } else if (const auto* nested = source.as<sql_syntax::AstNestedJoin>()) {
      if (!nested->entry) return;
      add(nested->entry->relation);
      for (const sql_syntax::AstJoin& join : nested->entry->joins) add(join.relation);
    }
  }

  // The alias `ident` of the table tables_[table].
  void add_alias(size_t table, const AstIdent& ident) {
    TableKey::PlainKeyBuffer buffer;
    const std::optional<std::string_view> plain =
        TableKey::plain_parts_key_text(std::span<const AstIdent>(&ident, 1), buffer);
    for (Alias& alias : aliases_) {
      if (base(alias) == tables_[table]) {
        alias.ident = AstIdent{ident.value, ident.quote_style, {}};
        alias.key = plain ? std::string(*plain) : names::normalize_key(ident.value);
        return;
      }
    }
    aliases_.push_back(Alias{table, AstIdent{ident.value, ident.quote_style, {}},
                             plain ? std::string(*plain) : names::normalize_key(ident.value)});
  }
  std::string_view base(const Alias& alias) const { return tables_[alias.table]; }

  // AliasByBase's lookup: the alias of the table under `key`, else of the first table met
  // that names the same one.
  const AstIdent* alias_of(std::string_view key) const {
    for (const Alias& alias : aliases_) {
      if (base(alias) == key) return &alias.ident;
    }
    for (const Alias& alias : aliases_) {
      if (names::table_key_texts_match(base(alias), key)) return &alias.ident;
    }
    return nullptr;
  }

  absl::InlinedVector<std::string, 4> tables_;
  absl::InlinedVector<Alias, 4> aliases_;
};

// Where append_dimension_join puts a join ON `on` (none: ON true), made ready for its table
// source: the FROM entry of a block without FROM (the condition is then dropped), else the
// relation of a new LEFT JOIN. The condition is already in its node, so it is made once where
// the join keeps it, and the source is built straight into the slot (an empty named table).
AstTableSource& append_join_slot(AstSelectBlock& select, Box<AstExpr> on) {
  if (select.from.empty()) return select.from.emplace_back().relation;
  const size_t target = on ? join_target_entry(select, *on) : select.from.size() - 1;
  if (!on) on = AstExpr(sql_syntax::AstLiteral::boolean_value(true));
  return sql::append_left_join_on(select.from[target].joins.vec(), std::move(on)).relation;
}

// dimension_side_is_unique_key, with the key of the dimension's name when it is made already.
bool side_is_unique_key(const AstExpr& side, std::string_view name, const TableKey* name_key, const TextMap& aliases,
                        const policy::TableCatalog& catalog) {
  const auto* ref = side.as<AstCompoundIdent>();
  if (ref == nullptr || ref->parts.size() < 2) return false;
  std::string_view qualifier = ref->parts[0].value;
  if (const std::string* table = aliases.find(qualifier)) qualifier = *table;
  if (!text::ascii_iequals(qualifier, name)) return false;
  return name_key != nullptr ? catalog.is_unique_column(*name_key, ref->parts[1].value)
                             : catalog.is_unique_column(name, ref->parts[1].value);
}

// The decision of plan_dimension_join, with the key of the dimension's name when it is made
// already: false when the dimension is not joined, else true with the join's warnings appended
// to `warnings`.
bool plan_join_warnings(std::string_view name, const TableKey* name_key, std::optional<std::string_view> alias,
                        const AstExpr* equality, const policy::TableCatalog& catalog, const TextMap& aliases,
                        std::vector<std::string>& warnings) {
  if (equality != nullptr) {
    const auto* binary = equality->as<AstBinaryOp>();
    const bool unique_key = binary != nullptr && binary->op == AstBinaryOperator::Eq &&
                            (side_is_unique_key(*binary->left, name, name_key, aliases, catalog) ||
                             side_is_unique_key(*binary->right, name, name_key, aliases, catalog));
    if (!unique_key) warnings.push_back(warning("Dimension '", name, kNotUniqueTail));
    warnings.push_back(warning("Dimension '", name, kJoinedTail));
    return true;
  }
  const bool one_row = (alias && catalog.table_row_count(*alias) == 1) || catalog.table_row_count(name) == 1;
  if (!one_row) return false;
  warnings.push_back(warning("Dimension '", name, kJoinedTail));
  return true;
}

// What the dimension-table joins ask of the block and of the joins made before them: whether
// a dimension is read already (one of its scope keys names a table the block reads or a
// dimension joined here), and whether a key is linked (it names a table the block reads, an
// alias the block gives, a source of the policy, or a dimension joined here). Joins are only
// appended, so an answer about the block stays true: the block is asked once per edge side and
// once per dimension, and every join adds only its own keys to what later questions look at.
class DimensionJoinState {
 public:
  DimensionJoinState(const BlockNames& block, std::span<const std::string> sources, size_t edge_count,
                     std::span<const policy::DimensionTableTarget> targets)
      : block_(block), sources_(sources), targets_(targets), edge_sides_(2 * edge_count, kUnknown) {}

  // The block reads a table under one of the target's scope keys (before any join here).
  bool block_reads(const policy::DimensionTableTarget& target) const {
    for (const TableKey& k : target.scope_keys) {
      if (block_.reads_matching(k.text())) return true;
    }
    return false;
  }
  // A dimension joined here is the target's table: its name's key names the same table as one
  // of the target's scope keys (the plan lists those dimensions).
  bool joined_reads(const policy::DimensionTableTarget& target) const {
    for (const policy::DimensionTableTarget* joined : joined_) {
      const auto position = static_cast<size_t>(joined - targets_.data());
      for (size_t j : target.read_when_joined) {
        if (j == position) return true;
      }
    }
    return false;
  }
  // Side `side` (0: left) of `edge`, the plan's edge number `index`, is linked.
  bool linked(const policy::DimensionJoinEdge& edge, size_t index, size_t side) {
    const TableKey& key = side == 0 ? edge.left_table : edge.right_table;
    uint8_t& known = edge_sides_[2 * index + side];
    if (known == kUnknown) {
      known = (side == 0 ? edge.left_names_source : edge.right_names_source) || block_names(key) ? kYes : kNo;
    }
    if (known == kYes) return true;
    for (const policy::DimensionTableTarget* joined : joined_) {
      if (names::table_key_texts_match(key.text(), joined->key.text())) return true;
    }
    return false;
  }
  void add_joined(const policy::DimensionTableTarget& target) { joined_.push_back(&target); }
  // block_reads gave false for the target: none of its scope keys names a table of the block.
  void add_unread(const policy::DimensionTableTarget& target) { unread_.push_back(&target); }

  // Every key a later link may name, as one set: the block's tables, its aliases, the policy's
  // sources, then the dimensions joined here, in that order.
  sql::OrderedTableKeySet linkable_keys() const {
    sql::OrderedTableKeySet keys = block_.table_keys();
    block_.for_each_alias([&](const AstIdent& alias) { keys.insert(TableKey::from_source(alias.value)); });
    for (const std::string& source : sources_) keys.insert(TableKey::from_source(source));
    for (const policy::DimensionTableTarget* joined : joined_) keys.insert(joined->key);
    return keys;
  }

 private:
  static constexpr uint8_t kUnknown = 0, kNo = 1, kYes = 2;

  // `key` names the same table as a table the block reads or an alias it gives (whether it
  // names a source the plan settled).
  bool block_names(const TableKey& key) const {
    if (!found_unread(key) && block_.reads_matching(key.text())) return true;
    return block_.alias_key_matching(key.text());
  }

  // `key` is a scope key of a target the block was found not to read, so it names no table of
  // the block (the dimension keys on the edges are such keys, for every dimension to be joined).
  bool found_unread(const TableKey& key) const {
    for (const policy::DimensionTableTarget* target : unread_) {
      for (const TableKey& k : target->scope_keys) {
        if (k == key) return true;
      }
    }
    return false;
  }

  const BlockNames& block_;
  std::span<const std::string> sources_;
  std::span<const policy::DimensionTableTarget> targets_;  // every target the state is asked about
  absl::InlinedVector<const policy::DimensionTableTarget*, 8> unread_;
  absl::InlinedVector<uint8_t, 16> edge_sides_;
  absl::InlinedVector<const policy::DimensionTableTarget*, 8> joined_;
};

// A join planned for a dimension table: ON the equality (none: ON true), and whether a side of
// it is a unique key of the dimension.
struct TableJoinLink {
  Box<AstExpr> equality;
  bool unique_key = false;
};

// The catalog marks one of `columns` (the dimension's columns of an equality) unique.
bool has_unique_key_column(const policy::DimensionKeyColumns& columns, const TableKey& name_key,
                           const policy::TableCatalog& catalog) {
  return (columns.left && catalog.is_unique_column_key(name_key, *columns.left)) ||
         (columns.right && catalog.is_unique_column_key(name_key, *columns.right));
}

// find_equality for a dimension table whose link and edges the plan lists already (the edges
// left out are those without its key on either side, which that scan passes over), made into
// the condition the block joins on: a source link names the source as the block does. Whether
// the join is on a unique key is decided as plan_join_warnings does, on the columns the plan
// found; only the source side of a link, named per block, is looked at here.
std::optional<TableJoinLink> table_join_link(const DimensionJoinPlan& plan, const policy::DimensionTableTarget& target,
                                             DimensionJoinState& state, const BlockNames& block,
                                             const TextMap& dimension_aliases, const policy::TableCatalog& catalog) {
  const TableKey& name_key = target.scope_keys.front();
  if (target.source_link) {
    std::optional<TableJoinLink> link(std::in_place);
    link->equality = plan.source_links.entries()[*target.source_link].second;
    block.name_source_side(*link->equality);
    const auto* binary = link->equality->as<AstBinaryOp>();
    link->unique_key = binary != nullptr && binary->op == AstBinaryOperator::Eq &&
                       ((target.link_key_column && catalog.is_unique_column_key(name_key, *target.link_key_column)) ||
                        side_is_unique_key(*binary->right, target.name, &name_key, dimension_aliases, catalog));
    return link;
  }
  for (size_t i = 0; i < target.edges.size(); ++i) {
    const size_t index = target.edges[i];
    const policy::DimensionJoinEdge& edge = plan.edges[index];
    const bool left = edge.left_table == target.key && state.linked(edge, index, 1);
    if (left || (edge.right_table == target.key && state.linked(edge, index, 0))) {
      std::optional<TableJoinLink> link(std::in_place);
      if (left) {
        link->equality = edge.equality;
      } else {
        link->equality = reverse_equality(edge.equality);
      }
      link->unique_key = has_unique_key_column(target.edge_key_columns[i], name_key, catalog);
      return link;
    }
  }
  return std::nullopt;
}

// The policy notation keeps a dimension subquery's parentheses in its text; the derived table
// prints its own, so a query that only wraps another one is opened.
sql_syntax::AstQuery without_outer_parentheses(sql_syntax::AstQuery query) {
  while (!query.with && query.order_by.empty() && !query.order_by_all && !query.limit && !query.limit_all &&
         !query.offset && !query.fetch && query.locking.empty() && query.body) {
    auto* inner = query.body->as<sql_syntax::AstQuery>();
    if (inner == nullptr) break;
    sql_syntax::AstQuery opened = std::move(*inner);
    query = std::move(opened);
  }
  return query;
}

struct PendingDimension {
  const policy::DimensionTableTarget* target;
  // Set once a join without equality was refused: the catalog gives the same answer every time.
  bool unlinked_refused = false;
};

// Carries one planned join into the block (its table source built only then). Returns whether
// it was a join.
template <class MakeSource>
bool apply_planned_join(AstSelectBlock& select, PlannedDimensionJoin planned, MakeSource&& make_source,
                        std::vector<std::string>& warnings) {
  auto* join = std::get_if<PlannedDimensionJoin::Join>(&planned.value);
  if (join == nullptr) return false;
  for (std::string& warning : join->warnings) warnings.push_back(std::move(warning));
  append_dimension_join(select, make_source(), std::move(join->on));
  return true;
}

}  // namespace

PlannedDimensionJoin plan_dimension_join(std::string_view name, std::optional<std::string_view> alias,
                                         std::optional<AstExpr> equality, const policy::TableCatalog& catalog,
                                         const TextMap& aliases) {
  PlannedDimensionJoin::Join join;
  if (!plan_join_warnings(name, nullptr, alias, equality ? &*equality : nullptr, catalog, aliases, join.warnings)) {
    return PlannedDimensionJoin::skip();
  }
  join.on = std::move(equality);
  return PlannedDimensionJoin{std::move(join)};
}

void append_dimension_join(AstSelectBlock& select, AstTableSource source, std::optional<AstExpr> on) {
  append_join_slot(select, on ? Box<AstExpr>(std::move(*on)) : Box<AstExpr>()) = std::move(source);
}

bool dimension_table_in_scope(std::string_view name, const TextMap& aliases, const sql::TableScope& scope) {
  const std::string_view trimmed = text::trim_unicode(name);
  if (scope.tables.contains_matching(TableKey::from_source(trimmed))) return true;
  if (scope.alias_by_base.get(names::TableName(std::string(trimmed)))) return true;
  for (const TextMap::Entry& entry : aliases) {
    if (text::ascii_iequals(entry.second, name) && scope.tables.contains_matching(TableKey::from_source(entry.first))) {
      return true;
    }
  }
  return false;
}

bool dimension_side_is_unique_key(const AstExpr& side, std::string_view name, const TextMap& aliases,
                                  const policy::TableCatalog& catalog) {
  return side_is_unique_key(side, name, nullptr, aliases, catalog);
}

AstExpr reverse_equality(const AstExpr& expr) {
  const auto* binary = expr.as<AstBinaryOp>();
  if (binary == nullptr || binary->op != AstBinaryOperator::Eq) return expr;
  return AstBinaryOp(*binary->right, AstBinaryOperator::Eq, *binary->left);
}

Result<std::vector<std::string>> inject_policy_dimensions(AstSelectBlock& select, const policy::PolicyIr& policy,
                                                          const policy::TableCatalog& catalog,
                                                          std::vector<std::string>& warnings,
                                                          const DimensionJoinPlan* plan,
                                                          diagnostics::RewriteStatsCell* stats) {
  using Out = Result<std::vector<std::string>>;
  const policy::PolicyIr::Zvk& zvk = policy.zvk();
  std::vector<std::string> not_joined;
  if (zvk.dimension_tables.empty() && zvk.dimension_queries.empty()) return not_joined;

  // Without dimension tables the plan is empty whatever the constraint says, so only a policy
  // with dimension tables and no compiled plan is parsed here.
  std::optional<DimensionJoinPlan> compiled;
  if (plan == nullptr) {
    if (!zvk.dimension_tables.empty()) {
      if (stats != nullptr) stats->record_constraint_parse();
      auto parsed = sql::parse_projection_expr(policy::preprocess_policy_constraint(zvk.constraint),
                                               sql::constraint_dialect());
      if (!parsed) {
        return Out::failure(
            RewriteError::unsupported_statement("dimension join analysis: " + parsed.error().to_string()));
      }
      TableKeySet source_keys;
      for (const std::string& source : zvk.sources) source_keys.insert(TableKey::from_source(source));
      compiled = policy::compile_dimension_join_plan(parsed.value(), zvk.dimension_tables, zvk.dimension_aliases,
                                                     source_keys);
    }
    if (!compiled) compiled.emplace();
    plan = &*compiled;
  }

  // The tables and aliases are all the joins below read of the block.
  const BlockNames block(select);

  // A plan compiled for this policy lists its dimension tables; one that does not (built for
  // other tables) has them listed here against its links and edges.
  std::vector<policy::DimensionTableTarget> listed;
  std::span<const policy::DimensionTableTarget> targets = plan->tables;
  if (targets.size() != zvk.dimension_tables.size()) {
    listed = policy::dimension_table_targets(zvk.dimension_tables, zvk.dimension_aliases, plan->source_links,
                                             plan->edges);
    targets = listed;
  }
  DimensionJoinState state(block, zvk.sources, plan->edges.size(), targets);
  absl::InlinedVector<PendingDimension, 8> pending;
  pending.reserve(targets.size());
  for (const policy::DimensionTableTarget& target : targets) {
    if (state.block_reads(target)) continue;
    state.add_unread(target);
    pending.push_back(PendingDimension{&target, false});
  }

  // A join without equality, decided as plan_dimension_join does; its warning goes straight
  // to `warnings`.
  auto plan_unlinked_join = [&](const PendingDimension& dimension) {
    const policy::DimensionTableTarget& target = *dimension.target;
    std::optional<std::string_view> alias;
    if (target.alias) alias = *target.alias;
    return plan_join_warnings(target.name, &target.scope_keys.front(), alias, nullptr, catalog,
                              zvk.dimension_aliases, warnings);
  };
  // After a join the block reads the table (under its name's key) and links to it (under the
  // key its columns are qualified with).
  auto join_table = [&](const PendingDimension& dimension, Box<AstExpr> on) {
    sql::build_aliased_table_in(append_join_slot(select, std::move(on)), dimension.target->name,
                                dimension.target->alias ? std::optional(sql::ident_for_name(*dimension.target->alias))
                                                        : std::nullopt);
    state.add_joined(*dimension.target);
  };

  // Passes while one makes progress: a dimension linked only through another dimension waits
  // until that one is joined.
  // Most joins land on the last FROM entry: room for all of them at once.
  if (!select.from.empty() && !pending.empty()) {
    select.from.back().joins.vec().reserve(select.from.back().joins.size() + pending.size());
  }
  absl::InlinedVector<PendingDimension, 8> remaining;
  while (!pending.empty()) {
    bool progress = false;
    remaining.clear();
    for (PendingDimension& dimension : pending) {
      if (state.joined_reads(*dimension.target)) {
        progress = true;
        continue;
      }
      std::optional<TableJoinLink> link =
          table_join_link(*plan, *dimension.target, state, block, zvk.dimension_aliases, catalog);
      if (link) {
        if (!link->unique_key) warnings.push_back(warning("Dimension '", dimension.target->name, kNotUniqueTail));
        warnings.push_back(warning("Dimension '", dimension.target->name, kJoinedTail));
        join_table(dimension, std::move(link->equality));
        progress = true;
        continue;
      }
      if (dimension.unlinked_refused || !plan_unlinked_join(dimension)) {
        dimension.unlinked_refused = true;
        remaining.push_back(dimension);
        continue;
      }
      join_table(dimension, Box<AstExpr>());
      progress = true;
    }
    pending.swap(remaining);
    if (!progress) break;
  }
  for (const PendingDimension& dimension : pending) {
    if (state.joined_reads(*dimension.target)) continue;
    if (!dimension.unlinked_refused && plan_unlinked_join(dimension)) {
      join_table(dimension, Box<AstExpr>());
      continue;
    }
    warnings.push_back(warning("Dimension '", dimension.target->name, kNoLinkTail));
    not_joined.push_back(dimension.target->name);
  }

  if (zvk.dimension_queries.empty()) return not_joined;
  sql::OrderedTableKeySet joined = state.linkable_keys();
  for (const TextMap::Entry& entry : zvk.dimension_queries) {
    const std::string& alias = entry.first;
    TableKey key = TableKey::from_source(alias);
    if (joined.contains_matching(key)) continue;
    auto parsed = sql::parse_query_with_dialect(entry.second, sql::SqlDialect::DuckDb);
    if (!parsed) {
      return Out::failure(RewriteError::unsupported_statement("dimension subquery: " + parsed.error().to_string()));
    }
    sql_syntax::AstQuery* query = parsed.value().as<sql_syntax::AstQuery>();
    if (query == nullptr) {
      return Out::failure(RewriteError::unsupported_statement("dimension subquery must be a query"));
    }
    std::optional<AstExpr> equality;
    if (auto found = find_equality(*plan, key, joined)) {
      if (found->source_link) block.name_source_side(found->equality);
      equality = std::move(found->equality);
    }
    PlannedDimensionJoin planned =
        plan_dimension_join(alias, alias, std::move(equality), catalog, zvk.dimension_aliases);
    if (!planned.is_join()) planned = plan_dimension_join(alias, alias, std::nullopt, catalog, zvk.dimension_aliases);
    auto subquery_source = [&] {
      return sql::derived_table(without_outer_parentheses(std::move(*query)), sql::ident_for_name(alias));
    };
    if (!apply_planned_join(select, std::move(planned), subquery_source, warnings)) {
      warnings.push_back(warning("Dimension subquery '", alias, kNoLinkTail));
      not_joined.push_back(alias);
      continue;
    }
    joined.insert(key);
  }
  return not_joined;
}

TableKeySet skipped_dimension_keys(std::span<const std::string> skipped, const TextMap& aliases) {
  TableKeySet keys;
  for (const std::string& name : skipped) keys.insert(TableKey::from_source(name));
  for (const TextMap::Entry& entry : aliases) {
    for (const std::string& name : skipped) {
      if (text::ascii_iequals(entry.second, name)) {
        keys.insert(TableKey::from_source(entry.first));
        break;
      }
    }
  }
  return keys;
}

bool constraint_references_skipped_dimensions(std::string_view constraint, std::span<const std::string> skipped,
                                              const TextMap& aliases) {
  if (skipped.empty()) return false;
  auto parsed = sql::parse_projection_expr(policy::preprocess_policy_constraint(constraint), sql::constraint_dialect());
  if (!parsed) return true;
  return expr_references_dimension_keys(parsed.value(), skipped_dimension_keys(skipped, aliases));
}

bool expr_references_dimension_keys(const AstExpr& expr, const TableKeySet& keys) {
  return sql_syntax::walk_expr(policy::kDimensionJoinWalk, expr, [&](const AstExpr& e) {
    const auto* ref = e.as<AstCompoundIdent>();
    if (ref == nullptr || ref->parts.size() < 2) return sql_syntax::WalkStep::Enter;
    return keys.contains(TableKey::from_source(sql_syntax::to_sql(ref->parts.front()))) ? sql_syntax::WalkStep::Stop
                                                                                         : sql_syntax::WalkStep::Skip;
  });
}

}  // namespace quorvel::rewriter
