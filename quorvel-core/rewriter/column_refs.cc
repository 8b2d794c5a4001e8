#include "quorvel-core/rewriter/column_refs.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/visit.h"

namespace quorvel::rewriter {

using namespace sql_syntax;
using diagnostics::ErrorKind;
using diagnostics::RewriteError;

namespace {

// Pre-order over the expressions below `root`, root included, stopping at subqueries and
// EXISTS (their query children are never entered). `visit` returns false to skip a node's
// children, for example after replacing the node.
template <class Visit>
void walk_exprs(AstExpr& root, Visit&& visit) {
  for_each_descendant(AstNodeRef(&root), [&](AstNodeRef node) -> bool {
    auto* const* e = std::get_if<AstExpr*>(&node);
    return e != nullptr && visit(**e);
  });
}

template <class Visit>
void walk_exprs(const AstExpr& root, Visit&& visit) {
  for_each_descendant(AstConstNodeRef(&root), [&](AstConstNodeRef node) -> bool {
    auto* const* e = std::get_if<const AstExpr*>(&node);
    return e != nullptr && visit(**e);
  });
}

// A column reference of two or more parts.
AstCompoundIdent* qualified_ref(AstExpr& e) {
  auto* compound = e.as<AstCompoundIdent>();
  return compound != nullptr && compound->parts.size() >= 2 ? compound : nullptr;
}
const AstCompoundIdent* qualified_ref(const AstExpr& e) {
  const auto* compound = e.as<AstCompoundIdent>();
  return compound != nullptr && compound->parts.size() >= 2 ? compound : nullptr;
}

names::QualifiedColumn split_ref(const AstCompoundIdent& ref) {
  auto split = names::QualifiedColumn::from_compound_identifier(std::span(ref.parts.data(), ref.parts.size()));
  diagnostics::check_invariant(split.has_value(), "qualified column");
  return std::move(*split);
}

AstIdent bare(const AstIdent& ident) { return AstIdent{ident.value, ident.quote_style, {}}; }

// The key of a reference's qualifier (every part but the last) when all its parts are plain,
// written into `buffer`: the key split_ref's qualifier normalises to, found without printing
// the parts. Filters visit every column of a constraint, and most qualifiers are plain.
std::optional<std::string_view> plain_qualifier_key(const AstCompoundIdent& ref,
                                                    names::TableKey::PlainKeyBuffer& buffer) {
  return names::TableKey::plain_parts_key_text(std::span<const AstIdent>(ref.parts.data(), ref.parts.size() - 1),
                                               buffer);
}

}  // namespace

void unqualify_columns(AstExpr& expr) {
  walk_exprs(expr, [](AstExpr& e) {
    if (AstCompoundIdent* ref = qualified_ref(e)) {
      AstIdent last = std::move(ref->parts.back());
      e = std::move(last);
      return false;
    }
    return true;
  });
}

void replace_identifiers(AstExpr& expr, const names::OrderedTextMap& renames) {
  if (renames.empty()) return;
  walk_exprs(expr, [&](AstExpr& e) {
    if (auto* ident = e.as<AstIdent>()) {
      if (const std::string* to = renames.find(text::ascii_lower(ident->value))) *ident = AstIdent::plain(*to);
      return false;
    }
    if (auto* lambda = e.as<AstLambda>(); lambda != nullptr && lambda->body) {
      // Inside its body a lambda's parameters shadow the names being replaced.
      names::OrderedTextMap visible;
      bool shadowed = false;
      for (const auto& [from, to] : renames) {
        bool is_param = false;
        for (const AstIdent& param : lambda->params) is_param = is_param || text::ascii_lower(param.value) == from;
        if (is_param) {
          shadowed = true;
        } else {
          visible.insert_or_assign(from, to);
        }
      }
      if (!shadowed) return true;
      replace_identifiers(*lambda->body, visible);
      return false;
    }
    if (auto* comprehension = e.as<sql_syntax::AstListComprehension>()) {
      // [result FOR x IN list IF condition]: the list is read outside, the variables shadow
      // the names being replaced in the result and the condition.
      if (comprehension->list) replace_identifiers(*comprehension->list, renames);
      names::OrderedTextMap visible;
      for (const auto& [from, to] : renames) {
        bool is_variable = false;
        for (const AstIdent& variable : comprehension->variables) {
          is_variable = is_variable || text::ascii_lower(variable.value) == from;
        }
        if (!is_variable) visible.insert_or_assign(from, to);
      }
      if (comprehension->result) replace_identifiers(*comprehension->result, visible);
      if (comprehension->condition) replace_identifiers(*comprehension->condition, visible);
      return false;
    }
    return true;
  });
}

void rewrite_column_qualifiers(AstExpr& expr, const names::AliasByBase& aliases) {
  if (aliases.empty()) return;
  walk_exprs(expr, [&](AstExpr& e) {
    AstCompoundIdent* ref = qualified_ref(e);
    if (ref == nullptr) return true;
    names::TableKey::PlainKeyBuffer buffer;
    const std::optional<std::string_view> key = plain_qualifier_key(*ref, buffer);
    const AstIdent* alias =
        key ? aliases.get_ident_by_key(*key) : aliases.get_ident(names::TableName(split_ref(*ref).qualifier));
    if (alias != nullptr && ref->parts.size() == 2) {
      // The usual t.c: the qualifier takes the alias in place and the column part stays, which
      // is the two-part reference the general case below builds anew.
      AstIdent& qualifier = ref->parts.front();
      qualifier.value = alias->value;
      qualifier.quote_style = alias->quote_style;
      qualifier.span = {};
    } else if (alias != nullptr) {
      AstCompoundIdent rewritten;
      rewritten.parts.reserve(2);
      rewritten.parts.push_back(bare(*alias));
      rewritten.parts.push_back(std::move(ref->parts.back()));
      e = std::move(rewritten);
    }
    return false;
  });
}

void copy_with_column_qualifiers(const AstExpr& from, const names::AliasByBase& aliases, AstExpr& into) {
  const AstCompoundIdent* ref = aliases.empty() ? nullptr : qualified_ref(from);
  if (ref != nullptr && ref->parts.size() == 2) {
    names::TableKey::PlainKeyBuffer buffer;
    const std::optional<std::string_view> key = plain_qualifier_key(*ref, buffer);
    const AstIdent* alias = key ? aliases.get_ident_by_key(*key) : nullptr;
    if (alias != nullptr) {
      // What the walk does to a root t.c: the qualifier takes the alias (no source position),
      // the column part is kept as it is, and nothing below the reference is entered.
      auto& parts = into.node.emplace<AstCompoundIdent>().parts;
      parts.emplace_back(AstIdent{alias->value, alias->quote_style, {}});
      parts.emplace_back(ref->parts.back());
      return;
    }
  }
  into = from;
  rewrite_column_qualifiers(into, aliases);
}

namespace {

void replace_alias_qualifier(AstCompoundIdent& ref, const names::OrderedTextMap& replacements) {
  const names::QualifiedColumn split = split_ref(ref);
  if (const std::string* to = replacements.find(text::ascii_lower(split.qualifier))) {
    ref.parts.front() = AstIdent::plain(*to);
  }
}

}  // namespace

AstExpr replace_source_alias_qualifiers(AstExpr expr, const names::OrderedTextMap& replacements) {
  if (replacements.empty()) return expr;
  walk_exprs(expr, [&](AstExpr& e) {
    if (AstCompoundIdent* ref = qualified_ref(e)) {
      replace_alias_qualifier(*ref, replacements);
      return false;
    }
    return true;
  });
  return expr;
}

void replace_source_alias_qualifiers_in_function(AstFunctionCall& call, const names::OrderedTextMap& replacements) {
  if (replacements.empty()) return;
  if (AstFunctionArgList* list = call.arg_list()) {
    for (AstFunctionArg& arg : list->args) {
      if (AstExpr* e = arg.expr()) *e = replace_source_alias_qualifiers(std::move(*e), replacements);
    }
  }
  if (sql_syntax::AstCallExtras* extras = call.extras_if(); extras != nullptr && extras->filter) {
    *extras->filter = replace_source_alias_qualifiers(std::move(*extras->filter), replacements);
  }
}

void collect_compound_columns_by_name(const AstExpr& expr, OutputExprMap& out) {
  walk_exprs(expr, [&](const AstExpr& e) {
    const AstCompoundIdent* ref = qualified_ref(e);
    if (ref == nullptr) return true;
    std::string key = names::normalize_key(split_ref(*ref).column);
    if (!out.contains(key)) out.insert(std::move(key), e);
    return false;
  });
}

AstExpr replace_sink_columns(AstExpr expr, std::string_view sink, const OutputExprMap& names) {
  // The policy may name the sink with other schema parts than the statement's target.
  const std::string sink_key = names::normalize_key(sink);
  walk_exprs(expr, [&](AstExpr& e) {
    const AstCompoundIdent* ref = qualified_ref(e);
    if (ref == nullptr) return true;
    names::TableKey::PlainKeyBuffer buffer;
    if (const std::optional<std::string_view> key = plain_qualifier_key(*ref, buffer);
        key && !names::table_key_texts_match(sink_key, *key)) {
      return false;
    }
    const names::QualifiedColumn split = split_ref(*ref);
    if (names::table_key_texts_match(sink_key, names::normalize_key(split.qualifier))) {
      // The replacement is the statement's own expression: it is not walked again.
      if (const AstExpr* output = names.find(names::normalize_key(split.column))) e = *output;
    }
    return false;
  });
  return expr;
}

Result<AstExpr> replace_sink_columns_strict(AstExpr expr, std::string_view qualifier, const OutputExprMap& names,
                                            const OrderedNameSet& ambiguous) {
  const std::string output_key = names::normalize_key(text::trim_unicode(qualifier));
  std::optional<RewriteError> error;
  walk_exprs(expr, [&](AstExpr& e) {
    if (error) return false;
    const AstCompoundIdent* ref = qualified_ref(e);
    if (ref == nullptr) return true;
    names::TableKey::PlainKeyBuffer buffer;
    if (const std::optional<std::string_view> key = plain_qualifier_key(*ref, buffer); key && *key != output_key) {
      return false;  // a source's column, left as it is
    }
    names::QualifiedColumn split = split_ref(*ref);
    if (names::normalize_key(split.qualifier) != output_key) return false;
    const std::string key = names::normalize_key(split.column);
    if (ambiguous.contains(key)) {
      error = RewriteError::unsupported(ErrorKind::InvalidSinkColumn,
                                        "ambiguous _OUTPUT_ column '" + split.column +
                                            "': multiple projected expressions share this output name");
    } else if (const AstExpr* output = names.find(key)) {
      e = *output;
    } else {
      error = RewriteError::catalog_with_context(
          ErrorKind::InvalidSinkColumn, std::string(qualifier) + "." + split.column + " is not a projected output column",
          std::string(qualifier), split.column, std::nullopt, std::nullopt);
    }
    return false;
  });
  if (error) return Result<AstExpr>::failure(std::move(*error));
  return expr;
}

Result<AstExpr> apply_policy_sink_column_replacements(AstExpr expr, std::string_view sink,
                                                      std::optional<std::string_view> sink_alias,
                                                      std::span<const std::string> sources,
                                                      const OutputColumnMapping& mapping) {
  bool sink_is_source = false;
  const std::string sink_key = names::normalize_key(sink);
  for (const std::string& source : sources) {
    sink_is_source = sink_is_source || names::table_key_texts_match(names::normalize_key(source), sink_key);
  }
  if (!mapping.empty()) {
    auto replaced = replace_sink_columns_strict(std::move(expr), "_OUTPUT_", mapping.by_name, mapping.ambiguous);
    if (!replaced) return replaced;
    expr = std::move(replaced).value();
  }
  if (sink_alias) {
    expr = replace_sink_columns(std::move(expr), *sink_alias, mapping.by_name);
    // The alias names the sink's output; the table's own name keeps naming the source read.
    if (!sink_is_source) expr = replace_sink_columns(std::move(expr), sink, mapping.by_name);
  } else {
    expr = replace_sink_columns(std::move(expr), sink, mapping.by_name);
  }
  return expr;
}

}  // namespace quorvel::rewriter
