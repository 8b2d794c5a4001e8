#pragma once

// The tables and aliases one SELECT block sees. The enforcement rewrites build one for every
// block they touch; statement analysis keeps one per scope. Collections keep the order in which
// the FROM list names things, so everything derived from iterating them is deterministic.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/sql/table_key_set.h"
#include "sql-syntax/ast.h"

namespace quorvel::sql {

// Key text -> every value met under it, in the order met (repeats kept); keys iterate in the
// order first met. `List` holds the values of one key.
template <class T, class List = std::vector<T>>
class KeyedLists {
 public:
  using Entry = std::pair<std::string, List>;

  void append(std::string_view key, T value) {
    if (index_.empty() && entries_.size() < kLinearLimit) {
      for (Entry& entry : entries_) {
        if (entry.first == key) {
          entry.second.push_back(std::move(value));
          return;
        }
      }
      if (entries_.empty()) entries_.reserve(kLinearLimit);
      entries_.emplace_back(std::string(key), List{}).second.push_back(std::move(value));
      return;
    }
    if (index_.empty()) {
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }
    auto it = index_.find(key);
    if (it == index_.end()) {
      it = index_.emplace(std::string(key), entries_.size()).first;
      entries_.emplace_back(std::string(key), List{});
    }
    entries_[it->second].second.push_back(std::move(value));
  }
  // The values under `key`, or nullptr.
  const List* find(std::string_view key) const {
    if (index_.empty()) {
      for (const Entry& entry : entries_) {
        if (entry.first == key) return &entry.second;
      }
      return nullptr;
    }
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  bool operator==(const KeyedLists& other) const { return entries_ == other.entries_; }

 private:
  // A block names a handful of tables: up to this many keys a scan beats hashing, and the index
  // is built only when the lists grow past it.
  static constexpr size_t kLinearLimit = 8;

  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, size_t, names::TextHash, names::TextEq> index_;  // built past eight entries
};

// Key text -> every alias text given to that table.
using AliasLists = KeyedLists<std::string>;
// Key text -> the qualifier of each occurrence of that table, as an identifier to print. A block
// mostly reads a table once: one qualifier is held inline, without an allocation of its own.
using QualifierLists = KeyedLists<sql_syntax::AstIdent, absl::InlinedVector<sql_syntax::AstIdent, 1>>;

// The qualifiers TableScope::qualifiers_of gives, one per occurrence. In the usual case (the
// block names the table only as the key does) a view of the scope's own list, valid while the
// scope lives unchanged; otherwise a list of its own.
class OccurrenceQualifiers {
 public:
  OccurrenceQualifiers() = default;
  explicit OccurrenceQualifiers(std::span<const sql_syntax::AstIdent> view) : view_(view) {}
  explicit OccurrenceQualifiers(std::vector<sql_syntax::AstIdent> owned) : owned_(std::move(owned)), owning_(true) {}

  std::span<const sql_syntax::AstIdent> items() const noexcept {
    return owning_ ? std::span<const sql_syntax::AstIdent>(owned_) : view_;
  }
  size_t size() const noexcept { return items().size(); }
  bool empty() const noexcept { return items().empty(); }
  const sql_syntax::AstIdent& front() const { return items().front(); }
  const sql_syntax::AstIdent& operator[](size_t i) const { return items()[i]; }
  auto begin() const noexcept { return items().begin(); }
  auto end() const noexcept { return items().end(); }
  // Appends a qualifier; a view becomes a list of its own first.
  void push_back(sql_syntax::AstIdent qualifier) {
    if (!owning_) {
      owned_.assign(view_.begin(), view_.end());
      view_ = {};
      owning_ = true;
    }
    owned_.push_back(std::move(qualifier));
  }

 private:
  std::span<const sql_syntax::AstIdent> view_;
  std::vector<sql_syntax::AstIdent> owned_;
  bool owning_ = false;
};

struct TableScope {
  // Every key visible in the block: named tables of the FROM list and its joins (parenthesised
  // joins included), alias keys of derived tables, and the tables inside derived tables.
  OrderedTableKeySet tables;
  // The named tables the block reads itself (not those inside derived tables).
  OrderedTableKeySet direct_tables;
  // Base name -> alias as written; a later alias of the same base replaces the earlier.
  names::AliasByBase alias_by_base;
  // Key text -> one qualifier per occurrence of the table that the block reads itself (its
  // FROM entries, joins and parenthesised joins; never inside a derived table), in FROM order:
  // the alias as written, or without one the last part of the name as written (the name that
  // DuckDB and PostgreSQL give main.payroll is payroll). A policy on a table read twice must
  // hold for every occurrence.
  QualifierLists occurrence_qualifiers;

  // The occurrence qualifiers of every table of occurrence_qualifiers that `key` names
  // (names::table_keys_match), in the order the tables were first met: a policy on payroll
  // must hold for main.payroll and for payroll alike. Most calls read the list the scope holds:
  // it is handed out as a view rather than copied.
  OccurrenceQualifiers qualifiers_of(const names::TableKey& key) const;
  // How many occurrences the block reads itself of every table that `key` names: the size of
  // qualifiers_of(key) without the list. The occurrences are those
  // direct_source_occurrence_counts counts, keyed already, so a planning that holds the scope
  // answers OccurrenceCounts::count_matching without printing the block's names again.
  uint64_t occurrences_matching(const names::TableKey& key) const;

  // The scope of a block's FROM list, every source of it direct.
  static TableScope from_select(const sql_syntax::AstSelectBlock& select);
  // from_select in two steps, each key made once, for a caller that reads the direct tables
  // before it needs the rest of the scope. On an empty scope, start_from_select makes
  // `direct_tables` and notes, for each named table the block reads itself (in from_select's
  // order), where its key stands in that set; finish_from_select, given those positions and the
  // block as it stood, adds the rest: the scope is then from_select's.
  using OwnKeyPositions = absl::InlinedVector<uint32_t, 8>;
  void start_from_select(const sql_syntax::AstSelectBlock& select, OwnKeyPositions& positions);
  void finish_from_select(const sql_syntax::AstSelectBlock& select, const OwnKeyPositions& positions);
  // Only `tables` and `alias_by_base` of from_select (the other members stay empty), for a
  // caller that reads nothing else on a hot path.
  static TableScope visible_tables(const sql_syntax::AstSelectBlock& select);
  // Only `direct_tables` of from_select, for a caller that reads nothing else on a hot path.
  static OrderedTableKeySet direct_tables_of(const sql_syntax::AstSelectBlock& select);
  // The empty scope.
  static TableScope default_scope() { return TableScope{}; }

  // Adds what one table source contributes. A derived table's alias key is visible but never
  // direct; its inner tables (when its body is a plain SELECT) are added as not direct. A
  // parenthesised join adds its sources like the block's own joins, with the same flag.
  void add_table_factor(const sql_syntax::AstTableSource& source, bool direct);
};

}  // namespace quorvel::sql
