/*
 * Checks how the tuple and relation resolution wrappers rewrite queries, how violation predicates
 * are combined, and how ORDER BY items are mapped onto projection outputs. The tuple helper wraps
 * a parsed block with predicate P and a function name. The relation helper wraps a whole query
 * with the combined violation predicates. remapped wraps a query's body and then remaps its ORDER
 * BY to the new outer select. Each helper returns the printed result or "error: " and the error
 * text. The map_order_by_items tests check that comparing name parts and comparing prints agree,
 * and that long projections give the same mappings as short ones.
 */
#include "quorvel-core/rewriter/resolution_wrappers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvel-core/rewriter/order_by_mapping.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/expr_key.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;

// Built once on first use and shared by every test here, since mapping and wrapping only read it.
const sql::AggregateRegistry& registry() {
  static const auto r = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  return r;
}

// The printed wrapper, or "error: <text>".
std::string tuple(std::string_view block, std::string_view predicate, std::string_view function) {
  // The predicate prints verbatim, which is why each expected text shows P as the pass column's
  // value.
  auto wrapped = wrap_select_with_tuple_resolution(select(block), expr(predicate), function);
  if (!wrapped.ok()) return "error: " + wrapped.error().to_string();
  return sql_text(wrapped.value());
}

std::string relation(std::string_view query, std::vector<std::string> predicates, std::string_view function) {
  sql_syntax::AstStatement stmt = statement(query);
  std::vector<sql_syntax::AstExpr> exprs;
  for (const auto& p : predicates) exprs.push_back(expr(p));
  // The statement is taken to be a query. The violation predicates are folded into one expression
  // before wrapping.
  auto wrapped = wrap_query_with_relation_resolution(std::move(*stmt.as<sql_syntax::AstQuery>()),
                                                     combine_violation_exprs(std::move(exprs)), function, registry());
  if (!wrapped.ok()) return "error: " + wrapped.error().to_string();
  return sql_text(wrapped.value());
}

// Any function other than exactly quorvel_kill gets four CTEs. t1 holds the block plus its pass
// column; t2 holds the passing rows; t3 holds the function's result for failing rows; t4 keeps the
// non-NULL results. The outer select unions the t1 rows that pass with the non-NULL t3 results.
// With several items, the result is one value named __quorvel_resolved_row, read field by field.
// With one item, it takes that item's name.
TEST(TupleWrapper, Forms) {
  struct Case {
    const char* block;
    const char* function;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT region, amount FROM sales WHERE amount > 0", "review_row",
       "SELECT * FROM (WITH t1 AS (SELECT region, amount, P AS __quorvel_policy_pass FROM sales WHERE amount > 0), "
       "t2 AS (SELECT t1.region, t1.amount FROM t1 WHERE t1.__quorvel_policy_pass), "
       "t3 AS (SELECT review_row(t1.region, t1.amount) AS __quorvel_resolved_row FROM t1 WHERE NOT "
       "t1.__quorvel_policy_pass), "
       "t4 AS (SELECT __quorvel_resolved_row.region, __quorvel_resolved_row.amount FROM t3 WHERE "
       "__quorvel_resolved_row IS NOT NULL) "
       "SELECT t1.region, t1.amount FROM t1 WHERE t1.__quorvel_policy_pass UNION ALL "
       "SELECT __quorvel_resolved_row.region, __quorvel_resolved_row.amount FROM t3 WHERE __quorvel_resolved_row IS "
       "NOT NULL) AS __quorvel_tuple_resolution"},
      {"SELECT region FROM sales WHERE amount > 0", "review_row",
       "SELECT * FROM (WITH t1 AS (SELECT region, P AS __quorvel_policy_pass FROM sales WHERE amount > 0), "
       "t2 AS (SELECT t1.region FROM t1 WHERE t1.__quorvel_policy_pass), "
       "t3 AS (SELECT review_row(t1.region) AS region FROM t1 WHERE NOT t1.__quorvel_policy_pass), "
       "t4 AS (SELECT t3.region FROM t3 WHERE t3.region IS NOT NULL) "
       "SELECT t1.region FROM t1 WHERE t1.__quorvel_policy_pass UNION ALL "
       "SELECT t3.region FROM t3 WHERE t3.region IS NOT NULL) AS __quorvel_tuple_resolution"},
      {"SELECT region, amount FROM sales WHERE amount > 0", "quorvel_kill",
       "SELECT * FROM (WITH t1 AS (SELECT region, amount, P AS __quorvel_policy_pass FROM sales WHERE amount > 0) "
       "SELECT t1.region, t1.amount FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT "
       "coalesce(t1.__quorvel_policy_pass, false) THEN quorvel_kill() ELSE true END) AS __quorvel_kill"},
      // Only the exact name selects the KILL form.
      {"SELECT region FROM sales", "QUORVEL_KILL",
       "SELECT * FROM (WITH t1 AS (SELECT region, P AS __quorvel_policy_pass FROM sales), "
       "t2 AS (SELECT t1.region FROM t1 WHERE t1.__quorvel_policy_pass), "
       "t3 AS (SELECT QUORVEL_KILL(t1.region) AS region FROM t1 WHERE NOT t1.__quorvel_policy_pass), "
       "t4 AS (SELECT t3.region FROM t3 WHERE t3.region IS NOT NULL) "
       "SELECT t1.region FROM t1 WHERE t1.__quorvel_policy_pass UNION ALL "
       "SELECT t3.region FROM t3 WHERE t3.region IS NOT NULL) AS __quorvel_tuple_resolution"},
      // Names print as the identifiers they come from; a computed item is named first.
      {"SELECT x, y AS \"\"\"x\"\"\", s.\"My Amount\", count(*) FROM q AS s GROUP BY x, y, s.\"My Amount\"",
       "quorvel_kill",
       "SELECT * FROM (WITH t1 AS (SELECT x, y AS \"\"\"x\"\"\", s.\"My Amount\", count(*) AS \"count_*\", P AS "
       "__quorvel_policy_pass FROM q AS s GROUP BY x, y, s.\"My Amount\") SELECT t1.x, t1.\"\"\"x\"\"\", "
       "t1.\"My Amount\", t1.\"count_*\" FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT "
       "coalesce(t1.__quorvel_policy_pass, false) THEN quorvel_kill() ELSE true END) AS __quorvel_kill"},
      {"SELECT x AS \"a.b\" FROM q", "f(); DROP TABLE t; --",
       "SELECT * FROM (WITH t1 AS (SELECT x AS \"a.b\", P AS __quorvel_policy_pass FROM q), "
       "t2 AS (SELECT t1.\"a.b\" FROM t1 WHERE t1.__quorvel_policy_pass), "
       "t3 AS (SELECT \"f(); DROP TABLE t; --\"(t1.\"a.b\") AS \"a.b\" FROM t1 WHERE NOT t1.__quorvel_policy_pass), "
       "t4 AS (SELECT t3.\"a.b\" FROM t3 WHERE t3.\"a.b\" IS NOT NULL) "
       "SELECT t1.\"a.b\" FROM t1 WHERE t1.__quorvel_policy_pass UNION ALL "
       "SELECT t3.\"a.b\" FROM t3 WHERE t3.\"a.b\" IS NOT NULL) AS __quorvel_tuple_resolution"},
      // DISTINCT moves out; DISTINCT ON stays.
      {"SELECT DISTINCT region FROM sales", "quorvel_kill",
       "SELECT DISTINCT * FROM (WITH t1 AS (SELECT region, P AS __quorvel_policy_pass FROM sales) SELECT t1.region "
       "FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT coalesce(t1.__quorvel_policy_pass, false) THEN "
       "quorvel_kill() ELSE true END) AS __quorvel_kill"},
      {"SELECT DISTINCT ON (region) region FROM sales", "quorvel_kill",
       "SELECT * FROM (WITH t1 AS (SELECT DISTINCT ON (region) region, P AS __quorvel_policy_pass FROM sales) "
       "SELECT t1.region FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT "
       "coalesce(t1.__quorvel_policy_pass, false) THEN quorvel_kill() ELSE true END) AS __quorvel_kill"},
      // A hidden propagation column is not one of the wrapper's own names.
      {"SELECT a, b AS __quorvel_filter_policy_0_1 FROM t", "quorvel_kill",
       "SELECT * FROM (WITH t1 AS (SELECT a, b AS __quorvel_filter_policy_0_1, P AS __quorvel_policy_pass FROM t) "
       "SELECT t1.a, t1.__quorvel_filter_policy_0_1 FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN NOT "
       "coalesce(t1.__quorvel_policy_pass, false) THEN quorvel_kill() ELSE true END) AS __quorvel_kill"},
  };
  // Every form uses the same predicate text, so the expected outputs differ only in the block and
  // the function.
  for (const Case& c : cases) EXPECT_EQ(tuple(c.block, "P", c.function), c.expected) << c.block;
}

// Both function forms refuse the same projections. A wildcard alone counts as an empty projection,
// and a wildcard beside other items is refused on its own. Output names clash when they differ
// only in letter case, when two qualified columns share a name, or when an item uses the wrapper's
// pass column name.
TEST(TupleWrapper, Refusals) {
  const std::string empty = "error: unsupported query form: tuple UDF resolution requires a non-empty SELECT projection";
  const std::string wildcard =
      "error: unsupported query form: tuple UDF resolution does not support wildcard items in the SELECT projection";
  const std::string unique = "error: unsupported query form: tuple UDF resolution requires unique output column names";
  struct Case {
    const char* block;
    const std::string& error;
  };
  const Case cases[] = {
      {"SELECT * FROM sales", empty},
      {"SELECT s.* FROM sales AS s", empty},
      {"SELECT *, amount FROM sales", wildcard},
      {"SELECT s.*, amount FROM sales AS s", wildcard},
      {"SELECT a.id, b.id FROM a JOIN b ON a.id = b.a_id", unique},
      {"SELECT region, amount AS REGION FROM sales", unique},
      {"SELECT region, true AS __quorvel_policy_pass FROM sales", unique},
      {"SELECT region, true AS \"__QUORVEL_POLICY_PASS\" FROM sales", unique},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tuple(c.block, "P", "quorvel_kill"), c.error) << c.block;
    EXPECT_EQ(tuple(c.block, "P", "review_row"), c.error) << c.block;
  }
}

// Narrow and wide projections take different ways to find a clash; they must agree: a clash
// among the items (in any letter case) or with the pass column is refused at every width, and
// distinct names are accepted.
TEST(TupleWrapper, NameClashesAtEveryWidth) {
  const std::string unique = "error: unsupported query form: tuple UDF resolution requires unique output column names";
  // Widths from 1 to 24, so both the narrow and the wide ways of finding a clash are exercised.
  for (size_t width : {1u, 2u, 14u, 15u, 16u, 17u, 24u}) {
    std::string items;
    // Builds c0, c1, ... up to width minus one, comma-separated; these names never clash with each
    // other.
    for (size_t i = 0; i < width; ++i) items += (i == 0 ? "" : ", ") + std::string("c") + std::to_string(i);
    const std::string distinct = "SELECT " + items + " FROM t";
    // Distinct names are accepted, and the wrapper's first CTE starts with the items unchanged.
    EXPECT_EQ(tuple(distinct, "P", "quorvel_kill").rfind("SELECT * FROM (WITH t1 AS (SELECT " + items, 0), 0u)
        << distinct;
    // The clash is with the first item, met last.
    const std::string first_again = "SELECT " + items + ", x AS C0 FROM t";
    // C0 differs from c0 only in case, so it is still a clash, found only after the whole list has
    // been read.
    EXPECT_EQ(tuple(first_again, "P", "quorvel_kill"), unique) << first_again;
    // The pass column name in mixed case clashes as well, here checked with the UDF form.
    const std::string pass_column = "SELECT " + items + ", x AS __Quorvel_Policy_Pass FROM t";
    EXPECT_EQ(tuple(pass_column, "P", "review_row"), unique) << pass_column;
  }
}

// The input CTE adds a violation flag to each row, and the agg CTE reduces it with bool_or into
// one batch flag. The outer select cross joins the two and keeps rows only where the function,
// called with that single flag, returns true, so the whole batch is kept or dropped together.
TEST(RelationWrapper, Forms) {
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT region, amount FROM sales",
       "WITH __quorvel_relation_input AS (SELECT region, amount, NOT coalesce(V, false) AS "
       "__quorvel_relation_violation FROM sales), __quorvel_relation_agg AS (SELECT "
       "bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS __quorvel_batch_violation FROM "
       "__quorvel_relation_input) SELECT __quorvel_relation_input.region, __quorvel_relation_input.amount FROM "
       "__quorvel_relation_input CROSS JOIN __quorvel_relation_agg WHERE "
       "audit_batch(__quorvel_relation_agg.__quorvel_batch_violation)"},
      {"SELECT count(*) FROM sales",
       "WITH __quorvel_relation_input AS (SELECT count(*) AS \"count_*\", NOT coalesce(V, false) AS "
       "__quorvel_relation_violation FROM sales), __quorvel_relation_agg AS (SELECT "
       "bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS __quorvel_batch_violation FROM "
       "__quorvel_relation_input) SELECT __quorvel_relation_input.\"count_*\" FROM "
       "__quorvel_relation_input CROSS JOIN __quorvel_relation_agg WHERE "
       "audit_batch(__quorvel_relation_agg.__quorvel_batch_violation)"},
      // The query's WITH (RECURSIVE kept), ORDER BY, LIMIT and OFFSET stay around the wrapper;
      // DISTINCT moves to the outer SELECT.
      {"WITH RECURSIVE eu AS (SELECT 1 AS id) SELECT DISTINCT s.region, s.amount AS amt FROM sales AS s JOIN eu ON "
       "s.id = eu.id ORDER BY s.amount DESC NULLS LAST, 1, amt + 1, s.id LIMIT 3 OFFSET 1",
       "WITH RECURSIVE eu AS (SELECT 1 AS id), __quorvel_relation_input AS (SELECT s.region, s.amount AS amt, s.id "
       "AS __quorvel_sort_3, NOT coalesce(V, false) AS __quorvel_relation_violation FROM sales AS s JOIN eu ON s.id "
       "= eu.id), __quorvel_relation_agg AS (SELECT bool_or(__quorvel_relation_input.__quorvel_relation_violation) "
       "AS __quorvel_batch_violation FROM __quorvel_relation_input) SELECT DISTINCT __quorvel_relation_input.region, "
       "__quorvel_relation_input.amt FROM __quorvel_relation_input CROSS JOIN __quorvel_relation_agg WHERE "
       "audit_batch(__quorvel_relation_agg.__quorvel_batch_violation) ORDER BY __quorvel_relation_input.amt DESC "
       "NULLS LAST, 1, amt + 1, __quorvel_relation_input.__quorvel_sort_3 LIMIT 3 OFFSET 1"},
  };
  // One violation predicate V, so the input CTE's flag reads NOT coalesce(V, false).
  for (const Case& c : cases) EXPECT_EQ(relation(c.query, {"V"}, "audit_batch"), c.expected) << c.query;
}

// Only a plain SELECT body can be wrapped. Names clash with the wrapper's own columns in any case.
// ORDER BY id is not projected, so it is appended as __quorvel_sort_0, which clashes with the item
// of that name.
TEST(RelationWrapper, Refusals) {
  const std::string prefix = "error: unsupported query form: relation UDF resolution ";
  struct Case {
    const char* query;
    std::string error;
  };
  const Case cases[] = {
      {"SELECT a FROM t UNION ALL SELECT a FROM u", prefix + "requires a SELECT query body"},
      {"VALUES (1)", prefix + "requires a SELECT query body"},
      {"SELECT * FROM t", prefix + "requires a non-empty SELECT projection"},
      {"SELECT *, region FROM t", prefix + "does not support wildcard items in the SELECT projection"},
      {"SELECT a.id, b.id FROM a, b", prefix + "requires unique output column names"},
      {"SELECT region, false AS __quorvel_relation_violation FROM t", prefix + "requires unique output column names"},
      {"SELECT region, 1 AS __QUORVEL_BATCH_VIOLATION FROM t", prefix + "requires unique output column names"},
      {"SELECT region, 1 AS __quorvel_sort_0 FROM t ORDER BY id", prefix + "requires unique output column names"},
  };
  for (const Case& c : cases) EXPECT_EQ(relation(c.query, {"V"}, "audit_batch"), c.error) << c.query;
  // A sort column name that is not appended is an ordinary name.
  EXPECT_EQ(relation("SELECT region, 1 AS __quorvel_sort_1 FROM t ORDER BY id", {"V"}, "f").substr(0, 30),
            "WITH __quorvel_relation_input ");
}

// No predicates give the literal false, meaning no violation. Otherwise the predicates are ORed
// together, each one after the first in parentheses, and wrapped as NOT coalesce(..., false). For
// x NULL and y false, the OR is NULL, coalesce gives false, and NOT gives true, so the row is
// flagged.
TEST(CombineViolationExprs, NullFlagsCountAsViolations) {
  struct Case {
    std::vector<std::string> predicates;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "false"},
      {{"a > 1 AND b < 2"}, "NOT coalesce(a > 1 AND b < 2, false)"},
      {{"x", "y"}, "NOT coalesce(x OR (y), false)"},
      {{"x", "y OR z", "w"}, "NOT coalesce(x OR (y OR z) OR (w), false)"},
  };
  for (const Case& c : cases) {
    std::vector<sql_syntax::AstExpr> exprs;
    for (const auto& p : c.predicates) exprs.push_back(expr(p));
    EXPECT_EQ(sql_text(combine_violation_exprs(std::move(exprs))), c.expected);
  }
}

// The query after the tuple wrapper replaced its body and its ORDER BY was remapped.
std::string remapped(std::string_view query) {
  sql_syntax::AstStatement stmt = statement(query);
  auto& q = *stmt.as<sql_syntax::AstQuery>();
  auto wrapped =
      wrap_select_with_tuple_resolution(std::move(*q.body->as<sql_syntax::AstSelectBlock>()), expr("P"), "quorvel_kill");
  if (!wrapped.ok()) return "error: " + wrapped.error().to_string();
  *q.body = sql_syntax::AstQueryBody(std::move(wrapped).value());
  auto status = remap_order_by_for_tuple_resolution(q, registry());
  if (!status.ok()) return "error: " + status.error().to_string();
  const std::string text = sql_text(stmt);
  // If the KILL wrapper's closing alias is found, only the text from "AS __quorvel_kill" onward is
  // returned, which holds the remapped ORDER BY; at + 2 skips the ") ". Otherwise the whole text
  // comes back.
  const size_t at = text.find(") AS __quorvel_kill");
  return at == std::string::npos ? text : text.substr(at + 2);
}

// Qualified s.amount becomes amount. count(*) becomes its alias n, or "count_*" when it has none.
// An expression over output columns and a position stay as written. R maps to alias r regardless
// of case. A column that is not projected, an aggregate that is not projected, and a subquery are
// all refused.
TEST(RemapOrderByForTupleResolution, OrdersByOutputColumns) {
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT s.region, s.amount FROM sales AS s ORDER BY s.amount DESC", "AS __quorvel_kill ORDER BY amount DESC"},
      {"SELECT region, count(*) AS n FROM sales GROUP BY region ORDER BY count(*) DESC, region",
       "AS __quorvel_kill ORDER BY n DESC, region"},
      {"SELECT region, amount FROM sales ORDER BY amount * 2 NULLS FIRST, 2",
       "AS __quorvel_kill ORDER BY amount * 2 NULLS FIRST, 2"},
      {"SELECT region, count(*) FROM sales GROUP BY region ORDER BY count(*)",
       "AS __quorvel_kill ORDER BY \"count_*\""},
      {"SELECT s.region AS r FROM sales AS s ORDER BY R", "AS __quorvel_kill ORDER BY r"},
      {"SELECT region FROM sales ORDER BY id",
       "error: unsupported query form: ORDER BY id cannot be kept with a KILL or UDF policy; order by an output column"},
      {"SELECT region FROM sales GROUP BY region ORDER BY count(*) DESC",
       "error: unsupported query form: ORDER BY count(*) DESC cannot be kept with a KILL or UDF policy; order by an "
       "output column"},
      {"SELECT region FROM sales ORDER BY (SELECT 1)",
       "error: unsupported query form: ORDER BY (SELECT 1) cannot be kept with a KILL or UDF policy; order by an "
       "output column"},
  };
  for (const Case& c : cases) EXPECT_EQ(remapped(c.query), c.expected) << c.query;
}

TEST(MapOrderByItems, ClassifiesAgainstTheProjection) {
  sql_syntax::AstStatement stmt = statement(
      "SELECT a, t.b AS bee, sum(c), *, d FROM t ORDER BY 1, bee, t.b, a + 1, sum(c), d, e, a || d, upper(a)");
  const auto& q = *stmt.as<sql_syntax::AstQuery>();
  const auto mapped = map_order_by_items(q.order_by, q.body->as<sql_syntax::AstSelectBlock>()->projection, registry());
  std::vector<std::string> got;
  for (const auto& m : mapped) {
    switch (m.kind) {
      case OrderByItemClass::Literal: got.push_back("literal"); break;
      case OrderByItemClass::OutputExpression: got.push_back("expression"); break;
      case OrderByItemClass::OutputIdentifier:
        got.push_back(sql_text(m.ident) + "@" + std::to_string(m.position));
        break;
      case OrderByItemClass::Unmapped: got.push_back("unmapped"); break;
    }
  }
  // sum(c) has no alias here (no alias pass ran), so it has no name to be matched by; d lies past
  // the wildcard.
  EXPECT_EQ(got, (std::vector<std::string>{"literal", "bee@2", "bee@2", "expression", "unmapped", "unmapped",
                                           "unmapped", "unmapped", "expression"}));
}


// Plain column references are matched by their parts instead of their prints: over names that
// differ in case, quoting, dots inside a part and reserved words, the two must agree wherever
// the part comparison is used.
TEST(MapOrderByItems, PlainColumnPartsDecideLikePrints) {
  using sql_syntax::AstCompoundIdent;
  using sql_syntax::AstIdent;
  // One part gives a bare identifier, more give a compound reference, so both shapes are tested.
  auto ref = [](std::vector<AstIdent> parts) {
    if (parts.size() == 1) return sql_syntax::AstExpr(parts.front());
    AstCompoundIdent compound;
    for (AstIdent& part : parts) compound.parts.push_back(std::move(part));
    return sql_syntax::AstExpr(std::move(compound));
  };
  // The list mixes names that differ in case, quoting, bracket quoting, dots inside one part,
  // reserved words, a leading digit and a $.
  const std::vector<sql_syntax::AstExpr> refs = {
      ref({AstIdent::plain("id")}),
      ref({AstIdent::plain("ID")}),
      ref({AstIdent::quoted("id")}),
      ref({AstIdent::plain("o"), AstIdent::plain("id")}),
      ref({AstIdent::plain("O"), AstIdent::plain("id")}),
      ref({AstIdent::plain("o.id")}),
      ref({AstIdent::quoted("o"), AstIdent::quoted("id")}),
      ref({AstIdent::plain("\"o\".\"id\"")}),
      ref({AstIdent::plain("select")}),
      ref({AstIdent::quoted("select")}),
      ref({AstIdent::plain("o"), AstIdent::plain("select")}),
      ref({AstIdent::plain("1a")}),
      ref({AstIdent::quoted("1a")}),
      ref({AstIdent::plain("a$b")}),
      ref({AstIdent::plain("s"), AstIdent::plain("o"), AstIdent::plain("id")}),
      ref({AstIdent::plain("s.o"), AstIdent::plain("id")}),
      ref({AstIdent::quoted("id", '[')}),
  };
  size_t plain_pairs = 0;
  for (const auto& a : refs) {
    for (const auto& b : refs) {
      // An empty result means the reference is left to print comparison, so pairs containing one
      // are skipped here.
      const auto pa = plain_column_parts(a);
      const auto pb = plain_column_parts(b);
      if (pa.empty() || pb.empty()) continue;
      ++plain_pairs;
      // Compares part values one by one; this must give the same answer as comparing the whole
      // expressions' keys.
      const bool parts_equal =
          std::ranges::equal(pa, pb, [](const auto& x, const auto& y) { return x.value == y.value; });
      EXPECT_EQ(parts_equal, sql::expr_keys_equal(a, b)) << sql_text(a) << " vs " << sql_text(b);
    }
  }
  // Quoted parts, dots and quotes inside an unquoted part are left to the print comparison.
  for (size_t i : {2, 5, 6, 7, 9, 12, 15, 16}) EXPECT_TRUE(plain_column_parts(refs[i]).empty()) << sql_text(refs[i]);
  // Nine of the seventeen references have plain parts, giving 9 × 9 = 81 ordered pairs.
  EXPECT_EQ(plain_pairs, 81u);
  // The whole mapping of a plain ORDER BY reference against one named item of each kind: an
  // item is its output column exactly when the two print alike, however the parts decide it.
  size_t matched = 0;
  // Each plain reference is used as the single ORDER BY item against a one-item projection holding
  // each of the seventeen references under alias zz_out.
  for (const auto& a : refs) {
    if (plain_column_parts(a).empty()) continue;
    for (const auto& b : refs) {
      std::vector<sql_syntax::AstOrderByExpr> order_by(1);
      order_by[0].expr.build([&] { return a; });
      const std::vector<sql_syntax::AstSelectListItem> projection = {
          sql_syntax::AstSelectListItem::with_alias(b, AstIdent::plain("zz_out"))};
      const auto mapped = map_order_by_items(order_by, projection, registry());
      ASSERT_EQ(mapped.size(), 1u);
      const bool alike = sql::expr_keys_equal(a, b);
      // Mapping to the output identifier must happen exactly when the two references print alike.
      EXPECT_EQ(mapped[0].kind == OrderByItemClass::OutputIdentifier, alike) << sql_text(a) << " vs " << sql_text(b);
      matched += alike ? 1 : 0;
    }
  }
  // The total of pairs that print alike, counting both orders of each pair.
  EXPECT_EQ(matched, 13u);
}

// An unquoted name holding a dot prints like the qualified reference: the earlier item wins,
// though only the later one is a plain reference.
TEST(MapOrderByItems, EarlierItemPrintingAlikeWins) {
  // Before the change, ORDER BY o.id finds item 2 and y finds item 3, with positions starting at
  // 1.
  sql_syntax::AstStatement stmt = statement("SELECT x AS first, o.id AS second, y AS third FROM o ORDER BY o.id, y");
  auto& q = *stmt.as<sql_syntax::AstQuery>();
  auto& projection = q.body->as<sql_syntax::AstSelectBlock>()->projection;
  const auto mapped_before = map_order_by_items(q.order_by, projection, registry());
  ASSERT_EQ(mapped_before.size(), 2u);
  EXPECT_EQ(mapped_before[0].position, 2u);
  EXPECT_EQ(mapped_before[1].position, 3u);
  // The first item becomes one unquoted name o.id, which prints like the qualified o.id but is not
  // split into parts.
  projection[0].expr = sql_syntax::AstExpr(sql_syntax::AstIdent::plain("o.id"));
  const auto mapped = map_order_by_items(q.order_by, projection, registry());
  ASSERT_EQ(mapped.size(), 2u);
  EXPECT_EQ(mapped[0].kind, OrderByItemClass::OutputIdentifier);
  // The earlier item that prints alike wins over the later plain reference; the other ORDER BY
  // item is unaffected.
  EXPECT_EQ(sql_text(mapped[0].ident) + "@" + std::to_string(mapped[0].position), "first@1");
  EXPECT_EQ(mapped[1].position, 3u);
}

// Past a few items the projection is indexed: the same answers as the scan over a short one.
TEST(MapOrderByItems, LongProjectionMapsLikeShortOne) {
  const std::string order = " ORDER BY 1, bee, t.b, a + 1, sum(c), z, e, \"Q\", t.B";
  // Twenty aliased items z0 to z19 come after the fourth item, pushing z from position 5 to 25.
  // Their names never equal z.
  std::string long_select = "SELECT a, t.b AS bee, sum(c) AS s, \"Q\"";
  for (int i = 0; i < 20; ++i) long_select += ", f" + std::to_string(i) + "(a) AS z" + std::to_string(i);
  long_select += ", z FROM t" + order;
  const std::string short_select = "SELECT a, t.b AS bee, sum(c) AS s, \"Q\", z FROM t" + order;
  // The kind prints as its enum number and the position is moved back by shift when it lies past
  // shift_from, so long and short mappings can be compared as text.
  auto describe = [](const std::string& text, size_t shift_from, size_t shift) {
    sql_syntax::AstStatement stmt = statement(text);
    const auto& q = *stmt.as<sql_syntax::AstQuery>();
    std::vector<std::string> got;
    for (const auto& m : map_order_by_items(q.order_by, q.body->as<sql_syntax::AstSelectBlock>()->projection,
                                            registry())) {
      size_t position = m.position > shift_from ? m.position - shift : m.position;
      got.push_back(std::to_string(static_cast<int>(m.kind)) + ":" + sql_text(m.ident) + "@" +
                    std::to_string(position));
    }
    return got;
  };
  // 99 is past every position, so the short mapping keeps its positions.
  const auto short_got = describe(short_select, 99, 0);
  EXPECT_EQ(describe(long_select, 4, 20), short_got);
  // Qualified t.b matches item 2 and prints through its alias bee, with kind number 2 for an
  // output identifier.
  EXPECT_EQ(short_got[2], "2:bee@2");
  EXPECT_EQ(short_got[5], "2:z@5");
  EXPECT_EQ(short_got[7], "2:\"Q\"@4");
  // t.B does not match t.b here: it is unmapped (kind number 3), with an empty ident and position
  // 0.
  EXPECT_EQ(short_got[8], "3:\"\"@0");
}

}  // namespace
}  // namespace quorvel::rewriter
