/*
 * Tests catalog loading in two stages. CatalogSnapshot::from_json reads a JSON document, in object
 * or positional array form, into either a snapshot or an error whose text names the problem with
 * its line and column. TableCatalog::from_snapshot then turns the snapshot into lookup tables
 * keyed by normalized names. Table lookups accept any letter case, quotes, padding, and more or
 * fewer schema parts, and unique-column checks by name or by a prebuilt TableKey give the same
 * answers. Aggregate declarations pass through aggregate_merge_entries into
 * AggregateRegistry::merge_introspected.
 */
#include "quorvel-core/policy/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/sql/aggregate_registry.h"

namespace quorvel::policy {
namespace {

using Strings = std::vector<std::string>;

// On a parse failure the test is marked failed and an empty snapshot is used, so later checks
// still run.
TableCatalog catalog_of(std::string_view json) {
  auto snapshot = CatalogSnapshot::from_json(json);
  EXPECT_TRUE(snapshot.ok()) << (snapshot.ok() ? "" : snapshot.error().text());
  return TableCatalog::from_snapshot(snapshot.ok() ? std::move(snapshot).value() : CatalogSnapshot{});
}

// An empty string means the document was accepted.
std::string read_error(std::string_view json) {
  auto snapshot = CatalogSnapshot::from_json(json);
  return snapshot.ok() ? "" : snapshot.error().text();
}

// "<absent>" marks an unknown table, so it differs from a known table with no columns, which gives
// an empty list.
Strings column_list(const TableCatalog& c, std::string_view table) {
  auto cols = c.columns(table);
  return cols ? Strings(cols->begin(), cols->end()) : Strings{"<absent>"};
}

TEST(CatalogTest, EmptyCatalogKnowsNothing) {
  // A default-constructed catalog is not loaded and answers every lookup with nothing or false.
  const TableCatalog empty;
  EXPECT_FALSE(empty.loaded);
  EXPECT_EQ(empty.columns("orders"), std::nullopt);
  EXPECT_EQ(empty.table_row_count("orders"), std::nullopt);
  EXPECT_FALSE(empty.is_unique_column("orders", "id"));
  EXPECT_TRUE(empty.unique_column_names("orders").empty());
}

TEST(CatalogTest, EmptyObjectGivesLoadedCatalogWithoutTables) {
  // Even an object with no keys marks the catalog loaded, unlike the default one above.
  const TableCatalog c = catalog_of(" {} ");
  EXPECT_TRUE(c.loaded);
  EXPECT_TRUE(c.table_columns.empty());
  EXPECT_EQ(c.columns("orders"), std::nullopt);
}

TEST(CatalogTest, TableWithEmptyColumnListExists) {
  const TableCatalog c = catalog_of(R"({"tables": {"t": {"columns": []}}})");
  // The table lookup ignores letter case: "t" in the document, "T" in the lookup.
  ASSERT_TRUE(c.columns("T").has_value());
  EXPECT_TRUE(c.columns("T")->empty());
}

TEST(CatalogTest, ColumnsTypesAndRowCount) {
  const TableCatalog c = catalog_of(R"j({
    "dialect": "duckdb",
    "tables": {
      "Orders": {"columns": ["ID", "Name", "ID"], "types": {"Amount": "decimal(10,2)", "\"Name\"": "varchar"}, "row_count": 3}
    }
  })j");
  // Column names keep their spelling, order and duplicates; only the table name is normalized, so
  // a padded, quoted, upper-case name finds the same table.
  EXPECT_EQ(column_list(c, "orders"), (Strings{"ID", "Name", "ID"}));
  EXPECT_EQ(column_list(c, " \"ORDERS\" "), (Strings{"ID", "Name", "ID"}));
  const names::TableKey orders = names::TableKey::from_source("orders");
  // Type keys are the column names lowercased with quotes removed, so "Name" becomes name, and
  // type texts are upper-cased; ID has no type, so there are two.
  EXPECT_EQ(c.column_types.at({orders, "amount"}), "DECIMAL(10,2)");
  EXPECT_EQ(c.column_types.at({orders, "name"}), "VARCHAR");
  EXPECT_EQ(c.column_types.size(), 2u);
  EXPECT_EQ(c.table_row_count("ORDERS"), std::optional<uint64_t>(3));
}

TEST(CatalogTest, SchemaQualifiedNamesKeepTheirSchema) {
  const TableCatalog c = catalog_of(R"({"default_schema": "sales", "search_path": ["sales"],
    "tables": {"Sales.Orders": {"columns": ["a"]}, "items": {"columns": ["b"], "row_count": 1}}})");
  EXPECT_EQ(column_list(c, "\"SALES\".\"ORDERS\""), Strings{"a"});
  EXPECT_EQ(column_list(c, " sales.orders "), Strings{"a"});
  // A name with fewer or more schema parts finds the one table it names; another schema does not.
  EXPECT_EQ(column_list(c, "orders"), Strings{"a"});
  EXPECT_EQ(column_list(c, "db.sales.orders"), Strings{"a"});
  // hr is not the table's schema, so the same table name misses.
  EXPECT_EQ(c.columns("hr.orders"), std::nullopt);
  // An entry without a schema is found under a one- or two-part qualifier, main or memory.main.
  EXPECT_EQ(column_list(c, "main.items"), Strings{"b"});
  EXPECT_EQ(c.table_row_count("memory.main.items"), std::optional<uint64_t>(1));
  // Names are compared whole, so xorders does not match on its ending.
  EXPECT_EQ(c.columns("xorders"), std::nullopt);
}

TEST(CatalogTest, ABareNameOfTwoSchemasNamesNoTable) {
  const TableCatalog c = catalog_of(R"({"tables": {"hr.orders": {"columns": ["a"]}, "sales.orders": {"columns": ["b"]}}})");
  // Two schemas hold orders, so the bare name finds neither; a qualifier picks one.
  EXPECT_EQ(c.columns("orders"), std::nullopt);
  EXPECT_EQ(column_list(c, "HR.orders"), Strings{"a"});
  EXPECT_EQ(column_list(c, "db.sales.orders"), Strings{"b"});
}

TEST(CatalogTest, RowCountNullOrMissingGivesNone) {
  const TableCatalog c = catalog_of(R"({"tables": {"a": {"columns": [], "row_count": null}, "b": {"columns": []},
    "c": {"columns": [], "row_count": 18446744073709551615}}})");
  EXPECT_EQ(c.table_row_count("a"), std::nullopt);
  EXPECT_EQ(c.table_row_count("b"), std::nullopt);
  // The largest u64 value, 18446744073709551615, is accepted as is.
  EXPECT_EQ(c.table_row_count("c"), std::optional<uint64_t>(18446744073709551615ull));
}

TEST(CatalogTest, UniqueColumns) {
  const TableCatalog c = catalog_of(R"({"tables": {"orders": {"columns": ["id", "code"]}},
    "unique_columns": [["Orders", "ID"], ["orders", "id"], ["orders", "Code"], ["ghost", "x"]]})");
  // Pairs are case-folded and deduplicated, so Orders/ID and orders/id give one id, and come back
  // sorted; a pair for a table with no entry, ghost, still counts.
  EXPECT_EQ(c.unique_column_names("orders"), (Strings{"code", "id"}));
  EXPECT_EQ(c.unique_column_names("ORDERS"), (Strings{"code", "id"}));
  EXPECT_TRUE(c.is_unique_column("ORDERS", "Id"));
  // Quotes around the column name are removed before comparing.
  EXPECT_TRUE(c.is_unique_column("orders", "\"CODE\""));
  EXPECT_FALSE(c.is_unique_column("orders", "name"));
  EXPECT_TRUE(c.is_unique_column("ghost", "X"));
  EXPECT_TRUE(c.unique_column_names("customers").empty());
}

// A table key made beforehand finds the same unique columns as the name it was made from,
// through a schema-qualified or quoted name too.
TEST(CatalogTest, UniqueColumnsByKeyAgreeWithByName) {
  const TableCatalog c = catalog_of(R"({"tables": {"main.orders": {"columns": ["id"]}, "items": {"columns": []}},
    "unique_columns": [["main.orders", "ID"], ["items", "sku"], ["ghost", "x"]]})");
  // Seven table spellings times six column spellings; each by-name answer must match both
  // key-based forms.
  const char* tables[] = {"orders", "MAIN.Orders", "\"orders\"", "hr.orders", "items", "ghost", "customers"};
  const char* columns[] = {"id", "Id", "\"ID\"", "sku", "x", "name"};
  size_t unique = 0;
  for (const char* table : tables) {
    const names::TableKey key = names::TableKey::from_source(table);
    for (const char* column : columns) {
      const bool by_name = c.is_unique_column(table, column);
      EXPECT_EQ(c.is_unique_column(key, column), by_name) << table << " " << column;
      EXPECT_EQ(c.is_unique_column_key(key, names::normalize_key(column)), by_name) << table << " " << column;
      unique += by_name ? 1 : 0;
    }
  }
  // orders, MAIN.Orders and "orders" with three spellings of id, items with sku, ghost with x.
  EXPECT_EQ(unique, 11u);
  // An empty catalog says no by key as well.
  EXPECT_FALSE(TableCatalog{}.is_unique_column(names::TableKey::from_source("orders"), "id"));
  EXPECT_FALSE(TableCatalog{}.is_unique_column_key(names::TableKey::from_source("orders"), "id"));
}

// A catalog with a few unique columns scans them; one with more hashes them. Both find the same
// pairs: the few below, then the same with padding pairs of other tables past eight.
TEST(CatalogTest, UniqueColumnsFoundAlikeByScanAndByHash) {
  // Four real pairs; the twelve padding pairs bring many to sixteen, which the asserts below check
  // against eight.
  const std::string pairs = R"(["main.orders", "ID"], ["items", "sku"], ["items", "SkuX"], ["ghost", "x"])";
  std::string padding;
  for (int i = 0; i < 12; ++i) padding += R"(, ["pad)" + std::to_string(i) + R"(", "id"])";
  const std::string tables = R"("tables": {"main.orders": {"columns": ["id"]}, "items": {"columns": []}})";
  const TableCatalog few = catalog_of("{" + tables + R"(, "unique_columns": [)" + pairs + "]}");
  const TableCatalog many = catalog_of("{" + tables + R"(, "unique_columns": [)" + pairs + padding + "]}");
  ASSERT_LE(few.unique_column_pairs.size(), 8u);
  ASSERT_GT(many.unique_column_pairs.size(), 8u);
  // The near misses sk and xx, empty names and an unknown table check that neither catalog matches
  // on a prefix or on an empty name.
  const char* table_names[] = {"orders", "MAIN.Orders", "hr.orders", "items", "ghost", "pad3", "customers", ""};
  const char* columns[] = {"id", "\"ID\"", "sku", "skux", "sk", "x", "xx", ""};
  size_t unique = 0;
  for (const char* table : table_names) {
    const names::TableKey key = names::TableKey::from_source(table);
    for (const char* column : columns) {
      const bool hashed = many.is_unique_column(table, column);
      // Both catalogs must agree everywhere except pad3, which only the padded one declares.
      EXPECT_EQ(few.is_unique_column(table, column), hashed && std::string_view(table) != "pad3")
          << table << " " << column;
      EXPECT_EQ(few.is_unique_column_key(key, names::normalize_key(column)), few.is_unique_column(table, column))
          << table << " " << column;
      EXPECT_EQ(many.is_unique_column_key(key, names::normalize_key(column)), hashed) << table << " " << column;
      unique += hashed ? 1 : 0;
    }
  }
  // orders, MAIN.Orders and pad3 with two spellings of id, items with sku and skux, ghost with x.
  EXPECT_EQ(unique, 9u);
}

TEST(CatalogTest, NamesSharingAKeyLaterEntryWins) {
  const TableCatalog c = catalog_of(R"({"tables": {
    "Orders": {"columns": ["a"], "types": {"A": "int", "B": "text"}, "row_count": 1},
    "orders": {"columns": ["b"], "types": {"a": "bigint"}, "row_count": 2}
  }})");
  // Orders and orders share a key, so the later entry's columns and row count replace the earlier
  // ones.
  EXPECT_EQ(column_list(c, "orders"), Strings{"b"});
  EXPECT_EQ(c.table_row_count("orders"), std::optional<uint64_t>(2));
  const names::TableKey orders = names::TableKey::from_source("orders");
  // Types merge per column instead: a takes the later BIGINT, while b, declared only in the
  // earlier entry, keeps TEXT.
  EXPECT_EQ(c.column_types.at({orders, "a"}), "BIGINT");
  EXPECT_EQ(c.column_types.at({orders, "b"}), "TEXT");
  EXPECT_EQ(c.table_columns.size(), 1u);
}

TEST(CatalogTest, ExactNameGivenTwiceKeepsOnlyTheLaterEntry) {
  auto s = CatalogSnapshot::from_json(R"({"tables": {
    "t": {"columns": ["old"], "row_count": 5}, "T": {"columns": ["mid"]}, "t": {"columns": ["new"]}}})");
  ASSERT_TRUE(s.ok());
  // The repeated exact name drops the first "t", and the surviving "t" sits after "T", in the
  // later entry's place.
  ASSERT_EQ(s->tables.size(), 2u);
  EXPECT_EQ(s->tables[0].first, "T");
  EXPECT_EQ(s->tables[1].first, "t");
  const TableCatalog c = TableCatalog::from_snapshot(std::move(s).value());
  // t and T then share a key, and the later "t" wins as above.
  EXPECT_EQ(column_list(c, "t"), Strings{"new"});
  // The replaced entry's row count is gone with it.
  EXPECT_EQ(c.table_row_count("t"), std::nullopt);
}

TEST(CatalogTest, UnknownKeysAreIgnored) {
  // Unknown keys are skipped at the top level, inside a table entry and inside an aggregate entry
  // alike.
  const TableCatalog c = catalog_of(R"({"version": 3, "tables": {"t": {"columns": ["a"], "comment": {"x": [1]}}},
    "aggregate_functions": [{"name": "my_agg", "volatile": true}]})");
  EXPECT_EQ(column_list(c, "t"), Strings{"a"});
}

TEST(CatalogTest, ArrayForms) {
  // In positional form the dialect comes first, the default schema second and the tables fourth; a
  // table entry's first element is its column list.
  auto s = CatalogSnapshot::from_json(R"(["postgres", null, [], {"t": [["a"]]}])");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->dialect, std::optional<std::string>("postgres"));
  EXPECT_EQ(s->default_schema, std::nullopt);
  ASSERT_EQ(s->tables.size(), 1u);
  EXPECT_EQ(s->tables[0].first, "t");
  EXPECT_EQ(s->tables[0].second.columns, Strings{"a"});
  const TableCatalog c = TableCatalog::from_snapshot(std::move(s).value());
  EXPECT_EQ(column_list(c, "t"), Strings{"a"});

  auto empty = CatalogSnapshot::from_json("[]");
  ASSERT_TRUE(empty.ok());
  // An empty array gives the default snapshot.
  EXPECT_EQ(empty.value(), CatalogSnapshot{});

  // Aggregate entries may also be positional: name, schema, aliases, classification, then a fifth
  // left unset here. An object with only a name leaves the rest unset or empty.
  auto agg = CatalogSnapshot::from_json(R"({"aggregate_functions": [["MyAgg", "s", ["ma"], "distributive_inline"], {"name": "x"}]})");
  ASSERT_TRUE(agg.ok()) << agg.error().text();
  ASSERT_EQ(agg->aggregate_functions.size(), 2u);
  const AggregateFunctionSnapshot expected{"MyAgg", "s", {"ma"}, "distributive_inline", std::nullopt};
  EXPECT_EQ(agg->aggregate_functions[0], expected);
  EXPECT_EQ(agg->aggregate_functions[1], (AggregateFunctionSnapshot{"x", std::nullopt, {}, std::nullopt, std::nullopt}));
  // One merge entry per declaration with the texts unchanged; MyAgg keeps its case until the
  // registry merge below.
  const auto merge = aggregate_merge_entries(agg->aggregate_functions);
  ASSERT_EQ(merge.size(), 2u);
  EXPECT_EQ(merge[0], (sql::AggregateMergeEntry{"MyAgg", "s", {"ma"}, "distributive_inline", std::nullopt}));
  EXPECT_EQ(merge[1].name, "x");
}

struct Rejected {
  const char* json;
  const char* error;
};

TEST(CatalogTest, RejectedDocuments) {
  // Each error gives a line and column in the document. Null is accepted in the positional
  // default-schema slot but not for search_path, and a tuple or positional struct rejects both too
  // few and too many elements.
  const Rejected cases[] = {
      {R"({"tables": {}, "tables": {}})", "duplicate field `tables` at line 1 column 23"},
      {R"({"tables": {"t": {"columns": [], "row_count": 1, "row_count": 2}}})", "duplicate field `row_count` at line 1 column 60"},
      {R"({"aggregate_functions": [{"name": "a", "aliases": [], "aliases": []}]})", "duplicate field `aliases` at line 1 column 63"},
      {R"({"tables": {"t": {"types": {}}}})", "missing field `columns` at line 1 column 30"},
      {R"({"aggregate_functions": [{"schema": "s"}]})", "missing field `name` at line 1 column 40"},
      {R"({"tables": {"t": []}})", "invalid length 0, expected struct CatalogTableInfo with 3 elements at line 1 column 19"},
      {R"({"aggregate_functions": [[]]})", "invalid length 0, expected struct AggregateFunctionSnapshot with 5 elements at line 1 column 27"},
      {R"({"tables": {"t": [[], {}, null, 4]}})", "trailing characters at line 1 column 33"},
      {R"(["duckdb", null, [], {}, [], [], 1])", "trailing characters at line 1 column 34"},
      {R"("catalog")", "invalid type: string \"catalog\", expected struct CatalogSnapshot at line 1 column 9"},
      {"42", "invalid type: integer `42`, expected struct CatalogSnapshot at line 1 column 2"},
      {R"({"tables": {"t": "x"}})", "invalid type: string \"x\", expected struct CatalogTableInfo at line 1 column 20"},
      {R"({"aggregate_functions": [7]})", "invalid type: integer `7`, expected struct AggregateFunctionSnapshot at line 1 column 26"},
      {R"({"tables": {"t": {"columns": [], "row_count": -1}}})", "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"tables": {"t": {"columns": [], "row_count": 1.5}}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
      {R"({"tables": {"t": {"columns": [1]}}})", "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"({"tables": {"t": {"columns": [], "types": {"a": 1}}}})", "invalid type: integer `1`, expected a string at line 1 column 49"},
      {R"({"tables": []})", "invalid type: sequence, expected a map at line 1 column 11"},
      {R"({"unique_columns": [["t"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 25"},
      {R"({"unique_columns": [["t", "a", "b"]]})", "trailing characters at line 1 column 32"},
      {R"({"unique_columns": [["t", 1]]})", "invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"default_schema": 1})", "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"search_path": "public"})", "invalid type: string \"public\", expected a sequence at line 1 column 24"},
      {R"({"search_path": null})", "invalid type: null, expected a sequence at line 1 column 20"},
      {R"({"dialect": "duckdb"} {})", "trailing characters at line 1 column 23"},
      {"{\n  \"tables\": {\n    \"t\": {\"columns\": [\"a\",]}\n  }\n}", "trailing comma at line 3 column 27"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    // The document is printed with a failure, so the failing case is named.
    EXPECT_EQ(read_error(c.json), c.error) << "document: " << c.json;
  }
}

TEST(CatalogTest, CopiesAreEqualAndIndependent) {
  const TableCatalog c = catalog_of(R"({"tables": {"t": {"columns": ["a"], "row_count": 1}}, "unique_columns": [["t", "a"]]})");
  // Clearing the copy's row counts below leaves the original's count in place, so the copy owns
  // its own maps.
  TableCatalog copy = c;
  EXPECT_EQ(copy, c);
  copy.row_counts.clear();
  EXPECT_EQ(c.table_row_count("t"), std::optional<uint64_t>(1));
  EXPECT_EQ(copy.table_row_count("t"), std::nullopt);
}

TEST(CatalogSnapshot, AggregatesMergeIntoTheRegistry) {
  // Object and positional declarations mix in one list, and one names sum, which the dialect
  // already has.
  const auto snapshot = CatalogSnapshot::from_json(R"({
    "dialect": "clickhouse",
    "aggregate_functions": [
      {"name": "\"TopK\"", "schema": "Stats", "aliases": ["TOP_K"], "classification": " HOLISTIC "},
      ["uniqHLL12", null, [], "scan_transformable", "user_declared"],
      {"name": "sum"}
    ]
  })");
  ASSERT_TRUE(snapshot.ok());
  const auto merged = sql::AggregateRegistry::merge_introspected(sql::AggregateRegistry::for_dialect(sql::SqlDialect::ClickHouse),
                                                            aggregate_merge_entries(snapshot->aggregate_functions));
  // The quoted name loses its quotes and case. The schema keeps its spelling in the entry but is
  // lowercased in the key, the alias is lowercased, and the padded " HOLISTIC " reads as holistic.
  // With no source given, the entry counts as introspected.
  EXPECT_EQ(merged.entries().at("stats.topk"),
            (sql::AggregateFunction{"topk", "Stats", {"top_k"}, sql::AggregateClassification::holistic, sql::AggregateFunctionSource::introspected}));
  EXPECT_EQ(merged.lookup("top_k")->name, "topk");
  // The fifth positional element, "user_declared", sets the source.
  EXPECT_EQ(*merged.lookup("uniqhll12"),
            (sql::AggregateFunction{"uniqhll12", std::nullopt, {}, sql::AggregateClassification::scan_transformable, sql::AggregateFunctionSource::user_declared}));
  // Declaring a name the dialect already has keeps the builtin source.
  EXPECT_EQ(merged.lookup("sum")->source, sql::AggregateFunctionSource::builtin);
  // Merged names take combinators like builtins do.
  EXPECT_TRUE(merged.is_aggregate_name("topKIf"));
}

}  // namespace
}  // namespace quorvel::policy
