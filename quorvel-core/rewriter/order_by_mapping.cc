#include "quorvel-core/rewriter/order_by_mapping.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/sql/expr_key.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/visit.h"

namespace quorvel::rewriter {

using sql_syntax::AstCompoundIdent;
using sql_syntax::AstExpr;
using sql_syntax::AstIdent;
using sql_syntax::AstSelectItemKind;

namespace {

// The one-part name of a bare column reference, or nullptr.
const AstIdent* bare_name(const AstExpr& expr) {
  if (const auto* ident = expr.as<AstIdent>()) return ident;
  if (const auto* compound = expr.as<AstCompoundIdent>()) {
    if (compound->parts.size() == 1) return &compound->parts.front();
  }
  return nullptr;
}

// ASCII letters, digits, '_' and '$', by table: every byte of every part is looked at.
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  }
  return table;
}();

// The parts of a column reference as written (one for a bare name), or none for any other
// expression.
std::span<const AstIdent> column_parts(const AstExpr& expr) {
  if (const auto* ident = expr.as<AstIdent>()) return std::span<const AstIdent>(ident, 1);
  if (const auto* compound = expr.as<AstCompoundIdent>()) return compound->parts;
  return {};
}

// Whether every part is unquoted, not empty and all ASCII word bytes (see plain_column_parts).
bool all_plain(std::span<const AstIdent> parts) {
  for (const AstIdent& part : parts) {
    if (part.quote_style != 0) return false;
    const std::string_view value = part.value;
    if (value.empty()) return false;
    for (const char c : value) {
      if (!kWordBytes[static_cast<unsigned char>(c)]) return false;
    }
  }
  return true;
}

bool same_part_values(std::span<const AstIdent> a, std::span<const AstIdent> b) {
  return std::ranges::equal(a, b, [](const AstIdent& x, const AstIdent& y) { return x.value == y.value; });
}

// Whether `expr` is a call with an argument list (plain, keyword-separated or a bare subquery):
// the printer writes "(" after its name, and a plain column reference (plain_column_parts)
// never prints one, so the two never print alike.
bool prints_parenthesis(const AstExpr& expr) {
  const auto* call = expr.as<sql_syntax::AstFunctionCall>();
  return call != nullptr && !std::holds_alternative<sql_syntax::AstFunctionArgsNone>(call->args);
}

// Projections up to this size are searched by a scan: cheaper than building an index.
constexpr size_t kScanLimit = 16;

// Projection items looked up by output name (ASCII case-insensitively) and by printed
// expression, the first item winning either way. Items after a wildcard and items without a
// name take no part. Names and prints are made only when a lookup needs them. A lookup gives
// the item's place among the named ones (see named).
class ProjectionLookup {
 public:
  struct Named {
    const AstIdent* name;
    size_t index;  // in the projection
  };

  explicit ProjectionLookup(std::span<const sql_syntax::AstSelectListItem> projection) : projection_(projection) {
    size_t end = 0;
    while (end < projection.size() && projection[end].kind != AstSelectItemKind::Wildcard &&
           projection[end].kind != AstSelectItemKind::QualifiedWildcard) {
      ++end;
    }
    names_.reserve(end);
    for (size_t i = 0; i < end; ++i) {
      if (const AstIdent* name = projection_item_output_name(projection[i])) {
        names_.push_back(Named{name, i});
      }
    }
  }

  const Named& named(size_t k) const { return names_[k]; }

  std::optional<size_t> by_name(std::string_view name) {
    if (names_.size() <= kScanLimit) {
      // A name of another length is passed over without comparing its bytes.
      for (size_t k = 0; k < names_.size(); ++k) {
        const std::string_view candidate = names_[k].name->value;
        if (candidate.size() == name.size() && text::ascii_iequals(candidate, name)) return k;
      }
      return std::nullopt;
    }
    if (by_name_.empty()) {
      for (size_t k = 0; k < names_.size(); ++k) by_name_.emplace(text::ascii_lower(names_[k].name->value), k);
    }
    auto it = by_name_.find(text::ascii_lower(name));
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
  }

  // The first named item whose expression prints exactly like `expr`.
  std::optional<size_t> by_print(const AstExpr& expr) {
    if (names_.size() <= kScanLimit) {
      std::span<const AstIdent> plain = plain_column_parts(expr);
      if (!plain.empty()) return by_plain_parts(expr, plain);
    }
    const sql::ExprKey key = sql::ExprKey::from_expr(expr);
    if (names_.size() <= kScanLimit) {
      for (size_t k = 0; k < names_.size(); ++k) {
        if (print_at(k) == key) return k;
      }
      return std::nullopt;
    }
    if (by_print_.empty()) {
      for (size_t k = 0; k < names_.size(); ++k) {
        by_print_.emplace(sql::ExprKey::from_expr(projection_[names_[k].index].expr), k);
      }
    }
    auto it = by_print_.find(key);
    if (it == by_print_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // A plain column reference against each item in turn: another plain one is compared part by
  // part, a call with an argument list never matches, anything else is compared by print. The
  // parts are compared before the candidate's bytes are checked: parts equal to plain ones are
  // plain but for their quoting, so only a candidate that differs is read byte by byte.
  std::optional<size_t> by_plain_parts(const AstExpr& expr, std::span<const AstIdent> plain) {
    std::optional<sql::ExprKey> key;
    for (size_t k = 0; k < names_.size(); ++k) {
      const AstExpr& candidate = projection_[names_[k].index].expr;
      if (const std::span<const AstIdent> other = column_parts(candidate); !other.empty()) {
        if (same_part_values(plain, other)) {
          if (std::ranges::all_of(other, [](const AstIdent& part) { return part.quote_style == 0; })) return k;
        } else if (all_plain(other)) {
          continue;
        }
        // A column reference that is not plain is compared by print.
      } else if (prints_parenthesis(candidate)) {
        continue;
      }
      if (!key) key = sql::ExprKey::from_expr(expr);
      if (print_at(k) == *key) return k;
    }
    return std::nullopt;
  }

  const sql::ExprKey& print_at(size_t k) {
    if (prints_.size() <= k) prints_.resize(k + 1);
    if (!prints_[k]) prints_[k] = sql::ExprKey::from_expr(projection_[names_[k].index].expr);
    return *prints_[k];
  }

  std::span<const sql_syntax::AstSelectListItem> projection_;
  // A projection has a few items: their names sit inline unless there are many.
  absl::InlinedVector<Named, 8> names_;
  std::vector<std::optional<sql::ExprKey>> prints_;
  absl::flat_hash_map<std::string, size_t> by_name_;
  absl::flat_hash_map<sql::ExprKey, size_t> by_print_;
};

bool only_output_names(const AstExpr& expr, ProjectionLookup& names) {
  bool ok = true;
  sql_syntax::for_each_descendant(sql_syntax::AstConstNodeRef(&expr), [&](sql_syntax::AstConstNodeRef node) {
    if (!ok) return false;
    const auto* const* e = std::get_if<const AstExpr*>(&node);
    if (e == nullptr) {  // a subquery reads rows of its own
      ok = false;
      return false;
    }
    if ((*e)->as<AstIdent>() != nullptr || (*e)->as<AstCompoundIdent>() != nullptr) {
      const AstIdent* name = bare_name(**e);
      ok = name != nullptr && names.by_name(name->value).has_value();
      return false;
    }
    return true;
  });
  return ok;
}

}  // namespace

std::span<const AstIdent> plain_column_parts(const AstExpr& expr) {
  const std::span<const AstIdent> parts = column_parts(expr);
  return all_plain(parts) ? parts : std::span<const AstIdent>();
}

MappedOrderBy map_order_by_items(std::span<const sql_syntax::AstOrderByExpr> order_by,
                                 std::span<const sql_syntax::AstSelectListItem> projection,
                                 const sql::AggregateRegistry& registry) {
  MappedOrderBy mapped;
  mapped.reserve(order_by.size());
  if (order_by.empty()) return mapped;

  ProjectionLookup lookup(projection);
  // Made in place: the name is copied once, straight into the item.
  auto identifier = [&](size_t k) {
    const ProjectionLookup::Named& named = lookup.named(k);
    MappedOrderByItem& out = mapped.emplace_back();
    out.kind = OrderByItemClass::OutputIdentifier;
    out.ident.value = named.name->value;
    out.ident.quote_style = named.name->quote_style;
    out.position = named.index + 1;
  };

  for (const auto& item : order_by) {
    const AstExpr& expr = *item.expr;
    if (const auto* literal = expr.as<sql_syntax::AstLiteral>();
        literal != nullptr && literal->kind == sql_syntax::AstLiteralKind::Number) {
      mapped.push_back(MappedOrderByItem{OrderByItemClass::Literal, {}, 0});
      continue;
    }
    if (const AstIdent* name = bare_name(expr)) {
      if (std::optional<size_t> k = lookup.by_name(name->value)) {
        identifier(*k);
        continue;
      }
    }
    if (std::optional<size_t> k = lookup.by_print(expr)) {
      identifier(*k);
      continue;
    }
    if (only_output_names(expr, lookup) && !sql::contains_aggregate_call(expr, registry, true)) {
      mapped.push_back(MappedOrderByItem{OrderByItemClass::OutputExpression, {}, 0});
      continue;
    }
    mapped.push_back(MappedOrderByItem{OrderByItemClass::Unmapped, {}, 0});
  }
  return mapped;
}

}  // namespace quorvel::rewriter
