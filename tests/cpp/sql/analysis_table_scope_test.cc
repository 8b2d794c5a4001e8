#include "quorvel-core/sql/table_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/sql/parse.h"

namespace quorvel::sql {
namespace {

using namespace sql_syntax;
using Keys = std::vector<std::string>;

Keys in_order(const OrderedTableKeySet& set) {
  Keys out;
  for (const auto& key : set) out.emplace_back(key.text());
  return out;
}

TableScope scope_of(const std::string& sql) {
  auto stmt = parse_query(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  return TableScope::from_select(*stmt.value().as<AstQuery>()->body->as<AstSelectBlock>());
}

TEST(TableScope, RepeatedBaseKeepsEveryAliasAndTheLastInAliasByBase) {
  const TableScope scope = scope_of("SELECT * FROM a AS x, a AS y");
  EXPECT_EQ(in_order(scope.tables), (Keys{"a"}));
  EXPECT_EQ(in_order(scope.direct_tables), (Keys{"a"}));
  ASSERT_NE(scope.aliases.find("a"), nullptr);
  EXPECT_EQ(*scope.aliases.find("a"), (Keys{"x", "y"}));
  EXPECT_EQ(scope.alias_by_base.get_by_table_key("a"), std::optional<std::string_view>("y"));
}

TEST(TableScope, AliasesKeepTheirWrittenText) {
  const TableScope scope = scope_of("SELECT * FROM Sales.Orders \"O\" JOIN users u ON true JOIN users ON true");
  EXPECT_EQ(in_order(scope.tables), (Keys{"sales.orders", "users"}));
  ASSERT_NE(scope.aliases.find("sales.orders"), nullptr);
  EXPECT_EQ(*scope.aliases.find("sales.orders"), (Keys{"O"}));
  EXPECT_EQ(*scope.aliases.find("users"), (Keys{"u"}));
  EXPECT_EQ(scope.alias_by_base.get_by_table_key("sales.orders"), std::optional<std::string_view>("O"));
}

TEST(TableScope, DerivedTableAddsAliasAndInnerTablesNeverDirect) {
  const TableScope scope = scope_of("SELECT * FROM (SELECT * FROM b AS bb JOIN (SELECT * FROM c) e ON true) AS D");
  EXPECT_EQ(in_order(scope.tables), (Keys{"d", "b", "e", "c"}));
  EXPECT_TRUE(scope.direct_tables.empty());
  // Aliases inside the derived table are recorded too.
  EXPECT_EQ(*scope.aliases.find("b"), (Keys{"bb"}));
}

TEST(TableScope, DerivedTableWithoutPlainSelectBodyGivesOnlyItsAlias) {
  const TableScope scope = scope_of("SELECT * FROM (SELECT * FROM b UNION SELECT * FROM c) d, (SELECT * FROM e)");
  EXPECT_EQ(in_order(scope.tables), (Keys{"d", "e"}));
  EXPECT_TRUE(scope.direct_tables.empty());
}

TEST(TableScope, ParenthesisedJoinContributesLikeOwnJoins) {
  const TableScope scope =
      scope_of("SELECT * FROM a JOIN (b AS bx JOIN (SELECT * FROM c) d ON true) ON true JOIN ((e JOIN f ON true)) ON true");
  EXPECT_EQ(in_order(scope.tables), (Keys{"a", "b", "d", "c", "e", "f"}));
  EXPECT_EQ(in_order(scope.direct_tables), (Keys{"a", "b", "e", "f"}));
  EXPECT_EQ(*scope.aliases.find("b"), (Keys{"bx"}));
}

TEST(TableScope, TableFunctionsCountByNameOtherSourcesNot) {
  const TableScope scope = scope_of("SELECT * FROM read_csv('x.csv') AS r, UNNEST([1]) AS u");
  EXPECT_EQ(in_order(scope.tables), (Keys{"read_csv"}));
  EXPECT_EQ(in_order(scope.direct_tables), (Keys{"read_csv"}));
  EXPECT_EQ(scope.aliases.find("u"), nullptr);
}

TEST(TableScope, AddTableFactorHonoursTheDirectFlag) {
  TableScope scope = TableScope::default_scope();
  EXPECT_TRUE(scope.tables.empty() && scope.direct_tables.empty() && scope.alias_by_base.empty() &&
              scope.aliases.empty());
  scope.add_table_factor(AstNamedTable{AstQualifiedName{{AstIdent::plain("t")}}, std::nullopt, std::nullopt}, false);
  EXPECT_EQ(in_order(scope.tables), (Keys{"t"}));
  EXPECT_TRUE(scope.direct_tables.empty());
}

}  // namespace
}  // namespace quorvel::sql
