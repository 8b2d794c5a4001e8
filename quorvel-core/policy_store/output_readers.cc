/*
 * Decides whether a compiled policy may read the statement's output columns by searching for the
 * `_OUTPUT_` qualifier as a case-insensitive substring. The record's names are checked first, then
 * every identifier in the constraint tree. A policy without a compiled constraint is answered true
 * without searching.
 */
#include "quorvel-core/policy_store/output_readers.h"

#include <variant>

#include "quorvel-core/text/unicode.h"
#include "sql-syntax/visit.h"

namespace quorvel::policy_store {

using namespace sql_syntax;

namespace {

// A containment test rather than an equality: a qualifier is trimmed, unquoted and joined with
// other parts before it is compared, and every form it can take holds these letters.
bool holds_qualifier(std::string_view name) {
  if (name.size() < kOutputQualifier.size()) return false;
  // Every start position is tried: in "t._output_x" the match begins at offset 2.
  for (size_t at = 0; at + kOutputQualifier.size() <= name.size(); ++at) {
    if (text::ascii_iequals(name.substr(at, kOutputQualifier.size()), kOutputQualifier)) return true;
  }
  return false;
}

bool expr_names_output(const AstExpr& root) {
  bool found = false;
  for_each_descendant(AstConstNodeRef(&root), [&found](AstConstNodeRef node) {
    // Once a match is found, the callback returns false, so the walk is asked to go no further.
    if (found) return false;
    if (const AstExpr* const* expr = std::get_if<const AstExpr*>(&node)) {
      if (const auto* ident = (*expr)->as<AstIdent>()) {
        found = holds_qualifier(ident->value);
      } else if (const auto* compound = (*expr)->as<AstCompoundIdent>()) {
        // Any part of a compound name may hold the qualifier, as in the parts of `_output_.c`.
        for (const AstIdent& part : compound->parts) found = found || holds_qualifier(part.value);
      }
    }
    return !found;
  });
  return found;
}

bool record_names_output(const policy::PolicyIr::Zvk& zvk) {
  bool found = false;
  auto check = [&found](std::string_view name) { found = found || holds_qualifier(name); };
  for (const std::string& source : zvk.sources) check(source);
  for (const std::string& source : zvk.required_sources) check(source);
  for (const std::string& table : zvk.dimension_tables) check(table);
  // Keys and values both count.
  for (const policy::TextMap* map : {&zvk.source_aliases, &zvk.dimension_aliases, &zvk.dimension_queries}) {
    for (const auto& [key, value] : *map) {
      check(key);
      check(value);
    }
  }
  if (zvk.sink) check(*zvk.sink);
  if (zvk.sink_alias) check(*zvk.sink_alias);
  return found;
}

}  // namespace

bool may_read_output(const CompiledPolicy& entry) {
  // With no tree to search, the answer errs towards true.
  if (!entry.constraint) return true;
  return record_names_output(entry.policy.zvk()) || expr_names_output(entry.constraint->expr);
}

}  // namespace quorvel::policy_store
