// IN and EXISTS conjuncts as joins with grouped derived tables (see in_exists_joins.h), and the
// two QuorvelRewriter methods that perform them.
//
// Both rewrites run on every SELECT block that has candidate policies, so each first looks at
// the WHERE's conjuncts in place and leaves the block alone when none can be rewritten. They
// then decide every conjunct without changing anything (a conjunct that stays is never
// touched), and only then take the WHERE apart, moving the replaced subqueries into the joins
// instead of copying them.

#include "quorvel-core/rewriter/in_exists_joins.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/policy_store/scope_candidates.h"
#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/policy_comparison.h"
#include "quorvel-core/rewriter/predicates.h"
#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/statement_candidates.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/columns.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/expr_key.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/sql/samples.h"
#include "quorvel-core/sql/table_key_set.h"
#include "quorvel-core/sql/table_scope.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/visit.h"

namespace quorvel::rewriter {

using namespace sql_syntax;
using diagnostics::RewriteError;
using policy_store::CompiledPolicy;
using policy_store::PolicyId;

namespace {

constexpr std::string_view kInSubquery = "in_subquery";
constexpr std::string_view kExistsSubquery = "exists_subquery";
constexpr std::string_view kExistsAggregate = "agg_0";

// ---- Conjuncts in place and taken apart

// Calls visit(conjunct, position) for each top-level AND conjunct of `expr`, left to right,
// with the positions flatten_and gives them, until visit returns true. Copies nothing.
template <class Visit>
bool find_conjunct(const AstExpr& expr, Visit&& visit) {
  absl::InlinedVector<const AstExpr*, 16> pending{&expr};
  size_t position = 0;
  while (!pending.empty()) {
    const AstExpr* next = pending.back();
    pending.pop_back();
    if (const auto* binary = next->as<AstBinaryOp>(); binary != nullptr && binary->op == AstBinaryOperator::And) {
      pending.push_back(binary->right.get());
      pending.push_back(binary->left.get());
      continue;
    }
    if (visit(*next, position++)) return true;
  }
  return false;
}

bool is_and(const AstExpr& expr) {
  const auto* binary = expr.as<AstBinaryOp>();
  return binary != nullptr && binary->op == AstBinaryOperator::And;
}

// Whether any top-level AND conjunct of `expr` satisfies `test`, in no particular order. Runs
// on every block of every statement: a parsed chain is left-deep, so its left spine is followed
// without a stack, and only an AND standing as a right operand (a built chain) takes the
// general walk.
template <class Test>
bool any_conjunct(const AstExpr& expr, Test&& test) {
  const AstExpr* node = &expr;
  while (is_and(*node)) {
    const AstBinaryOp& binary = *node->as<AstBinaryOp>();
    if (is_and(*binary.right)) {
      if (find_conjunct(*binary.right, [&](const AstExpr& conjunct, size_t) { return test(conjunct); })) return true;
    } else if (test(*binary.right)) {
      return true;
    }
    node = binary.left.get();
  }
  return test(*node);
}

// The top-level AND conjuncts of a WHERE taken out of the tree, each in the node it already
// had: taking them apart and joining the kept ones again moves no expression.
using ConjunctBoxes = absl::InlinedVector<Box<AstExpr>, 8>;

// Takes the block's WHERE apart into its conjuncts (flatten_and's split, left to right); the
// block is left without a WHERE and the AND nodes are dropped.
ConjunctBoxes take_where_conjuncts(AstSelectBlock& select) {
  ConjunctBoxes out;
  absl::InlinedVector<Box<AstExpr>, 16> pending;
  pending.push_back(std::move(select.selection));
  while (!pending.empty()) {
    Box<AstExpr> next = std::move(pending.back());
    pending.pop_back();
    if (auto* binary = next->as<AstBinaryOp>(); binary != nullptr && binary->op == AstBinaryOperator::And) {
      Box<AstExpr> left = std::move(binary->left);
      pending.push_back(std::move(binary->right));
      pending.push_back(std::move(left));
    } else {
      out.push_back(std::move(next));
    }
  }
  return out;
}

// The conjuncts joined the way rebuild_and joins them: left-deep, an OR operand grouped in
// parentheses, a single conjunct as it is; empty for none.
Box<AstExpr> join_conjunct_boxes(ConjunctBoxes conjuncts) {
  if (conjuncts.empty()) return Box<AstExpr>();
  if (conjuncts.size() == 1) return std::move(conjuncts.front());
  const auto operand = [](Box<AstExpr> conjunct) -> Box<AstExpr> {
    const auto* binary = conjunct->as<AstBinaryOp>();
    if (binary == nullptr || binary->op != AstBinaryOperator::Or) return conjunct;
    return Box<AstExpr>(AstExpr(AstNested{std::move(conjunct)}));
  };
  Box<AstExpr> chain = operand(std::move(conjuncts.front()));
  for (size_t i = 1; i < conjuncts.size(); ++i) {
    AstBinaryOp link;
    link.op = AstBinaryOperator::And;
    link.left = std::move(chain);
    link.right = operand(std::move(conjuncts[i]));
    chain = Box<AstExpr>(AstExpr(std::move(link)));
  }
  return chain;
}

const AstSelectBlock* plain_select_body(const AstQuery& query) {
  return query.body ? query.body->as<AstSelectBlock>() : nullptr;
}

bool has_expression_item(const AstSelectListItem& item) {
  return item.kind == AstSelectItemKind::UnnamedExpr || item.kind == AstSelectItemKind::ExprWithAlias;
}

bool orders_or_limits(const AstQuery& query) {
  return !query.order_by.empty() || query.order_by_all.has_value() || query.limit || query.offset.has_value() ||
         query.fetch.has_value() || !query.locking.empty();
}

bool has_no_group_by(const AstGroupBy& group_by) {
  return group_by.kind == AstGroupByKind::Expressions && group_by.exprs.empty() && group_by.modifiers.empty();
}

// A call with an OVER clause, or an UNNEST (which returns several rows for one), anywhere in
// the expression (subqueries not entered): no GROUP BY can hold either.
bool has_window_or_unnest_call(const AstExpr& expr) {
  bool found = false;
  for_each_descendant(AstConstNodeRef(&expr), [&](AstConstNodeRef node) {
    if (found) return false;
    auto* const* e = std::get_if<const AstExpr*>(&node);
    if (e == nullptr) return false;
    if (const auto* call = (*e)->as<AstFunctionCall>()) {
      found = call->over() || (!call->name.parts.empty() && text::ascii_iequals(call->name.parts.back().value, "unnest"));
    }
    return !found;
  });
  return found;
}

// ---- The tables of a block

// The aliased tables among a block's direct tables, in the order direct_tables meets them, each
// with its key. Their aliases are needed only once a policy is chosen for the block, which most
// subqueries never get, so they are gathered into a names::AliasByBase only then.
using AliasedTables = absl::InlinedVector<std::pair<names::TableKey, const AstIdent*>, 2>;

void add_direct_table(const AstTableSource& source, sql::InlineTableKeySet& tables, AliasedTables* aliases) {
  if (const auto* named = source.as<AstNamedTable>()) {
    names::TableKey key = names::TableKey::from_object_name(named->name);
    if (aliases != nullptr && named->alias) aliases->emplace_back(key, &named->alias->name);
    tables.insert(std::move(key));
  } else if (const auto* nested = source.as<AstNestedJoin>(); nested != nullptr && nested->entry) {
    add_direct_table(nested->entry->relation, tables, aliases);
    for (const AstJoin& join : nested->entry->joins) add_direct_table(join.relation, tables, aliases);
  }
}

// The direct tables of the block (those TableScope::from_select calls direct), and with
// `aliases` each aliased one; nothing else of a full scope is needed to choose a policy.
sql::InlineTableKeySet direct_tables(const AstSelectBlock& select, AliasedTables* aliases) {
  sql::InlineTableKeySet tables;
  for (const AstFromEntry& entry : select.from) {
    add_direct_table(entry.relation, tables, aliases);
    for (const AstJoin& join : entry.joins) add_direct_table(join.relation, tables, aliases);
  }
  return tables;
}

// ---- Choosing the policy of a conjunct

struct ChosenPolicy {
  PolicyId id = 0;
  const CompiledPolicy* entry = nullptr;
  // The first source of the policy (in its order) that the subquery reads and, for EXISTS,
  // that the outer block does not.
  names::TableKey table;
};

// The first active Remove candidate of outer ∪ inner tables, in id order, with a source among
// the subquery's direct tables (and, with `outside_only`, not among the outer block's). With
// `statement`, the request's kept lookup, the candidates are narrowed from its ids where they
// can be told from them (StatementCandidates::narrow_into), in the same ascending order.
std::optional<ChosenPolicy> choose_policy(const policy_store::PolicyStore& store,
                                          const sql::InlineTableKeySet& outer, const sql::InlineTableKeySet& inner,
                                          bool outside_only, const StatementCandidates* statement) {
  // The keys by reference: the lookup only reads them, and a copy would take a reference on
  // each key's text.
  absl::InlinedVector<std::reference_wrapper<const names::TableKey>, 8> tables(outer.begin(), outer.end());
  for (const names::TableKey& key : inner) {
    if (!outer.contains(key)) tables.push_back(key);
  }
  const auto chosen = [&](PolicyId id) -> std::optional<ChosenPolicy> {
    const CompiledPolicy* entry = store.entry(id);
    if (entry == nullptr || !entry->active || !entry->policy.zvk().on_fail.is_remove()) return std::nullopt;
    for (const names::TableKey& source : entry->source_keys) {
      if (inner.contains_matching(source) && !(outside_only && outer.contains_matching(source))) {
        return ChosenPolicy{id, entry, source};
      }
    }
    return std::nullopt;
  };
  // The subquery's tables are among the statement's nearly always: narrowing its kept ids
  // spares merging the indexes again. The narrowed ids are the kept ids that pass
  // is_scope_candidate, in order, so the first of them that can be chosen is the first kept id
  // that passes both tests; the scope test, the dearer one, is asked only of an id that could
  // be chosen (most kept ids have no source inside the subquery).
  if (statement != nullptr && statement->can_narrow(store, tables, nullptr, false)) {
    for (const PolicyId id : statement->ids) {
      std::optional<ChosenPolicy> found = chosen(id);
      if (found && policy_store::is_scope_candidate(*found->entry, tables, nullptr)) return found;
    }
    return std::nullopt;
  }
  policy_store::PolicyIndexMergeIter ids = store.candidate_scope_lookup(tables, nullptr, false).iter();
  while (std::optional<PolicyId> id = ids.next()) {
    if (std::optional<ChosenPolicy> found = chosen(*id)) return found;
  }
  return std::nullopt;
}

// The chosen policy's constraint: the compiled expression itself when there is one (the
// policy is active), else its text parsed into `parsed`.
Result<const AstExpr*> constraint_of(const ChosenPolicy& chosen, const policy_store::PolicyStore& store,
                                     std::optional<AstExpr>& parsed) {
  if (chosen.entry->constraint) return &chosen.entry->constraint->expr;
  auto expr = ConstraintExprCtx{store, chosen.id, nullptr}.expr(chosen.entry->policy.zvk().constraint);
  if (!expr) return Result<const AstExpr*>::failure(std::move(expr).error());
  return &parsed.emplace(std::move(expr).value());
}

// ---- Where a join goes

const AstTableAlias* source_alias(const AstTableSource& source) {
  return std::visit(
      [](const auto& node) -> const AstTableAlias* { return node.alias ? &*node.alias : nullptr; }, source.node);
}

// Whether the source, or a table inside its parentheses, is exposed under `alias` (the
// qualifier's single part, normalised).
bool source_has_alias(const AstTableSource& source, std::string_view alias) {
  if (const AstTableAlias* own = source_alias(source)) {
    if (names::normalize_ident_segment(own->name.value) == alias) return true;
  }
  const auto* nested = source.as<AstNestedJoin>();
  if (nested == nullptr || !nested->entry) return false;
  if (source_has_alias(nested->entry->relation, alias)) return true;
  for (const AstJoin& join : nested->entry->joins) {
    if (source_has_alias(join.relation, alias)) return true;
  }
  return false;
}

// Whether the source, or a table inside its parentheses, is the named table `key`.
bool source_has_table(const AstTableSource& source, std::string_view key) {
  if (const std::optional<TableFactorBaseAlias> base = table_factor_base_and_alias(source)) {
    return names::normalize_key(base->base) == key;
  }
  const auto* nested = source.as<AstNestedJoin>();
  if (nested == nullptr || !nested->entry) return false;
  if (source_has_table(nested->entry->relation, key)) return true;
  for (const AstJoin& join : nested->entry->joins) {
    if (source_has_table(join.relation, key)) return true;
  }
  return false;
}

template <class Holds>
std::optional<size_t> entry_holding(const std::vector<AstFromEntry>& from, Holds&& holds) {
  for (size_t i = 0; i < from.size(); ++i) {
    if (holds(from[i].relation)) return i;
    for (const AstJoin& join : from[i].joins) {
      if (holds(join.relation)) return i;
    }
  }
  return std::nullopt;
}

// The FROM entry whose tables the qualifier of `column` names: the first entry exposing an
// alias equal to it, else the first holding a table whose key equals it. Joins whose ON
// condition names a table of another comma-separated entry are refused by PostgreSQL, so a
// join goes to the entry it refers to. Nothing for a column that is not qualified or names
// nothing of the FROM list.
std::optional<size_t> entry_for_qualifier(const std::vector<AstFromEntry>& from, const AstExpr& column) {
  const auto* compound = column.as<AstCompoundIdent>();
  if (compound == nullptr || compound->parts.size() < 2) return std::nullopt;
  if (compound->parts.size() == 2) {
    const std::string alias = names::normalize_ident_segment(compound->parts.front().value);
    if (auto found = entry_holding(from, [&](const AstTableSource& s) { return source_has_alias(s, alias); })) {
      return found;
    }
  }
  const std::optional<names::QualifiedColumn> qualified = names::QualifiedColumn::from_compound_identifier(
      std::span<const AstIdent>(compound->parts.data(), compound->parts.size()));
  if (!qualified) return std::nullopt;
  const std::string key = names::normalize_key(qualified->qualifier);
  return entry_holding(from, [&](const AstTableSource& s) { return source_has_table(s, key); });
}

// Appends INNER JOIN (subquery) AS alias ON outer_key = alias.column to `joins`, built from the
// nodes given in the join's own slot (a join is a large node: building it elsewhere and moving
// it in costs more than the rest of the join).
void append_inner_join(std::vector<AstJoin>& joins, Box<AstQuery> subquery, std::string_view alias,
                       Box<AstExpr> outer_key, AstIdent column) {
  AstJoin& join = joins.emplace_back();
  auto& derived = join.relation.node.emplace<AstDerivedTable>();
  derived.subquery = std::move(subquery);
  derived.alias.emplace(AstTableAlias{AstIdent::plain(std::string(alias)), {}});
  join.kind.op = AstJoinOperator::Inner;
  auto& on = join.kind.constraint.emplace<AstJoinOn>();
  on.expr = Box<AstExpr>(AstExpr(AstBinaryOp{}));
  auto& condition = *on.expr->as<AstBinaryOp>();
  condition.op = AstBinaryOperator::Eq;
  condition.left = std::move(outer_key);
  // alias.column as sql::qualified_column_ident makes it.
  condition.right = Box<AstExpr>(AstExpr(AstCompoundIdent{}));
  auto& parts = condition.right->as<AstCompoundIdent>()->parts;
  parts.push_back(AstIdent::plain(std::string(alias)));
  parts.push_back(std::move(column));
  parts.back().span = {};
}

// Appends `expr AS alias` (what sql::alias_expr_ident makes) to a projection, the item made in
// its place in the list.
void append_aliased(std::vector<AstSelectListItem>& projection, AstExpr expr, AstIdent alias) {
  AstSelectListItem& item = projection.emplace_back();
  item.kind = AstSelectItemKind::ExprWithAlias;
  item.expr = std::move(expr);
  alias.span = {};
  item.alias = std::move(alias);
}

// The identifier of a column reference's column (a plain name or a compound's last part).
std::optional<AstIdent> column_ident(const AstExpr& expr) {
  const AstIdent* ident = expr.as<AstIdent>();
  if (const auto* compound = expr.as<AstCompoundIdent>(); compound != nullptr && !compound->parts.empty()) {
    ident = &compound->parts.back();
  }
  if (ident == nullptr) return std::nullopt;
  AstIdent copy = *ident;
  copy.span = {};
  return copy;
}

// ---- The IN rewrite's decisions

struct InPlan {
  size_t position = 0;
  PolicyId id = 0;
  bool handled = false;
  // GROUP BY exactly the item: the copy keeps its shape and only gains the metric.
  bool grouped_by_item = false;
  // The policy's metric side, copied straight into the join's projection: the compiled
  // constraint's own node, else (a constraint parsed for this rewrite) the copy kept here.
  const AstExpr* metric = nullptr;
  std::optional<AstExpr> parsed_metric;
  // The subquery's aliased tables, when it has any: the metric's qualifiers are renamed to them.
  AliasedTables inner_aliased;
  // The policy's threshold as printed and its operator (policy_threshold_of's right side).
  std::string threshold;
  std::string_view op;
  size_t from_index = 0;
  // The outer qualifier for bare references to the join column, when the policy also reads a
  // table of the outer block.
  std::optional<AstIdent> outer_qualifier;
};

// The item of an IN subquery whose shape the join keeps: nothing when the conjunct must stay.
// Regrouping changes what a subquery returns when it orders or limits (the limit picks other
// rows), is grouped by anything but its item, filters groups without that grouping, has
// QUALIFY or DISTINCT ON, or its item is an aggregate, a window call or an UNNEST (which no
// GROUP BY can hold). A sampled subquery also stays (the join would be built from other rows),
// but finding a sample walks the whole subquery, so the caller tests that (sql::draws_sample)
// once it has a policy for the conjunct.
const AstSelectBlock* in_subquery_block(const AstExpr& conjunct, bool& grouped_by_item) {
  const auto* in = conjunct.as<AstInSubquery>();
  if (in == nullptr || in->negated || !in->subquery || orders_or_limits(*in->subquery)) return nullptr;
  const AstSelectBlock* block = plain_select_body(*in->subquery);
  if (block == nullptr || block->qualify || block->distinct.kind == AstDistinctKind::DistinctOn) return nullptr;
  if (block->projection.empty() || !has_expression_item(block->projection.front())) return nullptr;
  const AstExpr& item = block->projection.front().expr;
  grouped_by_item = block->group_by.kind == AstGroupByKind::Expressions && block->group_by.exprs.size() == 1 &&
                    block->group_by.modifiers.empty() && sql::expr_keys_equal(block->group_by.exprs.front(), item);
  if (!grouped_by_item && !(has_no_group_by(block->group_by) && !block->having)) return nullptr;
  return block;
}

bool item_can_be_grouped(const AstExpr& item, const sql::AggregateRegistry& registry) {
  // The usual item, a column, holds no call at all.
  if (item.kind() == AstExprKind::Identifier || item.kind() == AstExprKind::CompoundIdentifier) return true;
  return !sql::contains_aggregate_call(item, registry, true) && !has_window_or_unnest_call(item);
}

// The qualifier the outer block uses for `table`: its alias, else the name as the query wrote it.
std::optional<AstIdent> outer_qualifier_for(const sql::TableScope& outer, const names::TableKey& table) {
  if (const AstIdent* alias = outer.alias_by_base.get_ident_by_table_key(table.text())) {
    AstIdent copy = *alias;
    copy.span = {};
    return copy;
  }
  if (const sql::OccurrenceQualifiers occurrences = outer.qualifiers_of(table); !occurrences.empty()) {
    return occurrences.front();
  }
  return std::nullopt;
}

// ---- The EXISTS rewrite's decisions

// A column reference without a qualifier anywhere in the expression (subqueries not entered).
bool has_bare_column(const AstExpr& expr) {
  bool found = false;
  for_each_descendant(AstConstNodeRef(&expr), [&](AstConstNodeRef node) {
    if (found || std::holds_alternative<const sql_syntax::AstQuery*>(node)) return false;
    auto* const* e = std::get_if<const AstExpr*>(&node);
    found = e != nullptr && (*e)->as<AstIdent>() != nullptr;
    return !found;
  });
  return found;
}

struct ExistsPlan {
  size_t position = 0;
  PolicyId id = 0;
  // The inner conjunct t.k = outer.k, and which side is on the policy table.
  size_t equality_position = 0;
  bool inner_is_left = true;
  // Set once the conjunct is known to be replaced (an empty expression is not free to make).
  std::optional<AstExpr> aggregate;
  std::optional<AstExpr> filter;
  size_t from_index = 0;
};

// The one plain table an EXISTS subquery reads, when the join can stand for it: nothing when
// the conjunct must stay. Grouping the table by the correlation key is only the same test as
// EXISTS when the subquery is nothing but a filter over that one table; an aggregate item
// would make the EXISTS true for every outer row, and a sampled read would be read twice.
// Looking for a sample walks the whole subquery and an aggregate item asks the registry, so
// those two tests are left to `full`: the scan that only asks whether any conjunct may be
// rewritten passes false, and the decision itself true. `sample_possible` false (the walk knows
// nothing in the statement can draw a sample) answers the sample test without the walk.
const AstNamedTable* exists_subquery_table(const AstExpr& conjunct, const sql::AggregateRegistry& registry,
                                           bool full, bool sample_possible = true) {
  const auto* exists = conjunct.as<AstExists>();
  if (exists == nullptr || exists->negated || !exists->subquery) return nullptr;
  const AstQuery& query = *exists->subquery;
  if (query.with.has_value() || orders_or_limits(query)) return nullptr;
  const AstSelectBlock* block = plain_select_body(query);
  if (block == nullptr || !block->selection || block->from.size() != 1 || !block->from.front().joins.empty()) {
    return nullptr;
  }
  if (!has_no_group_by(block->group_by) || block->having || block->qualify ||
      block->distinct.kind == AstDistinctKind::DistinctOn) {
    return nullptr;
  }
  const auto* named = block->from.front().relation.as<AstNamedTable>();
  if (named == nullptr || named->args) return nullptr;
  if (!full) return named;
  for (const AstSelectListItem& item : block->projection) {
    if (has_expression_item(item) && sql::contains_aggregate_call(item.expr, registry, false)) return nullptr;
  }
  if (sql::draws_sample(&query, sample_possible)) return nullptr;
  return named;
}

// A threshold as an expression. Thresholds are nearly always plain numbers, which the parser
// would read as exactly this literal; anything else is parsed.
Result<AstExpr> threshold_expr(const std::string& text) {
  const auto digit_or_point = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  const bool plain_number = !text.empty() && text.size() <= 32 && text.front() != '.' && text.back() != '.' &&
                            std::count(text.begin(), text.end(), '.') <= 1 &&
                            std::all_of(text.begin(), text.end(), digit_or_point);
  if (plain_number) return AstExpr(AstLiteral::number(text));
  return sql::parse_projection_expr(text, sql::constraint_dialect());
}

}  // namespace

// ---- Shared helpers

bool column_matches_policy_table(const AstExpr& expr, std::string_view table_key) {
  if (const auto* compound = expr.as<AstCompoundIdent>()) {
    // The usual t.c against a one-part key: a plain qualifier normalises to itself lower-cased.
    if (compound->parts.size() == 2 && table_key.find('.') == std::string_view::npos) {
      const std::string_view qualifier = compound->parts.front().value;
      const bool plain = !qualifier.empty() && std::all_of(qualifier.begin(), qualifier.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (plain) {
        return qualifier.size() == table_key.size() &&
               std::equal(qualifier.begin(), qualifier.end(), table_key.begin(), [](char a, char b) {
                 return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
               });
      }
    }
    const std::optional<names::QualifiedColumn> qualified = names::QualifiedColumn::from_compound_identifier(
        std::span<const AstIdent>(compound->parts.data(), compound->parts.size()));
    return qualified.has_value() &&
           names::table_key_texts_match(names::normalize_key(qualified->qualifier), table_key);
  }
  if (const auto* ident = expr.as<AstIdent>()) {
    const std::string prefix = names::TableKey::single_char_prefix(table_key);
    return !prefix.empty() && names::normalize_ident_segment(ident->value).starts_with(prefix);
  }
  return false;
}

namespace {

// Visits the operands reached through binary operators and parentheses only, left to right, and
// replaces each one `replace` turns into a new expression; the operands of anything else are
// left alone.
template <class Replace>
void replace_through_operators(AstExpr& expr, Replace&& replace) {
  absl::InlinedVector<AstExpr*, 16> pending{&expr};
  while (!pending.empty()) {
    AstExpr* next = pending.back();
    pending.pop_back();
    if (auto* binary = next->as<AstBinaryOp>()) {
      pending.push_back(binary->right.get());
      pending.push_back(binary->left.get());
    } else if (auto* nested = next->as<AstNested>()) {
      pending.push_back(nested->inner.get());
    } else if (std::optional<AstExpr> replacement = replace(*next)) {
      *next = std::move(*replacement);
    }
  }
}

}  // namespace

void qualify_unqualified_column_in_expr(AstExpr& expr, const AstIdent& column, const AstIdent& qualifier) {
  const std::string wanted = text::ascii_lower(column.value);
  replace_through_operators(expr, [&](const AstExpr& operand) -> std::optional<AstExpr> {
    const auto* ident = operand.as<AstIdent>();
    if (ident == nullptr || text::ascii_lower(ident->value) != wanted) return std::nullopt;
    return sql::qualified_column_ident(qualifier, column);
  });
}

void replace_aggregate_with_exists_subquery(AstExpr& expr, const AstIdent& column,
                                            const sql::AggregateRegistry& registry) {
  replace_through_operators(expr, [&](const AstExpr& operand) -> std::optional<AstExpr> {
    const auto* call = operand.as<AstFunctionCall>();
    if (call == nullptr || !registry.is_aggregate_name(sql::function_name(*call))) return std::nullopt;
    return sql::qualified_column_ident(AstIdent::plain(std::string(kExistsSubquery)), column);
  });
}

namespace {

// The operators sql::comparison_by_text accepts, by their text.
std::optional<AstBinaryOperator> where_comparison_operator(std::string_view op) {
  if (op == "=") return AstBinaryOperator::Eq;
  if (op == "<") return AstBinaryOperator::Lt;
  if (op == ">") return AstBinaryOperator::Gt;
  if (op == ">=") return AstBinaryOperator::GtEq;
  if (op == "<=") return AstBinaryOperator::LtEq;
  if (op == "!=") return AstBinaryOperator::NotEq;
  return std::nullopt;
}

}  // namespace

Status apply_in_semijoin_policy_filters(AstSelectBlock& select, std::span<const ExtraVktFilter> filters,
                                        bool is_aggregate, RewriteContext& context, SemijoinFilterForm form) {
  static constexpr std::string_view kUnsupportedOperator =
      "IN semijoin policy rewrite uses unsupported comparison operator";
  for (const ExtraVktFilter& filter : filters) {
    if (context.limit_inner && is_aggregate) {
      // The limit-first wrapper compares the group's value after the limit, so the block only
      // projects it.
      std::string name =
          sql::quorvel_filter_temp_column("filter_agg_" + std::to_string(context.semijoin_filters.size()));
      select.projection.push_back(sql::alias_expr(
          sql::function_call("max", {sql::qualified_column(filter.alias, filter.metric_column)}), name));
      context.semijoin_filters.push_back(
          ExtraVktFilter{std::move(name), filter.alias, filter.metric_column, filter.threshold, filter.op});
      continue;
    }
    auto threshold = threshold_expr(filter.threshold);
    if (!threshold) return Status::failure(std::move(threshold).error());
    if (form == SemijoinFilterForm::HavingMax && is_aggregate) {
      std::optional<AstBinaryOperator> op;
      if (filter.op == ">=") op = AstBinaryOperator::GtEq;
      else if (filter.op == "<=") op = AstBinaryOperator::LtEq;
      else if (filter.op == "!=" || filter.op == "<>") op = AstBinaryOperator::NotEq;
      else if (filter.op == "<") op = AstBinaryOperator::Lt;
      else if (filter.op == "=") op = AstBinaryOperator::Eq;
      else if (filter.op == ">") op = AstBinaryOperator::Gt;
      if (!op) return Status::failure(RewriteError::unsupported_statement(kUnsupportedOperator));
      AstExpr metric = sql::function_call("max", {sql::qualified_column(filter.alias, filter.metric_column)});
      const auto added =
          add_filter(select, sql::binary_comparison(std::move(metric), *op, std::move(threshold).value()), true);
      if (!added) return added;
      continue;
    }
    // What sql::comparison_by_text builds over sql::qualified_column(alias, metric column), each
    // node made in its final place.
    const std::optional<AstBinaryOperator> op = where_comparison_operator(filter.op);
    if (!op) return Status::failure(RewriteError::unsupported_statement(kUnsupportedOperator));
    AstBinaryOp comparison;
    comparison.op = *op;
    comparison.left = Box<AstExpr>(AstExpr(AstCompoundIdent{}));
    auto& parts = comparison.left->as<AstCompoundIdent>()->parts;
    parts.push_back(AstIdent::plain(filter.alias));
    TempColumnName::Room room;
    parts.push_back(AstIdent::plain(filter.metric_column.spell(room)));
    comparison.right = Box<AstExpr>(std::move(threshold).value());
    const auto added = add_filter(select, AstExpr(std::move(comparison)), false);
    if (!added) return added;
  }
  return ok_status();
}

// ---- The IN rewrite

InSemijoinPolicyFacts in_semijoin_policy_facts(const AstExpr& constraint, const sql::AggregateRegistry& registry) {
  InSemijoinPolicyFacts facts;
  const auto* binary = constraint.as<AstBinaryOp>();
  const AstExpr& side = binary != nullptr ? *binary->left : constraint;
  facts.metric_per_key = sql::contains_aggregate_call(side, registry, false) &&
                         !expr_has_column_outside_aggregate(side, false, registry);
  if (facts.metric_per_key) facts.threshold.emplace(policy_threshold_of(constraint));
  return facts;
}

Status QuorvelRewriter::rewrite_in_subqueries_as_joins_into(AstSelectBlock& select,
                                                            const StatementCandidates* statement,
                                                            bool sample_possible, InSubqueryJoins& result) const {
  if (!select.selection) return ok_status();
  const sql::AggregateRegistry& registry = aggregate_registry_;
  const bool any = any_conjunct(*select.selection, [&](const AstExpr& conjunct) {
    bool grouped = false;
    return in_subquery_block(conjunct, grouped) != nullptr;
  });
  if (!any) return ok_status();

  // Decide every conjunct first; the block is not changed until one is known to be replaced.
  const sql::InlineTableKeySet outer = direct_tables(select, nullptr);
  // A block replaces one such conjunct nearly always: its plan needs no heap block.
  absl::InlinedVector<InPlan, 1> plans;
  std::optional<RewriteError> error;
  find_conjunct(*select.selection, [&](const AstExpr& conjunct, size_t position) {
    bool grouped_by_item = false;
    const AstSelectBlock* block = in_subquery_block(conjunct, grouped_by_item);
    if (block == nullptr || !item_can_be_grouped(block->projection.front().expr, registry)) return false;
    AliasedTables inner_aliased;
    const sql::InlineTableKeySet inner = direct_tables(*block, &inner_aliased);
    std::optional<ChosenPolicy> chosen = choose_policy(policy_store(), outer, inner, false, statement);
    if (!chosen) return false;
    // The sample test walks the whole subquery, so it waits for a policy; until here nothing
    // failed, so a sampled subquery stays exactly as it would have before.
    if (sql::draws_sample(conjunct.as<AstInSubquery>()->subquery.get(), sample_possible)) return false;
    // The metric is the policy's own aggregate side, computed per key; a side without an
    // aggregate, or with a column outside every aggregate, has no per-key value. A compiled
    // constraint's facts are kept across rewrites; only one that did not compile is read here.
    std::optional<AstExpr> parsed;
    std::shared_ptr<const InSemijoinPolicyFacts> kept;
    InSemijoinPolicyFacts read;
    const InSemijoinPolicyFacts* facts = &read;
    const AstExpr* constraint = nullptr;
    if (chosen->entry->constraint) {
      constraint = &chosen->entry->constraint->expr;
      kept = in_semijoin_facts_.get(policy_store().entries()[chosen->id], registry,
                                    [&] { return in_semijoin_policy_facts(*constraint, registry); });
      facts = kept.get();
    } else {
      auto expr = constraint_of(*chosen, policy_store(), parsed);
      if (!expr) {
        error = std::move(expr).error();
        return true;
      }
      constraint = expr.value();
      read = in_semijoin_policy_facts(*constraint, registry);
    }
    if (!facts->metric_per_key) return false;
    if (!*facts->threshold) {
      error = facts->threshold->error();
      return true;
    }
    const auto* binary = constraint->as<AstBinaryOp>();
    const AstExpr& side = binary != nullptr ? *binary->left : *constraint;
    const PolicyComparison& comparison = facts->threshold->value();
    if (select.from.empty()) {
      error = RewriteError::unsupported_statement("IN rewrite requires a FROM clause");
      return true;
    }
    // Filled in its place: the metric is copied once, straight into the plan.
    InPlan& plan = plans.emplace_back();
    plan.position = position;
    plan.id = chosen->id;
    plan.grouped_by_item = grouped_by_item;
    if (parsed) {
      plan.parsed_metric.emplace(side);
    } else {
      plan.metric = &side;
    }
    plan.threshold = comparison.right;
    plan.op = comparison.op;
    plan.inner_aliased = std::move(inner_aliased);
    const AstExpr& x = *conjunct.as<AstInSubquery>()->expr;
    // With one FROM entry every answer is that entry.
    plan.from_index = select.from.size() == 1 ? 0 : entry_for_qualifier(select.from, x).value_or(select.from.size() - 1);
    // Handled when every source is read inside the subquery and none outside it; the first
    // source the outer block reads names the qualifier of its bare references.
    plan.handled = true;
    const names::TableKey* outer_source = nullptr;
    for (const names::TableKey& source : chosen->entry->source_keys) {
      const bool read_outside = outer.contains_matching(source);
      if (read_outside && outer_source == nullptr) outer_source = &source;
      if (read_outside || !inner.contains_matching(source)) plan.handled = false;
    }
    if (outer_source != nullptr) {
      plan.outer_qualifier = outer_qualifier_for(sql::TableScope::from_select(select), *outer_source);
    }
    return false;
  });
  if (error) return Status::failure(std::move(*error));
  if (plans.empty()) return ok_status();

  ConjunctBoxes conjuncts = take_where_conjuncts(select);
  ConjunctBoxes kept;
  std::vector<std::pair<AstIdent, AstIdent>> qualify;  // (join column, outer qualifier)
  size_t next_plan = 0;
  for (size_t position = 0; position < conjuncts.size(); ++position) {
    if (next_plan == plans.size() || plans[next_plan].position != position) {
      kept.push_back(std::move(conjuncts[position]));
      continue;
    }
    InPlan& plan = plans[next_plan++];
    auto& in = *conjuncts[position]->as<AstInSubquery>();
    // The subquery's own node becomes the join's.
    Box<AstQuery> subquery = std::move(in.subquery);
    AstSelectBlock& block = *subquery->body->as<AstSelectBlock>();
    if (!plan.grouped_by_item) {
      // One row per item value: the regrouped copy keeps the item as written and drops what
      // the grouping makes redundant.
      if (block.distinct.kind == AstDistinctKind::Distinct) block.distinct = AstDistinct{};
      AstSelectListItem item = std::move(block.projection.front());
      block.projection.clear();
      block.projection.reserve(2);  // the item and the metric
      block.group_by.exprs.push_back(item.expr);
      block.projection.push_back(std::move(item));
    }
    // The policy's temporary columns: the metric inside the join, and the filter's own name.
    const TempColumnName metric_column = TempColumnName::of_policy("in_metric_", plan.id);
    AstSelectListItem& metric_item = block.projection.emplace_back();
    metric_item.kind = AstSelectItemKind::ExprWithAlias;
    if (plan.parsed_metric) {
      metric_item.expr = std::move(*plan.parsed_metric);
    } else {
      metric_item.expr = *plan.metric;
    }
    TempColumnName::Room room;
    metric_item.alias = AstIdent::plain(metric_column.spell(room));
    if (!plan.inner_aliased.empty()) {
      names::AliasByBase inner_aliases;
      for (const auto& [key, alias] : plan.inner_aliased) inner_aliases.insert(key, *alias);
      rewrite_column_qualifiers(metric_item.expr, inner_aliases);
    }
    // A computed item is exposed under the alias a wrapper would give it.
    if (projection_item_output_name(block.projection.front()) == nullptr) ensure_projection_aliases(block);
    AstIdent join_column = *projection_item_output_name(block.projection.front());
    join_column.span = {};

    // The IN's own operand is a bare reference of the outer block too.
    if (plan.outer_qualifier) qualify_unqualified_column_in_expr(*in.expr, join_column, *plan.outer_qualifier);
    std::vector<AstJoin>& joins = select.from[plan.from_index].joins.vec();
    append_inner_join(joins, std::move(subquery), kInSubquery, std::move(in.expr), join_column);
    if (result.list_replacements) {
      result.replacements.push_back(SemijoinReplacement{position, plan.id, plan.from_index, joins.size() - 1});
    }
    result.filters.push_back(ExtraVktFilter{TempColumnName::of_policy("in_agg_", plan.id), std::string(kInSubquery),
                                            metric_column, std::move(plan.threshold), plan.op});
    if (plan.handled) result.handled.insert(plan.id);
    if (plan.outer_qualifier) qualify.emplace_back(std::move(join_column), std::move(*plan.outer_qualifier));
  }
  // The join makes a bare reference to the join column ambiguous, wherever the block makes it;
  // it meant the outer table.
  for (const auto& [column, qualifier] : qualify) {
    for (Box<AstExpr>& conjunct : kept) qualify_unqualified_column_in_expr(*conjunct, column, qualifier);
    for (AstSelectListItem& item : select.projection) {
      if (has_expression_item(item)) qualify_unqualified_column_in_expr(item.expr, column, qualifier);
    }
    for (AstExpr& expr : select.group_by.exprs) qualify_unqualified_column_in_expr(expr, column, qualifier);
    if (select.having) qualify_unqualified_column_in_expr(*select.having, column, qualifier);
  }
  select.selection = join_conjunct_boxes(std::move(kept));
  return ok_status();
}

Result<InSubqueryJoins> QuorvelRewriter::rewrite_in_subqueries_as_joins_impl(
    AstSelectBlock& select, const StatementCandidates* statement, bool sample_possible) const {
  InSubqueryJoins result;
  if (Status made = rewrite_in_subqueries_as_joins_into(select, statement, sample_possible, result); !made) {
    return Result<InSubqueryJoins>::failure(std::move(made).error());
  }
  return result;
}

// ---- The EXISTS rewrite

Status QuorvelRewriter::rewrite_exists_subqueries_as_joins_into(AstSelectBlock& select,
                                                                const StatementCandidates* statement,
                                                                bool sample_possible,
                                                                ExistsSubqueryJoins& result) const {
  if (!select.selection) return ok_status();
  const sql::AggregateRegistry& registry = aggregate_registry_;
  const bool any = any_conjunct(*select.selection, [&](const AstExpr& conjunct) {
    return exists_subquery_table(conjunct, registry, /*full=*/false) != nullptr;
  });
  if (!any) return ok_status();

  const sql::InlineTableKeySet outer = direct_tables(select, nullptr);
  absl::InlinedVector<ExistsPlan, 1> plans;
  std::optional<RewriteError> error;
  find_conjunct(*select.selection, [&](const AstExpr& conjunct, size_t position) {
    const AstNamedTable* table = exists_subquery_table(conjunct, registry, /*full=*/true, sample_possible);
    if (table == nullptr) return false;
    sql::InlineTableKeySet inner;
    inner.insert(names::TableKey::from_object_name(table->name));
    std::optional<ChosenPolicy> chosen = choose_policy(policy_store(), outer, inner, true, statement);
    if (!chosen) return false;
    const std::string_view policy_table = chosen->table.text();

    // Inside the subquery an aliased table is named by its alias only: a column qualified by
    // the table's name there is an outer one.
    const auto on_policy_table = [&](const AstExpr& expr) {
      const auto* compound = expr.as<sql_syntax::AstCompoundIdent>();
      if (compound == nullptr || !table->alias) return column_matches_policy_table(expr, policy_table);
      return compound->parts.size() == 2 && text::ascii_iequals(compound->parts.front().value, table->alias->name.value);
    };
    // The correlation: the first inner a = b with exactly one side on the policy table.
    const AstSelectBlock& block = *conjunct.as<AstExists>()->subquery->body->as<AstSelectBlock>();
    ExistsPlan plan;
    const AstExpr* outer_key = nullptr;
    find_conjunct(*block.selection, [&](const AstExpr& inner_conjunct, size_t at) {
      const auto* equality = inner_conjunct.as<AstBinaryOp>();
      if (equality == nullptr || equality->op != AstBinaryOperator::Eq) return false;
      const bool left = on_policy_table(*equality->left);
      const bool right = on_policy_table(*equality->right);
      if (left == right) return false;
      // A bare column on the other side may be the subquery's own (the table's column of that
      // name): only a qualified one surely reads the outer block.
      if (has_bare_column(left ? *equality->right : *equality->left)) return false;
      plan.equality_position = at;
      plan.inner_is_left = left;
      outer_key = left ? equality->right.get() : equality->left.get();
      return true;
    });
    if (outer_key == nullptr) return false;

    // The compiled constraint is read in place; only a policy whose constraint did not compile
    // has its text parsed here.
    const AstExpr* constraint = chosen->entry->constraint ? &chosen->entry->constraint->expr : nullptr;
    std::optional<AstExpr> parsed;
    if (constraint == nullptr) {
      auto expr = policy_store().constraint_expr(chosen->id, chosen->entry->policy.zvk().constraint, nullptr);
      if (!expr) {
        error = std::move(expr).error();
        return true;
      }
      constraint = &parsed.emplace(std::move(expr).value());
    }
    const auto* binary = constraint->as<AstBinaryOp>();
    if (binary == nullptr) {
      error = RewriteError::unsupported_statement("EXISTS policy constraint must be a comparison");
      return true;
    }
    const auto* call = binary->left->as<AstFunctionCall>();
    if (call == nullptr || !registry.is_aggregate_call(*call)) {
      error = RewriteError::unsupported_statement("EXISTS policy constraint must use an aggregate");
      return true;
    }
    if (select.from.empty()) {
      error = RewriteError::unsupported_statement("EXISTS rewrite requires a FROM clause");
      return true;
    }
    plan.position = position;
    plan.id = chosen->id;
    plan.aggregate.emplace(sql::unqualify_table_refs(*binary->left, policy_table));
    // The whole left side is the one aggregate call, so the filter compares the joined
    // column instead: exists_subquery.agg_0 op <threshold>, the tree sql::binary_comparison
    // over sql::qualified_column_ident gives, each node made in its place.
    AstBinaryOp filter;
    filter.op = binary->op;
    filter.left = Box<AstExpr>(AstExpr(AstCompoundIdent{}));
    auto& parts = filter.left->as<AstCompoundIdent>()->parts;
    parts.push_back(AstIdent::plain(std::string(kExistsSubquery)));
    parts.push_back(AstIdent::plain(std::string(kExistsAggregate)));
    filter.right = Box<AstExpr>(*binary->right);
    plan.filter.emplace(std::move(filter));
    plan.from_index = select.from.size() == 1 ? 0 : entry_for_qualifier(select.from, *outer_key).value_or(0);
    plans.push_back(std::move(plan));
    return false;
  });
  if (error) return Status::failure(std::move(*error));
  if (plans.empty()) return ok_status();

  ConjunctBoxes conjuncts = take_where_conjuncts(select);
  ConjunctBoxes kept;
  size_t next_plan = 0;
  for (size_t position = 0; position < conjuncts.size(); ++position) {
    if (next_plan == plans.size() || plans[next_plan].position != position) {
      kept.push_back(std::move(conjuncts[position]));
      continue;
    }
    ExistsPlan& plan = plans[next_plan++];
    AstQuery& query = *conjuncts[position]->as<AstExists>()->subquery;
    AstSelectBlock& block = *query.body->as<AstSelectBlock>();
    ConjunctBoxes inner_conjuncts = take_where_conjuncts(block);
    auto& equality = *inner_conjuncts[plan.equality_position]->as<AstBinaryOp>();
    AstExpr inner_key = std::move(plan.inner_is_left ? *equality.left : *equality.right);
    Box<AstExpr> outer_key = std::move(plan.inner_is_left ? equality.right : equality.left);
    // The correlation becomes the join, and so does every repeat of it (either way round);
    // every other condition filters the grouped rows.
    std::optional<std::pair<std::string, std::string>> key_texts;
    auto is_correlation = [&](const AstExpr& inner_conjunct) {
      const auto* eq = inner_conjunct.as<AstBinaryOp>();
      if (eq == nullptr || eq->op != AstBinaryOperator::Eq) return false;
      if ((*eq->left == inner_key && *eq->right == *outer_key) ||
          (*eq->left == *outer_key && *eq->right == inner_key)) {
        return true;
      }
      if (!key_texts) key_texts.emplace(sql::render_expr(inner_key), sql::render_expr(*outer_key));
      const std::string left = sql::render_expr(*eq->left);
      const std::string right = sql::render_expr(*eq->right);
      const auto& [inner_text, outer_text] = *key_texts;
      return (left == inner_text && right == outer_text) || (left == outer_text && right == inner_text);
    };
    ConjunctBoxes remaining;
    for (size_t at = 0; at < inner_conjuncts.size(); ++at) {
      if (at == plan.equality_position || is_correlation(*inner_conjuncts[at])) continue;
      remaining.push_back(std::move(inner_conjuncts[at]));
    }
    std::optional<AstIdent> key_name = column_ident(inner_key);
    // A computed key is named by its text, quoted whatever it holds: one identifier.
    if (!key_name) key_name = AstIdent::quoted(sql::render_expr(inner_key));

    AstSelectBlock grouped;
    grouped.projection.reserve(2);
    append_aliased(grouped.projection, AstExpr(inner_key), *key_name);
    append_aliased(grouped.projection, std::move(*plan.aggregate), AstIdent::plain(std::string(kExistsAggregate)));
    // The table as the subquery wrote it, alias included: its conditions may name the alias.
    grouped.from.push_back(std::move(block.from.front()));
    grouped.selection = join_conjunct_boxes(std::move(remaining));
    grouped.group_by.exprs.push_back(std::move(inner_key));

    std::vector<AstJoin>& joins = select.from[plan.from_index].joins.vec();
    append_inner_join(joins, Box<AstQuery>(sql::query_from_select(std::move(grouped))), kExistsSubquery,
                      std::move(outer_key), std::move(*key_name));
    result.replacements.push_back(SemijoinReplacement{position, plan.id, plan.from_index, joins.size() - 1});
    result.handled.insert(plan.id);
  }
  select.selection = join_conjunct_boxes(std::move(kept));
  // Each key's group is checked on every row it joins, in any block: the filter is a row filter.
  for (size_t i = 0; i < next_plan; ++i) {
    const auto added = add_filter(select, std::move(*plans[i].filter), false);
    if (!added) return Status::failure(added.error());
  }
  return ok_status();
}

Result<ExistsSubqueryJoins> QuorvelRewriter::rewrite_exists_subqueries_as_joins_impl(
    AstSelectBlock& select, const StatementCandidates* statement, bool sample_possible) const {
  ExistsSubqueryJoins result;
  if (Status made = rewrite_exists_subqueries_as_joins_into(select, statement, sample_possible, result); !made) {
    return Result<ExistsSubqueryJoins>::failure(std::move(made).error());
  }
  return result;
}

}  // namespace quorvel::rewriter
