#include "quorvel-core/rewriter/limit_first.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/policy_store/policy_index.h"
#include "quorvel-core/rewriter/order_by_mapping.h"
#include "quorvel-core/rewriter/predicate_cache.h"
#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/rewriter/resolution_actions.h"
#include "quorvel-core/rewriter/resolution_wrappers.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scope_plan.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/sql/samples.h"
#include "quorvel-core/sql/table_scope.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/expr_walk.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/visit.h"

namespace quorvel::rewriter {

using diagnostics::RewriteError;
using sql_syntax::AstCompoundIdent;
using sql_syntax::AstExpr;
using sql_syntax::AstIdent;
using sql_syntax::AstQuery;
using sql_syntax::AstSelectBlock;
using sql_syntax::AstSelectItemKind;
using sql_syntax::AstSelectListItem;
using Action = PolicyResolutionAction;

namespace {

constexpr std::string_view kHiddenPrefix = "__quorvel_filter_";
constexpr std::string_view kHiddenAggregatePrefix = "__quorvel_filter_agg_";

template <class T>
Result<T> refuse(std::string_view message) {
  return Result<T>::failure(RewriteError::unsupported_statement(std::string(message)));
}

// Pre-order over the expressions below `root`, root included, never entering a subquery or
// EXISTS (their query children are not expressions). `visit` returns false to skip a node's
// children, for example after replacing the node.
template <class Visit>
void walk_exprs(AstExpr& root, Visit&& visit) {
  sql_syntax::for_each_descendant(sql_syntax::AstNodeRef(&root), [&](sql_syntax::AstNodeRef node) -> bool {
    auto* const* e = std::get_if<AstExpr*>(&node);
    return e != nullptr && visit(**e);
  });
}

template <class Visit>
void walk_exprs(const AstExpr& root, Visit&& visit) {
  sql_syntax::for_each_descendant(sql_syntax::AstConstNodeRef(&root), [&](sql_syntax::AstConstNodeRef node) -> bool {
    auto* const* e = std::get_if<const AstExpr*>(&node);
    return e != nullptr && visit(**e);
  });
}

// A name the wrapper makes, while it is built: in a buffer on the stack while short. Made names
// are past the inline capacity of a string (the prefix alone is), and only the finished name is
// kept, in the tree's own text. A longer name moves to the heap.
class NameBuffer {
 public:
  size_t size() const { return size_; }
  char* data() { return on_heap_ ? heap_.data() : inline_.data(); }
  const char* data() const { return on_heap_ ? heap_.data() : inline_.data(); }
  char& operator[](size_t i) { return data()[i]; }
  std::string_view view() const { return {data(), size_}; }
  // Grows without setting the new bytes (the caller writes them) or shrinks. Once past the
  // inline buffer the bytes stay on the heap, which only grows.
  void resize(size_t size) {
    if (!on_heap_ && size > inline_.size()) {
      heap_.assign(inline_.data(), size_);
      on_heap_ = true;
    }
    if (on_heap_ && heap_.size() < size) heap_.resize(size);
    size_ = size;
  }
  void push_back(char c) {
    resize(size_ + 1);
    data()[size_ - 1] = c;
  }
  void clear() { size_ = 0; }

 private:
  std::array<char, 96> inline_;
  std::string heap_;  // the bytes once past the inline buffer
  size_t size_ = 0;
  bool on_heap_ = false;
};

// Appends `text` to a key or a name buffer.
template <class Out>
void append_text(Out& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + text.size());
  if (!text.empty()) std::memcpy(out.data() + at, text.data(), text.size());
}

std::string_view text_of(const NameBuffer& buffer) { return buffer.view(); }

// Appends `text` ASCII lower-cased: the keys below are built in place, without a string per part.
void append_lower(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.append(text);
  // Lowered in place without a branch per byte: names are short, the loop is most of the cost.
  char* const lowered = out.data() + at;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(lowered[i]);
    lowered[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
  }
}

// Appends the normalised qualifier of a compound reference: its parts but the last, each
// lower-cased, joined with ".".
void append_qualifier_key(std::string& out, const AstCompoundIdent& ref) {
  for (size_t i = 0; i + 1 < ref.parts.size(); ++i) {
    if (i > 0) out += '.';
    append_lower(out, ref.parts[i].value);
  }
}

// A system-made name keeps only ASCII letters, digits and "_" of a (lower-cased) user name.
template <class Out>
void append_folded(Out& out, std::string_view lower) {
  const size_t at = out.size();
  out.resize(at + lower.size());
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c = lower[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out[at + i] = keep ? c : '_';
  }
}

// Appends `n` in decimal, without a temporary string. A wrapper numbers a handful of columns,
// so the usual number is one digit, written without the general conversion.
template <class Out>
void append_number(Out& out, size_t n) {
  if (n < 10) {
    out.push_back(static_cast<char>('0' + n));
    return;
  }
  char digits[20];
  append_text(out, std::string_view(digits, std::to_chars(digits, digits + sizeof(digits), n).ptr));
}

// `base` while no hidden or output name is taken by it, else `base` and the first free "_<n>"
// from 2 on (rare: only a user's name can take a made one).
sql_syntax::CompactText free_name(std::string_view base, const HiddenColumnTable& table) {
  if (!table.name_taken(base)) return sql_syntax::CompactText(base);
  NameBuffer name;
  for (size_t suffix = 2;; ++suffix) {
    name.clear();
    append_text(name, base);
    name.push_back('_');
    append_number(name, suffix);
    if (!table.name_taken(text_of(name))) return sql_syntax::CompactText(text_of(name));
  }
}

sql_syntax::CompactText hidden_column_name(std::string_view qualifier, std::string_view column,
                                           const HiddenColumnTable& table) {
  NameBuffer name;
  append_text(name, kHiddenPrefix);
  append_folded(name, column);
  if (!table.name_taken(text_of(name))) return sql_syntax::CompactText(text_of(name));
  // Two tables' columns of one name (c.id and o.id) each get their own column.
  name.resize(kHiddenPrefix.size());
  append_folded(name, qualifier);
  name.push_back('_');
  append_folded(name, column);
  return free_name(text_of(name), table);
}

bool has_limit(const AstQuery& query) { return query.limit || query.offset.has_value() || query.fetch.has_value(); }

bool is_wildcard(const AstSelectListItem& item) {
  return item.kind == AstSelectItemKind::Wildcard || item.kind == AstSelectItemKind::QualifiedWildcard;
}

// The outer SELECT names every column it returns, and hidden columns must stay out of its
// result: a wildcard would return them and DISTINCT would count them.
Status check_wrappable(const AstSelectBlock& block) {
  bool refused = block.distinct.kind == sql_syntax::AstDistinctKind::Distinct;
  for (const AstSelectListItem& item : block.projection) refused = refused || is_wildcard(item);
  if (!refused) return ok_status();
  return refuse<std::monostate>(
      "LIMIT/OFFSET/FETCH policy rewrites do not support SELECT DISTINCT or unexpanded wildcards when hidden filter "
      "columns are required");
}

// The tables the block reads itself, as TableScope::from_select counts them direct: named
// tables of its FROM entries and joins, parenthesised joins opened; derived tables are not.
// `visit` takes each named table met. Cheaper than a whole scope, since this runs on every
// limited query.
template <class Visit>
void for_each_direct_table(const sql_syntax::AstTableSource& source, Visit&& visit) {
  if (const auto* named = source.as<sql_syntax::AstNamedTable>()) {
    visit(*named);
  } else if (const auto* nested = source.as<sql_syntax::AstNestedJoin>()) {
    if (!nested->entry) return;
    for_each_direct_table(nested->entry->relation, visit);
    for (const sql_syntax::AstJoin& join : nested->entry->joins) for_each_direct_table(join.relation, visit);
  }
}

template <class Visit>
void for_each_direct_table(const AstSelectBlock& block, Visit&& visit) {
  for (const sql_syntax::AstFromEntry& entry : block.from) {
    for_each_direct_table(entry.relation, visit);
    for (const sql_syntax::AstJoin& join : entry.joins) for_each_direct_table(join.relation, visit);
  }
}

// True when the block's tables surely have no candidate: the store holds only single-source
// policies and none is filed under a key that names one of the block's tables (plain names,
// probed by their key text without making keys). False means "look up".
bool surely_no_candidate(const policy_store::PolicyStore& store, const AstSelectBlock& block) {
  if (!store.candidate_unscoped().empty() || !store.candidate_source_sets().sets().empty()) return false;
  bool none = true;
  names::TableKey::PlainKeyBuffer buffer;
  for_each_direct_table(block, [&](const sql_syntax::AstNamedTable& table) {
    if (!none) return;
    const std::optional<std::string_view> key = names::TableKey::plain_object_key_text(table.name, buffer);
    none = key && !store.has_single_source_slot(*key);
  });
  return none;
}

// A block of a few plain table names: their key texts, in buffers of the caller's, read
// without making a key. Nothing for a block with another name or more tables than buffers.
constexpr size_t kPlainTableLimit = 8;
using PlainTableBuffers = std::array<names::TableKey::PlainKeyBuffer, kPlainTableLimit>;

std::optional<absl::InlinedVector<std::string_view, kPlainTableLimit>> plain_table_key_texts(
    const AstSelectBlock& block, PlainTableBuffers& buffers) {
  absl::InlinedVector<std::string_view, kPlainTableLimit> texts;
  bool plain = true;
  for_each_direct_table(block, [&](const sql_syntax::AstNamedTable& table) {
    if (!plain) return;
    if (texts.size() == buffers.size()) {
      plain = false;
      return;
    }
    const std::optional<std::string_view> key =
        names::TableKey::plain_object_key_text(table.name, buffers[texts.size()]);
    if (!key) {
      plain = false;
      return;
    }
    texts.push_back(*key);
  });
  if (!plain) return std::nullopt;
  return texts;
}

// Whether `entry` applies to a block reading the tables of key texts `tables`, as
// compiled_policy_applicability judges a policy without a sink: active, and every source read.
bool applies_to_tables(const policy_store::CompiledPolicy& entry, std::span<const std::string_view> tables) {
  if (!entry.active || entry.sink_key) return false;
  return std::ranges::all_of(entry.source_keys, [&](const names::TableKey& source) {
    return std::ranges::any_of(tables,
                               [&](std::string_view table) { return names::table_key_texts_match(table, source.text()); });
  });
}

// Whether a policy filed under one of the block's own tables applies to it. The key texts are
// the ones from_object_name gives these names; a table named twice is looked at twice, which
// changes neither answer.
bool filed_policy_applies(const policy_store::PolicyStore& store, std::span<const std::string_view> tables) {
  for (const std::string_view table : tables) {
    const auto filed = store.candidate_by_source().find(table);
    if (filed == store.candidate_by_source().end()) continue;
    policy_store::PolicyIndexActiveIter ids(filed->second, store.active_set());
    while (std::optional<policy_store::PolicyId> id = ids.next()) {
      const policy_store::CompiledPolicy* entry = store.entry(*id);
      if (entry != nullptr && applies_to_tables(*entry, tables)) return true;
    }
  }
  return false;
}

// The block's candidates judged (see LimitedPolicyVerdict). With `settle` false the first
// active candidate ends the lookup as Candidate: a caller that only asks whether any applies
// reads no policy.
LimitedPolicyVerdict policy_verdict(const QuorvelRewriter& rewriter, const AstSelectBlock& block, bool settle) {
  const policy_store::PolicyStore& store = rewriter.policy_store();
  if (store.active_count() == 0 || surely_no_candidate(store, block)) return LimitedPolicyVerdict::None;
  // The usual block names its tables plainly: a policy filed under one of them that applies
  // settles the verdict from the key texts alone, before any key is made.
  bool filed_checked = false;
  if (settle) {
    PlainTableBuffers buffers;
    if (const auto texts = plain_table_key_texts(block, buffers)) {
      if (filed_policy_applies(store, *texts)) return LimitedPolicyVerdict::Applies;
      filed_checked = true;
    }
  }
  // A block names few tables: an inline list, searched linearly for repeats.
  absl::InlinedVector<names::TableKey, 8> tables;
  for_each_direct_table(block, [&](const sql_syntax::AstNamedTable& table) {
    names::TableKey key = names::TableKey::from_object_name(table.name);
    for (const names::TableKey& seen : tables) {
      if (seen.text() == key.text()) return;
    }
    tables.push_back(std::move(key));
  });
  absl::InlinedVector<std::string_view, kPlainTableLimit> texts;
  for (const names::TableKey& table : tables) texts.push_back(table.text());
  // Usually a policy filed under one of the block's own keys applies: found there, it settles
  // the verdict without merging every index the full lookup reads (that lookup holds it too).
  if (settle && !filed_checked && filed_policy_applies(store, texts)) return LimitedPolicyVerdict::Applies;
  LimitedPolicyVerdict verdict = LimitedPolicyVerdict::None;
  auto ids = store.candidate_scope_lookup(tables, nullptr, true).iter();
  while (std::optional<policy_store::PolicyId> id = ids.next()) {
    const policy_store::CompiledPolicy* entry = store.entry(*id);
    if (entry == nullptr) continue;
    verdict = LimitedPolicyVerdict::Candidate;
    if (!settle) break;
    if (applies_to_tables(*entry, texts)) return LimitedPolicyVerdict::Applies;
  }
  return verdict;
}

// The block to wrap (nullptr when the query is not eligible) and what its candidates say; an
// eligible block that cannot be wrapped is an error.
struct EligibleBlock {
  const AstSelectBlock* block = nullptr;
  LimitedPolicyVerdict verdict = LimitedPolicyVerdict::None;
};

Result<EligibleBlock> eligible_block(const QuorvelRewriter& rewriter, const AstQuery& query, bool settle,
                                     bool sample_possible) {
  if (!has_limit(query) || !query.body) return EligibleBlock{};
  const AstSelectBlock* block = query.body->as<AstSelectBlock>();
  if (block == nullptr) return EligibleBlock{};
  const LimitedPolicyVerdict verdict = policy_verdict(rewriter, *block, settle);
  if (verdict == LimitedPolicyVerdict::None) return EligibleBlock{};
  if (Status wrappable = check_wrappable(*block); !wrappable) {
    return Result<EligibleBlock>::failure(std::move(wrappable).error());
  }
  // A share of the rows, ORDER BY ALL and row locks have no place in the wrapper built here.
  if (query.limit_percent != sql_syntax::AstLimitPercent::None || query.order_by_all || !query.locking.empty()) {
    return refuse<EligibleBlock>(
        "LIMIT/OFFSET/FETCH policy rewrites do not support LIMIT n%, ORDER BY ALL or locking clauses");
  }
  // The wrapper reads the limited rows again to judge them: a sample would be drawn twice.
  if (sql::draws_sample(&query, sample_possible)) {
    return refuse<EligibleBlock>(
        "LIMIT/OFFSET/FETCH policy rewrites do not support sampled reads (USING SAMPLE, TABLESAMPLE)");
  }
  return EligibleBlock{block, verdict};
}

AstExpr& predicate_of(Action& action) {
  return std::visit([](auto& value) -> AstExpr& { return value.predicate; }, action.value);
}

bool is_hidden_alias(const AstSelectListItem& item) {
  return item.kind == AstSelectItemKind::ExprWithAlias && item.alias.value.size() >= kHiddenPrefix.size() &&
         text::ascii_iequals(std::string_view(item.alias.value).substr(0, kHiddenPrefix.size()), kHiddenPrefix);
}

// One outer column per projection item the block returns, its output name as written. Items
// aliased with the hidden prefix stay in the CTE. The block has been given aliases and has no
// wildcard, so every item has a name.
std::vector<AstSelectListItem> visible_columns(const std::vector<AstSelectListItem>& projection) {
  std::vector<AstSelectListItem> out;
  out.reserve(projection.size());
  for (const AstSelectListItem& item : projection) {
    if (is_hidden_alias(item)) continue;
    const AstIdent* name = projection_item_output_name(item);
    diagnostics::check_invariant(name != nullptr, "limit-first projection item without a name");
    // Made in place: an item is a large node, not worth building twice, and the name goes
    // straight into the item's expression rather than through a temporary one.
    AstIdent& column = out.emplace_back().expr.node.emplace<AstIdent>();
    column.value = name->value;
    column.quote_style = name->quote_style;
  }
  return out;
}

// The query's ORDER BY over the outer SELECT's columns, or nothing when an item needs the
// block's own rows. `projection` is the block's projection before the hidden columns were
// appended.
std::vector<sql_syntax::AstOrderByExpr> outer_order_by(const std::vector<sql_syntax::AstOrderByExpr>& order_by,
                                                       const std::vector<AstSelectListItem>& projection,
                                                       const sql::AggregateRegistry& registry) {
  std::vector<sql_syntax::AstOrderByExpr> out;
  if (order_by.empty()) return out;
  bool user_hidden = false;
  for (const AstSelectListItem& item : projection) user_hidden = user_hidden || is_hidden_alias(item);
  std::vector<AstSelectListItem> visible;
  if (user_hidden) {
    for (const AstSelectListItem& item : projection) {
      if (!is_hidden_alias(item)) visible.push_back(item);
    }
  }
  MappedOrderBy mapped = map_order_by_items(order_by, user_hidden ? visible : projection, registry);
  out.reserve(order_by.size());
  for (size_t i = 0; i < order_by.size(); ++i) {
    switch (mapped[i].kind) {
      case OrderByItemClass::Literal:
        // A position counts the block's items, hidden ones included.
        if (user_hidden) return {};
        out.push_back(order_by[i]);
        break;
      case OrderByItemClass::OutputExpression:
        out.push_back(order_by[i]);
        break;
      case OrderByItemClass::OutputIdentifier: {
        // The item's expression gives way to the output name: the rest is copied, the expression
        // is not. Every part is named, so a part added to the item cannot be left behind unseen.
        const auto& [expr, asc, nulls_first, using_op] = order_by[i];
        sql_syntax::AstOrderByExpr& item = out.emplace_back();
        item.expr.build([&] { return AstExpr(std::move(mapped[i].ident)); });
        item.asc = asc;
        item.nulls_first = nulls_first;
        item.using_op = using_op;
        break;
      }
      case OrderByItemClass::Unmapped:
        return {};
    }
  }
  return out;
}

// The key of an aggregate call: the prefix and its printed text, made in one string.
std::string aggregate_key(const AstExpr& call) {
  std::string key = "agg::";
  sql_syntax::print(call, key);
  return key;
}

// A name part the printer writes as its value, bare or in double quotes, and nothing more.
bool is_word_part(const sql_syntax::AstIdent& part) {
  return part.quote_style == 0 && !part.value.empty() && std::ranges::all_of(part.value, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// The name of a call that is one word part (is_word_part), or nullptr.
const AstIdent* word_call_name(const AstExpr& expr) {
  const auto* call = expr.as<sql_syntax::AstFunctionCall>();
  if (call == nullptr || call->name.parts.size() != 1 || !is_word_part(call->name.parts.front())) return nullptr;
  return &call->name.parts.front();
}

// The argument list of a call printed as `name(` [DISTINCT |ALL ] arguments `)` and nothing
// more, each argument a plain expression; nullptr for any other call.
const sql_syntax::AstFunctionArgList* plain_call_args(const sql_syntax::AstFunctionCall& call) {
  const sql_syntax::AstFunctionArgList* list = call.arg_list();
  if (list == nullptr || call.syntax != sql_syntax::AstCallSyntax::Plain || call.parameters() || call.filter() ||
      call.over() || !call.within_group().empty() || call.null_treatment || !call.order_by().empty()) {
    return nullptr;
  }
  for (const sql_syntax::AstFunctionArg& arg : list->args) {
    const auto* value = std::get_if<sql_syntax::Box<AstExpr>>(&arg.value);
    if (arg.kind != sql_syntax::AstFunctionArgKind::Unnamed || value == nullptr || !*value) return nullptr;
  }
  return list;
}

// calls_may_print_alike for calls whose word names (word_call_name) are known already.
bool named_calls_may_print_alike(const AstExpr& a, const AstIdent* x_name, const AstExpr& b, const AstIdent* y_name) {
  if (x_name == nullptr || y_name == nullptr) return true;
  // A call prints its name first, as `w` or `"w"`, then "(", " " or nothing: the text before
  // the first byte that is not a letter, digit or "_" (after an opening quote) is the name.
  if (x_name->value != y_name->value) return false;
  const sql_syntax::AstFunctionArgList* x_args = plain_call_args(*a.as<sql_syntax::AstFunctionCall>());
  const sql_syntax::AstFunctionArgList* y_args = plain_call_args(*b.as<sql_syntax::AstFunctionCall>());
  if (x_args == nullptr || y_args == nullptr || x_args->duplicate_treatment != y_args->duplicate_treatment) {
    return true;
  }
  // Plain column references print without ",", " " or ")" and print alike exactly when their
  // parts are equal: the text after "(" splits into the arguments one way only.
  const auto parts_of = [](const sql_syntax::AstFunctionArg& arg) {
    return plain_column_parts(**std::get_if<sql_syntax::Box<AstExpr>>(&arg.value));
  };
  const auto same_part = [](const AstIdent& p, const AstIdent& q) { return p.value == q.value; };
  const size_t x_count = x_args->args.size();
  const size_t y_count = y_args->args.size();
  bool apart = x_count != y_count;
  for (size_t i = 0; i < std::max(x_count, y_count); ++i) {
    const std::span<const AstIdent> x_parts = i < x_count ? parts_of(x_args->args[i]) : std::span<const AstIdent>();
    const std::span<const AstIdent> y_parts = i < y_count ? parts_of(y_args->args[i]) : std::span<const AstIdent>();
    if ((i < x_count && x_parts.empty()) || (i < y_count && y_parts.empty())) return true;
    if (!apart && !std::ranges::equal(x_parts, y_parts, same_part)) apart = true;
  }
  return !apart;
}

}  // namespace

bool calls_may_print_alike(const AstExpr& a, const AstExpr& b) {
  return named_calls_may_print_alike(a, word_call_name(a), b, word_call_name(b));
}

// ---- Hidden columns and output columns

const sql_syntax::CompactText* HiddenColumnTable::find(const std::string& key) const {
  if (entries_.size() <= kLinearLimit) {
    for (const Entry& entry : entries_) {
      if (entry.key == key) return &entry.name;
    }
    return nullptr;
  }
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &entries_[it->second].name;
}

HiddenColumnTable::HiddenColumnTable(std::vector<std::string> taken) : outputs_(std::move(taken)) {
  if (outputs_.size() > kOutputScanLimit) output_index_.insert(outputs_.begin(), outputs_.end());
}

bool HiddenColumnTable::name_taken(std::string_view lower) const {
  // This abseil build has its own string_view type for heterogeneous lookups.
  const absl::string_view probe(lower.data(), lower.size());
  if (outputs_.size() <= kOutputScanLimit) {
    for (const std::string& output : outputs_) {
      if (output == lower) return true;
    }
  } else if (output_index_.contains(probe)) {
    return true;
  }
  if (entries_.size() <= kLinearLimit) {
    // Made names are lower-case already: compared byte for byte unless one was given otherwise.
    // Made names share their prefix and differ mostly in their last bytes: those are compared
    // before the rest.
    for (const Entry& entry : entries_) {
      const std::string_view name = entry.name;
      if (name.size() != lower.size()) continue;
      if (mixed_case_names_ ? text::ascii_iequals(name, lower)
                            : (name.empty() || name.back() == lower.back()) && name == lower) {
        return true;
      }
    }
    return false;
  }
  return hidden_names_.contains(probe);
}

const sql_syntax::CompactText& HiddenColumnTable::add(std::string key, AstExpr&& expr, sql_syntax::CompactText name) {
  return append(std::move(key), std::move(expr), std::move(name), false, false).name;
}

const sql_syntax::CompactText& HiddenColumnTable::add_aggregate(AstExpr&& call, sql_syntax::CompactText name) {
  const bool word_name = word_call_name(call) != nullptr;
  return add_aggregate(std::move(call), std::move(name), word_name);
}

const sql_syntax::CompactText& HiddenColumnTable::add_aggregate(AstExpr&& call, sql_syntax::CompactText name,
                                                                bool word_name) {
  // Past the scan the entries are indexed by key, so the call's key is made now.
  std::string key;
  if (entries_.size() >= kLinearLimit) key = aggregate_key(call);
  return append(std::move(key), std::move(call), std::move(name), true, word_name).name;
}

const sql_syntax::CompactText* HiddenColumnTable::find_aggregate(const AstExpr& call) {
  return find_aggregate(call, word_call_name(call));
}

const sql_syntax::CompactText* HiddenColumnTable::find_aggregate(const AstExpr& call, const AstIdent* name) {
  if (entries_.size() > kLinearLimit) return find(aggregate_key(call));
  std::string key;
  for (Entry& entry : entries_) {
    if (!entry.aggregate) continue;
    const AstIdent* entry_name =
        entry.word_name ? &entry.expr.as<sql_syntax::AstFunctionCall>()->name.parts.front() : nullptr;
    // The usual miss: another function, whose name alone keeps the prints apart.
    if (name != nullptr && entry_name != nullptr && entry_name->value != name->value) continue;
    if (entry.expr == call) return &entry.name;  // equal trees print alike
    if (!named_calls_may_print_alike(entry.expr, entry_name, call, name)) continue;
    if (key.empty()) key = aggregate_key(call);
    if (entry.key.empty()) entry.key = aggregate_key(entry.expr);
    if (entry.key == key) return &entry.name;
  }
  return nullptr;
}

HiddenColumnTable::Entry& HiddenColumnTable::append(std::string&& key, AstExpr&& expr, sql_syntax::CompactText&& name,
                                                    bool aggregate, bool word_name) {
  if (!mixed_case_names_) {
    // The prefix every made name starts with is lower-case: only the rest is looked at.
    std::string_view rest = name;
    if (rest.starts_with(kHiddenPrefix)) rest.remove_prefix(kHiddenPrefix.size());
    mixed_case_names_ = std::ranges::any_of(rest, [](char c) { return c >= 'A' && c <= 'Z'; });
  }
  entries_.emplace_back(std::move(key), std::move(expr), std::move(name), aggregate, word_name);
  if (entries_.size() == kLinearLimit + 1) {
    by_key_.reserve(entries_.size() * 2);
    hidden_names_.reserve(entries_.size() * 2);
    for (size_t i = 0; i < entries_.size(); ++i) {
      // Aggregate keys not printed while the entries were scanned are made for the index.
      if (entries_[i].key.empty()) entries_[i].key = aggregate_key(entries_[i].expr);
      by_key_.emplace(entries_[i].key, i);
      hidden_names_.insert(text::ascii_lower(entries_[i].name));
    }
  } else if (entries_.size() > kLinearLimit + 1) {
    by_key_.emplace(entries_.back().key, entries_.size() - 1);
    hidden_names_.insert(text::ascii_lower(entries_.back().name));
  }
  return entries_.back();
}

LimitedOutputColumns LimitedOutputColumns::from_select(const AstSelectBlock& block) {
  LimitedOutputColumns out;
  out.single_source = block.from.size() == 1 && block.from.front().joins.empty();
  out.columns.reserve(block.projection.size());
  for (const AstSelectListItem& item : block.projection) {
    const AstIdent* name = projection_item_output_name(item);
    if (name == nullptr) continue;
    Column& column = out.columns.emplace_back();
    column.name = name;
    if (const auto* ident = item.expr.as<AstIdent>()) {
      column.column = ident;
    } else if (const auto* compound = item.expr.as<AstCompoundIdent>();
               compound != nullptr && !compound->parts.empty()) {
      column.column = &compound->parts.back();
      column.qualifier = std::span<const AstIdent>(compound->parts.data(), compound->parts.size() - 1);
    }
  }
  return out;
}

namespace {

// Whether `text` ASCII lower-cased is `lower`, compared byte by byte without a lowered copy.
bool lowers_to(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char lowered = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
    if (lowered != lower[i]) return false;
  }
  return true;
}

// Whether `parts`, each ASCII lower-cased and joined with ".", is exactly `joined`: the
// qualifier key append_qualifier_key makes, compared without making it.
bool qualifier_is(std::span<const AstIdent> parts, std::string_view joined) {
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (at >= joined.size() || joined[at] != '.') return false;
      ++at;
    }
    const std::string_view value = parts[i].value;
    if (joined.size() - at < value.size() || !lowers_to(value, joined.substr(at, value.size()))) return false;
    at += value.size();
  }
  return at == joined.size();
}

// The bytes of `parts` ASCII lower-cased and joined with ".", one at a time, as the qualifier
// key append_qualifier_key makes them, without making it.
class JoinedLower {
 public:
  explicit JoinedLower(std::span<const AstIdent> parts) : parts_(parts) {}
  // The next byte, or -1 past the end.
  int next() {
    while (part_ < parts_.size()) {
      const std::string_view value = parts_[part_].value;
      if (at_ < value.size()) {
        const auto c = static_cast<unsigned char>(value[at_++]);
        return c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0);
      }
      ++part_;
      at_ = 0;
      if (part_ < parts_.size()) return '.';
    }
    return -1;
  }

 private:
  std::span<const AstIdent> parts_;
  size_t part_ = 0;
  size_t at_ = 0;
};

// Whether `a` and `b` give the same text when each is ASCII lower-cased and joined with ".".
bool same_joined_lower(std::span<const AstIdent> a, std::span<const AstIdent> b) {
  JoinedLower x(a);
  JoinedLower y(b);
  for (;;) {
    const int c = x.next();
    if (c != y.next()) return false;
    if (c < 0) return true;
  }
}

}  // namespace

const AstIdent* LimitedOutputColumns::unshared_name(const Column& item) const {
  // A name two items share would not say which of them the outer SELECT reads. Names of
  // another length are told apart without comparing their bytes.
  const std::string_view name = item.name->value;
  size_t sharing = 0;
  for (const Column& other : columns) {
    const std::string_view other_name = other.name->value;
    sharing += other_name.size() == name.size() && text::ascii_iequals(other_name, name) ? 1 : 0;
  }
  return sharing == 1 ? item.name : nullptr;
}

const AstIdent* LimitedOutputColumns::column_name(std::string_view qualifier, std::string_view column) const {
  for (const Column& item : columns) {
    if (item.column == nullptr || !lowers_to(item.column->value, column)) continue;
    if (!qualifier_is(item.qualifier, qualifier) && !(single_source && qualifier_is(item.qualifier, {}))) continue;
    return unshared_name(item);
  }
  return nullptr;
}

const AstIdent* LimitedOutputColumns::column_of(std::span<const AstIdent> qualifier, const AstIdent& column) const {
  const std::string_view wanted = column.value;
  for (const Column& item : columns) {
    if (item.column == nullptr) continue;
    const std::string_view value = item.column->value;
    if (value.size() != wanted.size() || !text::ascii_iequals(value, wanted)) continue;
    if (!same_joined_lower(item.qualifier, qualifier) && !(single_source && same_joined_lower(item.qualifier, {}))) {
      continue;
    }
    return unshared_name(item);
  }
  return nullptr;
}

std::vector<std::string> LimitedOutputColumns::lower_names() const {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const Column& column : columns) append_lower(out.emplace_back(), column.name->value);
  return out;
}

// ---- Expression walks

void collect_aggregate_exprs(const AstExpr& expr, const sql::AggregateRegistry& registry, std::vector<AstExpr>& out) {
  walk_exprs(expr, [&](const AstExpr& e) {
    if (const auto* call = e.as<sql_syntax::AstFunctionCall>(); call != nullptr && registry.is_aggregate_call(*call)) {
      out.push_back(e);
    }
    return true;
  });
}

void replace_expr_exact(AstExpr& expr, const AstExpr& target, const AstExpr& replacement) {
  walk_exprs(expr, [&](AstExpr& e) {
    if (!(e == target)) return true;
    e = replacement;
    return false;
  });
}

namespace {

bool is_aggregate_expr(const AstExpr& e, const sql::AggregateRegistry& registry) {
  const auto* call = e.as<sql_syntax::AstFunctionCall>();
  return call != nullptr && registry.is_aggregate_call(*call);
}

// The hidden column of an aggregate call (one per printed text), added when new. `take` gives
// the expression the CTE projects; it is only called for a new column.
template <class Take>
const sql_syntax::CompactText& hidden_aggregate_column(const AstExpr& aggregate, HiddenColumnTable& table,
                                                       Take&& take) {
  // The call's name is read once for the lookup and the new entry.
  const AstIdent* word_name = word_call_name(aggregate);
  if (const sql_syntax::CompactText* name = table.find_aggregate(aggregate, word_name)) return *name;
  // The outer SELECT reads the CTE's columns by name, the first of a name: an item the user
  // named so would be read in place of the aggregate.
  NameBuffer fresh;
  append_text(fresh, kHiddenAggregatePrefix);
  append_number(fresh, table.size());
  const bool word = word_name != nullptr;
  return table.add_aggregate(take(), free_name(text_of(fresh), table), word);
}

// Turns `e` into the column name `name`, written in its place: the old node is dropped and the
// name copied straight into the new one, with no expression made on the side to move in.
// `name` must not live inside `e`.
void become_name(AstExpr& e, const sql_syntax::CompactText& name, char quote_style) {
  AstIdent& ident = e.node.emplace<AstIdent>();
  ident.value = name;
  ident.quote_style = quote_style;
}

bool is_qualified_ref(const AstExpr& e) {
  const auto* ref = e.as<AstCompoundIdent>();
  return ref != nullptr && ref->parts.size() >= 2;
}

// Every expression child of every kind, in for_each_child's order: what the outer SELECT reads
// may sit anywhere in a predicate but inside a subquery, which no expression walk enters. The
// sets are made whole (every kind the tree has, every slot a child can fill), so a kind or slot
// added later is walked too.
constexpr sql_syntax::ExprWalk every_expression_child() {
  sql_syntax::ExprWalk walk;
  for (size_t kind = 0; kind < std::variant_size_v<decltype(AstExpr::node)>; ++kind) {
    walk.enters = walk.enters.with(static_cast<sql_syntax::AstExprKind>(kind));
  }
  for (unsigned slot = 0; slot < 32; ++slot) walk.slots = walk.slots.with(static_cast<sql_syntax::ChildSlot>(slot));
  return walk;
}
constexpr sql_syntax::ExprWalk kFilterReferenceWalk = every_expression_child();

// What the rewrite of one predicate replaces, collected without changing anything: the
// aggregate calls (when aggregating), the qualified column references outside them, both in
// pre-order, and whether a call sits inside another (the collection then stops).
class FilterReferences {
 public:
  FilterReferences(bool aggregating, const sql::AggregateRegistry& registry)
      : aggregating_(aggregating), registry_(registry) {}

  // One pre-order walk that hands down whether it is inside a call, so no call is walked a
  // second time to look for one inside it. A predicate is a few levels deep: it is walked by
  // recursion over the child enumeration, which keeps no list of pending nodes; a subtree past
  // kRecursionLimit levels is handed to the declared walk, whose pending nodes sit on its own
  // stack, so depth costs nothing. Both take the children in the same order.
  void collect(AstExpr& root) { visit(root, false, 0); }

  absl::InlinedVector<AstExpr*, 8> aggregates;
  absl::InlinedVector<AstExpr*, 8> columns;
  bool nested = false;

 private:
  static constexpr int kRecursionLimit = 64;

  // What the walk does at `e`; may set `in_call` for its children.
  sql_syntax::WalkStep step(AstExpr& e, bool& in_call) {
    if (aggregating_ && is_aggregate_expr(e, registry_)) {
      if (in_call) {
        nested = true;
        return sql_syntax::WalkStep::Stop;
      }
      aggregates.push_back(&e);
      in_call = true;
      return sql_syntax::WalkStep::Enter;
    }
    if (!in_call && is_qualified_ref(e)) {
      columns.push_back(&e);
      return sql_syntax::WalkStep::Skip;
    }
    return sql_syntax::WalkStep::Enter;
  }

  // Walks `e` and below; true when the walk stopped.
  bool visit(AstExpr& e, bool in_call, int depth) {
    const sql_syntax::WalkStep taken = step(e, in_call);
    if (taken == sql_syntax::WalkStep::Stop) return true;
    if (taken == sql_syntax::WalkStep::Skip) return false;
    bool stopped = false;
    sql_syntax::for_each_expr_child_in_slot(e, [&](auto ref, sql_syntax::ChildSlot) {
      auto* const* child = std::get_if<AstExpr*>(&ref);
      if (stopped || child == nullptr) return;
      if (depth < kRecursionLimit) {
        stopped = visit(**child, in_call, depth + 1);
      } else {
        stopped = sql_syntax::walk_expr_with(kFilterReferenceWalk, **child, in_call,
                                             [&](AstExpr& node, bool& inside) { return step(node, inside); });
      }
    });
    return stopped;
  }

  bool aggregating_;
  const sql::AggregateRegistry& registry_;
};

// rewrite_filter_for_outer, in place: a predicate is a large node, not worth moving in and out.
// `exposed` gives the block's output columns, asked only when a qualified column is met.
// With `trace`, every lookup of a qualified column among the output columns is recorded there
// with its answer, and a call inside another (the general path) is flagged.
struct OuterRewriteTrace {
  std::vector<PolicyPredicateCache::LimitedOutcome::Read> reads;
  bool nested = false;
};

void rewrite_filter_in_place(AstExpr& predicate, absl::FunctionRef<const LimitedOutputColumns&()> exposed,
                             bool aggregating, const sql::AggregateRegistry& registry, HiddenColumnTable& table,
                             OuterRewriteTrace* trace) {
  // A qualified column reference becomes the output column it is, else its hidden column.
  // The output columns are matched on the reference's parts as written; only a hidden column
  // needs the key "col::<qualifier>\n<column>", built once per reference in one buffer, the
  // qualifier and the column views into it.
  std::string key;
  auto replace_column = [&](AstExpr& e) {
    const auto& ref = *e.as<AstCompoundIdent>();
    const std::span<const AstIdent> parts = ref.parts;
    const AstIdent* output = exposed().column_of(parts.first(parts.size() - 1), parts.back());
    if (trace != nullptr) {
      PolicyPredicateCache::LimitedOutcome::Read& read = trace->reads.emplace_back();
      read.parts.assign(parts.begin(), parts.end());
      if (output != nullptr) read.output = *output;
    }
    if (output != nullptr) {
      become_name(e, output->value, output->quote_style);
      return;
    }
    key.assign("col::");
    append_qualifier_key(key, ref);
    const size_t qualifier_end = key.size();
    key += '\n';
    append_lower(key, ref.parts.back().value);
    const std::string_view qualifier = std::string_view(key).substr(5, qualifier_end - 5);
    const std::string_view column = std::string_view(key).substr(qualifier_end + 1);
    const sql_syntax::CompactText* name = table.find(key);
    if (name == nullptr) {
      sql_syntax::CompactText fresh = hidden_column_name(qualifier, column, table);
      // The reference moves into its hidden column: it is replaced by the column's name below.
      name = &table.add(key, std::move(e), std::move(fresh));
    }
    become_name(e, *name, 0);
  };

  // The usual case, in one walk: the aggregate calls (none inside another) and the column
  // references outside them. Every call is numbered before any column, as the general path
  // below does; the first call of a text moves into its hidden column instead of being copied.
  // Without aggregating only the columns are collected, every one of them.
  FilterReferences found(aggregating, registry);
  found.collect(predicate);
  if (found.nested && trace != nullptr) trace->nested = true;
  if (!found.nested) {
    for (AstExpr* aggregate : found.aggregates) {
      const sql_syntax::CompactText& name =
          hidden_aggregate_column(*aggregate, table, [&]() -> AstExpr&& { return std::move(*aggregate); });
      become_name(*aggregate, name, 0);
    }
    for (AstExpr* column : found.columns) replace_column(*column);
    return;
  }

  // A call inside another: the replacements depend on their order, kept by replacing every
  // copy of each call in turn, then the columns left outside them.
  std::vector<AstExpr> calls;
  collect_aggregate_exprs(predicate, registry, calls);
  for (const AstExpr& aggregate : calls) {
    const sql_syntax::CompactText& name = hidden_aggregate_column(aggregate, table, [&] { return aggregate; });
    replace_expr_exact(predicate, aggregate, AstExpr(AstIdent::plain(name)));
  }
  walk_exprs(predicate, [&](AstExpr& e) {
    if (!is_qualified_ref(e)) return true;
    replace_column(e);
    return false;
  });
}

}  // namespace

AstExpr rewrite_filter_for_outer(AstExpr predicate, const LimitedOutputColumns& exposed, bool aggregating,
                                 const sql::AggregateRegistry& registry, HiddenColumnTable& table) {
  rewrite_filter_in_place(
      predicate, [&]() -> const LimitedOutputColumns& { return exposed; }, aggregating, registry, table, nullptr);
  return predicate;
}

// ---- Eligibility

bool select_has_applicable_policy(const QuorvelRewriter& rewriter, const AstSelectBlock& block) {
  return policy_verdict(rewriter, block, false) != LimitedPolicyVerdict::None;
}

LimitedPolicyVerdict limited_policy_verdict(const QuorvelRewriter& rewriter, const AstSelectBlock& block) {
  return policy_verdict(rewriter, block, true);
}

// ---- The wrapper

namespace {

// The block's output names a hidden column name could collide with, ASCII lower-cased, in
// projection order. Every name the wrapper makes starts with the (lower-case) hidden prefix,
// so only an output name that starts with it ASCII case-insensitively can ever be taken by
// one: the rest are left out, which most blocks leave with no name at all to lower-case.
std::vector<std::string> prefixed_output_lower_names(const AstSelectBlock& block) {
  std::vector<std::string> out;
  for (const AstSelectListItem& item : block.projection) {
    const AstIdent* name = projection_item_output_name(item);
    if (name == nullptr || name->value.size() < kHiddenPrefix.size() ||
        !text::ascii_iequals(std::string_view(name->value).substr(0, kHiddenPrefix.size()), kHiddenPrefix)) {
      continue;
    }
    append_lower(out.emplace_back(), name->value);
  }
  return out;
}

// Whether a kept outcome serves this block: made for the same aggregating flag, and every
// output-column lookup it recorded answered alike (the same name, quoted alike) here.
bool outcome_fits(const PolicyPredicateCache::LimitedOutcome& outcome, bool aggregating,
                  absl::FunctionRef<const LimitedOutputColumns&()> exposed) {
  if (outcome.aggregating != aggregating) return false;
  for (const PolicyPredicateCache::LimitedOutcome::Read& read : outcome.reads) {
    const std::span<const AstIdent> parts = read.parts;
    const AstIdent* output = exposed().column_of(parts.first(parts.size() - 1), parts.back());
    if ((output != nullptr) != read.output.has_value()) return false;
    if (output != nullptr && (output->value != read.output->value || output->quote_style != read.output->quote_style)) {
      return false;
    }
  }
  return true;
}

// build_limited_policy_wrapper, taking what the walk of the wrapped block found for it from
// `findings` where that describes the block as it is now (see LimitedBlockFindings).
Result<std::optional<AstQuery>> build_wrapper(const QuorvelRewriter& rewriter, AstQuery query,
                                              const RewriteContext& context, std::string_view cte_name,
                                              std::span<const ExtraVktFilter> semijoin_filters,
                                              LimitedBlockFindings* findings) {
  using Out = Result<std::optional<AstQuery>>;
  AstSelectBlock* block = query.body ? query.body->as<AstSelectBlock>() : nullptr;
  if (block == nullptr) return std::optional<AstQuery>();

  // Whether the FROM is one source is judged before planning, which may join a policy's
  // dimensions to it; the output columns are worked out only when a filter first reads a
  // qualified column (most read none). Planning changes only the FROM list, so the projection
  // read then is the one seen here.
  const bool single_source = block->from.size() == 1 && block->from.front().joins.empty();
  std::optional<LimitedOutputColumns> exposed;
  const auto exposed_columns = [&]() -> const LimitedOutputColumns& {
    if (!exposed) {
      exposed.emplace(LimitedOutputColumns::from_select(*block));
      exposed->single_source = single_source;
    }
    return *exposed;
  };
  const bool aggregating = sql::select_is_aggregate(*block, context.aggregate_registry);

  // A caller whose context keeps no predicates (the partial-push entries, a default context)
  // is served from the rewriter's: a kept predicate is a copy of what building gives, keyed by
  // everything it is built from (predicate_cache.h), and the rewriter drops them all whenever
  // its policies, catalog or aggregates change. Handed over as a fallback, so that the context
  // is not copied to name it.
  PolicyPredicateCache* const kept_fallback = &rewriter.predicate_cache();

  // Planned on the block itself: a join that planning adds (a policy's dimension) must stay
  // inside the CTE, where the columns it brings are read. One scope of the block serves the
  // lookup (its direct tables) and every policy's filter until a dimension is joined.
  PolicyResolutionActions actions;
  KeptPredicates kept;
  {
    std::optional<sql::TableScope> built_scope;
    const sql::TableScope* scope = findings != nullptr ? findings->scope_of(*block) : nullptr;
    if (scope == nullptr) scope = &built_scope.emplace(sql::TableScope::from_select(*block));
    ScopePolicyResolution resolved;
    if (ApplicablePolicies* found =
            findings != nullptr ? findings->applicable_of(*block, rewriter.policy_store()) : nullptr) {
      resolved.applicable = std::move(*found);
    } else {
      std::optional<std::string_view> sink;
      if (context.sink) sink = *context.sink;
      resolved = resolve_scope_policies(rewriter.policy_store(), scope->direct_tables, sink,
                                        context.cross_source_branch, {}, {});
    }
    if (!resolved.applicable.empty()) {
      auto built = build_policy_resolution_actions(rewriter.policy_store(), rewriter.catalog(),
                                                   context.collect_stats ? &rewriter.stats() : nullptr, *block,
                                                   context, aggregating, std::move(resolved.applicable),
                                                   resolved.diagnostics, scope, kept_fallback, &kept);
      if (!built) return Out::failure(std::move(built).error());
      actions = std::move(built).value();
    }
  }
  for (const Action& action : actions) {
    // A review call reads the policy's base-table columns, which the outer SELECT does not see.
    if (std::holds_alternative<Action::UiResolution>(action.value)) {
      return refuse<std::optional<AstQuery>>("UI resolution with LIMIT/OFFSET/FETCH is not supported yet");
    }
  }

  // Every predicate kept, and none of the block's output names one a made name could take: what
  // the predicates become is a function of the kept trees (the registry comes with them), the
  // aggregating flag and the answers the block's output columns give to the lookups the rewrite
  // makes. It is kept with the trees, made once by the rewrite below, and copied after for a
  // block that gives every recorded lookup the same answer. A call inside another (the general
  // path) keeps no outcome.
  std::vector<std::string> taken = prefixed_output_lower_names(*block);
  PolicyPredicateCache* const kept_cache =
      context.predicate_cache != nullptr ? context.predicate_cache : kept_fallback;
  const bool outcome_possible =
      taken.empty() && !kept.empty() &&
      std::ranges::all_of(kept, [](const std::shared_ptr<const AstExpr>& tree) { return tree != nullptr; });
  std::shared_ptr<const PolicyPredicateCache::LimitedOutcome> outcome;
  if (outcome_possible) {
    outcome = kept_cache->find_limited(kept);
    if (outcome && !outcome_fits(*outcome, aggregating, exposed_columns)) outcome.reset();
  }
  HiddenColumnTable table(std::move(taken));
  if (outcome) {
    for (size_t i = 0; i < actions.size(); ++i) predicate_of(actions[i]) = outcome->predicates[i];
  } else {
    OuterRewriteTrace trace;
    for (size_t i = 0; i < actions.size(); ++i) {
      AstExpr& predicate = predicate_of(actions[i]);
      if (kept[i] != nullptr) predicate = *kept[i];
      rewrite_filter_in_place(predicate, exposed_columns, aggregating, context.aggregate_registry, table,
                              outcome_possible ? &trace : nullptr);
    }
    if (outcome_possible && !trace.nested) {
      PolicyPredicateCache::LimitedOutcome made;
      made.reads = std::move(trace.reads);
      made.aggregating = aggregating;
      made.predicates.reserve(actions.size());
      for (Action& action : actions) made.predicates.push_back(predicate_of(action));
      made.hidden.reserve(table.size());
      for (const HiddenColumnTable::Entry& entry : table.entries()) made.hidden.push_back({entry.expr, entry.name});
      kept_cache->keep_limited(kept, std::move(made));
    }
  }
  for (const ExtraVktFilter& filter : semijoin_filters) {
    auto threshold = sql::parse_projection_expr(filter.threshold, sql::constraint_dialect());
    if (!threshold) return Out::failure(std::move(threshold).error());
    std::optional<AstExpr> comparison =
        sql::column_comparison(filter.agg_column, filter.op, std::move(threshold).value());
    if (!comparison) {
      return refuse<std::optional<AstQuery>>(
          "limit-first IN semijoin policy rewrite uses unsupported comparison operator");
    }
    actions.push_back(Action{Action::Filter{std::move(*comparison)}});
  }
  if (actions.empty()) return std::optional<AstQuery>();
  if (Status wrappable = check_wrappable(*block); !wrappable) return Out::failure(std::move(wrappable).error());

  // A relation policy decides about the limited result as a whole, so it wraps the finished
  // query; the checks against the other actions run before anything is built.
  std::optional<AstExpr> relation_predicate;
  std::string relation_function;
  for (Action& action : actions) {
    if (auto* relation = std::get_if<Action::RelationResolution>(&action.value)) {
      if (relation_predicate) {
        return refuse<std::optional<AstQuery>>("multiple relation UDF resolutions in one scope are not supported");
      }
      relation_predicate = std::move(relation->predicate);
      relation_function = std::move(relation->udf_name);
    }
  }

  // The CTE: the query as it is, every computed item named, the hidden columns appended.
  ensure_projection_aliases(*block);
  std::vector<sql_syntax::AstOrderByExpr> order_by =
      outer_order_by(query.order_by, block->projection, context.aggregate_registry);
  // The outer SELECT is made where it stays, in the result's body: a block is a large node,
  // not worth moving into its place through the builders' arguments.
  AstQuery result;
  result.body.build([] { return sql_syntax::AstQueryBody(AstSelectBlock()); });
  AstSelectBlock& outer = *result.body->as<AstSelectBlock>();
  outer.projection = visible_columns(block->projection);
  outer.from.push_back(sql_syntax::AstFromEntry{sql::table_factor(cte_name), {}});
  block->projection.reserve(block->projection.size() + (outcome ? outcome->hidden.size() : table.size()));
  if (outcome) {
    for (const PolicyPredicateCache::LimitedOutcome::Hidden& hidden : outcome->hidden) {
      AstSelectListItem& item = block->projection.emplace_back();
      item.kind = AstSelectItemKind::ExprWithAlias;
      item.expr = hidden.expr;
      item.alias.value = hidden.name;
    }
  }
  table.drain_entries([&](HiddenColumnTable::Entry& entry) {
    // `expr AS name`, made in place in the projection.
    AstSelectListItem& item = block->projection.emplace_back();
    item.kind = AstSelectItemKind::ExprWithAlias;
    item.expr = std::move(entry.expr);
    item.alias.value = std::move(entry.name);  // a default alias is a plain name, taken over whole
  });

  Status applied = apply_policy_resolution_actions(outer, std::move(actions), false, context,
                                                   rewriter.policy_store(), rewriter.catalog());
  if (!applied) return Out::failure(std::move(applied).error());

  std::vector<sql_syntax::AstCommonTableExpr> ctes;
  ctes.push_back(sql::cte(cte_name, std::move(query)));
  result.with = sql_syntax::AstWith{false, std::move(ctes)};
  result.order_by = std::move(order_by);
  if (!relation_predicate) return std::optional<AstQuery>(std::move(result));

  std::vector<AstExpr> violation;
  violation.push_back(std::move(*relation_predicate));
  auto wrapped = wrap_query_with_relation_resolution(std::move(result), combine_violation_exprs(std::move(violation)),
                                                     relation_function, context.aggregate_registry);
  if (!wrapped) return Out::failure(std::move(wrapped).error());
  return std::optional<AstQuery>(std::move(wrapped).value());
}

}  // namespace

Result<std::optional<AstQuery>> build_limited_policy_wrapper(const QuorvelRewriter& rewriter, AstQuery query,
                                                             const RewriteContext& context,
                                                             std::string_view cte_name,
                                                             std::span<const ExtraVktFilter> semijoin_filters) {
  return build_wrapper(rewriter, std::move(query), context, cte_name, semijoin_filters, nullptr);
}

namespace {

// wrap_limited_policy_query. `own` is `query` where the caller lets it be consumed (else
// nullptr): it is then walked and wrapped itself where the wrapper cannot decline.
Result<std::optional<AstQuery>> wrap_limited(const QuorvelRewriter& rewriter, const AstQuery& query, AstQuery* own,
                                             const RewriteContext& context, LimitedBodyWalk walk) {
  using Out = Result<std::optional<AstQuery>>;
  // The wrapped block itself is not wrapped again.
  if (context.limit_inner) return std::optional<AstQuery>();
  auto eligible = eligible_block(rewriter, query, own != nullptr, context.sample_possible);
  if (!eligible) return Out::failure(std::move(eligible).error());
  if (eligible.value().block == nullptr) return std::optional<AstQuery>();

  // A policy that applies whatever the walk does gives the wrapper an action (the context
  // skips none): the query is not needed again, so it is walked itself rather than copied.
  const bool in_place = own != nullptr && eligible.value().verdict == LimitedPolicyVerdict::Applies && !context.sink &&
                        context.derived_policy_ids.empty();
  std::optional<AstQuery> copy;
  AstQuery& walked = in_place ? *own : copy.emplace(query);
  LimitedBlockFindings findings;
  RewriteContext inner = context;
  inner.limit_inner = true;
  inner.limited_findings = &findings;
  inner.semijoin_filters.clear();
  Status status = walk(walked, inner);
  if (!status) return Out::failure(std::move(status).error());
  if (walked.body->as<AstSelectBlock>() == nullptr) {
    diagnostics::check_invariant(!in_place, "limit-first walk left no SELECT block to wrap");
    return std::optional<AstQuery>();
  }
  auto built = build_wrapper(rewriter, std::move(walked), context, kLimitedCte, inner.semijoin_filters, &findings);
  // The walked query is gone: declining now would leave the caller nothing to walk.
  if (in_place && built) {
    diagnostics::check_invariant(built.value().has_value(), "limit-first wrapper declined a block a policy applies to");
  }
  return built;
}

}  // namespace

Result<std::optional<AstQuery>> wrap_limited_policy_query(const QuorvelRewriter& rewriter, const AstQuery& query,
                                                          const RewriteContext& context, LimitedBodyWalk walk) {
  return wrap_limited(rewriter, query, nullptr, context, walk);
}

Result<std::optional<AstQuery>> wrap_limited_policy_query_consuming(const QuorvelRewriter& rewriter, AstQuery& query,
                                                                    const RewriteContext& context,
                                                                    LimitedBodyWalk walk) {
  return wrap_limited(rewriter, query, &query, context, walk);
}

Result<std::optional<std::string>> try_render_limited_policy_wrapper(const QuorvelRewriter& rewriter,
                                                                     const sql_syntax::AstStatement& statement,
                                                                     std::string_view cte_name) {
  using Out = Result<std::optional<std::string>>;
  const AstQuery* query = statement.as<AstQuery>();
  if (query == nullptr) return std::optional<std::string>();
  auto eligible = eligible_block(rewriter, *query, false, true);
  if (!eligible) return Out::failure(std::move(eligible).error());
  if (eligible.value().block == nullptr) return std::optional<std::string>();
  // The caller's statement is wrapped as written: nothing inside it is rewritten first. The
  // default context is made once (its aggregate registry is a table worth not copying).
  static const RewriteContext context;
  auto built = build_limited_policy_wrapper(rewriter, *query, context, cte_name, {});
  if (!built) return Out::failure(std::move(built).error());
  if (!built.value()) return std::optional<std::string>();
  return std::optional<std::string>(sql::render_statement(sql_syntax::AstStatement(std::move(*built.value()))));
}

Result<std::string> render_limited_policy_wrapper(const QuorvelRewriter& rewriter,
                                                  const sql_syntax::AstStatement& statement,
                                                  std::string_view cte_name) {
  auto rendered = try_render_limited_policy_wrapper(rewriter, statement, cte_name);
  if (!rendered) return Result<std::string>::failure(std::move(rendered).error());
  if (!rendered.value()) return refuse<std::string>("limit-first policy rewrite found no applicable policy actions");
  return std::move(*rendered.value());
}

}  // namespace quorvel::rewriter
