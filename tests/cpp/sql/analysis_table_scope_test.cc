/*
 * Checks TableScope, which records what one select block names. tables holds every key met,
 * derived tables included, in walk order, while direct_tables keeps only the tables the block
 * reads itself. alias_by_base keeps one alias per table key, and occurrence_qualifiers keeps the
 * qualifier of each occurrence. scope_of parses a query and builds the scope with from_select, and
 * in_order keeps the sets' iteration order so order is asserted too. The later tests cover
 * qualifiers_of, direct_tables_of as a match for from_select's direct_tables, and
 * add_table_factor's direct flag.
 */
#include "quorvel-core/sql/table_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/parse.h"
#include "sql-syntax/printer.h"

namespace quorvel::sql {
namespace {

using namespace sql_syntax;
using Keys = std::vector<std::string>;

// Keeps iteration order instead of sorting, so these tests also pin the order in which keys were
// added.
Keys in_order(const OrderedTableKeySet& set) {
  Keys out;
  for (const auto& key : set) out.emplace_back(key.text());
  return out;
}

// Builds the scope from the query's body taken as a plain SELECT block; the casts are not checked.
TableScope scope_of(const std::string& sql) {
  auto stmt = parse_query(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  return TableScope::from_select(*stmt.value().as<AstQuery>()->body->as<AstSelectBlock>());
}

// The table a appears twice, so it is one key with two qualifiers, x then y. alias_by_base ends on
// y because the later alias replaces the earlier one.
TEST(TableScope, RepeatedBaseKeepsEveryAliasAndTheLastInAliasByBase) {
  const TableScope scope = scope_of("SELECT * FROM a AS x, a AS y");
  EXPECT_EQ(in_order(scope.tables), (Keys{"a"}));
  EXPECT_EQ(in_order(scope.direct_tables), (Keys{"a"}));
  ASSERT_NE(scope.occurrence_qualifiers.find("a"), nullptr);
  ASSERT_EQ(scope.occurrence_qualifiers.find("a")->size(), 2u);
  EXPECT_EQ(to_sql((*scope.occurrence_qualifiers.find("a"))[0]), "x");
  EXPECT_EQ(to_sql((*scope.occurrence_qualifiers.find("a"))[1]), "y");
  EXPECT_EQ(scope.alias_by_base.get_by_table_key("a"), std::optional<std::string_view>("y"));
}

// The quoted alias "O" keeps its case while the table name folds to sales.orders. The second users
// has no alias, and alias_by_base still gives u, so an unaliased occurrence does not clear an
// alias already stored.
TEST(TableScope, AliasesKeepTheirWrittenText) {
  const TableScope scope = scope_of("SELECT * FROM Sales.Orders \"O\" JOIN users u ON true JOIN users ON true");
  EXPECT_EQ(in_order(scope.tables), (Keys{"sales.orders", "users"}));
  EXPECT_EQ(scope.alias_by_base.get_by_table_key("users"), std::optional<std::string_view>("u"));
  EXPECT_EQ(scope.alias_by_base.get_by_table_key("sales.orders"), std::optional<std::string_view>("O"));
}

// The derived table's alias D keys as d, ahead of b, then the inner derived alias e, then c, in
// the order met. Nothing here is direct, because every table sits inside a derived table.
TEST(TableScope, DerivedTableAddsAliasAndInnerTablesNeverDirect) {
  const TableScope scope = scope_of("SELECT * FROM (SELECT * FROM b AS bb JOIN (SELECT * FROM c) e ON true) AS D");
  EXPECT_EQ(in_order(scope.tables), (Keys{"d", "b", "e", "c"}));
  EXPECT_TRUE(scope.direct_tables.empty());
  // Aliases inside the derived table are recorded too.
  EXPECT_EQ(scope.alias_by_base.get_by_table_key("b"), std::optional<std::string_view>("bb"));
}

// A derived table whose body is a UNION adds only its alias d, not b or c. The unaliased (SELECT *
// FROM e) has a plain SELECT body, so its inner table e is added.
TEST(TableScope, DerivedTableWithoutPlainSelectBodyGivesOnlyItsAlias) {
  const TableScope scope = scope_of("SELECT * FROM (SELECT * FROM b UNION SELECT * FROM c) d, (SELECT * FROM e)");
  EXPECT_EQ(in_order(scope.tables), (Keys{"d", "e"}));
  EXPECT_TRUE(scope.direct_tables.empty());
}

// Members of a parenthesised join, even nested twice as with e and f, are direct like the block's
// own joins. The derived table d inside one adds d and then c, neither of them direct.
TEST(TableScope, ParenthesisedJoinContributesLikeOwnJoins) {
  const TableScope scope =
      scope_of("SELECT * FROM a JOIN (b AS bx JOIN (SELECT * FROM c) d ON true) ON true JOIN ((e JOIN f ON true)) ON true");
  EXPECT_EQ(in_order(scope.tables), (Keys{"a", "b", "d", "c", "e", "f"}));
  EXPECT_EQ(in_order(scope.direct_tables), (Keys{"a", "b", "e", "f"}));
  EXPECT_EQ(scope.alias_by_base.get_by_table_key("b"), std::optional<std::string_view>("bx"));
}

// A table function counts by its name and is direct. UNNEST adds no key, and its alias u is not
// stored under any key u.
TEST(TableScope, TableFunctionsCountByNameOtherSourcesNot) {
  const TableScope scope = scope_of("SELECT * FROM read_csv('x.csv') AS r, UNNEST([1]) AS u");
  EXPECT_EQ(in_order(scope.tables), (Keys{"read_csv"}));
  EXPECT_EQ(in_order(scope.direct_tables), (Keys{"read_csv"}));
  EXPECT_EQ(scope.alias_by_base.get_by_table_key("u"), std::nullopt);
}

// default_scope starts with all four collections empty. Passing false adds the table to tables but
// leaves direct_tables untouched.
TEST(TableScope, AddTableFactorHonoursTheDirectFlag) {
  TableScope scope = TableScope::default_scope();
  EXPECT_TRUE(scope.tables.empty() && scope.direct_tables.empty() && scope.alias_by_base.empty() &&
              scope.occurrence_qualifiers.empty());
  scope.add_table_factor(AstNamedTable{AstQualifiedName{{AstIdent::plain("t")}}, std::nullopt, std::nullopt}, false);
  EXPECT_EQ(in_order(scope.tables), (Keys{"t"}));
  EXPECT_TRUE(scope.direct_tables.empty());
}

// Every occurrence the block reads itself, by key, each as the qualifier to print.
std::vector<std::pair<std::string, Keys>> occurrences(const TableScope& scope) {
  std::vector<std::pair<std::string, Keys>> out;
  // Walks occurrence_qualifiers in its own order and prints each ident with to_sql, so quoting
  // shows in the result.
  for (const auto& [key, idents] : scope.occurrence_qualifiers) {
    Keys printed;
    for (const AstIdent& ident : idents) printed.push_back(to_sql(ident));
    out.emplace_back(key, printed);
  }
  return out;
}

TEST(TableScope, OccurrenceQualifiersOfTheBlocksOwnReads) {
  using Occurrences = std::vector<std::pair<std::string, Keys>>;
  struct Case {
    const char* query;
    Occurrences expected;
  };
  // An unaliased occurrence is qualified by its name as written, so "Orders" keeps its quotes,
  // while sales.orders keys apart from orders. In the last case the derived table's orders AS x
  // belongs to its own block, so only the outer orders is listed.
  const Case cases[] = {
      {"SELECT * FROM orders, orders AS o2", {{"orders", {"orders", "o2"}}}},
      {"SELECT * FROM orders AS o1 JOIN orders AS o2 ON o1.id = o2.id", {{"orders", {"o1", "o2"}}}},
      {"SELECT * FROM \"Orders\" JOIN sales.orders s ON true", {{"orders", {"\"Orders\""}}, {"sales.orders", {"s"}}}},
      {"SELECT * FROM orders AS \"my o\", orders AS \"X\"", {{"orders", {"\"my o\"", "\"X\""}}}},
      {"SELECT * FROM (a JOIN b AS bb ON a.id = bb.id)", {{"a", {"a"}}, {"b", {"bb"}}}},
      // A derived table's tables are read by its own block.
      {"SELECT * FROM orders JOIN staff AS x ON true JOIN (SELECT * FROM orders AS x) AS d ON true",
       {{"orders", {"orders"}}, {"staff", {"x"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(occurrences(scope_of(c.query)), c.expected) << c.query;
}

// qualifiers_of hands out the scope's own list when only the key's own name matches, and a
// list of its own when other names of the table occur too; either reads the same.
TEST(TableScope, QualifiersOfEveryNameOfTheTable) {
  struct Case {
    const char* query;
    const char* key;
    Keys expected;
  };
  // A bare key such as payroll matches schema-qualified names too, giving both h and payroll. The
  // key main.payroll matches the bare payroll (m, p) but not hr.payroll. An unaliased main.payroll
  // is qualified by its last part, payroll.
  const Case cases[] = {
      {"SELECT * FROM orders AS o1 JOIN orders AS o2 ON true", "orders", {"o1", "o2"}},
      {"SELECT * FROM orders JOIN staff AS s ON true", "staff", {"s"}},
      {"SELECT * FROM orders JOIN staff AS s ON true", "payroll", {}},
      {"SELECT * FROM main.payroll AS m JOIN payroll AS p ON true", "payroll", {"m", "p"}},
      {"SELECT * FROM main.payroll AS m JOIN payroll AS p ON true", "main.payroll", {"m", "p"}},
      {"SELECT * FROM main.payroll JOIN hr.payroll AS h ON true", "main.payroll", {"payroll"}},
      {"SELECT * FROM hr.payroll AS h, main.payroll", "payroll", {"h", "payroll"}},
  };
  for (const Case& c : cases) {
    const TableScope scope = scope_of(c.query);
    Keys texts;
    for (const AstIdent& qualifier : scope.qualifiers_of(names::TableKey::from_source(c.key))) {
      texts.push_back(to_sql(qualifier));
    }
    EXPECT_EQ(texts, c.expected) << c.query << " / " << c.key;
  }
  // Appending to the list handed out leaves the scope's own list as it was.
  const TableScope scope = scope_of("SELECT * FROM orders AS o");
  // qualifiers_of returns its own list by value, so the push_back below leaves the scope holding
  // one entry.
  OccurrenceQualifiers qualifiers = scope.qualifiers_of(names::TableKey::from_source("orders"));
  qualifiers.push_back(AstIdent::plain("extra"));
  ASSERT_EQ(qualifiers.size(), 2u);
  EXPECT_EQ(to_sql(qualifiers[0]), "o");
  EXPECT_EQ(to_sql(qualifiers[1]), "extra");
  ASSERT_EQ(scope.qualifiers_of(names::TableKey::from_source("orders")).size(), 1u);
  EXPECT_EQ(to_sql(scope.qualifiers_of(names::TableKey::from_source("orders")).front()), "o");
}

TEST(TableScope, AliasByBaseKeepsTheIdentifierAsWritten) {
  // The alias is a quoted identifier whose value holds quote characters. The ident prints back
  // with the quotes doubled, while get_by_table_key gives the raw value "x" with its quotes. The
  // plain alias x on other prints unquoted.
  const TableScope scope = scope_of("SELECT * FROM payroll AS \"\"\"x\"\"\" CROSS JOIN other AS x");
  const AstIdent* payroll = scope.alias_by_base.get_ident_by_table_key("payroll");
  ASSERT_NE(payroll, nullptr);
  EXPECT_EQ(to_sql(*payroll), "\"\"\"x\"\"\"");
  EXPECT_EQ(scope.alias_by_base.get_by_table_key("payroll"), std::optional<std::string_view>("\"x\""));
  EXPECT_EQ(to_sql(*scope.alias_by_base.get_ident_by_table_key("other")), "x");
}

// direct_tables_of stands in for from_select where only the direct tables are read: the two
// give the same keys in the same order for every kind of source.
TEST(TableScope, DirectTablesOfMatchesTheFullScope) {
  // Each case pairs SQL with the direct keys in order. The cases cover repeated bases, derived
  // tables, parenthesised joins, table functions, UNNEST and derived tables with a UNION or no
  // alias.
  const std::vector<std::pair<std::string, Keys>> cases = {
      {"SELECT 1", {}},
      {"SELECT * FROM a AS x, a AS y, Sales.Orders", {"a", "sales.orders"}},
      {"SELECT * FROM (SELECT * FROM b JOIN c ON true) AS d JOIN e ON true", {"e"}},
      {"SELECT * FROM a JOIN (b AS bx JOIN (SELECT * FROM c) d ON true) ON true JOIN ((e JOIN f ON true)) ON true",
       {"a", "b", "e", "f"}},
      {"SELECT * FROM read_csv('x.csv') AS r, UNNEST([1]) AS u, \"Q\".\"T\"", {"read_csv", "q.t"}},
      {"SELECT * FROM (SELECT * FROM b UNION SELECT * FROM c) d, (SELECT * FROM e)", {}},
  };
  for (const auto& [sql, expected] : cases) {
    auto stmt = parse_query(sql);
    ASSERT_TRUE(stmt.ok()) << sql;
    const AstSelectBlock& select = *stmt.value().as<AstQuery>()->body->as<AstSelectBlock>();
    // direct_tables_of must agree in order with the direct_tables from a full from_select, and
    // with the expected list.
    EXPECT_EQ(in_order(TableScope::direct_tables_of(select)), in_order(TableScope::from_select(select).direct_tables))
        << sql;
    EXPECT_EQ(in_order(TableScope::direct_tables_of(select)), expected) << sql;
  }
}

}  // namespace
}  // namespace quorvel::sql
