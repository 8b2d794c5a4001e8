#include "quorvel-core/sql/samples.h"

#include "quorvel-core/text/unicode.h"
#include "sql-syntax/select_scopes.h"

namespace quorvel::sql {

using namespace sql_syntax;

namespace {

bool source_draws_sample(const AstTableSource& source) {
  if (const auto* named = source.as<AstNamedTable>()) return named->sample.has_value();
  if (const auto* derived = source.as<AstDerivedTable>()) return derived->sample.has_value();
  return false;
}

// The block's own sample and those of the sources it reads directly (a join in parentheses
// looked into); a derived table's inner blocks are blocks of their own.
bool block_draws_sample(const AstSelectBlock& block) {
  if (block.sample.has_value()) return true;
  for (const AstFromEntry& entry : block.from) {
    bool nested = entry.relation.kind() == AstTableSourceKind::NestedJoin;
    bool found = source_draws_sample(entry.relation);
    for (const AstJoin& join : entry.joins) {
      nested = nested || join.relation.kind() == AstTableSourceKind::NestedJoin;
      found = found || source_draws_sample(join.relation);
    }
    if (!found && nested) {
      for_each_direct_source(entry, [&found](const AstTableSource& source) {
        found = found || source_draws_sample(source);
      });
    }
    if (found) return true;
  }
  return false;
}

// Every node below `node`, each kind looked at where it can hold a sample.
bool descendants_draw_sample(AstConstNodeRef node) {
  bool found = false;
  for_each_descendant(node, [&](AstConstNodeRef at) {
    if (found) return false;
    if (const auto* const* block = std::get_if<const AstSelectBlock*>(&at)) {
      found = (*block)->sample.has_value();
    } else if (const auto* const* source = std::get_if<const AstTableSource*>(&at)) {
      found = source_draws_sample(**source);
    } else if (const auto* const* expr = std::get_if<const AstExpr*>(&at)) {
      // Only subqueries below an expression can hold a block: plain operands are skipped cheaply.
      return (*expr)->kind() != AstExprKind::Identifier && (*expr)->kind() != AstExprKind::CompoundIdentifier &&
             (*expr)->kind() != AstExprKind::Literal;
    }
    return !found;
  });
  return found;
}

}  // namespace

bool draws_sample(AstConstNodeRef node) {
  const AstQuery* query = nullptr;
  if (const auto* const* q = std::get_if<const AstQuery*>(&node)) {
    query = *q;
  } else if (const auto* const* statement = std::get_if<const AstStatement*>(&node); statement != nullptr && *statement) {
    query = (*statement)->as<AstQuery>();
  }
  if (query == nullptr) return descendants_draw_sample(node);
  // Inside a query every table source stands in the FROM list of one of its SELECT blocks
  // (directly or inside parenthesised joins), and the scope walk reaches every block: looking
  // at each block and its direct sources finds every sample the walk over all nodes would, at
  // the cost of the scope walk instead of a type-erased call per node.
  bool found = false;
  for_each_select_scope(*query, 0, [&found](const SelectScope& scope) {
    found = found || (scope.select != nullptr && block_draws_sample(*scope.select));
  });
  return found;
}

bool text_may_draw_sample(std::string_view sql_text) {
  constexpr std::string_view kWord = "sample";
  for (size_t at = 0; at + kWord.size() <= sql_text.size(); ++at) {
    if ((sql_text[at] | 0x20) == 's' && text::ascii_iequals(sql_text.substr(at, kWord.size()), kWord)) return true;
  }
  return false;
}

}  // namespace quorvel::sql
