#include "quorvel-core/rewriter/derived_propagation.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/policy/semiring.h"
#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/predicates.h"
#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/expr_key.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/sql/table_scope.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using policy_store::PolicyId;
using sql_syntax::AstBinaryOp;
using sql_syntax::AstBinaryOperator;
using sql_syntax::AstDerivedTable;
using sql_syntax::AstExpr;
using sql_syntax::AstFunctionCall;
using sql_syntax::AstIdent;
using sql_syntax::AstSelectBlock;
using sql_syntax::AstSelectItemKind;
using sql_syntax::AstSelectListItem;
using sql_syntax::AstTableSource;
using sql_syntax::Box;

namespace {

constexpr std::string_view kComparisonRequired = "derived policy propagation requires a comparison constraint";
constexpr std::string_view kAggregateRequired = "derived policy propagation requires an aggregate constraint";
constexpr std::string_view kMissingArgument = "policy aggregate is missing an argument";
constexpr const char* kPlannedColumn = "hidden projection should succeed for deferred policy";
constexpr const char* kHiddenNameTaken = "hidden projection name is taken by another inner item";
constexpr std::string_view kUnsupportedOperator = "partial-push policy constraint uses unsupported comparison operator";
// Room made at once for the parent predicates of the policies derived tables carry.
constexpr size_t kCarriedPerTable = kDerivedCarriedInPlace;

// The derived table and its inner block when the source can carry hidden columns: aliased, not
// a join the IN/EXISTS rewrites built, a SELECT body. An inner block that aggregates would
// re-aggregate (or reject) the appended argument, and a plain SELECT DISTINCT would keep other
// rows once a column is added: their policies stay with the inner scope.
struct EligibleDerived {
  const AstDerivedTable* table = nullptr;
  const AstSelectBlock* inner = nullptr;
};

// The checks that read the source alone; whether the inner block aggregates, which walks its
// expressions, is left to eligible_derived.
EligibleDerived carrying_shape(const AstTableSource& source) {
  const auto* derived = source.as<AstDerivedTable>();
  if (derived == nullptr || !derived->alias) return {};
  const std::string_view alias = derived->alias->name.value;
  if (text::ascii_iequals(alias, "in_subquery") || text::ascii_iequals(alias, "exists_subquery")) return {};
  const auto* inner = derived->subquery->body->as<AstSelectBlock>();
  if (inner == nullptr) return {};
  if (inner->distinct.kind == sql_syntax::AstDistinctKind::Distinct) return {};
  return {derived, inner};
}

EligibleDerived eligible_derived(const AstTableSource& source, const sql::AggregateRegistry& registry) {
  const EligibleDerived derived = carrying_shape(source);
  if (derived.inner == nullptr || sql::select_is_aggregate(*derived.inner, registry)) return {};
  return derived;
}

// Whether the parent's own output would show a column appended to the derived table: a
// wildcard over it (the column would be projected, and grouped by GROUP BY ALL), or a NATURAL
// join (two derived tables given the same hidden name would be joined on it).
bool parent_exposes_appended_columns(const AstSelectBlock& parent, const AstIdent& alias) {
  for (const AstSelectListItem& item : parent.projection) {
    if (item.kind == AstSelectItemKind::Wildcard) return true;
    if (item.kind == AstSelectItemKind::QualifiedWildcard && !item.qualifier().parts.empty() &&
        text::ascii_iequals(item.qualifier().parts.back().value, alias.value)) {
      return true;
    }
  }
  for (const auto& entry : parent.from) {
    for (const auto& join : entry.joins) {
      if (std::holds_alternative<sql_syntax::AstJoinNatural>(join.kind.constraint)) return true;
    }
  }
  return false;
}

// The aggregate call a propagated constraint compares, or the error of a constraint of another
// shape.
Result<const AstFunctionCall*> compared_aggregate_call(const AstExpr& constraint,
                                                       const sql::AggregateRegistry* registry) {
  using Out = Result<const AstFunctionCall*>;
  const auto* binary = constraint.as<AstBinaryOp>();
  if (binary == nullptr) return Out::failure(RewriteError::unsupported_statement(std::string(kComparisonRequired)));
  const auto* call = binary->left->as<AstFunctionCall>();
  if (call == nullptr || (registry != nullptr && !registry->is_aggregate_call(*call))) {
    return Out::failure(RewriteError::unsupported_statement(std::string(kAggregateRequired)));
  }
  return call;
}

// Whether the parent can apply the call again to one column and get the policy's quantity: a
// plain argument list of exactly one argument (DISTINCT allowed), nothing else on the call.
bool parent_can_repeat(const AstFunctionCall& call) {
  const auto* list = call.arg_list();
  if (list == nullptr || list->args.size() != 1 || !call.order_by().empty()) return false;
  return !call.filter() && !call.over() && call.within_group().empty() && !call.parameters() && !call.null_treatment;
}

// The generated part of a hidden name: the argument's printed text with ".", operators, brackets
// and blanks as "_", quote characters dropped, and every other character that is no ASCII letter
// or digit as one "_", so the name stays one plain identifier. Written into `out` in place: a
// name is made per policy and derived table.
void append_hidden_name_part(std::string_view printed, std::string& out) {
  const size_t start = out.size();
  out.resize(start + printed.size());
  char* next = out.data() + start;
  for (const char c : printed) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      *next++ = c;
    } else if (c == '"' || c == '`' || c == '[' || c == ']') {
      continue;
    } else if (byte >= 0x80 && byte < 0xC0) {
      continue;  // the rest of a character already folded
    } else {
      *next++ = '_';
    }
  }
  out.resize(static_cast<size_t>(next - out.data()));
}

// The comparisons the parent can take over; any other operator is refused, as a policy
// comparison is everywhere.
std::optional<AstBinaryOperator> comparison_operator(AstBinaryOperator op) {
  switch (op) {
    case AstBinaryOperator::Gt:
    case AstBinaryOperator::Lt:
    case AstBinaryOperator::GtEq:
    case AstBinaryOperator::LtEq:
    case AstBinaryOperator::Eq:
    case AstBinaryOperator::NotEq:
      return op;
    default:
      return std::nullopt;
  }
}

// Fills `predicate`, an empty comparison, with <call name>([DISTINCT] derived_alias.hidden_name)
// <op> <right>: the tree sql::aggregate_call, qualified_column_ident and binary_comparison would
// give, each node made in its final place. One predicate is built per policy and derived table,
// and the call node is large enough that moving it between builders costs more than filling it.
// None of the call's other modifiers is repeated (planning passes over calls that have any).
void fill_parent_predicate(AstBinaryOp& predicate, const AstIdent& derived_alias, const AstIdent& hidden_name,
                           const AstFunctionCall& call, AstBinaryOperator op, const AstExpr& right) {
  const auto* list = call.arg_list();
  const bool distinct = list != nullptr && list->duplicate_treatment == sql_syntax::AstDuplicateTreatment::Distinct;
  predicate.op = op;
  predicate.left.build([] { return AstExpr(); });
  auto& aggregate = predicate.left->node.emplace<AstFunctionCall>();
  aggregate.name = call.name;
  for (AstIdent& part : aggregate.name.parts) part.span = {};
  sql_syntax::AstFunctionArgList& arguments = *aggregate.arg_list();
  if (distinct) arguments.duplicate_treatment = sql_syntax::AstDuplicateTreatment::Distinct;
  auto& column = std::get<Box<AstExpr>>(arguments.args.emplace_back().value);
  column.build([] { return AstExpr(); });
  auto& parts = column->node.emplace<sql_syntax::AstCompoundIdent>().parts;
  parts.push_back(derived_alias);
  parts.back().span = {};
  parts.push_back(hidden_name);
  parts.back().span = {};
  // The right side as the constraint holds it.
  predicate.right = Box<AstExpr>(right);
}

// The output name under which the parent reads inner item `index`: the derived table's column
// alias for it, else the item's own output name. Only meaningful while no item before it
// spreads into columns of its own (see spreads_columns).
const AstIdent* visible_name(const sql_syntax::AstTableAlias& alias, const AstSelectListItem& item, size_t index) {
  if (index < alias.columns.size()) return &alias.columns[index];
  return projection_item_output_name(item);
}

// Whether an item can stand for several columns, or for columns named by something the block
// does not show: a wildcard, COLUMNS(...), or an UNNEST that may spread a struct. Behind such an
// item, column positions (and so the column alias list) and names are unknown.
bool spreads_columns(const AstSelectListItem& item) {
  if (item.kind == AstSelectItemKind::Wildcard || item.kind == AstSelectItemKind::QualifiedWildcard) return true;
  const auto* call = item.expr.as<AstFunctionCall>();
  if (call == nullptr || call->name.parts.empty()) return false;
  const std::string_view name = call->name.parts.back().value;
  return text::ascii_iequals(name, "unnest") || text::ascii_iequals(name, "columns");
}

bool is_number_literal(const AstExpr& expr) {
  const auto* literal = expr.as<sql_syntax::AstLiteral>();
  return literal != nullptr && literal->kind == sql_syntax::AstLiteralKind::Number;
}

// Whether a column put in front of the derived table's items keeps every other item where the
// query reads it: no ORDER BY ALL, no ORDER BY or DISTINCT ON position.
bool positions_may_shift(const sql_syntax::AstQuery& query, const AstSelectBlock& inner) {
  if (query.order_by_all) return false;
  for (const sql_syntax::AstOrderByExpr& order : query.order_by) {
    if (is_number_literal(*order.expr)) return false;
  }
  for (const AstExpr& on : inner.distinct.on) {
    if (is_number_literal(on)) return false;
  }
  return true;
}

// An unquoted name made of ASCII letters, digits and "_" only: printed as the word itself, or
// quoted where the word is reserved or starts with a digit, and never holding a dot.
// Its characters are looked up per byte: the items and arguments of every derived table are
// asked.
constexpr std::array<bool, 256> kWordChars = [] {
  std::array<bool, 256> out{};
  for (int c = 'a'; c <= 'z'; ++c) out[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) out[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) out[static_cast<size_t>(c)] = true;
  out['_'] = true;
  return out;
}();

bool plain_word(const AstIdent& ident) {
  if (ident.quote_style != 0 || ident.value.empty()) return false;
  for (const char c : ident.value) {
    if (!kWordChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// The shape of a column reference whose every part is a plain word: 1 for a bare name, 1 + n
// for a qualified name of n parts; 0 for any other expression. Each part of such a reference
// prints as a text its word alone determines, and the parts are joined by dots that no part
// holds, so two references of one shape print alike exactly when every part has the same
// word: when their trees are equal.
size_t plain_reference_shape(const AstExpr& expr) {
  if (const auto* compound = expr.as<sql_syntax::AstCompoundIdent>()) {
    if (compound->parts.empty()) return 0;
    for (const AstIdent& part : compound->parts) {
      if (!plain_word(part)) return 0;
    }
    return 1 + compound->parts.size();
  }
  const auto* ident = expr.as<AstIdent>();
  return ident != nullptr && plain_word(*ident) ? 1 : 0;
}

// What the parent sees of an inner block's items, made once for all the policies of one
// derived table.
//
// DuckDB binds a name that several columns of a derived table share to the first of them. The
// parent must therefore read a column that nothing before it names the same: an inner item is
// taken over only when it is the first to give its name and no item before it spreads into
// columns; a generated name is made unique among the names the block shows, and where an item
// spreads into columns whose names are unknown, the hidden column goes first.
class InnerItems {
 public:
  InnerItems(const AstSelectBlock& inner, const sql_syntax::AstTableAlias& alias) : inner_(inner), alias_(alias) {}

  // The output name of the first item the parent can read that prints like `expr`, or null.
  // `expr_text` is the printed text of `expr`, made here when an item has to be printed too.
  const AstIdent* reader_of(const AstExpr& expr, std::optional<std::string>& expr_text) {
    std::optional<size_t> expr_shape;
    for (Readable& item : built().readable) {
      // Trees equal but for source positions print alike; any others are compared as printed,
      // except plain references of one shape, which print alike only as equal trees.
      if (*item.expr == expr) return item.name;
      if (!item.shape) item.shape = plain_reference_shape(*item.expr);
      if (*item.shape != 0) {
        if (!expr_shape) expr_shape = plain_reference_shape(expr);
        if (*item.shape == *expr_shape) continue;
      }
      if (!item.text) item.text = sql::render_expr(*item.expr);
      if (!expr_text) expr_text = sql::render_expr(expr);
      if (*item.text == *expr_text) return item.name;
    }
    return nullptr;
  }
  // Some item spreads into columns whose names are unknown.
  bool spread() { return built().spread; }
  // Whether the block shows `name` (ASCII case folded), the derived table's column aliases
  // included.
  bool shows(std::string_view name) { return built().shown.contains(name); }

 private:
  // An item the parent can read a hidden column from: its name and expression, printed when a
  // comparison needs the text.
  struct Readable {
    const AstIdent* name;
    const AstExpr* expr;
    std::optional<std::string> text;
    std::optional<size_t> shape;  // plain_reference_shape, once asked
  };

  // Names compared ASCII case folded: a scan over the block's own spellings while there are
  // few, a set of folded copies past that.
  class ShownNames {
   public:
    // Room for `count` names while they are scanned.
    void reserve(size_t count) { names_.reserve(std::min(count, kScanLimit)); }
    // False when the name is shown already.
    bool insert(std::string_view name) {
      if (folded_.empty() && names_.size() < kScanLimit) {
        for (const std::string_view shown : names_) {
          if (text::ascii_iequals(shown, name)) return false;
        }
        names_.push_back(name);
        return true;
      }
      if (folded_.empty()) {
        for (const std::string_view shown : names_) folded_.insert(text::ascii_lower(shown));
      }
      return folded_.insert(text::ascii_lower(name)).second;
    }
    bool contains(std::string_view name) const {
      if (folded_.empty()) {
        for (const std::string_view shown : names_) {
          if (text::ascii_iequals(shown, name)) return true;
        }
        return false;
      }
      return folded_.contains(text::ascii_lower(name));
    }

   private:
    static constexpr size_t kScanLimit = 16;
    // Held in place up to the scan limit: a block shows a few names, and the list lives for one
    // derived table's planning.
    absl::InlinedVector<std::string_view, kScanLimit> names_;
    absl::flat_hash_set<std::string> folded_;
  };

  static constexpr size_t kReadableInPlace = 6;

  // The readable items are held in place for a block of a few items (the list lives for one
  // derived table's planning); a larger block moves them to the heap.
  struct Built {
    // No default member initialisers: a nested class's are not usable before the enclosing
    // class is complete, so clang refuses the optional's emplace() below with them. Made in its
    // place by that emplace(): the lists held in place are not moved from a temporary.
    Built() : spread(false) {}
    absl::InlinedVector<Readable, kReadableInPlace> readable;
    bool spread;
    ShownNames shown;
  };

  Built& built() {
    if (built_) return *built_;
    Built& out = built_.emplace();
    // Each item adds at most one of each; the names are counted with the column aliases.
    out.readable.reserve(inner_.projection.size());
    out.shown.reserve(inner_.projection.size() + alias_.columns.size());
    for (size_t i = 0; i < inner_.projection.size(); ++i) {
      const AstSelectListItem& item = inner_.projection[i];
      if (spreads_columns(item)) {
        out.spread = true;
        continue;
      }
      const AstIdent* name = out.spread ? projection_item_output_name(item) : visible_name(alias_, item, i);
      if (name == nullptr) continue;
      const bool first = out.shown.insert(name->value);
      const bool expression =
          item.kind == AstSelectItemKind::UnnamedExpr || item.kind == AstSelectItemKind::ExprWithAlias;
      if (out.spread || !first || !expression) continue;
      out.readable.push_back(Readable{name, &item.expr, std::nullopt, std::nullopt});
    }
    for (const AstIdent& column : alias_.columns) out.shown.insert(column.value);
    return out;
  }

  const AstSelectBlock& inner_;
  const sql_syntax::AstTableAlias& alias_;
  std::optional<Built> built_;
};

// The generated hidden column name of policy `id` for an argument printed as `printed`:
// __quorvel_filter_policy_<id>_<printed, as one plain identifier>.
std::string generated_hidden_name(PolicyId id, std::string_view printed) {
  std::string suffix = "policy_";
  suffix.append(std::to_string(id)).push_back('_');
  append_hidden_name_part(printed, suffix);
  return sql::quorvel_filter_temp_column(suffix);
}

// An alias map the caller made, as hidden_column reads it.
struct AliasByBaseMapping {
  const names::AliasByBase& aliases;
  bool empty() const { return aliases.empty(); }
  void copy_with_column_qualifiers(const AstExpr& from, AstExpr& into, const std::string* /*qualifier_key*/) const {
    rewriter::copy_with_column_qualifiers(from, aliases, into);
  }
};

// The aliases an inner block gives its named tables, derived tables' own included, inserted in
// TableScope::from_select's order: the map its alias_by_base is, read in place. The entries
// refer to the block's own keys and identifiers, so making them copies no name; the usual
// aggregate argument, a plain t.c, is mapped from them directly, and only another argument
// makes the AliasByBase itself, once.
class InnerAliases {
 public:
  // AliasByBase::insert(base, alias): a base inserted again keeps its place and takes the new
  // alias.
  void insert(names::TableKey base, const AstIdent& alias) {
    for (Entry& entry : entries_) {
      if (entry.base.text() == base.text()) {
        entry.alias = &alias;
        return;
      }
    }
    entries_.push_back(Entry{std::move(base), &alias});
  }
  bool empty() const { return entries_.empty(); }

  // AliasByBase::get_ident_by_key over the same inserts: the base whose key is `key`, or else
  // the first inserted that names the same table. Its span is not cleared: the caller reads the
  // text and quote style only.
  const AstIdent* find_key(std::string_view key) const {
    for (const Entry& entry : entries_) {
      if (entry.base.text() == key) return entry.alias;
    }
    const std::string_view bare = names::key_bare_name(key);
    for (const Entry& entry : entries_) {
      const std::string_view base = entry.base.text();
      if (base.ends_with(bare) && names::table_key_texts_match(base, key)) return entry.alias;
    }
    return nullptr;
  }

  // copy_with_column_qualifiers(from, the AliasByBase of these inserts, into). `qualifier_key`,
  // when given, is the key of a plain t.c's qualifier, kept with the policy
  // (DerivedPolicyFacts::argument_qualifier_key).
  void copy_with_column_qualifiers(const AstExpr& from, AstExpr& into, const std::string* qualifier_key) const {
    const auto* ref = from.as<sql_syntax::AstCompoundIdent>();
    if (!entries_.empty() && ref != nullptr && ref->parts.size() == 2) {
      names::TableKey::PlainKeyBuffer buffer;
      const std::optional<std::string_view> key =
          qualifier_key != nullptr
              ? std::optional<std::string_view>(*qualifier_key)
              : names::TableKey::plain_parts_key_text(std::span<const AstIdent>(ref->parts.data(), 1), buffer);
      if (const AstIdent* alias = key ? find_key(*key) : nullptr) {
        // What the map's copy makes of it: the qualifier takes the alias (no source position),
        // the column part is kept as it is.
        auto& parts = into.node.emplace<sql_syntax::AstCompoundIdent>().parts;
        parts.emplace_back(AstIdent{alias->value, alias->quote_style, {}});
        parts.emplace_back(ref->parts.back());
        return;
      }
    }
    rewriter::copy_with_column_qualifiers(from, map(), into);
  }

  // The AliasByBase of these inserts.
  const names::AliasByBase& map() const {
    if (!map_) {
      names::AliasByBase& made = map_.emplace();
      for (const Entry& entry : entries_) made.insert(entry.base, *entry.alias);
    }
    return *map_;
  }

 private:
  struct Entry {
    names::TableKey base;
    const AstIdent* alias;
  };
  absl::InlinedVector<Entry, 4> entries_;
  mutable std::optional<names::AliasByBase> map_;
};

// The hidden column of `call`, the aggregate call the constraint compares, filled into
// `hidden`; false when the parent could not be sure to read it (the policy then stays with the
// inner scope).
// `kept_name`, when given, is generated_hidden_name of `id` and the call's first argument as
// printed, and `kept_key` the key of that argument's qualifier (the policy's kept facts).
// `inner_aliases` maps the argument's qualifiers (AliasByBaseMapping or InnerAliases).
template <class Aliases>
Result<bool> hidden_column(PolicyId id, const AstFunctionCall& call, const Aliases& inner_aliases, bool may_prepend,
                           InnerItems& items, DerivedHiddenColumn& hidden, const std::string* kept_name = nullptr,
                           const std::string* kept_key = nullptr) {
  // The argument is read in the compiled constraint: only the expression the inner block
  // projects is copied.
  const AstExpr* argument = first_function_arg(call);
  if (argument == nullptr) {
    return Result<bool>::failure(RewriteError::unsupported_statement(std::string(kMissingArgument)));
  }

  hidden.policy_id = id;
  // The name keeps the constraint's own spelling; the expression reads the inner block's aliases.
  inner_aliases.copy_with_column_qualifiers(*argument, hidden.expr, kept_key);
  std::optional<std::string> mapped;
  if (const AstIdent* reader = items.reader_of(hidden.expr, mapped)) {
    hidden.name = *reader;
    hidden.name.span = {};
    hidden.projected = true;
    return true;
  }
  if (items.spread()) {
    if (!may_prepend) return false;
    hidden.first = true;
  }
  // AstIdent::plain(name), made in the column's own (fresh) identifier.
  hidden.name.quote_style = 0;
  hidden.name.span = {};
  // Printed as the constraint spells it: with no aliases the mapped argument is that text, so
  // the kept name, made from the argument as printed, is this name either way. A kept name the
  // block does not show is written into the identifier straight from the facts, without a
  // string of its own first.
  if (kept_name != nullptr && !items.shows(*kept_name)) {
    hidden.name.value = std::string_view(*kept_name);
    return true;
  }
  std::string name = kept_name != nullptr     ? *kept_name
                     : !inner_aliases.empty() ? generated_hidden_name(id, sql::render_expr(*argument))
                     : mapped                 ? generated_hidden_name(id, *mapped)
                                              : generated_hidden_name(id, sql::render_expr(hidden.expr));
  if (items.shows(name)) {
    const std::string base = name;
    for (size_t n = 2; items.shows(name); ++n) name = base + "_" + std::to_string(n);
  }
  hidden.name.value = name;
  return true;
}

// What planning reads of an inner block's FROM list: the parts of TableScope::from_select it
// uses, made without the parts it does not (the visible-table set and the qualifier texts).
struct InnerTables {
  // The named tables the block reads itself, parentheses included (from_select's direct_tables).
  sql::InlineTableKeySet direct;
  // One key per such table occurrence, in FROM order, repeats kept; a block reads a few.
  absl::InlinedVector<names::TableKey, 4> occurrences;
  // Base -> alias of every aliased named table, derived tables' own included, inserted in
  // from_select's order (its alias_by_base).
  InnerAliases aliases;

  static InnerTables of(const AstSelectBlock& select) {
    InnerTables out;
    for (const auto& entry : select.from) {
      out.add(entry.relation, true);
      for (const auto& join : entry.joins) out.add(join.relation, true);
    }
    return out;
  }

  // How many occurrences the block reads of the table `key` names: the length of from_select's
  // qualifiers_of(key), which holds one qualifier per occurrence whose key names that table.
  size_t occurrences_of(const names::TableKey& key) const {
    size_t exact = 0;
    for (const names::TableKey& occurrence : occurrences) exact += occurrence == key ? 1 : 0;
    // Every occurrence's key is in `direct`: one key there is `key` itself, so no other key
    // names that table.
    if (exact > 0 && direct.size() == 1) return exact;
    if (exact > 0) {
      bool others = false;
      direct.for_each_matching(key, [&](const names::TableKey& k) { others = others || k != key; });
      if (!others) return exact;
    }
    size_t matching = 0;
    for (const names::TableKey& occurrence : occurrences) {
      matching += names::table_key_texts_match(occurrence.text(), key.text()) ? 1 : 0;
    }
    return matching;
  }

 private:
  void add(const AstTableSource& source, bool own) {
    if (const auto* named = source.as<sql_syntax::AstNamedTable>()) {
      names::TableKey key = names::TableKey::from_object_name(named->name);
      if (named->alias) aliases.insert(key, named->alias->name);
      if (own) {
        direct.insert(key);
        occurrences.push_back(std::move(key));
      }
    } else if (const auto* derived = source.as<AstDerivedTable>()) {
      if (!derived->subquery || !derived->subquery->body) return;
      if (const auto* inner = derived->subquery->body->as<AstSelectBlock>()) {
        for (const auto& entry : inner->from) {
          add(entry.relation, false);
          for (const auto& join : entry.joins) add(join.relation, false);
        }
      }
    } else if (const auto* nested = source.as<sql_syntax::AstNestedJoin>()) {
      if (!nested->entry) return;
      add(nested->entry->relation, own);
      for (const auto& join : nested->entry->joins) add(join.relation, own);
    }
  }
};

// What one eligible derived table contributes (collect_derived_propagations_from_factor), one of
// `eligible_count` the block plans.
Status collect_from_derived(const policy_store::PolicyStore& store, const sql::AggregateRegistry& registry,
                            const EligibleDerived& derived, DerivedTablePosition position,
                            const sql::OrderedTableKeySet& parent_direct, size_t eligible_count,
                            DerivedPolicyPrep& prep, diagnostics::RewriteStatsCell* stats,
                            PolicyFactsCache<DerivedPolicyFacts>* facts, const StatementCandidates* statement);

}  // namespace

DerivedPolicyFacts derived_policy_facts(const AstExpr& constraint, const sql::AggregateRegistry& registry,
                                        PolicyId id) {
  using Shape = DerivedPolicyFacts::Shape;
  DerivedPolicyFacts facts;
  facts.id = id;
  // The usual shape, an aggregate call compared with something, is recognised first. A
  // row-level policy has nothing to carry to the parent's groups (the inner scope filters its
  // rows); any other constraint holding an aggregate cannot be propagated and fails.
  auto call = compared_aggregate_call(constraint, &registry);
  if (!call) {
    if (!sql::contains_aggregate_call(constraint, registry, /*windowed_counts=*/true)) return facts;
    facts.shape = Shape::Refused;
    facts.error = std::move(call).error();
    return facts;
  }
  facts.shape = Shape::PassedOver;
  if (!policy::all_aggregates_distributive(constraint, registry)) return facts;
  // FILTER, ORDER BY, OVER or a second argument: the parent's call would count something else.
  const AstFunctionCall& compared = *call.value();
  if (compared.arg_list() != nullptr && !compared.arg_list()->args.empty() && !parent_can_repeat(compared)) {
    return facts;
  }
  facts.shape = Shape::Carried;
  facts.call = &compared;
  if (const AstExpr* argument = first_function_arg(compared)) {
    facts.hidden_name = generated_hidden_name(id, sql::render_expr(*argument));
    if (const auto* ref = argument->as<sql_syntax::AstCompoundIdent>(); ref != nullptr && ref->parts.size() == 2) {
      names::TableKey::PlainKeyBuffer buffer;
      if (const std::optional<std::string_view> key =
              names::TableKey::plain_parts_key_text(std::span<const AstIdent>(ref->parts.data(), 1), buffer)) {
        facts.argument_qualifier_key.emplace(*key);
      }
    }
  }
  return facts;
}

const DerivedPolicyIds* DerivedPolicyPrep::ids_for(const DerivedTablePosition& position) const {
  for (const DerivedTablePropagation& table : derived_tables) {
    if (table.position == position) return &table.policy_ids;
  }
  return nullptr;
}

void DerivedPolicyPrep::insert_policy_ids(PolicyIdSet& ids) const {
  for (const DerivedTablePropagation& table : derived_tables) ids.insert(table.policy_ids.begin(), table.policy_ids.end());
}

Result<std::optional<DerivedPolicyPrep>> plan_derived_policy_propagations(const policy_store::PolicyStore& store,
                                                                          const AstSelectBlock& select,
                                                                          const sql::AggregateRegistry& registry,
                                                                          diagnostics::RewriteStatsCell* stats,
                                                                          PolicyFactsCache<DerivedPolicyFacts>* facts,
                                                                          const StatementCandidates* statement) {
  using Out = Result<std::optional<DerivedPolicyPrep>>;
  // The common block reads no derived table that could carry a column: one pass over FROM,
  // reading the sources alone, tells so before any block's expressions are walked to learn
  // whether it aggregates. The pass keeps those sources for the planning below.
  absl::InlinedVector<std::pair<EligibleDerived, DerivedTablePosition>, 4> eligible;
  for (size_t i = 0; i < select.from.size(); ++i) {
    const auto& entry = select.from[i];
    if (const EligibleDerived derived = carrying_shape(entry.relation); derived.inner != nullptr) {
      eligible.emplace_back(derived, DerivedTablePosition{i, std::nullopt});
    }
    for (size_t j = 0; j < entry.joins.size(); ++j) {
      if (const EligibleDerived derived = carrying_shape(entry.joins[j].relation); derived.inner != nullptr) {
        eligible.emplace_back(derived, DerivedTablePosition{i, j});
      }
    }
  }
  if (eligible.empty() || store.active_count() == 0 || !sql::select_is_aggregate(select, registry)) {
    return std::optional<DerivedPolicyPrep>{};
  }
  // An aggregating inner block keeps its policies (see EligibleDerived).
  eligible.erase(std::remove_if(eligible.begin(), eligible.end(),
                                [&registry](const auto& found) {
                                  return sql::select_is_aggregate(*found.first.inner, registry);
                                }),
                 eligible.end());
  if (eligible.empty()) return std::optional<DerivedPolicyPrep>{};

  // Of the parent's scope only the tables it reads itself matter here.
  const sql::OrderedTableKeySet parent_direct = sql::TableScope::direct_tables_of(select);
  DerivedPolicyPrep prep;
  for (const auto& [derived, position] : eligible) {
    if (parent_exposes_appended_columns(select, derived.table->alias->name)) continue;
    auto status = collect_from_derived(store, registry, derived, position, parent_direct, eligible.size(), prep, stats,
                                       facts, statement);
    if (!status) return Out::failure(std::move(status).error());
  }
  if (prep.parent_predicates.empty()) return std::optional<DerivedPolicyPrep>{};
  return Out(std::optional<DerivedPolicyPrep>(std::move(prep)));
}

Status collect_derived_propagations_from_factor(const policy_store::PolicyStore& store,
                                                const sql::AggregateRegistry& registry, const AstTableSource& source,
                                                DerivedTablePosition position,
                                                const sql::OrderedTableKeySet& parent_direct, DerivedPolicyPrep& prep,
                                                diagnostics::RewriteStatsCell* stats,
                                                PolicyFactsCache<DerivedPolicyFacts>* facts,
                                                const StatementCandidates* statement) {
  const EligibleDerived derived = eligible_derived(source, registry);
  if (derived.inner == nullptr) return ok_status();
  return collect_from_derived(store, registry, derived, position, parent_direct, 1, prep, stats, facts, statement);
}

namespace {

Status collect_from_derived(const policy_store::PolicyStore& store, const sql::AggregateRegistry& registry,
                            const EligibleDerived& derived, DerivedTablePosition position,
                            const sql::OrderedTableKeySet& parent_direct, size_t eligible_count,
                            DerivedPolicyPrep& prep, diagnostics::RewriteStatsCell* stats,
                            PolicyFactsCache<DerivedPolicyFacts>* facts, const StatementCandidates* statement) {
  const InnerTables inner_tables = InnerTables::of(*derived.inner);
  const AstIdent& alias = derived.table->alias->name;

  // Made in its place in the block's list at the first policy that can be carried (and taken
  // back when none is): the table's ids and columns, held in place, are never moved there.
  DerivedTablePropagation* planned = nullptr;
  InnerItems items(*derived.inner, *derived.table->alias);
  const bool may_prepend = positions_may_shift(*derived.table->subquery, *derived.inner);
  // Whether a source is read by the inner block alone, exactly once. The policies of a table
  // mostly read the same few sources, and neither block changes meanwhile: the answer for a
  // key is kept for the next policy that reads it. An empty parent reads no source at all.
  struct SourceAnswer {
    const names::TableKey* key;
    bool inside;
  };
  absl::InlinedVector<SourceAnswer, 4> source_answers;
  const auto source_inside = [&](const names::TableKey& key) {
    for (const SourceAnswer& kept : source_answers) {
      if (*kept.key == key) return kept.inside;
    }
    const bool inside = inner_tables.direct.contains_matching(key) &&
                        (parent_direct.empty() || !parent_direct.contains_matching(key)) &&
                        inner_tables.occurrences_of(key) == 1;
    source_answers.push_back(SourceAnswer{&key, inside});
    return inside;
  };
  // A constraint read without the cache, and the facts read from it: one policy's at a time,
  // made only on that path (the usual policy's facts are kept) and reused by the next policy
  // rather than set up and torn down for each.
  struct Uncached {
    std::optional<AstExpr> parsed;
    std::optional<DerivedPolicyFacts> read;
  };
  Uncached uncached;
  // One candidate, in ascending id order; an error fails the planning.
  const auto consider = [&](const PolicyId id) -> Status {
    const policy_store::CompiledPolicy* entry = store.entry(id);
    if (entry == nullptr || !entry->active) return ok_status();
    const policy::PolicyIr::Zvk& policy = entry->policy.zvk();
    if (!std::holds_alternative<policy::Resolution::Remove>(policy.on_fail.value)) return ok_status();
    if (!policy.required_sources.empty() || policy.sink) return ok_status();
    // A dimension is joined where the policy is enforced; the derived table does not carry it.
    if (!policy.dimension_tables.empty() || !policy.dimension_queries.empty()) return ok_status();
    // Every source read exactly once by the inner block: one hidden column carries one
    // occurrence, and a source read twice needs its policy checked on both.
    if (entry->source_keys.empty()) return ok_status();
    for (const names::TableKey& key : entry->source_keys) {
      if (!source_inside(key)) return ok_status();
    }

    // The compiled constraint is read in place, its facts kept across calls when a cache is
    // given; only an uncompiled one is parsed (and counted), into the table's own room.
    const AstExpr* constraint = entry->constraint ? &entry->constraint->expr : nullptr;
    std::shared_ptr<const DerivedPolicyFacts> kept;
    const DerivedPolicyFacts* shape = nullptr;
    if (constraint != nullptr && facts != nullptr) {
      kept =
          facts->get(store.entries()[id], registry, [&] { return derived_policy_facts(*constraint, registry, id); });
      shape = kept.get();
    } else {
      if (constraint == nullptr) {
        auto expr = ConstraintExprCtx{store, id, stats}.expr(policy.constraint);
        if (!expr) return Status::failure(std::move(expr).error());
        constraint = &uncached.parsed.emplace(std::move(expr).value());
      }
      shape = &uncached.read.emplace(derived_policy_facts(*constraint, registry, id));
    }
    if (shape->shape == DerivedPolicyFacts::Shape::Refused) return Status::failure(*shape->error);
    if (shape->shape != DerivedPolicyFacts::Shape::Carried) return ok_status();

    // Made in place; taken back when the parent could not read it. The block's predicates get
    // room for a few policies with the first, so the next ones move nothing.
    if (planned == nullptr) {
      if (prep.derived_tables.empty()) {
        // Room for every eligible table of the block: a second one moves no first one.
        prep.derived_tables.reserve(eligible_count);
        prep.parent_predicates.reserve(kCarriedPerTable);
      }
      planned = &prep.derived_tables.emplace_back();
      planned->position = position;
    }
    DerivedHiddenColumn& hidden = planned->hidden_columns.emplace_back();
    const bool kept_for_id = shape->id == id;
    auto made = hidden_column(id, *shape->call, inner_tables.aliases, may_prepend, items, hidden,
                              kept_for_id && shape->hidden_name ? &*shape->hidden_name : nullptr,
                              kept_for_id && shape->argument_qualifier_key ? &*shape->argument_qualifier_key : nullptr);
    if (!made) return Status::failure(std::move(made).error());
    if (!made.value()) {
      planned->hidden_columns.pop_back();
      return ok_status();
    }
    // The facts' call is the constraint's compared call (its left operand), so the constraint
    // is that comparison.
    const auto& comparison = *constraint->as<AstBinaryOp>();
    const std::optional<AstBinaryOperator> op = comparison_operator(comparison.op);
    if (!op) return Status::failure(RewriteError::unsupported_statement(std::string(kUnsupportedOperator)));
    planned->policy_ids.push_back(id);
    // Built straight into the block's list, after those of the tables before this one: a
    // failure anywhere fails the whole planning, which drops the list.
    AstExpr& predicate = prep.parent_predicates.emplace_back();
    predicate.node.emplace<AstBinaryOp>();
    fill_parent_predicate(*predicate.as<AstBinaryOp>(), alias, hidden.name, *shape->call, *op, *comparison.right);
    return ok_status();
  };
  // The inner block's tables are among the statement's nearly always: its candidates are then
  // told from the request's kept ids, in the same ascending order, without merging the indexes
  // again.
  StatementCandidates::Ids narrowed;
  if (statement != nullptr && statement->narrow_into(store, inner_tables.direct, nullptr, false, narrowed)) {
    for (const PolicyId id : narrowed) {
      if (auto status = consider(id); !status) return status;
    }
  } else {
    auto candidates = store.candidate_scope_lookup(inner_tables.direct, nullptr, false).iter();
    while (const std::optional<PolicyId> next = candidates.next()) {
      if (auto status = consider(*next); !status) return status;
    }
  }
  if (planned != nullptr && planned->policy_ids.empty()) prep.derived_tables.pop_back();
  return ok_status();
}

}  // namespace

Result<DerivedHiddenColumn> build_hidden_projection(const sql::AggregateRegistry& registry, PolicyId id,
                                                    const AstExpr& constraint, const AstSelectBlock& inner,
                                                    const names::AliasByBase& inner_aliases,
                                                    const sql_syntax::AstTableAlias& alias) {
  auto call = compared_aggregate_call(constraint, &registry);
  if (!call) return Result<DerivedHiddenColumn>::failure(std::move(call).error());
  InnerItems items(inner, alias);
  DerivedHiddenColumn hidden;
  auto made = hidden_column(id, *call.value(), AliasByBaseMapping{inner_aliases}, /*may_prepend=*/true, items, hidden);
  if (!made) return Result<DerivedHiddenColumn>::failure(std::move(made).error());
  return hidden;
}

Result<AstExpr> build_parent_having_predicate(const AstIdent& derived_alias, const AstIdent& hidden_name,
                                              const AstExpr& constraint) {
  using Out = Result<AstExpr>;
  auto call = compared_aggregate_call(constraint, nullptr);
  if (!call) return Out::failure(std::move(call).error());
  const auto& comparison = *constraint.as<AstBinaryOp>();
  const std::optional<AstBinaryOperator> op = comparison_operator(comparison.op);
  if (!op) return Out::failure(RewriteError::unsupported_statement(std::string(kUnsupportedOperator)));
  AstExpr predicate{AstBinaryOp{}};
  fill_parent_predicate(*predicate.as<AstBinaryOp>(), derived_alias, hidden_name, *call.value(), *op, *comparison.right);
  return predicate;
}

Result<bool> inner_derived_reaggregation_allowed(const AstExpr& constraint, const sql::AggregateRegistry& registry) {
  std::vector<policy::AggregateAnalysis> aggregates;
  policy::collect_aggregates(constraint, registry, aggregates);
  for (const policy::AggregateAnalysis& aggregate : aggregates) {
    if (!aggregate.distributive) return false;
  }
  const auto* binary = constraint.as<AstBinaryOp>();
  if (binary == nullptr) return false;
  const auto* call = binary->left->as<AstFunctionCall>();
  if (call == nullptr) return false;
  static const sql::AggregateRegistry builtin = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  std::string name;
  for (const AstIdent& part : call->name.parts) {
    if (!name.empty()) name.push_back('.');
    name += part.value;
  }
  const sql::AggregateFunction* found = builtin.lookup(name);
  return found != nullptr && sql::is_distributive(found->classification);
}

Status apply_derived_hidden_projections(AstSelectBlock& select, DerivedPolicyPrep& prep) {
  for (DerivedTablePropagation& planned : prep.derived_tables) {
    diagnostics::check_invariant(planned.position.from_index < select.from.size(), kPlannedColumn);
    auto& entry = select.from[planned.position.from_index];
    diagnostics::check_invariant(!planned.position.join_index || *planned.position.join_index < entry.joins.size(),
                                 kPlannedColumn);
    AstTableSource& source =
        planned.position.join_index ? entry.joins[*planned.position.join_index].relation : entry.relation;
    auto status = inject_hidden_projections_in_factor(source, planned);
    if (!status) return status;
  }
  return ok_status();
}

Status inject_hidden_projections_in_factor(AstTableSource& source, DerivedTablePropagation& planned) {
  auto* derived = source.as<AstDerivedTable>();
  AstSelectBlock* inner = derived != nullptr ? derived->subquery->body->as<AstSelectBlock>() : nullptr;
  diagnostics::check_invariant(inner != nullptr, kPlannedColumn);
  // Room for every column that may be appended: the items move once, not per column.
  const size_t appended = static_cast<size_t>(std::count_if(planned.hidden_columns.begin(), planned.hidden_columns.end(),
                                                            [](const DerivedHiddenColumn& c) { return !c.projected; }));
  if (appended > 0) inner->projection.reserve(inner->projection.size() + appended);
  for (DerivedHiddenColumn& column : planned.hidden_columns) {
    if (column.projected) continue;
    // Applied already when an item of that name carries the same expression; any other item of
    // that name would be read in its place.
    const AstSelectListItem* present = nullptr;
    for (const AstSelectListItem& item : inner->projection) {
      const AstIdent* name = projection_item_output_name(item);
      if (name != nullptr && text::ascii_iequals(name->value, column.name.value)) {
        present = &item;
        break;
      }
    }
    if (present != nullptr) {
      diagnostics::check_invariant(
          present->kind == AstSelectItemKind::ExprWithAlias && present->expr == column.expr, kHiddenNameTaken);
      continue;
    }
    if (!column.first) {
      // expr AS name (sql::alias_expr_ident), made in its place in the list; the plan's
      // expression and name move into it, nothing reads them after this.
      AstSelectListItem& item = inner->projection.emplace_back();
      item.kind = AstSelectItemKind::ExprWithAlias;
      item.expr = std::move(column.expr);
      item.alias = std::move(column.name);
      item.alias.span = {};
      continue;
    }
    auto& columns = derived->alias->columns;
    if (!columns.empty()) columns.vec().insert(columns.vec().begin(), column.name);
    inner->projection.insert(inner->projection.begin(),
                             sql::alias_expr_ident(std::move(column.expr), std::move(column.name)));
  }
  return ok_status();
}

void apply_derived_parent_having(AstSelectBlock& select, std::vector<AstExpr> parent_predicates) {
  for (AstExpr& predicate : parent_predicates) (void)add_filter(select, std::move(predicate), /*having=*/true);
}

}  // namespace quorvel::rewriter
