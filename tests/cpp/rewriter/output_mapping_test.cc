#include "quorvel-core/rewriter/output_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;
using policy::CatalogSnapshot;
using policy::TableCatalog;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

const TableCatalog& catalog() {
  static const TableCatalog built = [] {
    auto snapshot = CatalogSnapshot::from_json(R"({
      "tables": {
        "orders": {"columns": ["id", "amount"]},
        "t": {"columns": ["id", "a"]},
        "u": {"columns": ["id", "b"]}
      }
    })");
    EXPECT_TRUE(snapshot.ok());
    return TableCatalog::from_snapshot(std::move(snapshot).value());
  }();
  return built;
}

Pairs entries(const OutputColumnMapping& mapping) {
  Pairs out;
  for (const auto& [name, e] : mapping.by_name) out.emplace_back(name, sql_text(e));
  return out;
}

struct Expected {
  Pairs by_name;
  Names ambiguous;
};

void expect_mapping(const OutputColumnMapping& mapping, const Expected& expected, const std::string& label) {
  EXPECT_EQ(entries(mapping), expected.by_name) << label;
  EXPECT_EQ(mapping.ambiguous.names(), expected.ambiguous) << label;
}

TEST(SelectOutputColumnMapping, Table) {
  struct Case {
    const char* query;
    Expected expected;
  };
  const Case cases[] = {
      {"SELECT a.x, b.x FROM a, b", {{}, {"x"}}},
      {"SELECT a.x, b.x, c.x AS x FROM a, b, c", {{}, {"x"}}},
      {"SELECT x, x FROM t", {{{"x", "x"}}, {}}},
      {"SELECT amount AS Total FROM orders", {{{"total", "amount"}}, {}}},
      {"SELECT x + 1, \"Mixed\" FROM t", {{{"mixed", "\"Mixed\""}}, {}}},
      {"SELECT * FROM orders o", {{{"id", "o.id"}, {"amount", "o.amount"}}, {}}},
      // The alias qualifies a wildcard the way the database reads it.
      {"SELECT o.* FROM orders o", {{{"id", "o.id"}, {"amount", "o.amount"}}, {}}},
      {"SELECT O.* FROM orders AS o", {{{"id", "o.id"}, {"amount", "o.amount"}}, {}}},
      {"SELECT orders.* FROM orders o", {{{"id", "o.id"}, {"amount", "o.amount"}}, {}}},
      {"SELECT x.* FROM orders o", {{}, {}}},
      {"SELECT * FROM orders", {{{"id", "orders.id"}, {"amount", "orders.amount"}}, {}}},
      // A qualified table without alias is known by its last name part.
      {"SELECT * FROM memory.main.orders", {{{"id", "orders.id"}, {"amount", "orders.amount"}}, {}}},
      {"SELECT orders.* FROM main.orders", {{{"id", "orders.id"}, {"amount", "orders.amount"}}, {}}},
      {"SELECT * FROM orders AS \"my o\"", {{{"id", "\"my o\".id"}, {"amount", "\"my o\".amount"}}, {}}},
      {"SELECT * FROM t JOIN u ON t.id = u.id", {{{"a", "t.a"}, {"b", "u.b"}}, {"id"}}},
      {"SELECT * FROM (SELECT 1 AS a) AS d", {{}, {}}},
      {"SELECT * FROM unknown_table", {{}, {}}},
      // REPLACE outputs the replacement under the column's name; EXCLUDE is ignored.
      {"SELECT * REPLACE (amount + 1000 AS amount) FROM orders",
       {{{"amount", "amount + 1000"}, {"id", "orders.id"}}, {}}},
      {"SELECT * EXCLUDE (amount) FROM orders", {{{"id", "orders.id"}, {"amount", "orders.amount"}}, {}}},
  };
  for (const Case& c : cases) {
    auto mapping = select_output_column_mapping(select(c.query), catalog());
    ASSERT_TRUE(mapping.ok()) << c.query;
    expect_mapping(*mapping, c.expected, c.query);
  }
}

TEST(InsertOutputMapping, SameExpressionTwiceIsNotAmbiguous) {
  OutputColumnMapping mapping;
  ASSERT_TRUE(insert_output_mapping(mapping, "X", expr("t.x")).ok());
  ASSERT_TRUE(insert_output_mapping(mapping, "x", expr("t.x")).ok());
  expect_mapping(mapping, {{{"x", "t.x"}}, {}}, "same");
  ASSERT_TRUE(insert_output_mapping(mapping, "x", expr("t.X")).ok());
  expect_mapping(mapping, {{}, {"x"}}, "case differs");
  ASSERT_TRUE(insert_output_mapping(mapping, "x", expr("t.x")).ok());
  expect_mapping(mapping, {{}, {"x"}}, "stays ambiguous");
}

sql_syntax::AstInsert insert_of(const char* text) {
  auto stmt = statement(text);
  auto* insert = stmt.as<sql_syntax::AstInsert>();
  if (insert == nullptr) {
    ADD_FAILURE() << "not an INSERT: " << text;
    return {};
  }
  return std::move(*insert);
}

TEST(InsertSelectMapping, Table) {
  struct Case {
    const char* statement;
    Expected expected;
  };
  const Case cases[] = {
      // A wildcard fills an unknown number of columns: from its position on, no target column
      // is known to receive any one expression.
      {"INSERT INTO t (a, b, c) SELECT *, z FROM s", {{{"z", "z"}}, {"a", "b", "c"}}},
      {"INSERT INTO t (a, b, c) SELECT x, s.*, z FROM s", {{{"a", "x"}, {"x", "x"}, {"z", "z"}}, {"b", "c"}}},
      {"INSERT INTO t (a, b) SELECT b, * FROM s", {{{"a", "b"}}, {"b"}}},
      {"INSERT INTO t SELECT x FROM s UNION SELECT y FROM r", {{}, {}}},
      {"INSERT INTO t (a, b) SELECT x AS b, y AS a FROM s", {{{"a", "x"}}, {"b"}}},
      {"INSERT INTO t (a, b) SELECT x + 1 AS total, y FROM s",
       {{{"a", "x + 1"}, {"total", "x + 1"}, {"b", "y"}, {"y", "y"}}, {}}},
      // Step c enters an own name even when it is ambiguous.
      {"INSERT INTO t (a, a) SELECT x, y AS a FROM s", {{{"x", "x"}, {"a", "y"}}, {"a"}}},
      // No column list and no catalog columns: an item fills the column at its position, whose
      // name is not known, so its own name maps nothing and a sink policy on it fails.
      {"INSERT INTO t SELECT x AS total, y AS region FROM s", {{}, {"total", "region"}}},
      // BY NAME: each item goes to the column of its own name, whatever its position.
      {"INSERT INTO t BY NAME SELECT x AS b, y AS a FROM s", {{{"b", "x"}, {"a", "y"}}, {}}},
  };
  for (const Case& c : cases) {
    auto mapping = insert_select_mapping(insert_of(c.statement));
    ASSERT_TRUE(mapping.ok()) << c.statement;
    expect_mapping(*mapping, c.expected, c.statement);
  }
}

TEST(UpdateOutputColumnMapping, AssignmentsThenCatalogColumns) {
  struct Case {
    const char* statement;
    Pairs by_name;
  };
  const Case cases[] = {
      {"UPDATE orders SET amount = amount * 2", {{"amount", "amount * 2"}, {"id", "orders.id"}}},
      // An aliased target is known by its alias only, a qualified one by its last name part.
      {"UPDATE orders AS o SET o.amount = 3", {{"amount", "3"}, {"id", "o.id"}}},
      {"UPDATE main.orders SET amount = 3", {{"amount", "3"}, {"id", "orders.id"}}},
      {"UPDATE t SET t.price = 3", {{"price", "3"}, {"id", "t.id"}, {"a", "t.a"}}},
      {"UPDATE t SET a = 1, a = 2", {{"a", "2"}, {"id", "t.id"}}},
      {"UPDATE t SET (a, id) = (1, 2)", {{"id", "t.id"}, {"a", "t.a"}}},
      {"UPDATE unknown_table SET a = 1", {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    // Qualified SET targets are PostgreSQL's; DuckDB names the column alone.
    auto parsed = sql::parse_query_with_dialect(c.statement, sql::SqlDialect::Postgres);
    ASSERT_TRUE(parsed.ok()) << c.statement;
    const auto* update = parsed.value().as<sql_syntax::AstUpdate>();
    ASSERT_NE(update, nullptr) << c.statement;
    auto mapping = update_output_column_mapping(update->target.relation, update->assignments, catalog());
    EXPECT_EQ(entries(mapping), c.by_name) << c.statement;
    EXPECT_TRUE(mapping.ambiguous.empty()) << c.statement;
  }
}

TEST(TableWithJoinsBaseTables, NamedTablesOfOneEntry) {
  auto block = select("SELECT * FROM \"Orders\" AS o JOIN sales.items i ON o.id = i.id JOIN (SELECT 1) d ON true "
                      "JOIN (a JOIN b ON a.x = b.x) ON true");
  Names keys;
  for (const auto& key : table_with_joins_base_tables(block.from.front())) keys.emplace_back(key.text());
  EXPECT_EQ(keys, (Names{"orders", "sales.items"}));
}

}  // namespace
}  // namespace quorvel::rewriter
