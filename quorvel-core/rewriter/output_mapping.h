#pragma once

// Which expression of a statement produces each output column, so that a constraint on
// `_OUTPUT_.c` can be put in the statement's own terms. Built once per statement; names are
// ASCII lower-cased and expressions compared by their printed text.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quorvel-core/names/intern.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/sql/table_key_set.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// Output name -> expression, iterating in the order names were first entered.
class OutputExprMap {
 public:
  using Entry = std::pair<std::string, sql_syntax::AstExpr>;

  const sql_syntax::AstExpr* find(std::string_view name) const;
  bool contains(std::string_view name) const { return index_.contains(name); }
  // Enters `expr` under `name` unless the name is there; true when entered.
  bool insert(std::string name, sql_syntax::AstExpr expr);
  // Enters or replaces; a replaced entry keeps its place.
  void insert_or_assign(std::string name, sql_syntax::AstExpr expr);
  void erase(std::string_view name);

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, size_t, names::TextHash, names::TextEq> index_;
};

// A set of names iterating in insertion order.
class OrderedNameSet {
 public:
  bool insert(std::string name);
  bool contains(std::string_view name) const { return index_.contains(name); }
  size_t size() const noexcept { return names_.size(); }
  bool empty() const noexcept { return names_.empty(); }
  const std::vector<std::string>& names() const noexcept { return names_; }
  auto begin() const noexcept { return names_.begin(); }
  auto end() const noexcept { return names_.end(); }

 private:
  std::vector<std::string> names_;
  absl::flat_hash_map<std::string, size_t, names::TextHash, names::TextEq> index_;
};

struct OutputColumnMapping {
  OutputExprMap by_name;
  // Names two differently printed expressions claimed. Permanent once entered; test it before
  // by_name (an INSERT mapping may enter an ambiguous name into by_name again).
  OrderedNameSet ambiguous;

  bool empty() const noexcept { return by_name.empty() && ambiguous.empty(); }
};

// Enters `name` (lower-cased) -> `expr`. The same printed expression twice is one entry; a
// different one makes the name ambiguous for good. Never fails.
Status insert_output_mapping(OutputColumnMapping& mapping, std::string_view name, sql_syntax::AstExpr expr);

// The output columns of a SELECT block: aliased items, plain and qualified column references,
// and wildcards expanded from the catalog's columns. Never fails.
Result<OutputColumnMapping> select_output_column_mapping(const sql_syntax::AstSelectBlock& select,
                                                         const policy::TableCatalog& catalog);

// Enters the catalog columns of a named table, qualified by its alias when it has one, else by
// its name. With a qualifier (`q.*`) the table is expanded only when q is its printed name or
// its alias (ASCII case folding). Columns named in `replaced` (a `* REPLACE` list) are left to
// the caller, who enters their replacement expressions. Never fails.
Status expand_wildcard_from_table_factor(const sql_syntax::AstTableSource& source, const policy::TableCatalog& catalog,
                                         const sql_syntax::AstQualifiedName* qualifier, OutputColumnMapping& mapping,
                                         std::span<const sql_syntax::AstWildcardReplace> replaced = {});

// The output columns of INSERT ... SELECT: the target column at each projection position, and
// each item under its own name unless that name is taken. Target columns from the position of a
// wildcard on are ambiguous (which expression each receives is not known). Empty unless the
// source's body is a single SELECT block. Never fails.
Result<OutputColumnMapping> insert_select_mapping(const sql_syntax::AstInsert& insert);

// The output columns of an UPDATE: each assigned column (the last assignment wins, tuple
// assignments skipped), then every other catalog column of the target as target.column.
OutputColumnMapping update_output_column_mapping(const sql_syntax::AstTableSource& target,
                                                 std::span<const sql_syntax::AstAssignment> assignments,
                                                 const policy::TableCatalog& catalog);

// The keys of the named tables of one FROM entry and its joins; derived tables and
// parenthesised joins are not entered.
sql::OrderedTableKeySet table_with_joins_base_tables(const sql_syntax::AstFromEntry& entry);

}  // namespace quorvel::rewriter
