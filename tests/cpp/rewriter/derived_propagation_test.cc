/*
 * Tests how aggregate policies are carried through derived tables. When a parent block aggregates
 * over an aliased subquery that reads a policy's source, planning adds a hidden column holding the
 * aggregate's argument to the inner select list. The parent then gains a HAVING predicate applying
 * the aggregate to that column through the derived table's alias. build_hidden_projection names
 * the hidden column or reuses an inner item that prints like the argument;
 * plan_derived_policy_propagations chooses the derived tables and policies;
 * apply_derived_hidden_projections appends the planned items. Most cases print the rewritten block
 * through propagated_block, which gives "none" when nothing is planned and "error: ..." when
 * planning fails.
 */
#include "quorvel-core/rewriter/derived_propagation.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/rewriter/statement_candidates.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/statement_reads.h"
#include "quorvel-core/sql/table_scope.h"
#include "rewriter/derived_support.h"
#include "rewriter/rewriter_fixtures.h"
#include "rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using testing::add_policy;
using testing::expr;
using testing::select;
using testing::sql_text;

// One registry of the DuckDB dialect's aggregates, built on the first call and shared by every
// test; tests needing more aggregates copy it.
const sql::AggregateRegistry& registry() {
  static const sql::AggregateRegistry builtin = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  return builtin;
}

// A policy over orders with the given constraint and the REMOVE failure action, the form most
// cases use.
std::string remove_on_orders(const std::string& constraint) {
  return "SOURCES orders CONSTRAINT " + constraint + " ON FAIL REMOVE";
}

// The block after the whole propagation (plan, hidden columns, parent HAVING), or the error.
std::string propagate(const policy_store::PolicyStore& store, const std::string& sql) {
  return testing::propagated_block(store, registry(), sql);
}

std::string propagate(const std::vector<std::string>& policies, const std::string& sql) {
  policy_store::PolicyStore store;
  // A fresh store per call, so policies get ids from 0 in list order; expected names such as
  // __quorvel_filter_policy_0_... and _1_... rest on that order.
  for (const std::string& text : policies) add_policy(store, text);
  return propagate(store, sql);
}

// The hidden column name of policy 3 for an inner block, printed as a qualifier-free column.
// `column_alias`, when given, is the derived table's alias for its first column.
std::string hidden_name(const std::string& constraint, const std::string& inner_sql,
                        const std::string& column_aliases = "") {
  // The scope's alias_by_base map lets the argument be read under the inner block's aliases, so
  // orders.amount over "orders AS o" is matched as o.amount.
  const sql_syntax::AstSelectBlock inner = select(inner_sql);
  const sql::TableScope scope = sql::TableScope::from_select(inner);
  sql_syntax::AstTableAlias alias;
  alias.name = sql_syntax::AstIdent::plain("d");
  // Only one column alias can be given here, and it names the derived table's first column.
  if (!column_aliases.empty()) alias.columns.push_back(sql_syntax::AstIdent::plain(column_aliases));
  // Policy id 3 is fixed, which is why every generated name in these cases carries policy_3.
  auto hidden = build_hidden_projection(registry(), 3, expr(constraint), inner, scope.alias_by_base, alias);
  if (!hidden.ok()) return "error: " + hidden.error().to_string();
  // The name is printed as a lone column, so quoting shows; " (projected)" marks an inner item
  // reused in place of a new one.
  return sql_text(sql_syntax::AstExpr(hidden.value().name)) + (hidden.value().projected ? " (projected)" : "");
}

TEST(HiddenProjection, NamesFollowTheArgumentOrAnInnerItem) {
  struct Case {
    const char* constraint;
    const char* inner;
    const char* name;
  };
  // Generated names join __quorvel_filter_policy_, the policy id and the argument's text, with
  // separators and punctuation turned into underscores: "price * qty" gives price___qty, one
  // underscore each for the space, star and space; the quotes of "Amount" are dropped and its case
  // kept.
  const Case cases[] = {
      {"SUM(amount) >= 100", "SELECT region FROM orders", "__quorvel_filter_policy_3_amount"},
      {"SUM(o.amount) >= 100", "SELECT region FROM orders", "__quorvel_filter_policy_3_o_amount"},
      {"SUM(price * qty) >= 100", "SELECT region FROM orders", "__quorvel_filter_policy_3_price___qty"},
      {"SUM(\"Amount\") >= 100", "SELECT region FROM orders", "__quorvel_filter_policy_3_Amount"},
      {"SUM(coalesce(amount, 0)) >= 1", "SELECT region FROM orders", "__quorvel_filter_policy_3_coalesce_amount__0_"},
      // Any other character of a user name becomes one "_": the name stays one plain identifier.
      {"SUM(\"montant€\") >= 1", "SELECT region FROM orders", "__quorvel_filter_policy_3_montant_"},
      // An inner item printing like the argument gives its output name, as written.
      {"SUM(amount) >= 100", "SELECT region, amount AS amt FROM orders", "amt (projected)"},
      {"SUM(orders.amount) >= 10", "SELECT region, orders.amount AS \"a.b\" FROM orders", "\"a.b\" (projected)"},
      {"SUM(orders.amount) >= 10", "SELECT region, orders.amount FROM orders", "amount (projected)"},
      // The argument reads the inner block's alias before it is matched; the name keeps its text.
      {"SUM(orders.amount) >= 10", "SELECT o.region, o.amount FROM orders AS o", "amount (projected)"},
      {"SUM(orders.user_id) >= 10", "SELECT o.region FROM orders AS o", "__quorvel_filter_policy_3_orders_user_id"},
      {"COUNT(*) >= 5", "SELECT region FROM orders", "error: unsupported query form: policy aggregate is missing an argument"},
      {"count() >= 5", "SELECT region FROM orders", "error: unsupported query form: policy aggregate is missing an argument"},
      {"NOT (SUM(amount) >= 5)", "SELECT region FROM orders",
       "error: unsupported query form: derived policy propagation requires a comparison constraint"},
      {"amount + 1 >= 5", "SELECT region FROM orders",
       "error: unsupported query form: derived policy propagation requires an aggregate constraint"},
      {"lower(region) = 'eu'", "SELECT region FROM orders",
       "error: unsupported query form: derived policy propagation requires an aggregate constraint"},
  };
  // Errors come back as text, so the three rejected constraints are checked in the same table as
  // the names.
  for (const Case& c : cases) EXPECT_EQ(hidden_name(c.constraint, c.inner), c.name) << c.constraint;
}

TEST(HiddenProjection, ColumnAliasOfTheDerivedTableNamesTheItem) {
  // The single alias r renames only the first item, region, so the matched second item keeps its
  // own name amount.
  EXPECT_EQ(hidden_name("SUM(orders.amount) >= 1", "SELECT region, orders.amount FROM orders", "r"),
            "amount (projected)");
  const sql_syntax::AstSelectBlock inner = select("SELECT region, orders.amount FROM orders");
  sql_syntax::AstTableAlias alias;
  alias.name = sql_syntax::AstIdent::plain("d");
  // With two column aliases the reused item takes the alias at its position: orders.amount is the
  // second item, so it is read as a.
  alias.columns = std::vector<sql_syntax::AstIdent>{sql_syntax::AstIdent::plain("r"), sql_syntax::AstIdent::plain("a")};
  // An empty alias_by_base map is passed, so the argument keeps its orders qualifier and matches
  // the item as written.
  auto hidden = build_hidden_projection(registry(), 3, expr("SUM(orders.amount) >= 1"), inner, {}, alias);
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(hidden.value().name.value, "a");
}

// A qualified name built from unquoted parts, as a rewrite may build one.
sql_syntax::AstExpr compound(std::initializer_list<const char*> parts) {
  sql_syntax::AstCompoundIdent name;
  for (const char* part : parts) name.parts.push_back(sql_syntax::AstIdent::plain(part));
  return sql_syntax::AstExpr(std::move(name));
}

TEST(HiddenProjection, AnItemIsTakenOverExactlyWhenItPrintsLikeTheArgument) {
  // Equal trees are matched without printing; trees that differ are compared as printed, so a
  // built item that prints like the mapped argument o.amount is taken over all the same.
  struct Case {
    const char* label;
    sql_syntax::AstExpr item;
    bool projected;
  };
  const Case cases[] = {
      {"the same reference", expr("o.amount"), true},
      {"one part holding the dot", sql_syntax::AstExpr(sql_syntax::AstIdent::plain("o.amount")), true},
      {"quoted qualifier", expr("\"o\".amount"), false},
      {"other case", expr("o.Amount"), false},
      {"unqualified", expr("amount"), false},
      {"in parentheses", expr("(o.amount)"), false},
      {"an expression over it", expr("o.amount + 0"), false},
      // Plain references that differ as trees are never printed: each of these must print
      // unlike o.amount.
      {"another column", expr("o.region"), false},
      {"another qualifier", expr("p.amount"), false},
      {"three parts", expr("s.o.amount"), false},
      {"a reserved qualifier", compound({"select", "amount"}), false},
      {"a qualifier starting with a digit", compound({"1o", "amount"}), false},
      // Parts holding a dot are compared as printed.
      {"one qualified part holding the dot", compound({"o.amount"}), true},
      {"the dot moved between the parts", compound({"o.am", "ount"}), false},
  };
  for (const Case& c : cases) {
    // What the printed comparison decides.
    EXPECT_EQ(sql_text(c.item) == "o.amount", c.projected) << c.label;
    sql_syntax::AstSelectBlock inner = select("SELECT o.region, o.x AS amt FROM orders AS o");
    // Each candidate replaces the second item's expression while the alias amt stays, so a match
    // is read under amt.
    inner.projection[1].expr = c.item;
    const sql::TableScope scope = sql::TableScope::from_select(inner);
    sql_syntax::AstTableAlias alias;
    alias.name = sql_syntax::AstIdent::plain("d");
    // The argument orders.amount is read through the scope as o.amount before it is compared with
    // the item.
    auto hidden = build_hidden_projection(registry(), 3, expr("SUM(orders.amount) >= 1"), inner, scope.alias_by_base,
                                          alias);
    ASSERT_TRUE(hidden.ok()) << c.label;
    EXPECT_EQ(hidden.value().projected, c.projected) << c.label;
    EXPECT_EQ(hidden.value().name.value, c.projected ? "amt" : "__quorvel_filter_policy_3_orders_amount") << c.label;
  }
}

TEST(HiddenProjection, GeneratedNamesAvoidEveryShownNameInAnyCase) {
  // Past a handful of items the shown names are kept folded in a set; both ways agree.
  for (const size_t items : {2u, 40u}) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < items; ++i) sql += "o.c" + std::to_string(i) + ", ";
    // These two aliases take the base name, in upper case, and its _2 form, so a case-insensitive
    // search passes both and settles on _3.
    sql += "o.y AS __QUORVEL_FILTER_POLICY_3_ORDERS_AMOUNT, o.z AS __quorvel_filter_policy_3_orders_amount_2 FROM orders AS o";
    const sql_syntax::AstSelectBlock inner = select(sql);
    const sql::TableScope scope = sql::TableScope::from_select(inner);
    sql_syntax::AstTableAlias alias;
    alias.name = sql_syntax::AstIdent::plain("d");
    auto hidden = build_hidden_projection(registry(), 3, expr("SUM(orders.amount) >= 1"), inner, scope.alias_by_base,
                                          alias);
    ASSERT_TRUE(hidden.ok()) << items;
    EXPECT_FALSE(hidden.value().projected) << items;
    EXPECT_EQ(hidden.value().name.value, "__quorvel_filter_policy_3_orders_amount_3") << items;
  }
}

TEST(DerivedPropagation, GoldenShapes) {
  struct Case {
    const char* name;
    std::vector<std::string> policies;
    const char* sql;
    const char* expected;
  };
  // The hidden item is appended after the inner items under the generated name, and the parent
  // HAVING reads it through the derived alias; an inner item that already prints like the argument
  // is read instead and nothing is appended. Each policy and each derived table gives its own
  // predicate, joined by AND after any existing HAVING, which is parenthesised when it is an OR.
  const Case cases[] = {
      {"DISTINCT is kept",
       {remove_on_orders("COUNT(DISTINCT orders.user_id) >= 2")},
       "SELECT d.region, SUM(d.amount) FROM (SELECT region, amount FROM orders) AS d GROUP BY d.region",
       "SELECT d.region, SUM(d.amount) FROM (SELECT region, amount, orders.user_id AS "
       "__quorvel_filter_policy_0_orders_user_id FROM orders) AS d GROUP BY d.region HAVING COUNT(DISTINCT "
       "d.__quorvel_filter_policy_0_orders_user_id) >= 2"},
      {"an inner item is read by its name",
       {remove_on_orders("SUM(orders.amount) >= 100")},
       "SELECT d.region, count(*) FROM (SELECT region, orders.amount AS amt FROM orders) AS d GROUP BY d.region",
       "SELECT d.region, count(*) FROM (SELECT region, orders.amount AS amt FROM orders) AS d GROUP BY d.region HAVING "
       "SUM(d.amt) >= 100"},
      {"a quoted dotted alias stays one name",
       {remove_on_orders("SUM(orders.amount) >= 10")},
       "SELECT d.region, sum(d.\"a.b\") FROM (SELECT region, orders.amount AS \"a.b\" FROM orders) AS d GROUP BY "
       "d.region",
       "SELECT d.region, sum(d.\"a.b\") FROM (SELECT region, orders.amount AS \"a.b\" FROM orders) AS d GROUP BY "
       "d.region HAVING SUM(d.\"a.b\") >= 10"},
      {"the inner alias qualifies the appended column",
       {remove_on_orders("SUM(orders.amount) >= 10")},
       "SELECT d.region, count(*) FROM (SELECT o.region FROM orders AS o) AS d GROUP BY d.region",
       "SELECT d.region, count(*) FROM (SELECT o.region, o.amount AS __quorvel_filter_policy_0_orders_amount FROM "
       "orders AS o) AS d GROUP BY d.region HAVING SUM(d.__quorvel_filter_policy_0_orders_amount) >= 10"},
      {"two policies on one argument get a column each",
       {remove_on_orders("SUM(orders.amount) >= 10"), remove_on_orders("SUM(orders.amount) <= 1000")},
       "SELECT d.region, count(*) FROM (SELECT region FROM orders) AS d GROUP BY d.region",
       "SELECT d.region, count(*) FROM (SELECT region, orders.amount AS __quorvel_filter_policy_0_orders_amount, "
       "orders.amount AS __quorvel_filter_policy_1_orders_amount FROM orders) AS d GROUP BY d.region HAVING "
       "SUM(d.__quorvel_filter_policy_0_orders_amount) >= 10 AND SUM(d.__quorvel_filter_policy_1_orders_amount) <= "
       "1000"},
      {"an existing HAVING stays first; <> prints as <>",
       {remove_on_orders("SUM(orders.amount) >= 10"), remove_on_orders("COUNT(orders.id) <> 3")},
       "SELECT d.region FROM (SELECT region, id FROM orders) AS d GROUP BY d.region HAVING count(*) > 1 OR "
       "count(*) = 0",
       "SELECT d.region FROM (SELECT region, id, orders.amount AS __quorvel_filter_policy_0_orders_amount, "
       "orders.id AS __quorvel_filter_policy_1_orders_id FROM orders) AS d GROUP BY d.region HAVING (count(*) > 1 "
       "OR count(*) = 0) AND SUM(d.__quorvel_filter_policy_0_orders_amount) >= 10 AND "
       "COUNT(d.__quorvel_filter_policy_1_orders_id) <> 3"},
      {"every derived table over the source gets its own predicate",
       {remove_on_orders("SUM(orders.amount) >= 40")},
       "SELECT d.region, SUM(d2.amount) FROM (SELECT region, amount FROM orders WHERE region = 'EU') AS d JOIN "
       "(SELECT region, amount FROM orders WHERE region = 'US') AS d2 ON d.region <> d2.region GROUP BY d.region",
       "SELECT d.region, SUM(d2.amount) FROM (SELECT region, amount, orders.amount AS "
       "__quorvel_filter_policy_0_orders_amount FROM orders WHERE region = 'EU') AS d JOIN (SELECT region, amount, "
       "orders.amount AS __quorvel_filter_policy_0_orders_amount FROM orders WHERE region = 'US') AS d2 ON d.region "
       "<> d2.region GROUP BY d.region HAVING SUM(d.__quorvel_filter_policy_0_orders_amount) >= 40 AND "
       "SUM(d2.__quorvel_filter_policy_0_orders_amount) >= 40"},
      {"DISTINCT ON keeps its rows whatever is appended",
       {remove_on_orders("SUM(orders.amount) >= 10")},
       "SELECT d.region, count(*) FROM (SELECT DISTINCT ON (id) id, region FROM orders) AS d GROUP BY d.region",
       "SELECT d.region, count(*) FROM (SELECT DISTINCT ON (id) id, region, orders.amount AS "
       "__quorvel_filter_policy_0_orders_amount FROM orders) AS d GROUP BY d.region HAVING "
       "SUM(d.__quorvel_filter_policy_0_orders_amount) >= 10"},
      {"a quoted derived-table alias qualifies as written",
       {remove_on_orders("SUM(orders.amount) >= 10")},
       "SELECT \"D\".region, count(*) FROM (SELECT region FROM orders) AS \"D\" GROUP BY \"D\".region",
       "SELECT \"D\".region, count(*) FROM (SELECT region, orders.amount AS __quorvel_filter_policy_0_orders_amount "
       "FROM orders) AS \"D\" GROUP BY \"D\".region HAVING SUM(\"D\".__quorvel_filter_policy_0_orders_amount) >= 10"},
      {"HAVING alone makes the parent aggregate",
       {remove_on_orders("SUM(orders.amount) >= 10")},
       "SELECT 1 FROM (SELECT region FROM orders) AS d HAVING count(*) > 0",
       "SELECT 1 FROM (SELECT region, orders.amount AS __quorvel_filter_policy_0_orders_amount FROM orders) AS d "
       "HAVING count(*) > 0 AND SUM(d.__quorvel_filter_policy_0_orders_amount) >= 10"},
  };
  // Each case fills its own store, so policy ids restart at 0 per case.
  for (const Case& c : cases) EXPECT_EQ(propagate(c.policies, c.sql), c.expected) << c.name;
}

// The parent reads the hidden column by name, and DuckDB binds a name several columns of a
// derived table share to the first of them: a user item of that name, an item before the
// argument's own item, or a wildcard before it must never be read in its place.
TEST(DerivedPropagation, TheParentReadsTheHiddenColumnAndNoItemOfTheSameName) {
  const std::vector<std::string> policy = {remove_on_orders("COUNT(DISTINCT orders.user_id) >= 3")};
  struct Case {
    const char* name;
    const char* sql;
    const char* expected;
  };
  // A clashing name gets the _2 form. When an earlier item, a wildcard or an UNNEST could be read
  // in the hidden column's place, the hidden item goes first, and a column alias list gains the
  // hidden name at its front so each user alias stays on its own item. Under ORDER BY 1, moving an
  // item would change what position 1 means, so nothing is planned.
  const Case cases[] = {
      {"a user item named like the hidden column",
       "SELECT max(d.amount) FROM (SELECT amount, 'f' || id AS __quorvel_filter_policy_0_orders_user_id FROM "
       "orders) AS d",
       "SELECT max(d.amount) FROM (SELECT amount, 'f' || id AS __quorvel_filter_policy_0_orders_user_id, "
       "orders.user_id AS __quorvel_filter_policy_0_orders_user_id_2 FROM orders) AS d HAVING COUNT(DISTINCT "
       "d.__quorvel_filter_policy_0_orders_user_id_2) >= 3"},
      {"a column alias naming another item like the hidden column",
       "SELECT max(d.a) FROM (SELECT amount, 'f' || id FROM orders) AS d(a, __QUORVEL_FILTER_POLICY_0_ORDERS_USER_ID)",
       "SELECT max(d.a) FROM (SELECT amount, 'f' || id, orders.user_id AS __quorvel_filter_policy_0_orders_user_id_2 "
       "FROM orders) AS d(a, __QUORVEL_FILTER_POLICY_0_ORDERS_USER_ID) HAVING COUNT(DISTINCT "
       "d.__quorvel_filter_policy_0_orders_user_id_2) >= 3"},
      {"the argument's item comes after an item of its name",
       "SELECT max(d.amount) FROM (SELECT o.amount, 'f' || o.id AS user_id, o.user_id FROM orders AS o) AS d",
       "SELECT max(d.amount) FROM (SELECT o.amount, 'f' || o.id AS user_id, o.user_id, o.user_id AS "
       "__quorvel_filter_policy_0_orders_user_id FROM orders AS o) AS d HAVING COUNT(DISTINCT "
       "d.__quorvel_filter_policy_0_orders_user_id) >= 3"},
      {"a wildcard before the argument's item shifts the column aliases",
       "SELECT max(d.amount) FROM (SELECT *, o.user_id FROM orders AS o) AS d(user_id)",
       "SELECT max(d.amount) FROM (SELECT o.user_id AS __quorvel_filter_policy_0_orders_user_id, *, o.user_id FROM "
       "orders AS o) AS d(__quorvel_filter_policy_0_orders_user_id, user_id) HAVING COUNT(DISTINCT "
       "d.__quorvel_filter_policy_0_orders_user_id) >= 3"},
      {"a wildcard may name any column: the hidden one goes first",
       "SELECT max(d.amount) FROM (SELECT * FROM orders AS o, fake AS f) AS d",
       "SELECT max(d.amount) FROM (SELECT o.user_id AS __quorvel_filter_policy_0_orders_user_id, * FROM orders AS o, "
       "fake AS f) AS d HAVING COUNT(DISTINCT d.__quorvel_filter_policy_0_orders_user_id) >= 3"},
      {"an UNNEST may spread a struct into named columns",
       "SELECT max(d.amount) FROM (SELECT unnest(o.s), o.amount FROM orders AS o) AS d",
       "SELECT max(d.amount) FROM (SELECT o.user_id AS __quorvel_filter_policy_0_orders_user_id, unnest(o.s), "
       "o.amount FROM orders AS o) AS d HAVING COUNT(DISTINCT d.__quorvel_filter_policy_0_orders_user_id) >= 3"},
      {"a position in ORDER BY would move: the inner scope keeps the policy",
       "SELECT max(d.amount) FROM (SELECT * FROM orders ORDER BY 1 LIMIT 5) AS d", "none"},
      {"the first item of its name is read",
       "SELECT max(d.amount) FROM (SELECT o.amount, o.user_id, 'f' AS user_id FROM orders AS o) AS d",
       "SELECT max(d.amount) FROM (SELECT o.amount, o.user_id, 'f' AS user_id FROM orders AS o) AS d HAVING "
       "COUNT(DISTINCT d.user_id) >= 3"},
  };
  // All cases share one COUNT(DISTINCT) policy over orders.user_id.
  for (const Case& c : cases) EXPECT_EQ(propagate(policy, c.sql), c.expected) << c.name;
}

TEST(DerivedPropagation, PassedOver) {
  struct Case {
    const char* name;
    std::string policy;
    const char* sql;
  };
  // A parent that a plain REMOVE policy on orders.amount is planned for; the cases using it vary
  // only the policy.
  const char* kParent = "SELECT d.region, count(*) FROM (SELECT region, amount FROM orders) AS d GROUP BY d.region";
  // Each case is passed over with "none", not an error. This covers parents that aggregate only in
  // windows or not at all, unaliased derived tables or ones named in_subquery or exists_subquery
  // in any case, and set operations. It also covers sources read twice or also by the parent;
  // KILL, UDF, RELATION UDF and UI actions; sinks, required sources and dimensions;
  // non-distributive, FILTER, ordered or two-argument aggregates; row-level constraints; inner
  // blocks that aggregate, have HAVING or use plain DISTINCT; parent wildcards in any case; and
  // NATURAL joins.
  const Case cases[] = {
      {"non-aggregating parent", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT d.region FROM (SELECT region, amount FROM orders) AS d"},
      {"only a windowed aggregate in the parent", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT d.region, sum(d.amount) OVER () FROM (SELECT region, amount FROM orders) AS d"},
      {"no alias", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT count(*) FROM (SELECT region, amount FROM orders)"},
      {"in_subquery", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT count(*) FROM (SELECT region FROM orders) AS in_subquery"},
      {"IN_SUBQUERY", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT count(*) FROM (SELECT region FROM orders) AS IN_SUBQUERY"},
      {"exists_subquery", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT count(*) FROM (SELECT region FROM orders) AS Exists_Subquery"},
      {"set operation body", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT count(*) FROM (SELECT region FROM orders UNION ALL SELECT region FROM orders) AS d"},
      {"source read twice inside", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT d.region, count(*) FROM (SELECT o1.region, o2.amount FROM orders AS o1 JOIN orders AS o2 ON o1.id = "
       "o2.id + 1) AS d GROUP BY d.region"},
      {"source read by the parent too", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT d.region, count(*) FROM (SELECT region FROM orders) AS d JOIN orders ON orders.region = d.region "
       "GROUP BY d.region"},
      {"kill", "SOURCES orders CONSTRAINT SUM(orders.amount) >= 10 ON FAIL KILL", kParent},
      {"udf", "SOURCES orders CONSTRAINT SUM(orders.amount) >= 10 ON FAIL UDF f", kParent},
      {"relation udf", "SOURCES orders CONSTRAINT SUM(orders.amount) >= 10 ON FAIL RELATION UDF f", kParent},
      {"ui", "SOURCES orders CONSTRAINT SUM(orders.amount) >= 10 ON FAIL UI", kParent},
      {"sink", "SOURCES orders SINK audit CONSTRAINT SUM(orders.amount) >= 10 ON FAIL REMOVE", kParent},
      {"required source", "SOURCES orders, required customers CONSTRAINT SUM(orders.amount) >= 10 ON FAIL REMOVE",
       "SELECT d.region, count(*) FROM (SELECT orders.region FROM orders JOIN customers ON true) AS d GROUP BY "
       "d.region"},
      {"non-distributive aggregate", remove_on_orders("median(orders.amount) >= 10"), kParent},
      {"FILTER", remove_on_orders("COUNT(DISTINCT orders.user_id) FILTER (WHERE orders.amount > 25) >= 2"),
       kParent},
      {"ORDER BY inside the call", remove_on_orders("SUM(orders.amount ORDER BY orders.id) >= 10"), kParent},
      {"second argument", remove_on_orders("max(orders.amount, 2) >= 10"), kParent},
      {"row-level constraint", remove_on_orders("orders.amount < 100"), kParent},
      {"aggregating inner block", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT d.region, sum(d.n) FROM (SELECT region, count(*) AS n FROM orders GROUP BY region) AS d GROUP BY "
       "d.region"},
      {"inner block with HAVING", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT count(*) FROM (SELECT 1 AS one FROM orders HAVING count(*) > 1) AS d"},
      {"plain DISTINCT inner block", remove_on_orders("SUM(orders.amount) >= 10"),
       "SELECT d.region, sum(d.amount) FROM (SELECT DISTINCT region, amount FROM orders) AS d GROUP BY d.region"},
      {"parent wildcard", remove_on_orders("SUM(orders.user_id) >= 10"),
       "SELECT d.*, count(*) FROM (SELECT region FROM orders) AS d GROUP BY ALL"},
      {"parent wildcard of the derived table", remove_on_orders("SUM(orders.user_id) >= 10"),
       "SELECT D.*, count(*) FROM (SELECT region FROM orders) AS d GROUP BY ALL"},
      {"NATURAL join in the parent", remove_on_orders("SUM(orders.user_id) >= 10"),
       "SELECT count(*) FROM (SELECT region FROM orders) AS d NATURAL JOIN (SELECT region FROM orders) AS d2"},
      {"dimension", "SOURCES orders DIMENSIONS nation CONSTRAINT SUM(orders.amount) >= 10 ON FAIL REMOVE", kParent},
      {"policy on another table", "SOURCES items CONSTRAINT SUM(items.qty) >= 10 ON FAIL REMOVE", kParent},
  };
  // The policy is wrapped in a one-element list, so each case runs against a store holding only
  // that policy, as id 0.
  for (const Case& c : cases) EXPECT_EQ(propagate({c.policy}, c.sql), "none") << c.name;
}

TEST(DerivedPropagation, InnerTablesReadAsTheBlockScopeReadsThem) {
  // Planning lists only the parts of the inner block's scope it needs. Whatever the shape of the
  // inner FROM list, a policy is carried exactly when TableScope::from_select finds its source
  // among the direct tables, read once, and the hidden column reads the scope's aliases.
  struct Case {
    const char* source;
    const char* from;
  };
  const Case cases[] = {
      {"orders", "orders AS o"},
      {"orders", "orders"},
      {"orders", "main.orders AS o"},
      {"main.orders", "orders AS o"},
      {"main.orders", "main.orders"},
      {"memory.main.orders", "main.orders AS o"},
      {"orders", "orders AS o JOIN orders AS p ON o.id = p.id"},
      {"orders", "orders AS o, main.orders AS p"},
      {"orders", "main.orders AS o, hr.orders AS p"},
      {"main.orders", "orders AS o, hr.orders AS p"},
      {"orders", "(orders AS o JOIN customers AS c ON o.cid = c.id)"},
      {"orders", "((orders AS o JOIN customers AS c ON o.cid = c.id) JOIN orders AS p ON p.id = o.id)"},
      {"orders", "customers AS c JOIN (SELECT x.amount FROM orders AS x) AS y ON true"},
      {"orders", "orders AS o JOIN (SELECT x.amount FROM orders AS x) AS y ON true"},
      {"orders", "orders JOIN (SELECT * FROM orders AS x) AS y ON true"},
      {"orders", "\"Orders\" AS o"},
      {"orders", "customers AS o"},
      // The alias is found by another key naming the same table, or by the first of several.
      {"orders", "orders AS \"O\""},
      {"orders", "customers AS c, (SELECT x.amount FROM main.orders AS x) AS y, orders"},
      {"main.orders", "(SELECT x.amount FROM orders AS x) AS y, main.orders"},
      {"orders", "customers AS c JOIN (SELECT x.amount FROM main.orders AS x) AS y ON true, orders AS o"},
      {"orders", "(SELECT x.amount FROM hr.orders AS x) AS y, (SELECT z.amount FROM main.orders AS z) AS w, orders"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.source) + " over " + c.from;
    // The inner block projects a constant, so the hidden column never matches an existing item and
    // is always a new one.
    const std::string inner_sql = std::string("SELECT 1 AS one FROM ") + c.from;
    const std::string policy =
        std::string("SOURCES ") + c.source + " CONSTRAINT SUM(" + c.source + ".amount) >= 10 ON FAIL REMOVE";
    // What the full scope says.
    const sql_syntax::AstSelectBlock inner = select(inner_sql);
    const sql::TableScope scope = sql::TableScope::from_select(inner);
    const names::TableKey key = names::TableKey::from_source(c.source);
    // The expectation comes from the scope rather than a written flag: the source must match a
    // direct table of the inner block and be read under exactly one qualifier.
    const bool carried = scope.direct_tables.contains_matching(key) && scope.qualifiers_of(key).size() == 1;
    sql_syntax::AstExpr argument = expr(std::string(c.source) + ".amount");
    // The argument is rewritten with the scope's aliases, as planning does, so orders.amount over
    // "orders AS o" becomes o.amount.
    rewrite_column_qualifiers(argument, scope.alias_by_base);

    policy_store::PolicyStore store;
    add_policy(store, policy);
    const sql_syntax::AstSelectBlock block = select("SELECT count(*) FROM (" + inner_sql + ") AS d");
    auto prep = plan_derived_policy_propagations(store, block, registry());
    ASSERT_TRUE(prep.ok()) << label;
    EXPECT_EQ(prep.value().has_value(), carried) << label;
    // When nothing is planned, the checks of the hidden column do not apply.
    if (!prep.value()) continue;
    ASSERT_EQ(prep.value()->derived_tables.size(), 1u) << label;
    const DerivedTablePropagation& planned = prep.value()->derived_tables.front();
    ASSERT_EQ(planned.hidden_columns.size(), 1u) << label;
    // Compared as printed text, so the qualifier the scope chose must be the one planning chose.
    EXPECT_EQ(sql_text(planned.hidden_columns.front().expr), sql_text(argument)) << label;
    // With the policy's facts kept (the argument's qualifier key among them), twice: the same.
    PolicyFactsCache<DerivedPolicyFacts> facts;
    for (int round = 0; round < 2; ++round) {
      auto kept = plan_derived_policy_propagations(store, block, registry(), nullptr, &facts);
      ASSERT_TRUE(kept.ok() && kept.value().has_value()) << label;
      ASSERT_EQ(kept.value()->derived_tables.size(), 1u) << label;
      const DerivedTablePropagation& with_facts = kept.value()->derived_tables.front();
      ASSERT_EQ(with_facts.hidden_columns.size(), 1u) << label;
      EXPECT_EQ(sql_text(with_facts.hidden_columns.front().expr), sql_text(argument)) << label;
      EXPECT_EQ(with_facts.hidden_columns.front().name, planned.hidden_columns.front().name) << label;
    }
    // One entry for the one policy shows the second round reused it and added none.
    EXPECT_EQ(facts.size(), 1u) << label;
  }
}

TEST(DerivedPropagation, KeptCandidatesPlanAsTheLookupDoes) {
  // Planning with the request's kept lookup narrows it for each derived table; the block comes
  // out as the table's own lookup plans it, for statements whose reads the inner tables are
  // among and for kept ids of another statement, which the narrowing must not take.
  policy_store::PolicyStore store;
  add_policy(store, remove_on_orders("SUM(orders.amount) >= 100"));
  add_policy(store, "SOURCES customers CONSTRAINT COUNT(DISTINCT customers.id) >= 3 ON FAIL REMOVE");
  add_policy(store, "SOURCES orders, customers CONSTRAINT SUM(orders.amount) >= 5 ON FAIL REMOVE");
  add_policy(store, "SOURCES main.orders CONSTRAINT MAX(main.orders.amount) <= 9 ON FAIL REMOVE");
  add_policy(store, "SOURCES lineitem CONSTRAINT SUM(lineitem.qty) >= 2 ON FAIL REMOVE");
  add_policy(store, remove_on_orders("orders.amount > 0"));
  // The statements cover a join inside the derived table, two derived tables, a policy table read
  // outside, an IN subquery, a self-join and nested derived tables.
  const char* statements[] = {
      "SELECT d.region, SUM(d.amount) FROM (SELECT o.region, o.amount FROM orders AS o) AS d GROUP BY d.region",
      "SELECT count(*) FROM (SELECT o.amount, c.id FROM orders AS o JOIN customers AS c ON o.cid = c.id) AS d",
      "SELECT count(*) FROM (SELECT c.id FROM customers AS c) AS d, (SELECT o.amount FROM main.orders AS o) AS e",
      "SELECT c.id, count(*) FROM customers AS c JOIN (SELECT o.amount FROM orders AS o) AS d ON true GROUP BY c.id",
      "SELECT count(*) FROM (SELECT l.qty FROM lineitem AS l WHERE l.qty IN (SELECT o.amount FROM orders AS o)) AS d",
      "SELECT count(*) FROM (SELECT o.amount FROM orders AS o, orders AS p) AS d",
      "SELECT count(*) FROM (SELECT x.amount FROM (SELECT o.amount FROM orders AS o) AS x) AS d",
  };
  // Lists every id the store's scope lookup finds for a statement's read tables; the result points
  // into store and reads, so it must not outlive them.
  const auto kept_for = [&store](const sql::StatementReads& reads) {
    StatementCandidates kept;
    kept.store = &store;
    kept.tables = &reads.tables;
    auto ids = store.candidate_scope_lookup(reads.tables, nullptr, false).iter();
    while (const std::optional<policy_store::PolicyId> id = ids.next()) kept.ids.push_back(*id);
    return kept;
  };
  const sql_syntax::AstStatement narrow = sql::parse_query("SELECT 1 FROM customers").value();
  const sql::StatementReads narrow_reads = sql::collect_statement_reads(narrow);
  // Kept ids of a statement reading only customers, given to every statement below: narrowing must
  // not take ids that belong to another statement's reads.
  const StatementCandidates other = kept_for(narrow_reads);
  size_t planned = 0;
  for (const char* sql : statements) {
    const sql_syntax::AstStatement statement = sql::parse_query(sql).value();
    const sql::StatementReads reads = sql::collect_statement_reads(statement);
    const StatementCandidates kept = kept_for(reads);
    const std::string looked_up = testing::propagated_block(store, registry(), sql);
    // Each kept list, this statement's and the other one, must give the same block as planning
    // without one.
    EXPECT_EQ(testing::propagated_block(store, registry(), sql, nullptr, &kept), looked_up) << sql;
    EXPECT_EQ(testing::propagated_block(store, registry(), sql, nullptr, &other), looked_up) << sql;
    if (looked_up != "none") ++planned;
  }
  // The table is no list of empty plans: most statements carry a policy.
  EXPECT_GE(planned, 5u);
}

TEST(DerivedPropagation, ErrorsEndPlanning) {
  const char* kParent = "SELECT d.region, count(*) FROM (SELECT region FROM orders) AS d GROUP BY d.region";
  // A rejected policy ends planning with an error instead of being passed over: COUNT(*) has no
  // argument, and an AND of two aggregates is not one aggregate comparison.
  EXPECT_EQ(propagate({remove_on_orders("COUNT(*) >= 5")}, kParent),
            "error: unsupported query form: policy aggregate is missing an argument");
  EXPECT_EQ(propagate({remove_on_orders("SUM(orders.amount) >= 5 AND COUNT(orders.id) > 1")}, kParent),
            "error: unsupported query form: derived policy propagation requires an aggregate constraint");
}

TEST(DerivedPropagation, RecordsPerDerivedTable) {
  policy_store::PolicyStore store;
  add_policy(store, "SOURCES customers CONSTRAINT SUM(customers.x) >= 1 ON FAIL REMOVE");
  add_policy(store, remove_on_orders("SUM(orders.amount) >= 40"));
  add_policy(store, remove_on_orders("COUNT(orders.amount) >= 2"));
  // d sits in the first join of FROM item 0 and gets position {0, 0}; e is the second FROM item
  // and gets {1, nullopt}.
  const sql_syntax::AstSelectBlock block = select(
      "SELECT c.id, count(*) FROM customers AS c JOIN (SELECT orders.region, orders.amount FROM orders) AS d ON true, "
      "(SELECT o.amount FROM orders AS o) AS e GROUP BY c.id");
  auto prep = plan_derived_policy_propagations(store, block, registry());
  ASSERT_TRUE(prep.ok()) << prep.error().to_string();
  ASSERT_TRUE(prep.value().has_value());
  const DerivedPolicyPrep& planned = *prep.value();
  ASSERT_EQ(planned.derived_tables.size(), 2u);
  EXPECT_EQ(planned.derived_tables[0].position, (DerivedTablePosition{0, 0}));
  EXPECT_EQ(planned.derived_tables[1].position, (DerivedTablePosition{1, std::nullopt}));
  // Policy 0 is on customers, which is read directly rather than through a derived table, so only
  // ids 1 and 2 are recorded.
  const DerivedPolicyIds both = {1, 2};
  ASSERT_NE(planned.ids_for({0, 0}), nullptr);
  EXPECT_EQ(*planned.ids_for({0, 0}), both);
  EXPECT_EQ(*planned.ids_for({1, std::nullopt}), both);
  // Position {0, nullopt} is customers itself, not a derived table, so no ids are recorded for it.
  EXPECT_EQ(planned.ids_for({0, std::nullopt}), nullptr);
  PolicyIdSet passed_over = {7};
  // insert_policy_ids adds the planned ids to the given set and keeps what it held.
  planned.insert_policy_ids(passed_over);
  EXPECT_EQ(passed_over, (PolicyIdSet{1, 2, 7}));
  // d projects amount already; e projects it under o's qualifier.
  EXPECT_TRUE(planned.derived_tables[0].hidden_columns[0].projected);
  EXPECT_EQ(sql_text(planned.derived_tables[1].hidden_columns[1].expr), "o.amount");
  // Predicates come derived table by derived table, and within each in policy id order.
  EXPECT_EQ(testing::sql_texts(planned.parent_predicates),
            (std::vector<std::string>{"SUM(d.amount) >= 40", "COUNT(d.amount) >= 2", "SUM(e.amount) >= 40",
                                      "COUNT(e.amount) >= 2"}));
}

TEST(DerivedPropagation, ApplyAppendsOnlyWhatWasPlanned) {
  policy_store::PolicyStore store;
  add_policy(store, remove_on_orders("SUM(orders.amount) >= 10"));
  sql_syntax::AstSelectBlock block =
      select("SELECT d.region, count(*) FROM (SELECT region FROM orders) AS d GROUP BY d.region");
  auto prep = plan_derived_policy_propagations(store, block, registry());
  ASSERT_TRUE(prep.ok() && prep.value().has_value());
  // The inner block gained an item of that name in between: nothing is appended twice.
  block.from[0].relation.as<sql_syntax::AstDerivedTable>()->subquery->body->as<sql_syntax::AstSelectBlock>()
      ->projection.push_back(sql_syntax::AstSelectListItem::with_alias(
          expr("orders.amount"), sql_syntax::AstIdent::plain("__QUORVEL_FILTER_POLICY_0_ORDERS_AMOUNT")));
  // Applying checks names again, without regard to case, so the upper-case item counts as the
  // planned one and nothing is added.
  ASSERT_TRUE(apply_derived_hidden_projections(block, *prep.value()).ok());
  EXPECT_EQ(sql_text(block),
            "SELECT d.region, count(*) FROM (SELECT region, orders.amount AS "
            "__QUORVEL_FILTER_POLICY_0_ORDERS_AMOUNT FROM orders) AS d GROUP BY d.region");
  // A planned position that no longer holds a derived table breaks the plan's invariant.
  sql_syntax::AstSelectBlock other = select("SELECT count(*) FROM orders GROUP BY region");
  // The result is cast to void because the call is expected to throw before it returns.
  EXPECT_THROW((void)apply_derived_hidden_projections(other, *prep.value()), diagnostics::InvariantViolation);
}

TEST(DerivedPropagation, NoPoliciesOrNoDerivedTableGivesNothing) {
  policy_store::PolicyStore empty;
  // An empty store or a block with no derived table both give "none", not an error.
  EXPECT_EQ(propagate(empty, "SELECT d.region, count(*) FROM (SELECT region FROM orders) AS d GROUP BY d.region"),
            "none");
  policy_store::PolicyStore store;
  add_policy(store, remove_on_orders("SUM(orders.amount) >= 10"));
  EXPECT_EQ(propagate(store, "SELECT region, count(*) FROM orders GROUP BY region"), "none");
}

TEST(InnerReaggregation, DistributiveTopCallsOnly) {
  // A copy of the builtin registry, so the user aggregate registered next does not reach the
  // shared one.
  sql::AggregateRegistry custom = registry();
  custom.register_user_aggregate("fsum", std::nullopt, sql::AggregateClassification::distributive_inline);
  struct Case {
    const char* constraint;
    bool allowed;
  };
  // A distributive aggregate call compared on the left side is allowed; 1 < SUM(x) is refused for
  // its operand order, and NOT, row-level and non-distributive constraints are refused too.
  const Case cases[] = {
      {"SUM(x) >= 10", true},         {"count(x) > 1", true},       {"avg(x) > 1", true},
      {"median(x) > 1", false},       {"string_agg(x, ',') = 'a'", false},
      {"fsum(x) > 1", false},  // known to this registry only, not to the builtin list
      {"x > 1", false},               {"1 < SUM(x)", false},        {"NOT (SUM(x) > 1)", false},
  };
  for (const Case& c : cases) {
    auto allowed = inner_derived_reaggregation_allowed(expr(c.constraint), custom);
    ASSERT_TRUE(allowed.ok());
    EXPECT_EQ(allowed.value(), c.allowed) << c.constraint;
  }
}

}  // namespace
}  // namespace quorvel::rewriter
