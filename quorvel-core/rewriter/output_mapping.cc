#include "quorvel-core/rewriter/output_mapping.h"

#include <utility>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/render.h"
#include "quorvel-core/text/unicode.h"
#include "sql-syntax/printer.h"

namespace quorvel::rewriter {

using namespace sql_syntax;

const AstExpr* OutputExprMap::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

bool OutputExprMap::insert(std::string name, AstExpr expr) {
  if (index_.contains(name)) return false;
  index_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::move(expr));
  return true;
}

void OutputExprMap::insert_or_assign(std::string name, AstExpr expr) {
  if (auto it = index_.find(name); it != index_.end()) {
    entries_[it->second].second = std::move(expr);
    return;
  }
  insert(std::move(name), std::move(expr));
}

void OutputExprMap::erase(std::string_view name) {
  auto it = index_.find(name);
  if (it == index_.end()) return;
  // Only a name turning ambiguous is erased, once per duplicate name: renumbering is cheap.
  const size_t at = it->second;
  index_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  for (auto& [key, position] : index_) {
    if (position > at) --position;
  }
}

bool OrderedNameSet::insert(std::string name) {
  if (index_.contains(name)) return false;
  index_.emplace(name, names_.size());
  names_.push_back(std::move(name));
  return true;
}

Status insert_output_mapping(OutputColumnMapping& mapping, std::string_view name, AstExpr expr) {
  std::string key = text::ascii_lower(name);
  if (mapping.ambiguous.contains(key)) return ok_status();
  if (const AstExpr* existing = mapping.by_name.find(key)) {
    if (sql::render_expr(*existing) != sql::render_expr(expr)) {
      mapping.by_name.erase(key);
      mapping.ambiguous.insert(std::move(key));
    }
    return ok_status();
  }
  mapping.by_name.insert(std::move(key), std::move(expr));
  return ok_status();
}

namespace {

// The name an item gives its column: the alias, a plain column's name, or the last part of a
// qualified column; none for other unaliased expressions and for wildcards.
const sql_syntax::CompactText* own_output_name(const AstSelectListItem& item) {
  switch (item.kind) {
    case AstSelectItemKind::ExprWithAlias:
      return &item.alias.value;
    case AstSelectItemKind::UnnamedExpr:
      if (const auto* ident = item.expr.as<AstIdent>()) return &ident->value;
      if (const auto* compound = item.expr.as<AstCompoundIdent>(); compound && !compound->parts.empty()) {
        return &compound->parts.back().value;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

bool names_replaced_column(std::span<const AstWildcardReplace> replaced, std::string_view column) {
  for (const AstWildcardReplace& r : replaced) {
    if (text::ascii_iequals(r.name.value, column)) return true;
  }
  return false;
}

// A wildcard item's expansion over every source of the FROM list, its REPLACE items entered
// with their own expressions: those are the values the statement outputs under those names.
Status expand_wildcard_item(const AstSelectBlock& select, const policy::TableCatalog& catalog,
                            const AstSelectListItem& item, OutputColumnMapping& mapping) {
  const AstQualifiedName* qualifier = item.kind == AstSelectItemKind::QualifiedWildcard ? &item.qualifier() : nullptr;
  const auto& replaced = item.options().replace;
  for (const AstWildcardReplace& r : replaced) {
    if (auto s = insert_output_mapping(mapping, r.name.value, *r.expr); !s) return s;
  }
  for (const AstFromEntry& entry : select.from) {
    if (auto s = expand_wildcard_from_table_factor(entry.relation, catalog, qualifier, mapping, replaced); !s) return s;
    for (const AstJoin& join : entry.joins) {
      if (auto s = expand_wildcard_from_table_factor(join.relation, catalog, qualifier, mapping, replaced); !s) {
        return s;
      }
    }
  }
  return ok_status();
}

// table.column for a catalog column: the table named as printed (one identifier text, which
// prints verbatim), the column through ident_for_name so it names exactly the catalog's text.
AstExpr catalog_column(const AstIdent& qualifier, std::string_view column) {
  return sql::qualified_column_ident(qualifier, sql::ident_for_name(column));
}

// The name a table without alias is known by in its block: the last part of its name as
// written (the columns of main.payroll are payroll.c).
AstIdent implicit_qualifier(const sql_syntax::AstQualifiedName& name) {
  if (name.parts.empty()) return AstIdent::plain(std::string());
  return AstIdent{name.parts.back().value, name.parts.back().quote_style, {}};
}

// A wildcard stands for as many columns as its tables have, so from its position on the
// expression each target column receives is not known here. Those columns are made ambiguous:
// a sink policy on one of them then fails, instead of checking whatever source column happens
// to share its name (with the target's columns in another order, not the value written).
void mark_unknown_positions(const std::vector<AstIdent>& columns, size_t from, OutputColumnMapping& mapping) {
  for (size_t j = from; j < columns.size(); ++j) {
    std::string key = text::ascii_lower(columns[j].value);
    mapping.by_name.erase(key);
    mapping.ambiguous.insert(std::move(key));
  }
}

}  // namespace

Result<OutputColumnMapping> select_output_column_mapping(const AstSelectBlock& select,
                                                         const policy::TableCatalog& catalog) {
  OutputColumnMapping mapping;
  for (const AstSelectListItem& item : select.projection) {
    if (item.kind == AstSelectItemKind::Wildcard || item.kind == AstSelectItemKind::QualifiedWildcard) {
      if (auto s = expand_wildcard_item(select, catalog, item, mapping); !s) return Result<OutputColumnMapping>::failure(std::move(s).error());
      continue;
    }
    if (const sql_syntax::CompactText* name = own_output_name(item)) {
      if (auto s = insert_output_mapping(mapping, *name, item.expr); !s) return Result<OutputColumnMapping>::failure(std::move(s).error());
    }
  }
  return mapping;
}

Status expand_wildcard_from_table_factor(const AstTableSource& source, const policy::TableCatalog& catalog,
                                         const AstQualifiedName* qualifier, OutputColumnMapping& mapping,
                                         std::span<const AstWildcardReplace> replaced) {
  const auto* named = source.as<AstNamedTable>();
  if (named == nullptr) return ok_status();
  const std::string base = names::TableName::from_object_name(named->name).text();
  if (qualifier != nullptr) {
    const bool names_table = text::ascii_iequals(to_sql(*qualifier), base) ||
                             (!named->alias && !named->name.parts.empty() && qualifier->parts.size() == 1 &&
                              text::ascii_iequals(to_sql(qualifier->parts.front()), to_sql(named->name.parts.back())));
    // `o.*` over `orders AS o` names the table by its alias, the only form the database takes.
    const bool names_alias = named->alias && qualifier->parts.size() == 1 &&
                             text::ascii_iequals(qualifier->parts.front().value, named->alias->name.value);
    if (!names_table && !names_alias) return ok_status();
  }
  const auto columns = catalog.columns(base);
  if (!columns) return ok_status();
  for (const std::string& column : *columns) {
    if (names_replaced_column(replaced, column)) continue;
    AstExpr expr = catalog_column(named->alias ? named->alias->name : implicit_qualifier(named->name), column);
    if (auto s = insert_output_mapping(mapping, column, std::move(expr)); !s) return s;
  }
  return ok_status();
}

Result<OutputColumnMapping> insert_select_mapping(const AstInsert& insert) {
  OutputColumnMapping mapping;
  if (!insert.source || !insert.source->body) return mapping;
  const auto* select = insert.source->body->as<AstSelectBlock>();
  if (select == nullptr) return mapping;
  bool after_wildcard = false;
  for (size_t i = 0; i < select->projection.size(); ++i) {
    const AstSelectListItem& item = select->projection[i];
    if (item.kind == AstSelectItemKind::Wildcard || item.kind == AstSelectItemKind::QualifiedWildcard) {
      if (!after_wildcard) mark_unknown_positions(insert.columns, i, mapping);
      after_wildcard = true;
      continue;
    }
    if (i < insert.columns.size() && !after_wildcard) {
      if (auto s = insert_output_mapping(mapping, insert.columns[i].value, item.expr); !s) {
        return Result<OutputColumnMapping>::failure(std::move(s).error());
      }
    }
    // The item's own name, when no target column took it; ambiguity is not consulted here.
    // Filled by position into columns nobody named (a target the catalog does not know), the
    // item's own name says nothing of the column it fills: a sink policy on that name must fail
    // rather than check a value that may land in another column.
    const sql_syntax::CompactText* name = own_output_name(item);
    if (name == nullptr) continue;
    if (insert.columns.empty() && !insert.by_name) {
      mapping.ambiguous.insert(text::ascii_lower(*name));
    } else {
      mapping.by_name.insert(text::ascii_lower(*name), item.expr);
    }
  }
  return mapping;
}

OutputColumnMapping update_output_column_mapping(const AstTableSource& target,
                                                 std::span<const AstAssignment> assignments,
                                                 const policy::TableCatalog& catalog) {
  OutputColumnMapping mapping;
  for (const AstAssignment& assignment : assignments) {
    if (assignment.tuple || assignment.targets.size() != 1 || assignment.targets.front().parts.empty()) continue;
    mapping.by_name.insert_or_assign(text::ascii_lower(assignment.targets.front().parts.back().value),
                                     assignment.value);
  }
  const auto* named = target.as<AstNamedTable>();
  if (named == nullptr) return mapping;
  const std::string name = names::TableName::from_object_name(named->name).text();
  const auto columns = catalog.columns(name);
  if (!columns) return mapping;
  for (const std::string& column : *columns) {
    std::string key = text::ascii_lower(column);
    if (!mapping.by_name.contains(key)) {
      mapping.by_name.insert(std::move(key), catalog_column(named->alias ? named->alias->name
                                                                         : implicit_qualifier(named->name),
                                                            column));
    }
  }
  return mapping;
}

sql::OrderedTableKeySet table_with_joins_base_tables(const AstFromEntry& entry) {
  sql::OrderedTableKeySet out;
  auto add = [&](const AstTableSource& source) {
    if (const auto* named = source.as<AstNamedTable>()) {
      out.insert(names::TableKey::from_table(names::TableName::from_object_name(named->name)));
    }
  };
  add(entry.relation);
  for (const AstJoin& join : entry.joins) add(join.relation);
  return out;
}

}  // namespace quorvel::rewriter
