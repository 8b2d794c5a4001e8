/*
 * Keeps a table of aggregate function names for each SQL dialect, each with a classification and a
 * source, and answers whether a name, a call or an expression is an aggregate. for_dialect fills
 * the builtins common to every dialect and then the dialect's own holistic list.
 * merge_introspected and register_user_aggregate then add snapshot and user entries on top.
 * Because every insert replaces an entry with the same key, the order of inserts decides what each
 * key holds. The table sits behind a shared pointer that is copied before a write whenever it is
 * shared, so copied registries share one table until one of them changes.
 */
#include "quorvel-core/sql/aggregate_registry.h"

#include <algorithm>
#include <array>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "absl/strings/string_view.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/visit.h"

namespace quorvel::sql {

namespace {

using sql_syntax::AstExpr;
using sql_syntax::AstFunctionCall;

// Strips every run of double quotes at both ends, keeping quotes inside. For example, "Sum" with
// its quotes becomes Sum, and a string made only of quotes becomes empty.
std::string_view trim_double_quotes(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && s[begin] == '"') ++begin;
  while (end > begin && s[end - 1] == '"') --end;
  return s.substr(begin, end - begin);
}

// Only ASCII A to Z count; other bytes never trigger the lower-casing copy.
bool has_ascii_upper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Every lookup goes through here; names are nearly always written in lower case already, so
// the key is only copied when there is something to lower-case.
const AggregateFunction* find_unquoted(const AggregateRegistry::Entries& entries, std::string_view unquoted) {
  AggregateRegistry::Entries::const_iterator it;
  if (has_ascii_upper(unquoted)) {
    it = entries.find(text::ascii_lower(unquoted));
  } else {
    // This abseil build has its own string_view type for heterogeneous lookups.
    it = entries.find(absl::string_view(unquoted.data(), unquoted.size()));
  }
  return it == entries.end() ? nullptr : &it->second;
}

// ClickHouse combinators, in the order they are tried; only the first that applies is removed.
constexpr std::array<std::string_view, 10> kCombinatorSuffixes = {
    "if", "ornull", "ornan", "distinct", "foreach", "map", "resample", "simplestate", "state", "merge"};

// Each holistic list is inserted after the common builtins, so a name repeated here would replace
// a common entry for that dialect.
constexpr std::array<std::string_view, 22> kDuckDbHolistic = {
    "any_value", "arg_max", "arg_min", "argmax", "argmin", "first", "last", "string_agg",
    "product", "median", "quantile_cont", "quantile_disc", "approx_count_distinct", "histogram",
    "bit_and", "bit_or", "bit_xor", "stddev_pop", "stddev_samp", "var_pop", "var_samp", "mode"};

constexpr std::array<std::string_view, 23> kPostgresHolistic = {
    "json_agg", "jsonb_agg", "json_object_agg", "jsonb_object_agg", "bit_xor", "bit_and",
    "bit_or", "xmlagg", "range_agg", "regr_count", "regr_avgx", "regr_avgy", "regr_slope",
    "regr_intercept", "mode", "percentile_cont", "percentile_disc", "any_value", "string_agg",
    "stddev_pop", "stddev_samp", "var_pop", "var_samp"};

constexpr std::array<std::string_view, 9> kSqliteHolistic = {
    "total", "group_concat", "median", "percentile", "percentile_cont", "percentile_disc",
    "json_group_array", "json_group_object", "string_agg"};

constexpr std::array<std::string_view, 24> kClickHouseHolistic = {
    "any", "anylast", "argmax", "argmin", "avgweighted", "corr", "covarpop", "covarsamp",
    "grouparray", "groupbitmap", "groupconcat", "median", "quantile", "quantileexact",
    "quantiletdigest", "sumkahan", "uniq", "uniqexact", "uniqcombined", "uniqtheta", "varpop",
    "varsamp", "first_value", "last_value"};

constexpr std::array<std::string_view, 12> kDataFusionHolistic = {
    "median", "first_value", "last_value", "var_pop", "var_samp", "stddev_pop", "stddev_samp",
    "quantile_cont", "bit_and", "bit_or", "bit_xor", "grouping"};

constexpr std::array<std::string_view, 2> kUmbraExtraHolistic = {"percentile_disc", "bit_xor"};

// Registers each listed name as a holistic builtin with no alias.
template <size_t N>
void insert_holistic(AggregateRegistry& registry, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) registry.insert_builtin(name, AggregateClassification::holistic);
}

}  // namespace

// The label is trimmed and lower-cased first, so " Scan_Transformable " maps to
// scan_transformable. Any label not matched here, an empty one included, maps to holistic.
AggregateClassification parse_classification(std::string_view label) {
  const std::string lowered = text::ascii_lower(text::trim_unicode(label));
  if (lowered == "distributive_inline") return AggregateClassification::distributive_inline;
  if (lowered == "decomposable_inline") return AggregateClassification::decomposable_inline;
  if (lowered == "scan_transformable") return AggregateClassification::scan_transformable;
  if (lowered == "unknown_custom_aggregate" || lowered == "unknown_custom") {
    return AggregateClassification::unknown_custom_aggregate;
  }
  return AggregateClassification::holistic;
}

// Outer double quotes are removed before ASCII lower-casing, so a quoted MyAgg becomes myagg.
std::string normalize_name(std::string_view name) { return text::ascii_lower(trim_double_quotes(name)); }

// Joins the name parts with dots and no quoting; parts s and sum give s.sum.
std::string function_name(const AstFunctionCall& call) {
  std::string out;
  bool first = true;
  for (const auto& part : call.name.parts) {
    if (!first) out.push_back('.');
    first = false;
    out.append(part.value);
  }
  return out;
}

// Compares exactly, so the name must already be normalized.
bool is_count_like_name(std::string_view name) {
  return name == "count" || name == "count_star" || name == "regr_count" || name == "approx_distinct" ||
         name == "approx_count_distinct";
}

// Adapts a call-only visitor by dropping the node argument.
bool walk_aggregate_search_calls(const AstExpr& expr, absl::FunctionRef<bool(const AstFunctionCall&)> visit) {
  return walk_aggregate_search_call_exprs(expr,
                                          [&visit](const AstExpr&, const AstFunctionCall& call) { return visit(call); });
}

// The walk stops at the first call the visitor accepts. Non-call nodes, and calls it rejects, are
// entered.
bool walk_aggregate_search_call_exprs(const AstExpr& expr,
                                      absl::FunctionRef<bool(const AstExpr&, const AstFunctionCall&)> visit) {
  return sql_syntax::walk_expr(kAggregateSearchWalk, expr, [&visit](const AstExpr& node) {
    const auto* call = node.as<AstFunctionCall>();
    return call != nullptr && visit(node, *call) ? sql_syntax::WalkStep::Stop : sql_syntax::WalkStep::Enter;
  });
}

AggregateRegistry AggregateRegistry::for_dialect(SqlDialect dialect) {
  
  using C = AggregateClassification;
  AggregateRegistry registry;
  // Combinator suffix stripping is turned on only for ClickHouse.
  registry.combinator_suffixes_ = dialect == SqlDialect::ClickHouse;
  registry.dialect_ = dialect;

  for (std::string_view name : {"count", "sum", "min", "max", "bool_and", "bool_or", "every"}) {
    registry.insert_builtin(name, C::distributive_inline);
  }
  // mean is keyed to this avg entry only until mean is inserted on its own at the end.
  registry.insert_builtin("avg", C::decomposable_inline, {"mean"});
  // The alias key list points to array_agg here; for DuckDB it is replaced by its own list entry
  // below.
  registry.insert_builtin("array_agg", C::scan_transformable, {"list"});

  switch (dialect) {
    case SqlDialect::DuckDb:
      insert_holistic(registry, kDuckDbHolistic);
      registry.insert_builtin("list", C::scan_transformable);
      registry.insert_builtin("count_if", C::scan_transformable, {"countif"});
      break;
    case SqlDialect::Postgres:
      load_postgres(registry);
      break;
    case SqlDialect::Sqlite:
      insert_holistic(registry, kSqliteHolistic);
      break;
    case SqlDialect::ClickHouse:
      insert_holistic(registry, kClickHouseHolistic);
      break;
    case SqlDialect::DataFusion:
      insert_holistic(registry, kDataFusionHolistic);
      break;
    // Umbra gets the Postgres holistic list plus its two extra names.
    case SqlDialect::Umbra:
      load_postgres(registry);
      insert_holistic(registry, kUmbraExtraHolistic);
      break;
    // Generic, and any dialect not listed, keeps only the common builtins.
    case SqlDialect::Generic:
    default:
      break;
  }

  // Inserted last so these win over anything above: "mean" stands on its own, and "every" is
  // an alias of bool_and.
  registry.insert_builtin("mean", C::decomposable_inline);
  registry.insert_builtin("bool_and", C::distributive_inline, {"every"});
  return registry;
}

void load_postgres(AggregateRegistry& registry) { insert_holistic(registry, kPostgresHolistic); }

// A function-local static, so a reference to it stays valid for the program's whole run.
const AggregateRegistry::Entries& AggregateRegistry::empty_entries() {
  static const Entries empty;
  return empty;
}

AggregateRegistry::Entries& AggregateRegistry::writable_entries() {
  // A use count of one means no other registry holds this table, and none can start to while
  // this one is being changed, so it may be changed in place.
  if (!entries_ || entries_.use_count() != 1) {
    // Other holders keep the old table unchanged; a registry without a table starts from an empty
    // one.
    entries_ = entries_ ? std::make_shared<Entries>(*entries_) : std::make_shared<Entries>();
  }
  return *entries_;
}

// Only the first alias gets a key of its own; any further aliases are kept in the entry's list
// alone. For example, count_if with alias countif is stored under both count_if and countif, each
// naming count_if.
void AggregateRegistry::insert_builtin(std::string_view name, AggregateClassification classification,
                                       std::initializer_list<std::string_view> aliases) {
  AggregateFunction entry;
  entry.name = normalize_name(name);
  entry.aliases.reserve(aliases.size());
  for (std::string_view alias : aliases) entry.aliases.push_back(normalize_name(alias));
  entry.classification = classification;
  entry.source = AggregateFunctionSource::builtin;
  Entries& entries = writable_entries();
  // The name key gets a copy, because the entry is moved into the alias key next.
  entries.insert_or_assign(entry.name, entry);
  if (!entry.aliases.empty()) {
    std::string alias_key = entry.aliases.front();
    entries.insert_or_assign(std::move(alias_key), std::move(entry));
  }
}

// The full unquoted name is tried first, so schema-qualified keys from merge_introspected win.
// Otherwise the part after the last dot is tried: a quoted S, a dot and a quoted Sum fail whole,
// then the tail Sum lower-cases to sum.
const AggregateFunction* AggregateRegistry::lookup(std::string_view name) const {
  const std::string_view unquoted = trim_double_quotes(name);
  if (const AggregateFunction* found = find_unquoted(entries(), unquoted)) return found;
  const size_t dot = unquoted.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  return find_unquoted(entries(), trim_double_quotes(unquoted.substr(dot + 1)));
}

// Example: sumIf fails lookup, normalizes to sumif, ends in if, and lookup of sum succeeds. Only
// the first matching suffix is removed, with no repeat, so sumIfOrNull strips ornull, looks up
// sumif, and returns false.
bool AggregateRegistry::is_aggregate_name(std::string_view name) const {
  if (lookup(name) != nullptr) return true;
  if (!combinator_suffixes_) return false;
  const std::string normalized = normalize_name(name);
  // Together with the strict length test below, this keeps a stripped base from being empty.
  if (normalized.size() < 2) return false;
  const std::string_view view = normalized;
  for (std::string_view suffix : kCombinatorSuffixes) {
    if (view.size() > suffix.size() && view.ends_with(suffix)) {
      return lookup(view.substr(0, view.size() - suffix.size())) != nullptr;
    }
  }
  return false;
}

bool AggregateRegistry::is_aggregate_call(const AstFunctionCall& call) const {
  // Most calls have a one-part name; its text is the joined name, so no copy is needed.
  if (call.name.parts.size() == 1) return is_aggregate_name(call.name.parts.front().value);
  return is_aggregate_name(function_name(call));
}

// Returns true when the registry classifies the name that way, or when fixed name patterns match
// regardless of the registry. For example, my_array_agg_x matches by substring, while count-like
// names must match exactly.
bool AggregateRegistry::is_scan_transformable(std::string_view name) const {
  const std::string normalized = normalize_name(name);
  if (const AggregateFunction* entry = lookup(normalized)) {
    if (entry->classification == AggregateClassification::scan_transformable) return true;
  }
  return contains(normalized, "array_agg") || normalized == "list" || contains(normalized, "count_if") ||
         contains(normalized, "countif") || contains(normalized, "approx_count_distinct") ||
         contains(normalized, "approx_distinct") || is_count_like_name(normalized);
}

// Unlike search_aggregate_calls, this counts windowed aggregate calls as well.
bool AggregateRegistry::expr_contains_aggregate(const AstExpr& expr) const {
  // The search walk itself, without its callback: this runs for every projection item of every
  // analysed block.
  return sql_syntax::walk_expr(kAggregateSearchWalk, expr, [this](const AstExpr& node) {
    const auto* call = node.as<AstFunctionCall>();
    return call != nullptr && is_aggregate_call(*call) ? sql_syntax::WalkStep::Stop : sql_syntax::WalkStep::Enter;
  });
}

// The registry is taken by value, and writable_entries copies a shared table, so the registry the
// caller passed in keeps its old entries.
AggregateRegistry AggregateRegistry::merge_introspected(AggregateRegistry registry,
                                                        std::span<const AggregateMergeEntry> entries) {
  for (const AggregateMergeEntry& item : entries) {
    std::string key = normalize_name(item.name);

    AggregateClassification classification;
    if (item.classification) {
      // An explicit classification replaces any existing entry, builtin or not.
      classification = parse_classification(*item.classification);
    } else {
      // Without a classification a snapshot entry must not demote a builtin aggregate.
      auto existing = registry.entries().find(key);
      if (existing != registry.entries().end() && existing->second.source == AggregateFunctionSource::builtin) {
        continue;
      }
      classification = AggregateClassification::unknown_custom_aggregate;
    }

    // Only a source label reading user_declared, after trimming and lower-casing, marks the entry
    // user-declared; anything else counts as introspected.
    const bool user_declared =
        item.source && text::ascii_lower(text::trim_unicode(*item.source)) == "user_declared";
    const AggregateFunctionSource source =
        user_declared ? AggregateFunctionSource::user_declared : AggregateFunctionSource::introspected;

    AggregateFunction entry;
    entry.name = key;
    entry.schema = item.schema;
    entry.aliases.reserve(item.aliases.size());
    for (const std::string& alias : item.aliases) entry.aliases.push_back(normalize_name(alias));
    entry.classification = classification;
    entry.source = source;

    // Later inserts replace earlier ones under the same key, so the order (name, schema-qualified
    // name, aliases) decides which copy a colliding key keeps.
    AggregateRegistry::Entries& table = registry.writable_entries();
    // Example: name Med, schema S and alias m give the keys med, s.med and m. Alias entries carry
    // the name med and an empty alias list.
    table.insert_or_assign(key, entry);
    if (item.schema) {
      std::string qualified = normalize_name(*item.schema);
      qualified.push_back('.');
      qualified.append(key);
      table.insert_or_assign(std::move(qualified), std::move(entry));
    }
    for (const std::string& alias : item.aliases) {
      AggregateFunction alias_entry{key, item.schema, {}, classification, source};
      table.insert_or_assign(normalize_name(alias), std::move(alias_entry));
    }
  }
  return registry;
}

// Replaces any entry under the normalized name, a builtin included. The schema is stored, but no
// schema-qualified key is added.
void AggregateRegistry::register_user_aggregate(std::string name, std::optional<std::string> schema,
                                                AggregateClassification classification) {
  std::string key = normalize_name(name);
  AggregateFunction entry{key, std::move(schema), {}, classification, AggregateFunctionSource::user_declared};
  writable_entries().insert_or_assign(std::move(key), std::move(entry));
}

// A missing label means unknown_custom_aggregate, while an unrecognized label parses to holistic.
void AggregateRegistry::register_user_aggregate(std::string name, std::optional<std::string> schema,
                                                std::optional<std::string_view> classification_label) {
  register_user_aggregate(std::move(name), std::move(schema),
                          classification_label ? parse_classification(*classification_label)
                                               : AggregateClassification::unknown_custom_aggregate);
}

namespace {

// Pre-order over the expressions of `expr`, subqueries and EXISTS not entered. `on_call` gets
// each outermost aggregate call and returns true to end the search.
//
// The general walk (for_each_descendant) takes every node kind, at the price of setting up its
// own stacks for each search. Most searched expressions are a column, a call, or calls and
// columns under operators and parentheses: those nodes are taken here, in the same pre-order
// (left operand first), and any other node is handed with its subtree to the general walk. A
// call that does not count is itself decided here, and the general walk gets its children one
// by one, in their order.
template <class OnCall>
void search_aggregate_calls(const AstExpr& expr, const AggregateRegistry& registry, bool windowed_counts,
                            OnCall&& on_call) {
  bool stopped = false;
  // A call with OVER counts only when windowed_counts is set.
  const auto counts = [&](const sql_syntax::AstFunctionCall& call) {
    return registry.is_aggregate_call(call) && (windowed_counts || !call.over().has_value());
  };
  // Returning false keeps the general walk out of the node, so a counted call's arguments are
  // never searched and only outermost aggregates are reported.
  const auto visit = [&](sql_syntax::AstConstNodeRef node) {
    if (stopped) return false;
    auto* const* e = std::get_if<const AstExpr*>(&node);
    if (e == nullptr) return false;  // a subquery's query: its aggregates are its own
    const auto* call = (*e)->as<sql_syntax::AstFunctionCall>();
    if (call == nullptr || !counts(*call)) return true;
    stopped = on_call(**e);
    return false;
  };
  absl::InlinedVector<const AstExpr*, 8> pending;
  pending.push_back(&expr);
  while (!pending.empty() && !stopped) {
    const AstExpr* e = pending.back();
    pending.pop_back();
    switch (e->kind()) {
      case sql_syntax::AstExprKind::Identifier:
      case sql_syntax::AstExprKind::CompoundIdentifier:
      case sql_syntax::AstExprKind::Literal:
        continue;
      case sql_syntax::AstExprKind::BinaryOp: {
        const auto& op = *e->as<sql_syntax::AstBinaryOp>();
        // Pushed right first so that the left operand is searched next.
        if (op.right) pending.push_back(op.right.get());
        if (op.left) pending.push_back(op.left.get());
        continue;
      }
      case sql_syntax::AstExprKind::UnaryOp: {
        const auto& op = *e->as<sql_syntax::AstUnaryOp>();
        if (op.operand) pending.push_back(op.operand.get());
        continue;
      }
      case sql_syntax::AstExprKind::Nested: {
        const auto& nested = *e->as<sql_syntax::AstNested>();
        if (nested.inner) pending.push_back(nested.inner.get());
        continue;
      }
      case sql_syntax::AstExprKind::FunctionCall: {
        const auto& call = *e->as<sql_syntax::AstFunctionCall>();
        // A counted call's arguments are not pushed, so an aggregate nested inside it is not
        // reported on its own.
        if (counts(call)) {
          stopped = on_call(*e);
          continue;
        }
        // For a non-aggregate call such as coalesce(sum(x), 0), its children go to the general
        // walk, which reports sum(x).
        sql_syntax::for_each_child(sql_syntax::AstConstNodeRef(e), [&](sql_syntax::AstConstNodeRef child) {
          if (!stopped) sql_syntax::for_each_descendant(child, visit);
        });
        continue;
      }
      // Other node kinds, such as CASE, are left whole to the general walk.
      default:
        sql_syntax::for_each_descendant(sql_syntax::AstConstNodeRef(e), visit);
        continue;
    }
  }
}

}  // namespace

bool contains_aggregate_call(const AstExpr& expr, const AggregateRegistry& registry, bool windowed_counts) {
  bool found = false;
  // The callback returns true, which ends the search at the first aggregate found.
  search_aggregate_calls(expr, registry, windowed_counts, [&](const AstExpr&) { return found = true; });
  return found;
}

// Any function call counts, aggregate or not. Non-expression nodes return true here, so the walk
// goes on into them, unlike the aggregate search.
bool contains_function_call(const AstExpr& expr) {
  bool found = false;
  sql_syntax::for_each_descendant(sql_syntax::AstConstNodeRef(&expr), [&](sql_syntax::AstConstNodeRef node) {
    if (found) return false;
    if (auto* const* e = std::get_if<const AstExpr*>(&node); e != nullptr && (*e)->as<sql_syntax::AstFunctionCall>()) {
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

void for_each_aggregate_call(const AstExpr& expr, const AggregateRegistry& registry, bool windowed_counts,
                             absl::FunctionRef<void(const AstExpr&)> visit) {
  // The callback always returns false, so every outermost counted call is visited in pre-order.
  search_aggregate_calls(expr, registry, windowed_counts, [&](const AstExpr& call) {
    visit(call);
    return false;
  });
}

}  // namespace quorvel::sql
