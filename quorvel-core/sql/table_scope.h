#pragma once

// The tables and aliases one SELECT block sees. The enforcement rewrites build one for every
// block they touch; statement analysis keeps one per scope. Collections keep the order in which
// the FROM list names things, so everything derived from iterating them is deterministic.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/table_key_set.h"
#include "sql-syntax/ast.h"

namespace quorvel::sql {

// Key text -> every alias given to that table, in the order met (repeats kept); keys iterate
// in the order first met.
class AliasLists {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  void append(std::string_view key, std::string alias);
  // The aliases under `key`, or nullptr.
  const std::vector<std::string>* find(std::string_view key) const;
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  bool operator==(const AliasLists& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, size_t, names::TextHash, names::TextEq> index_;  // built past eight entries
};

struct TableScope {
  // Every key visible in the block: named tables of the FROM list and its joins (parenthesised
  // joins included), alias keys of derived tables, and the tables inside derived tables.
  OrderedTableKeySet tables;
  // The named tables the block reads itself (not those inside derived tables).
  OrderedTableKeySet direct_tables;
  // Base name -> alias as written; a later alias of the same base replaces the earlier.
  names::AliasByBase alias_by_base;
  // Key text -> every alias given to that named table.
  AliasLists aliases;

  // The scope of a block's FROM list, every source of it direct.
  static TableScope from_select(const sql_syntax::AstSelectBlock& select);
  // The empty scope.
  static TableScope default_scope() { return TableScope{}; }

  // Adds what one table source contributes. A derived table's alias key is visible but never
  // direct; its inner tables (when its body is a plain SELECT) are added as not direct. A
  // parenthesised join adds its sources like the block's own joins, with the same flag.
  void add_table_factor(const sql_syntax::AstTableSource& source, bool direct);
};

}  // namespace quorvel::sql
