/*
 * Reads a catalog snapshot from JSON and turns it into lookup tables keyed by normalised table and
 * column keys. Each reader fills one record shape by dispatching on field index, and any failure
 * stops the whole read with the reader's error. from_snapshot builds the maps and the matching-key
 * index. The query methods then normalise a table name and resolve it through that index to the
 * one catalog key naming the same table, so a differently qualified name still finds its entry.
 */
#include "quorvel-core/policy/catalog.h"

#include <algorithm>

#include "quorvel-core/text/unicode.h"

namespace quorvel::policy {

namespace {

using json::RecordField;
using json::RecordReader;
using json::RecordShape;

// The callback receives these fields by index in this order, so the switch in from_json must
// follow any reordering.
constexpr RecordField kSnapshotFields[] = {
    {"dialect", false, false},
    {"default_schema", false, false},
    {"search_path", false, false},
    {"tables", false, false},
    {"unique_columns", false, false},
    {"aggregate_functions", false, false},
};
constexpr RecordShape kSnapshotShape{"CatalogSnapshot", kSnapshotFields};

constexpr RecordField kTableFields[] = {
    {"columns", true, true},
    {"types", false, false},
    {"row_count", false, false},
};
constexpr RecordShape kTableShape{"CatalogTableInfo", kTableFields};

constexpr RecordField kAggregateFields[] = {
    {"name", true, true},
    {"schema", false, false},
    {"aliases", false, false},
    {"classification", false, false},
    {"source", false, false},
};
constexpr RecordShape kAggregateShape{"AggregateFunctionSnapshot", kAggregateFields};

bool read_table(RecordReader& r, CatalogTableInfo& t) {
  return r.read_record(kTableShape, [&](size_t field) {
    switch (field) {
      case 0: return r.read_string_list(t.columns);
      case 1: return r.read_string_map(t.types);
      default: return r.read_optional_u64(t.row_count);
    }
  });
}

// A map of table name -> entry; a name given twice keeps its later entry, at its later place.
bool read_tables(RecordReader& r, std::vector<std::pair<std::string, CatalogTableInfo>>& out) {
  // Later duplicates are removed after the loop rather than during the read, so each entry is
  // parsed once and the survivors keep the order of each name's last appearance.
  out.clear();
  if (!r.begin_object("a map")) return false;
  absl::flat_hash_map<std::string, size_t> last;
  std::string name;
  while (r.next_key(name)) {
    CatalogTableInfo info;
    if (!read_table(r, info)) return false;
    // This must run before the move below empties name, because it records the latest index for
    // this name.
    last.insert_or_assign(name, out.size());
    out.emplace_back(std::move(name), std::move(info));
  }
  if (!r.ok()) return false;
  // The sizes differ only when a name repeated. Example: keys a, b, a give out [a, b, a] and last
  // {a:2, b:1}; the pass skips index 0, moves b to 0 and a to 1, leaving [b, a].
  if (last.size() != out.size()) {
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      // The lookup always finds the name, since every entry was recorded in last.
      if (last.find(out[i].first)->second != i) continue;
      if (kept != i) out[kept] = std::move(out[i]);
      ++kept;
    }
    out.resize(kept);
  }
  return true;
}

bool read_unique_columns(RecordReader& r, std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  if (!r.begin_array("a sequence")) return false;
  while (r.next_element()) {
    if (!r.read_string_pair(out.emplace_back())) return false;
  }
  return r.ok();
}

bool read_aggregate(RecordReader& r, AggregateFunctionSnapshot& a) {
  return r.read_record(kAggregateShape, [&](size_t field) {
    switch (field) {
      case 0: return r.read_string(a.name);
      case 1: return r.read_optional_string(a.schema);
      case 2: return r.read_string_list(a.aliases);
      case 3: return r.read_optional_string(a.classification);
      default: return r.read_optional_string(a.source);
    }
  });
}

bool read_aggregates(RecordReader& r, std::vector<AggregateFunctionSnapshot>& out) {
  out.clear();
  if (!r.begin_array("a sequence")) return false;
  while (r.next_element()) {
    // emplace_back gives the reader a default entry to fill, and one element that fails to read
    // stops the whole read.
    if (!read_aggregate(r, out.emplace_back())) return false;
  }
  return r.ok();
}

}  // namespace

sql_syntax::Expected<CatalogSnapshot, json::ReadError> CatalogSnapshot::from_json(std::string_view text) {
  RecordReader r(text);
  CatalogSnapshot s;
  const bool read = r.read_record(kSnapshotShape, [&](size_t field) {
    switch (field) {
      case 0: return r.read_optional_string(s.dialect);
      case 1: return r.read_optional_string(s.default_schema);
      case 2: return r.read_string_list(s.search_path);
      case 3: return read_tables(r, s.tables);
      case 4: return read_unique_columns(r, s.unique_columns);
      default: return read_aggregates(r, s.aggregate_functions);
    }
  });
  // A read of the fields that succeeded still fails if finish() reports a problem; either way the
  // reader's recorded error is returned.
  if (!read || !r.finish()) return sql_syntax::Expected<CatalogSnapshot, json::ReadError>::failure(r.error());
  return s;
}

std::vector<sql::AggregateMergeEntry> aggregate_merge_entries(std::span<const AggregateFunctionSnapshot> entries) {
  std::vector<sql::AggregateMergeEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back({e.name, e.schema, e.aliases, e.classification, e.source});
  return out;
}

TableCatalog TableCatalog::from_snapshot(CatalogSnapshot snapshot) {
  TableCatalog c;
  for (auto& [name, info] : snapshot.tables) {
    // Table names are normalised here so that later lookups compare keys. Two names that normalise
    // to one key share their entries, and the later one overwrites the columns, types and row
    // count.
    const names::TableKey key = names::TableKey::from_source(name);
    for (auto& [column, type] : info.types) {
      // Types are stored upper-cased in ASCII, under the normalised column name.
      c.column_types.insert_or_assign(ColumnKeyPair(key, names::normalize_key(column)), text::ascii_upper(type));
    }
    if (info.row_count) c.row_counts.insert_or_assign(key, *info.row_count);
    c.table_columns.insert_or_assign(key, std::move(info.columns));
    // The index skips a key already filed, so a duplicate name adds nothing there.
    c.table_keys.add(key);
  }
  for (const auto& [table, column] : snapshot.unique_columns) {
    c.unique_column_pairs.emplace(names::TableKey::from_source(table), names::normalize_key(column));
  }
  c.loaded = true;
  return c;
}

namespace {

// The key the catalog knows the table of key text `key` by: `key` itself, or the one catalog
// key that names the same table. The view is of `key` or of a key the catalog holds.
std::string_view resolved_key(const TableCatalog& catalog, std::string_view key) {
  // A catalog that lists no tables (one giving only unique columns, say) has no other name for
  // any table: nothing to hash.
  if (catalog.table_columns.empty() || catalog.table_columns.contains(key)) return key;
  // found points into the catalog's index, so the returned view stays valid as long as the catalog
  // does.
  const names::TableKey* found = nullptr;
  size_t matches = 0;
  catalog.table_keys.for_each_match(key, [&](const names::TableKey& candidate) {
    found = &candidate;
    ++matches;
  });
  // Only an unambiguous match resolves. With main.payroll alone, payroll becomes main.payroll;
  // with both hr.payroll and main.payroll listed, payroll stays as written and finds no entry.
  if (matches == 1) return found->text();
  return key;
}

// Whether `pairs` holds (table key, column key). A catalog marks a handful of columns unique,
// and a rewrite asks about each dimension it joins: up to eight pairs a scan comparing lengths
// first beats hashing both names.
bool has_unique_pair(const absl::flat_hash_set<TableCatalog::ColumnKeyPair, KeyColumnHash, KeyColumnEq>& pairs,
                     std::string_view table_key, std::string_view column_key) {
  // The column length is tested first, so most mismatched pairs skip both string comparisons.
  if (pairs.size() <= 8) {
    for (const TableCatalog::ColumnKeyPair& pair : pairs) {
      if (pair.second.size() == column_key.size() && pair.first.text() == table_key && pair.second == column_key) {
        return true;
      }
    }
    return false;
  }
  return pairs.contains(std::pair<std::string_view, std::string_view>(table_key, column_key));
}

}  // namespace

std::string TableCatalog::key_of(std::string_view table) const {
  std::string key = names::normalize_key(table);
  const std::string_view resolved = resolved_key(*this, key);
  // The same data pointer means resolved_key returned the input itself, so the normalised string
  // is returned without a copy; otherwise the catalog's key is copied.
  if (resolved.data() == key.data()) return key;
  return std::string(resolved);
}

std::optional<std::span<const std::string>> TableCatalog::columns(std::string_view table) const {
  const auto it = table_columns.find(std::string_view(key_of(table)));
  if (it == table_columns.end()) return std::nullopt;
  // The span views the catalog's stored list and lasts only while that entry is unchanged.
  return std::span<const std::string>(it->second);
}

std::optional<uint64_t> TableCatalog::table_row_count(std::string_view table) const {
  // Most catalogs give no row counts: then no name needs normalising to know there is none.
  if (row_counts.empty()) return std::nullopt;
  const auto it = row_counts.find(std::string_view(key_of(table)));
  if (it == row_counts.end()) return std::nullopt;
  return it->second;
}

bool TableCatalog::is_unique_column(std::string_view table, std::string_view column) const {
  if (unique_column_pairs.empty()) return false;
  const std::string table_key = key_of(table);
  const std::string column_key = names::normalize_key(column);
  return has_unique_pair(unique_column_pairs, table_key, column_key);
}

bool TableCatalog::is_unique_column(const names::TableKey& table, std::string_view column) const {
  if (unique_column_pairs.empty()) return false;
  // The column is normalised here because is_unique_column_key expects a normalised column key and
  // resolves only the table.
  return is_unique_column_key(table, names::normalize_key(column));
}

bool TableCatalog::is_unique_column_key(const names::TableKey& table, std::string_view column_key) const {
  if (unique_column_pairs.empty()) return false;
  const std::string_view table_key = resolved_key(*this, table.text());
  return has_unique_pair(unique_column_pairs, table_key, column_key);
}

std::vector<std::string> TableCatalog::unique_column_names(std::string_view table) const {
  const std::string key = key_of(table);
  std::vector<std::string> out;
  // This is a full scan of the set, comparing each pair's table key text with the resolved key for
  // equality.
  for (const auto& [table_key, column] : unique_column_pairs) {
    if (table_key.text() == key) out.push_back(column);
  }
  // Sorting makes the result independent of the hash set's iteration order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorvel::policy
