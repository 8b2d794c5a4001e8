#include "quorvel-core/rewriter/reserved_names.h"

#include <utility>
#include <variant>

#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/select_scopes.h"

namespace quorvel::rewriter {

using namespace sql_syntax;

namespace {

// Every statement's names pass through here: the prefix's leading underscore, which has no case,
// turns nearly all of them away before the case-insensitive comparison.
static_assert(!kReservedNamePrefix.empty() && kReservedNamePrefix.front() == '_');
bool is_reserved(std::string_view name) {
  return name.size() >= kReservedNamePrefix.size() && name.front() == '_' &&
         text::ascii_iequals(name.substr(0, kReservedNamePrefix.size()), kReservedNamePrefix);
}

// Records the first reserved name met; later ones are not looked at.
class Finder {
 public:
  bool done() const { return found_.has_value(); }
  std::optional<std::string> take() { return std::move(found_); }

  void name(const AstIdent& ident) {
    if (!found_ && is_reserved(ident.value)) found_ = ident.value;
  }

  void alias(const std::optional<AstTableAlias>& alias) {
    if (!alias) return;
    name(alias->name);
    for (const AstIdent& column : alias->columns) name(column);
  }

  void source(const AstTableSource& source) {
    std::visit(
        [this](const auto& node) {
          if constexpr (requires { node.alias; }) alias(node.alias);
        },
        source.node);
  }

  void entry(const AstFromEntry& entry) {
    // Only a join in parentheses needs the general walk; the usual entry is read in place.
    bool nested = entry.relation.kind() == AstTableSourceKind::NestedJoin;
    for (const AstJoin& join : entry.joins) nested = nested || join.relation.kind() == AstTableSourceKind::NestedJoin;
    if (nested) {
      for_each_direct_source(entry, [this](const AstTableSource& direct) { source(direct); });
      return;
    }
    source(entry.relation);
    for (const AstJoin& join : entry.joins) source(join.relation);
  }

  void block(const AstSelectBlock& select) {
    for (const AstSelectListItem& item : select.projection) {
      if (const AstIdent* output = projection_item_output_name(item)) name(*output);
    }
    for (const AstFromEntry& from : select.from) entry(from);
  }

  void update(const AstUpdate& update) {
    entry(update.target);
    for (const AstFromEntry& from : update.from) entry(from);
  }

 private:
  std::optional<std::string> found_;
};

}  // namespace

std::optional<std::string> first_reserved_name(const AstStatement& statement) {
  Finder finder;
  for_each_select_scope(statement, [&finder](const SelectScope& scope) {
    if (finder.done()) return;
    if (scope.select != nullptr) {
      finder.block(*scope.select);
    } else {
      finder.update(*scope.update);
    }
  });
  return finder.take();
}

bool gives_reserved_name(const AstStatement& statement, const sql::StatementReads& reads) {
  // Every scope but an UPDATE's own is one of the blocks, so the finder meets the same names,
  // only not in scope order: which comes first is left to first_reserved_name.
  Finder finder;
  if (const auto* update = statement.as<AstUpdate>()) finder.update(*update);
  for (size_t i = 0; i < reads.blocks.size() && !finder.done(); ++i) finder.block(*reads.blocks[i]);
  return finder.done();
}

}  // namespace quorvel::rewriter
