#include "quorvel-core/rewriter/filter_builders.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/rewriter/conjuncts.h"
#include "quorvel-core/rewriter/predicate_cache.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/text/unicode.h"

namespace quorvel::rewriter {

using sql_syntax::AstBinaryOp;
using sql_syntax::AstBinaryOperator;
using sql_syntax::AstExpr;
using sql_syntax::AstIdent;

ApplicabilityVerdict compiled_policy_applicability(const policy_store::CompiledPolicy& policy,
                                                   const sql::OrderedTableKeySet& tables,
                                                   const names::TableKey* sink, bool partial) {
  const auto present = [&](const names::TableKey& key) { return tables.contains_matching(key); };
  const auto& sources = policy.source_keys;
  const auto& required = policy.required_source_keys;
  if (!policy.sink_key) {
    if (std::all_of(sources.begin(), sources.end(), present)) return ApplicabilityVerdict::Applies;
    if (partial && required.empty() && sources.size() >= 2 && std::any_of(sources.begin(), sources.end(), present)) {
      return ApplicabilityVerdict::Applies;
    }
    return ApplicabilityVerdict::NotApplicable;
  }
  if (sink == nullptr || !names::table_keys_match(*policy.sink_key, *sink)) return ApplicabilityVerdict::NotApplicable;
  const auto is_required = [&](const names::TableKey& key) {
    return std::find(required.begin(), required.end(), key) != required.end();
  };
  for (const names::TableKey& key : sources) {
    if (!is_required(key) && !present(key)) return ApplicabilityVerdict::NotApplicable;
  }
  if (!std::all_of(required.begin(), required.end(), present)) return ApplicabilityVerdict::RequiredSourceMissing;
  return ApplicabilityVerdict::Applies;
}

Result<PreparedConstraint> prepare_constraint(std::string_view constraint,
                                              const std::optional<std::string>& sink_alias,
                                              const policy::TextMap& source_aliases,
                                              std::span<const std::string> sources, const RewriteContext& context,
                                              bool use_scan_ready, const ConstraintExprCtx& ctx) {
  PreparedConstraint prepared;
  // The stored tree is copied once; what the store knows of it spares the walks it cannot need.
  const policy_store::CompiledPolicy* entry = ctx.store.entry(ctx.policy_id);
  const bool stored = entry != nullptr && entry->active;
  bool names_output = true;
  AstExpr expr;
  if (use_scan_ready && stored && entry->scan_ready_expr) {
    prepared.scan_ready = true;
    names_output = entry->scan_ready_names_output;
    expr = *entry->scan_ready_expr;
  } else if (stored && entry->constraint) {
    // What ctx.expr() gives an active compiled entry, copied straight into place.
    names_output = entry->constraint_names_output;
    expr = entry->constraint->expr;
  } else {
    Result<AstExpr> obtained = ctx.expr(constraint);
    if (!obtained) return Result<PreparedConstraint>::failure(std::move(obtained).error());
    expr = std::move(obtained).value();
  }
  if (!source_aliases.empty()) {
    names::OrderedTextMap replacements;
    for (const auto& [alias, source] : source_aliases) replacements.insert_or_assign(alias, source);
    expr = replace_source_alias_qualifiers(std::move(expr), replacements);
  }
  if (context.sink) {
    std::optional<std::string_view> alias;
    if (sink_alias) alias = *sink_alias;
    // When the write's target is also a source read under its own name, the constraint's
    // columns name both the rows read and the values written. Judging only the written values
    // would let `UPDATE t SET status = 'closed'` (or an INSERT copying a hidden row with the
    // passing value) launder rows the policy hides, so both must pass.
    std::optional<AstExpr> as_read;
    const std::string sink_key = names::normalize_key(*context.sink);
    if (!sink_alias && std::any_of(sources.begin(), sources.end(), [&](const std::string& source) {
          return names::table_key_texts_match(names::normalize_key(source), sink_key);
        })) {
      as_read = expr;
    }
    auto replaced = apply_policy_sink_column_replacements(std::move(expr), *context.sink, alias, sources,
                                                          context.output_mapping);
    if (!replaced) return Result<PreparedConstraint>::failure(std::move(replaced).error());
    expr = std::move(replaced).value();
    if (as_read && !(*as_read == expr)) expr = and_expr(std::move(*as_read), std::move(expr));
  } else if (names_output && !context.output_mapping.empty()) {
    auto replaced = replace_sink_columns_strict(std::move(expr), "_OUTPUT_", context.output_mapping.by_name,
                                                context.output_mapping.ambiguous);
    if (!replaced) return Result<PreparedConstraint>::failure(std::move(replaced).error());
    expr = std::move(replaced).value();
  }
  prepared.expr = std::move(expr);
  return prepared;
}

namespace {

AstExpr build_every_row_of_group(AstExpr conjunct) {
  std::vector<AstExpr> args;
  args.push_back(sql::case_when(std::move(conjunct), sql::int_literal(1), sql::int_literal(0)));
  return sql::binary_comparison(sql::function_call("min", std::move(args)), AstBinaryOperator::Eq,
                                sql::int_literal(1));
}

// min(CASE WHEN c THEN 1 ELSE 0 END) = 1: c holds on every row of the group, a NULL counting as
// a failure. Everything but c is the same every time: that shape is built once and copied, and
// c moved into its place.
AstExpr every_row_of_group(AstExpr conjunct) {
  static const AstExpr shape = build_every_row_of_group(sql_syntax::AstLiteral::boolean_value(true));
  AstExpr out = shape;
  auto* call = out.as<AstBinaryOp>()->left->as<sql_syntax::AstFunctionCall>();
  auto* when = call->arg_list()->args[0].expr()->as<sql_syntax::AstCase>();
  when->conditions.front() = std::move(conjunct);
  return out;
}

// Whether a conjunct must hold on every row of the group: it reads a bare column and no
// aggregate. A conjunct mixing a bare column with an aggregate stays as it is: the database
// rejects it in HAVING, so the statement fails and nothing leaks.
bool needs_every_row(const AstExpr& conjunct, const sql::AggregateRegistry& registry) {
  return expr_has_column_outside_aggregate(conjunct, false, registry) &&
         !sql::contains_aggregate_call(conjunct, registry, true);
}

bool is_binary(const AstExpr& expr, AstBinaryOperator op) {
  const auto* binary = expr.as<AstBinaryOp>();
  return binary != nullptr && binary->op == op;
}

// Whether an AND chain already has the shape that splitting it into conjuncts and joining them
// again gives (a left-deep chain, no conjunct a bare OR) and no conjunct of it needs the
// every-row form: the chain then is its own result, and neither split nor join is paid for.
// The walk runs down the left spine only, so a long chain costs no stack.
bool chain_kept_in_having(const AstExpr& expr, const sql::AggregateRegistry& registry) {
  const AstExpr* e = &expr;
  while (const auto* binary = e->as<AstBinaryOp>()) {
    if (binary->op != AstBinaryOperator::And) break;
    const AstExpr& right = *binary->right;
    if (is_binary(right, AstBinaryOperator::And) || is_binary(right, AstBinaryOperator::Or)) return false;
    if (needs_every_row(right, registry)) return false;
    e = binary->left.get();
  }
  return !is_binary(*e, AstBinaryOperator::Or) && !needs_every_row(*e, registry);
}

// A predicate for HAVING: a bare column there names no single value of the group, so each
// conjunct over bare columns is required of every row of the group instead.
AstExpr aggregate_scope_predicate(AstExpr expr, const sql::AggregateRegistry& registry) {
  if (!is_binary(expr, AstBinaryOperator::And)) {
    // One conjunct: judged and kept as it is, with no copy.
    if (!needs_every_row(expr, registry)) return expr;
    return every_row_of_group(std::move(expr));
  }
  if (chain_kept_in_having(expr, registry)) return expr;
  std::vector<AstExpr> conjuncts = take_and_conjuncts(std::move(expr));
  for (AstExpr& conjunct : conjuncts) {
    if (needs_every_row(conjunct, registry)) conjunct = every_row_of_group(std::move(conjunct));
  }
  return join_conjuncts(std::move(conjuncts));
}

// The prepared constraint with qualifiers mapped through `aliases`, made valid where it goes:
// HAVING in a scope that aggregates, a row filter otherwise.
Result<AstExpr> finish_predicate(AstExpr expr, const names::AliasByBase& aliases, std::span<const std::string> sources,
                                 const RewriteContext& context, bool is_aggregate, bool scan_ready) {
  rewrite_column_qualifiers(expr, aliases);
  if (is_aggregate) return aggregate_scope_predicate(std::move(expr), context.aggregate_registry);
  auto predicate =
      scan_policy_expr(std::move(expr), sources, context.aggregate_registry, context.sink.has_value(), aliases,
                       scan_ready);
  if (!predicate) return predicate;
  rewrite_column_qualifiers(predicate.value(), aliases);
  return predicate;
}

// The identifier that names a source as the policy wrote it: a double-quoted name keeps its
// quotes, any other text goes through the builders' name rule.
AstIdent source_as_written(std::string_view source) {
  const std::string_view text = text::trim_unicode(source);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string value;
    bool single_part = true;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      if (text[i] == '"') {
        if (i + 2 < text.size() && text[i + 1] == '"') {
          ++i;
        } else {
          single_part = false;  // "a"."b": several parts
          break;
        }
      }
      value.push_back(text[i]);
    }
    if (single_part) return AstIdent::quoted(std::move(value));
  }
  return sql::ident_for_name(text);
}

// The keys of a policy's sources: the compiled policy's own when `sources` is that policy's list
// (as the scope planner passes it), read in place so that no key is normalised or copied again;
// else made from the text, once.
class SourceKeys {
 public:
  SourceKeys(std::span<const std::string> sources, const ConstraintExprCtx& ctx) : sources_(sources) {
    const policy_store::CompiledPolicy* entry = ctx.store.entry(ctx.policy_id);
    if (entry != nullptr && entry->policy.zvk().sources.data() == sources.data() &&
        entry->source_keys.size() == sources.size()) {
      compiled_ = &entry->source_keys;
    }
  }
  const names::TableKey& operator[](size_t i) {
    if (compiled_ != nullptr) return (*compiled_)[i];
    if (made_.empty()) {
      made_.reserve(sources_.size());
      for (const std::string& source : sources_) made_.push_back(names::TableKey::from_source(source));
    }
    return made_[i];
  }

 private:
  std::span<const std::string> sources_;
  const policy_store::TableKeyList* compiled_ = nullptr;
  policy_store::TableKeyList made_;
};

// Whether an occurrence qualifier is the table's own name (no alias was written). A plain
// name keys as itself lower-cased, which is read without making the key.
bool names_the_table(const AstIdent& qualifier, std::string_view key) {
  names::TableKey::PlainKeyBuffer buffer;
  if (const std::optional<std::string_view> plain =
          names::TableKey::plain_parts_key_text(std::span<const AstIdent>(&qualifier, 1), buffer)) {
    return *plain == key;
  }
  return names::normalize_key(qualifier.value) == key;
}

}  // namespace

Result<AstExpr> build_single_alias_zvk_filter_expr(std::string_view constraint,
                                                   const std::optional<std::string>& sink_alias,
                                                   const policy::TextMap& source_aliases, const RewriteContext& context,
                                                   std::span<const std::string> sources, std::string_view table,
                                                   const AstIdent& alias, bool is_aggregate,
                                                   const ConstraintExprCtx& ctx) {
  auto prepared =
      prepare_constraint(constraint, sink_alias, source_aliases, sources, context, !is_aggregate, ctx);
  if (!prepared) return Result<AstExpr>::failure(std::move(prepared).error());
  const names::AliasByBase aliases = names::AliasByBase::single(table, alias);
  return finish_predicate(std::move(prepared.value().expr), aliases, sources, context, is_aggregate,
                          prepared.value().scan_ready);
}

namespace {

// Where a policy's predicate goes in a scope: per source, in the policy's order, the qualifiers
// of the occurrences it must hold for. A single source read at most once has one qualifier:
// the name the scope knows it by. Policies have a source or two: the lists stay inline.
struct Occurrences {
  absl::InlinedVector<sql::OccurrenceQualifiers, 2> per_source;
};

Occurrences occurrences_in_scope(std::span<const std::string> sources, const sql::TableScope& scope,
                                 SourceKeys& keys) {
  Occurrences out;
  if (sources.size() != 1) {
    out.per_source.reserve(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) out.per_source.push_back(scope.qualifiers_of(keys[i]));
    return out;
  }
  const std::string& source = sources[0];
  const names::TableKey& key = keys[0];
  sql::OccurrenceQualifiers occurrences = scope.qualifiers_of(key);
  // Several occurrences, or one under an alias: their own qualifiers.
  if (occurrences.size() >= 2 || (occurrences.size() == 1 && !names_the_table(occurrences.front(), key.text()))) {
    out.per_source.push_back(std::move(occurrences));
    return out;
  }
  AstIdent alias;
  if (const AstIdent* scope_alias = occurrences.empty()
                                        ? scope.alias_by_base.get_ident(names::TableName(
                                              std::string(text::trim_unicode(source))))
                                        : nullptr) {
    alias = *scope_alias;
  } else {
    alias = source_as_written(source);
  }
  out.per_source.emplace_back().push_back(std::move(alias));
  return out;
}

// The predicate over the given occurrences (see build_zvk_filter_expr).
Result<AstExpr> build_over_occurrences(std::span<const std::string> sources, std::string_view constraint,
                                       const std::optional<std::string>& sink_alias,
                                       const policy::TextMap& source_aliases, const RewriteContext& context,
                                       const Occurrences& occurrences, bool is_aggregate,
                                       const ConstraintExprCtx& ctx) {
  if (sources.size() == 1) {
    SourceKeys keys(sources, ctx);
    const names::TableKey& key = keys[0];
    const sql::OccurrenceQualifiers& qualifiers = occurrences.per_source.front();
    if (qualifiers.size() == 1) {
      return build_single_alias_zvk_filter_expr(constraint, sink_alias, source_aliases, context, sources, key.text(),
                                                qualifiers.front(), is_aggregate, ctx);
    }
    // The constraint is put into the statement's terms once; each occurrence maps a copy.
    auto prepared =
        prepare_constraint(constraint, sink_alias, source_aliases, sources, context, !is_aggregate, ctx);
    if (!prepared) return Result<AstExpr>::failure(std::move(prepared).error());
    std::vector<AstExpr> predicates;
    predicates.reserve(qualifiers.size());
    for (size_t i = 0; i < qualifiers.size(); ++i) {
      AstExpr expr = i + 1 < qualifiers.size() ? prepared.value().expr : std::move(prepared.value().expr);
      auto predicate = finish_predicate(std::move(expr), names::AliasByBase::single(key.text(), qualifiers[i]),
                                        sources, context, is_aggregate, prepared.value().scan_ready);
      if (!predicate) return predicate;
      predicates.push_back(std::move(predicate).value());
    }
    return join_conjuncts(std::move(predicates));
  }

  auto prepared =
      prepare_constraint(constraint, sink_alias, source_aliases, sources, context, !is_aggregate, ctx);
  if (!prepared) return Result<AstExpr>::failure(std::move(prepared).error());

  // One predicate per combination of the sources' occurrences, the first source varying
  // slowest; a source the scope does not read directly gets no entry.
  std::vector<const sql::OccurrenceQualifiers*> lists;
  lists.reserve(sources.size());
  for (const sql::OccurrenceQualifiers& list : occurrences.per_source) lists.push_back(list.empty() ? nullptr : &list);
  std::vector<size_t> position(sources.size(), 0);
  std::vector<AstExpr> predicates;
  for (;;) {
    names::AliasByBase aliases;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (lists[i] != nullptr) aliases.insert(sources[i], (*lists[i])[position[i]]);
    }
    // The last combination takes the prepared constraint itself; the others take copies.
    bool last = true;
    for (size_t i = 0; i < sources.size(); ++i) {
      last = last && (lists[i] == nullptr || position[i] + 1 == lists[i]->size());
    }
    AstExpr expr = last ? std::move(prepared.value().expr) : prepared.value().expr;
    auto predicate =
        finish_predicate(std::move(expr), aliases, sources, context, is_aggregate, prepared.value().scan_ready);
    if (!predicate) return predicate;
    predicates.push_back(std::move(predicate).value());
    bool advanced = false;
    for (size_t i = sources.size(); i-- > 0;) {
      if (lists[i] != nullptr && ++position[i] < lists[i]->size()) {
        advanced = true;
        break;
      }
      position[i] = 0;
    }
    if (!advanced) break;
  }
  return join_conjuncts(std::move(predicates));
}

// The compiled entry of the policy being built when its predicate may be kept, else null. Kept
// are predicates of an active, compiled policy whose own record the arguments are (such a
// predicate parses nothing, so no statistic goes uncounted), built for a statement that neither
// writes a sink nor maps output columns: those would put the statement's own expressions in.
const std::shared_ptr<const policy_store::CompiledPolicy>* keepable_entry(
    const ConstraintExprCtx& ctx, const RewriteContext& context, const PolicyPredicateCache* cache,
    std::span<const std::string> sources, std::string_view constraint, const std::optional<std::string>& sink_alias,
    const policy::TextMap& source_aliases) {
  if (cache == nullptr || context.sink || !context.output_mapping.empty()) return nullptr;
  const auto& entries = ctx.store.entries();
  if (ctx.policy_id >= entries.size()) return nullptr;
  const std::shared_ptr<const policy_store::CompiledPolicy>& entry = entries[ctx.policy_id];
  if (!entry->active || !entry->constraint) return nullptr;
  const policy::PolicyIr::Zvk& zvk = entry->policy.zvk();
  const bool own = sources.data() == zvk.sources.data() && sources.size() == zvk.sources.size() &&
                   constraint.data() == zvk.constraint.data() && constraint.size() == zvk.constraint.size() &&
                   &sink_alias == &zvk.sink_alias && &source_aliases == &zvk.source_aliases;
  return own ? &entry : nullptr;
}

std::string occurrences_text(const Occurrences& occurrences) {
  std::string out;
  for (const sql::OccurrenceQualifiers& list : occurrences.per_source) {
    append_occurrence_count(out, list.size());
    for (const AstIdent& qualifier : list) append_occurrence_ident(out, qualifier);
  }
  return out;
}

}  // namespace

Result<AstExpr> build_zvk_filter_expr(std::span<const std::string> sources, std::string_view constraint,
                                      const std::optional<std::string>& sink_alias,
                                      const policy::TextMap& source_aliases, bool required_source_missing,
                                      const RewriteContext& context, const sql::TableScope& scope, bool is_aggregate,
                                      const ConstraintExprCtx& ctx, PolicyPredicateCache* kept_fallback,
                                      std::shared_ptr<const AstExpr>* kept_out) {
  if (kept_out != nullptr) kept_out->reset();
  if (required_source_missing) return AstExpr(sql_syntax::AstLiteral::boolean_value(false));
  SourceKeys keys(sources, ctx);
  const Occurrences occurrences = occurrences_in_scope(sources, scope, keys);
  PolicyPredicateCache* const cache = context.predicate_cache != nullptr ? context.predicate_cache : kept_fallback;
  const auto* entry = keepable_entry(ctx, context, cache, sources, constraint, sink_alias, source_aliases);
  if (entry == nullptr) {
    return build_over_occurrences(sources, constraint, sink_alias, source_aliases, context, occurrences, is_aggregate,
                                  ctx);
  }
  const std::string text = occurrences_text(occurrences);
  const PolicyPredicateCache::Inputs inputs{*entry, context.aggregate_registry,
                                            is_aggregate ? PredicateForm::Group : PredicateForm::Row, text};
  // A kept tree is copied once, straight into the result, or handed out as it is.
  if (std::shared_ptr<const AstExpr> kept = cache->find(inputs)) {
    if (kept_out == nullptr) return AstExpr(*kept);
    *kept_out = std::move(kept);
    return AstExpr();
  }
  auto built = build_over_occurrences(sources, constraint, sink_alias, source_aliases, context, occurrences,
                                      is_aggregate, ctx);
  if (!built) return built;
  std::shared_ptr<const AstExpr> kept = cache->keep(inputs, built.value());
  if (kept_out == nullptr) return built;
  *kept_out = std::move(kept);
  return AstExpr();
}

namespace {

Result<AstExpr> build_join_pushdown(const policy::PolicyIr::Zvk& zvk, const ConstraintExprCtx& ctx,
                                    std::string_view table, const std::optional<AstIdent>& alias,
                                    const RewriteContext& context) {
  auto prepared = prepare_constraint(zvk.constraint, zvk.sink_alias, zvk.source_aliases, zvk.sources, context, true,
                                     ctx);
  if (!prepared) return Result<AstExpr>::failure(std::move(prepared).error());
  AstExpr expr = std::move(prepared.value().expr);
  names::AliasByBase aliases;
  if (alias) {
    aliases = names::AliasByBase::single(table, *alias);
    rewrite_column_qualifiers(expr, aliases);
  }
  auto predicate = scan_policy_expr(std::move(expr), zvk.sources, context.aggregate_registry,
                                    context.sink.has_value(), aliases, prepared.value().scan_ready);
  if (!predicate) return predicate;
  if (alias) rewrite_column_qualifiers(predicate.value(), aliases);
  return predicate;
}

}  // namespace

Result<AstExpr> join_pushdown_expr(const policy::PolicyIr& policy, const ConstraintExprCtx& ctx,
                                   std::string_view table, const std::optional<AstIdent>& alias,
                                   const policy::TableCatalog& /*catalog*/, const RewriteContext& context) {
  const policy::PolicyIr::Zvk& zvk = policy.zvk();
  const auto* entry =
      keepable_entry(ctx, context, context.predicate_cache, zvk.sources, zvk.constraint, zvk.sink_alias,
                     zvk.source_aliases);
  if (entry == nullptr) return build_join_pushdown(zvk, ctx, table, alias, context);
  // Without an alias the policy's own qualifiers stand and the table is not read.
  std::string text;
  append_occurrence_count(text, alias ? 1 : 0);
  if (alias) {
    append_occurrence_text(text, table);
    append_occurrence_ident(text, *alias);
  }
  const PolicyPredicateCache::Inputs inputs{*entry, context.aggregate_registry, PredicateForm::JoinPushdown, text};
  if (const std::shared_ptr<const AstExpr> kept = context.predicate_cache->find(inputs)) return AstExpr(*kept);
  auto built = build_join_pushdown(zvk, ctx, table, alias, context);
  if (built) context.predicate_cache->keep(inputs, built.value());
  return built;
}

std::optional<AstExpr> unique_column_guard_from_constraint(std::string_view constraint,
                                                           std::span<const std::string> sources,
                                                           const ConstraintExprCtx& ctx) {
  auto parsed = ctx.expr(constraint);
  if (!parsed) return std::nullopt;
  const AstBinaryOp* comparison = parsed.value().as<AstBinaryOp>();
  if (comparison == nullptr) return std::nullopt;
  switch (comparison->op) {
    case AstBinaryOperator::Eq:
    case AstBinaryOperator::NotEq:
    case AstBinaryOperator::Lt:
    case AstBinaryOperator::Gt:
    case AstBinaryOperator::LtEq:
    case AstBinaryOperator::GtEq:
      break;
    default:
      return std::nullopt;
  }
  const auto qualified = [](const AstExpr& e) -> std::optional<names::QualifiedColumn> {
    const auto* ident = e.as<sql_syntax::AstCompoundIdent>();
    if (ident == nullptr) return std::nullopt;
    return names::QualifiedColumn::from_compound_identifier(
        std::span<const AstIdent>(ident->parts.data(), ident->parts.size()));
  };
  std::optional<names::QualifiedColumn> left = qualified(*comparison->left);
  std::optional<names::QualifiedColumn> right = qualified(*comparison->right);
  if (left.has_value() == right.has_value()) return std::nullopt;
  const bool column_on_left = left.has_value();
  const names::QualifiedColumn& column = column_on_left ? *left : *right;
  const bool is_source = std::any_of(sources.begin(), sources.end(), [&](const std::string& source) {
    return text::ascii_iequals(source, column.qualifier);
  });
  if (!is_source) return std::nullopt;
  const AstExpr& other = column_on_left ? *comparison->right : *comparison->left;
  const auto compare_with = [&](AstExpr aggregate) {
    return column_on_left ? sql::binary_comparison(std::move(aggregate), comparison->op, other)
                          : sql::binary_comparison(other, comparison->op, std::move(aggregate));
  };
  std::vector<AstExpr> parts;
  parts.push_back(sql::count_distinct_eq_one(column.qualifier, column.column));
  parts.push_back(compare_with(sql::min_column(column.qualifier, column.column)));
  parts.push_back(compare_with(sql::max_column(column.qualifier, column.column)));
  return sql::and_exprs(std::move(parts));
}

}  // namespace quorvel::rewriter
