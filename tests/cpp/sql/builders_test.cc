/*
 * Compares builder output, printed through to_sql or render_statement, with golden SQL text. It
 * also checks that quoted identifiers and string literals keep their quoting in the printed text.
 * column_comparison must accept only its exact operator spellings, and and_exprs must fold
 * left-deep. ident_for_name must leave only simple lower-case names unquoted. simple_block and
 * simple_query supply minimal one-column, one-table queries that several builders take as input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/render.h"
#include "sql-syntax/printer.h"

namespace quorvel::sql {
namespace {

using namespace sql_syntax;

AstExpr ident(const char* name) { return AstIdent::plain(name); }
AstExpr gt(AstExpr l, AstExpr r) { return binary_comparison(std::move(l), AstBinaryOperator::Gt, std::move(r)); }
AstExpr lt(AstExpr l, AstExpr r) { return binary_comparison(std::move(l), AstBinaryOperator::Lt, std::move(r)); }
AstExpr bin(AstExpr l, AstBinaryOperator op, AstExpr r) { return binary_comparison(std::move(l), op, std::move(r)); }

// Lets a braced list of expressions be passed where a vector argument is expected.
std::vector<AstExpr> exprs(std::vector<AstExpr> v) { return v; }

// Goes through grouped_select with no WHERE and no GROUP BY, so it prints as SELECT column FROM
// table.
AstSelectBlock simple_block(const char* column, const char* table) {
  std::vector<AstSelectListItem> items;
  items.push_back(AstSelectListItem::unnamed(ident(column)));
  std::vector<AstFromEntry> from;
  from.push_back(AstFromEntry{table_factor(table), {}});
  return grouped_select(std::move(items), std::move(from), std::nullopt, {});
}

AstQuery simple_query(const char* column, const char* table) { return query_from_select(simple_block(column, table)); }

// name labels the failure, printed holds what the builder produced, and expected holds the golden
// text.
struct Golden {
  const char* name;
  std::string printed;
  const char* expected;
};

TEST(Builders, PrintedForms) {
  // With no keys partial_push_join_from prints a CROSS JOIN. With two keys it prints an AND chain
  // of IS NOT DISTINCT FROM comparisons.
  std::vector<AstIdent> no_keys;
  std::vector<AstIdent> two_keys{AstIdent::plain("k1"), AstIdent::plain("k2")};

  std::vector<AstSelectListItem> grouped_items;
  grouped_items.push_back(AstSelectListItem::unnamed(qualified_column("t", "region")));
  grouped_items.push_back(alias_expr(function_call("sum", exprs({qualified_column("t", "amount")})), "total"));
  std::vector<AstFromEntry> grouped_from;
  grouped_from.push_back(AstFromEntry{table_factor("t"), {}});
  AstSelectBlock grouped = grouped_select(std::move(grouped_items), std::move(grouped_from),
                                          gt(qualified_column("t", "amount"), int_literal(0)),
                                          exprs({qualified_column("t", "region")}));

  std::vector<AstSelectListItem> plain_items;
  plain_items.push_back(alias_column("t", "c", "a"));
  std::vector<AstFromEntry> plain_from;
  plain_from.push_back(AstFromEntry{table_factor("t"), {}});
  // A nullopt filter and an empty group list leave out WHERE and GROUP BY entirely.
  AstSelectBlock plain = grouped_select(std::move(plain_items), std::move(plain_from), std::nullopt, {});

  std::vector<AstCommonTableExpr> ctes;
  ctes.push_back(cte("first", simple_query("a", "x")));
  ctes.push_back(cte("second", simple_query("b", "y")));

  // Built by hand so the wrapped table already carries the alias o in its FROM.
  AstNamedTable aliased_orders;
  aliased_orders.name = object_name("orders");
  aliased_orders.alias = AstTableAlias{AstIdent::plain("o"), {}};

  // A dotted qualifier passed as one name prints verbatim, so s.t gives s.t.c. != prints as <>,
  // and an and_exprs OR element is bracketed only when it has AND neighbours. The kill filter
  // prints as expr OR CASE WHEN NOT coalesce(expr, false) THEN quorvel_kill() ELSE true END. Over
  // AND it needs no brackets, because AND binds tighter than OR.
  const Golden cases[] = {
      {"qualified_column", to_sql(qualified_column("t", "c")), "t.c"},
      {"qualified_column dotted qualifier", to_sql(qualified_column("s.t", "c")), "s.t.c"},
      {"object_name", to_sql(object_name("sales.orders")), "sales.orders"},
      {"table_factor", to_sql(table_factor("orders")), "orders"},
      {"function_call", to_sql(function_call("f", exprs({ident("x"), int_literal(2)}))), "f(x, 2)"},
      {"function_call without arguments", to_sql(function_call("quorvel_kill", {})), "quorvel_kill()"},
      {"distinct_aggregate", to_sql(distinct_aggregate("count", qualified_column("t", "c"))), "count(DISTINCT t.c)"},
      {"max_column", to_sql(max_column("t", "c")), "max(t.c)"},
      {"min_column", to_sql(min_column("t", "c")), "min(t.c)"},
      {"count_distinct_eq_one", to_sql(count_distinct_eq_one("t", "c")), "count(DISTINCT t.c) = 1"},
      {"int_literal", to_sql(int_literal(42)), "42"},
      {"int_literal negative", to_sql(int_literal(-5)), "-5"},
      {"int_literal min", to_sql(int_literal(std::numeric_limits<int64_t>::min())), "-9223372036854775808"},
      {"is_not_null", to_sql(is_not_null(qualified_column("t", "c"))), "t.c IS NOT NULL"},
      {"duckdb_array", to_sql(duckdb_array(qualified_column("t", "x"))), "[t.x]"},
      {"binary_comparison", to_sql(bin(ident("a"), AstBinaryOperator::Plus, int_literal(1))), "a + 1"},
      {"column_comparison", to_sql(*column_comparison("amount", ">=", int_literal(5))), "amount >= 5"},
      {"column_comparison not equal", to_sql(*column_comparison("c", "!=", int_literal(1))), "c <> 1"},
      {"column_comparison dotted column", to_sql(*column_comparison("t.amount", "<", int_literal(5))), "t.amount < 5"},
      {"case_when", to_sql(case_when(ident("x"), ident("y"), ident("z"))), "CASE WHEN x THEN y ELSE z END"},
      {"and_exprs", to_sql(*and_exprs(exprs({ident("x"), ident("y"), ident("z")}))), "x AND y AND z"},
      {"and_exprs groups an OR element",
       to_sql(*and_exprs(exprs({bin(ident("a"), AstBinaryOperator::Or, ident("b")), ident("c")}))),
       "(a OR b) AND c"},
      {"and_exprs groups an OR element on the right",
       to_sql(*and_exprs(exprs({ident("c"), bin(ident("a"), AstBinaryOperator::Or, ident("b"))}))),
       "c AND (a OR b)"},
      {"and_exprs single OR element", to_sql(*and_exprs(exprs({bin(ident("a"), AstBinaryOperator::Or, ident("b"))}))),
       "a OR b"},
      {"scalar_subquery", to_sql(scalar_subquery(function_call("sum", exprs({qualified_column("t", "x")})), "t")),
       "(SELECT sum(t.x) FROM t)"},
      {"alias_expr", to_sql(alias_expr(function_call("sum", exprs({ident("x")})), "total")), "sum(x) AS total"},
      {"alias_column", to_sql(alias_column("t", "c", "a")), "t.c AS a"},
      // A sanitised alias that is no well-formed name is quoted by the printer, not by the builder.
      {"alias_expr with a sanitised alias",
       to_sql(alias_expr(function_call("count", exprs({ident("x")})), sanitize_projection_alias("count(*)"))),
       "count(x) AS \"count_*\""},
      {"grouped_select", to_sql(grouped),
       "SELECT t.region, sum(t.amount) AS total FROM t WHERE t.amount > 0 GROUP BY t.region"},
      {"grouped_select without WHERE and GROUP BY", to_sql(plain), "SELECT t.c AS a FROM t"},
      {"query_from_select", to_sql(simple_query("a", "t")), "SELECT a FROM t"},
      {"statement_from_query", render_statement(statement_from_query(simple_query("a", "t"))), "SELECT a FROM t"},
      {"cte and with_ctes", to_sql(with_ctes(std::move(ctes), AstQueryBody(simple_block("a", "first")))),
       "WITH first AS (SELECT a FROM x), second AS (SELECT b FROM y) SELECT a FROM first"},
      {"wrap_table_with_filter", to_sql(wrap_table_with_filter(aliased_orders, gt(qualified_column("o", "amount"), int_literal(5)), AstIdent::plain("o"))),
       "(SELECT * FROM orders AS o WHERE o.amount > 5) AS o"},
      {"wrap_table_with_filter dotted source", to_sql(wrap_table_with_filter(table_factor("sales.orders"), ident("f"), AstIdent::plain("orders"))),
       "(SELECT * FROM sales.orders WHERE f) AS orders"},
      {"partial_push_join_from", to_sql(partial_push_join_from("l", "r", two_keys)),
       "l JOIN r ON l.k1 IS NOT DISTINCT FROM r.k1 AND l.k2 IS NOT DISTINCT FROM r.k2"},
      {"partial_push_join_from without keys", to_sql(partial_push_join_from("l", "r", no_keys)), "l CROSS JOIN r"},
      {"partial_push_split_query", to_sql(partial_push_split_query(simple_query("a", "t"), simple_query("a", "p"), two_keys)),
       "WITH base_query AS (SELECT a FROM t), policy_eval AS (SELECT a FROM p) SELECT base_query.* FROM base_query "
       "JOIN policy_eval ON base_query.k1 IS NOT DISTINCT FROM policy_eval.k1 AND "
     "base_query.k2 IS NOT DISTINCT FROM policy_eval.k2"},
      {"partial_push_split_query without keys",
       to_sql(partial_push_split_query(simple_query("a", "t"), simple_query("a", "p"), no_keys)),
       "WITH base_query AS (SELECT a FROM t), policy_eval AS (SELECT a FROM p) SELECT base_query.* FROM base_query "
       "CROSS JOIN policy_eval"},
      {"quorvel_kill_pass_filter", to_sql(quorvel_kill_pass_filter(qualified_column("t1", "__quorvel_policy_pass"))),
       "t1.__quorvel_policy_pass OR CASE WHEN NOT coalesce(t1.__quorvel_policy_pass, false) THEN quorvel_kill() "
       "ELSE true END"},
      {"quorvel_kill_pass_filter over AND",
       to_sql(quorvel_kill_pass_filter(bin(gt(ident("a"), int_literal(1)), AstBinaryOperator::And, lt(ident("b"), int_literal(2))))),
       "a > 1 AND b < 2 OR CASE WHEN NOT coalesce(a > 1 AND b < 2, false) THEN quorvel_kill() ELSE true END"},
  };
  // Each case is checked on its own, so one wrong form does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected) << c.name;
}

// Names that arrive as identifiers keep their quote style, so a quoted name that holds a dot,
// a quote or a whole clause stays one quoted name in the printed text.
TEST(Builders, IdentifiersKeepTheirQuotes) {
  // The keys hold a dot and a clause fragment. Each must print as one double-quoted name on both
  // sides of every comparison.
  const std::vector<AstIdent> hostile_keys{AstIdent::quoted("a.b"), AstIdent::quoted("x FROM t1) --")};
  std::vector<AstFunctionArg> args;
  // String literals double any single quote inside them, so /tmp/o'k.tsv prints as
  // '/tmp/o''k.tsv'.
  args.push_back(unnamed_arg(AstLiteral::string("/tmp/o'k.tsv")));
  args.push_back(named_arg("header", AstLiteral::boolean_value(false)));
  args.push_back(named_arg("names", array_of(exprs({AstLiteral::string("id"), AstLiteral::string("it's")}))));
  std::vector<AstAssignment> set;
  set.push_back(assignment(AstIdent::quoted("c; DROP TABLE t; --"), qualified_column("s", "c")));
  std::vector<AstFromEntry> from;
  from.push_back(AstFromEntry{derived_table(select_all_from_call("read_csv", std::move(args)), AstIdent::plain("s")),
                              {}});
  AstQualifiedName target;
  // Built as a plain identifier, yet the golden text shows the printer quoting it because it is no
  // well-formed name.
  target.parts.push_back(AstIdent::plain("orders; DROP TABLE t; --"));
  const AstStatement update =
      update_from(std::move(target), std::move(set), std::move(from), gt(ident("id"), int_literal(0)));

  const Golden cases[] = {
      {"partial_push_join_from with quoted keys", to_sql(partial_push_join_from("l", "r", hostile_keys)),
       "l JOIN r ON l.\"a.b\" IS NOT DISTINCT FROM r.\"a.b\" AND l.\"x FROM t1) --\" IS NOT DISTINCT FROM "
       "r.\"x FROM t1) --\""},
      {"wrap_table_with_filter with a quoted alias",
       to_sql(wrap_table_with_filter(table_factor("orders"), ident("f"), AstIdent::quoted("o.x"))),
       "(SELECT * FROM orders WHERE f) AS \"o.x\""},
      {"comparison_by_text over a qualified column",
       to_sql(*comparison_by_text(qualified_column("in_subquery", "m"), ">=", int_literal(3))), "in_subquery.m >= 3"},
      {"update_from", render_statement(update),
       "UPDATE \"orders; DROP TABLE t; --\" SET \"c; DROP TABLE t; --\" = s.c FROM (SELECT * FROM "
       "read_csv('/tmp/o''k.tsv', header = false, names = ['id', 'it''s'])) AS s WHERE id > 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected) << c.name;
  // Operator text outside the accepted table gives an empty optional instead of a node.
  EXPECT_FALSE(comparison_by_text(ident("a"), "LIKE", int_literal(1)).has_value());
}

TEST(Builders, ColumnComparisonOperatorTable) {
  // Exactly these six spellings are accepted, and != maps to NotEq even though it prints as <>.
  const std::pair<const char*, AstBinaryOperator> accepted[] = {
      {"=", AstBinaryOperator::Eq},   {"<", AstBinaryOperator::Lt},   {">", AstBinaryOperator::Gt},
      {">=", AstBinaryOperator::GtEq}, {"<=", AstBinaryOperator::LtEq}, {"!=", AstBinaryOperator::NotEq},
  };
  for (const auto& [text, op] : accepted) {
    auto built = column_comparison("c", text, int_literal(1));
    ASSERT_TRUE(built.has_value()) << text;
    const auto* node = built->as<AstBinaryOp>();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->op, op) << text;
    // The column name becomes one plain identifier on the left side.
    EXPECT_EQ(*node->left, AstExpr(AstIdent::plain("c")));
  }
  // Matching is on the exact text. So <>, ==, spellings padded with spaces, the empty string, LIKE
  // and eq are all rejected.
  for (const char* text : {"<>", "==", " =", "= ", "=>", "", "LIKE", "eq"}) {
    EXPECT_FALSE(column_comparison("c", text, int_literal(1)).has_value()) << "'" << text << "'";
  }
}

// An empty list gives no expression, and one element comes back unchanged with no AND around it.
// Three elements fold left, so x, y, z give (x AND y) AND z.
TEST(Builders, AndExprsFoldsLeftDeep) {
  EXPECT_FALSE(and_exprs({}).has_value());

  auto single = and_exprs(exprs({bin(ident("a"), AstBinaryOperator::Or, ident("b"))}));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single, bin(ident("a"), AstBinaryOperator::Or, ident("b")));

  auto chain = and_exprs(exprs({ident("x"), ident("y"), ident("z")}));
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(*chain, bin(bin(ident("x"), AstBinaryOperator::And, ident("y")), AstBinaryOperator::And, ident("z")));
}

TEST(Builders, IdentifiersAreUnquotedAndVerbatim) {
  // The qualifier is not split on dots and no case is folded, so Sales.Orders stays one plain part
  // with quote_style 0.
  auto column = qualified_column("Sales.Orders", "Amount");
  const auto* parts = column.as<AstCompoundIdent>();
  ASSERT_NE(parts, nullptr);
  ASSERT_EQ(parts->parts.size(), 2u);
  EXPECT_EQ(parts->parts[0], AstIdent::plain("Sales.Orders"));
  EXPECT_EQ(parts->parts[0].quote_style, 0);
  EXPECT_EQ(parts->parts[1].value, "Amount");

  // A negative value becomes a single number literal "-7", not a unary minus over 7.
  auto literal = int_literal(-7);
  ASSERT_NE(literal.as<AstLiteral>(), nullptr);
  EXPECT_EQ(*literal.as<AstLiteral>(), AstLiteral::number("-7"));
}

TEST(Builders, PartialPushSplitQueryShape) {
  std::vector<AstIdent> keys{AstIdent::plain("id")};
  // Besides the printed text, the tree must match this shape. The WITH is not recursive and holds
  // base_query then policy_eval. The body is one base_query.* item over one entry with one inner
  // join. There is no WHERE, ORDER BY or LIMIT.
  AstQuery query = partial_push_split_query(simple_query("a", "t"), simple_query("b", "p"), keys);
  ASSERT_TRUE(query.with.has_value());
  EXPECT_FALSE(query.with->recursive);
  ASSERT_EQ(query.with->ctes.size(), 2u);
  EXPECT_EQ(query.with->ctes[0].alias.name, AstIdent::plain("base_query"));
  EXPECT_EQ(*query.with->ctes[0].query, simple_query("a", "t"));
  EXPECT_EQ(query.with->ctes[1].alias.name, AstIdent::plain("policy_eval"));
  EXPECT_EQ(*query.with->ctes[1].query, simple_query("b", "p"));
  const auto* block = query.body->as<AstSelectBlock>();
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->projection.size(), 1u);
  EXPECT_EQ(block->projection[0].kind, AstSelectItemKind::QualifiedWildcard);
  ASSERT_EQ(block->from.size(), 1u);
  ASSERT_EQ(block->from[0].joins.size(), 1u);
  EXPECT_EQ(block->from[0].joins[0].kind.op, AstJoinOperator::Inner);
  EXPECT_FALSE(block->selection);
  EXPECT_TRUE(query.order_by.empty());
  EXPECT_FALSE(query.limit);
}

TEST(IdentForName, PlainOnlyForOneLowerCaseWord) {
  struct Case {
    const char* text;
    const char* printed;
  };
  // In these cases, lower-case letters, digits and underscores not led by a digit stay plain.
  // Anything else is quoted, and embedded double quotes are doubled, as with "x".
  const Case cases[] = {
      {"amount", "amount"},   {"user_id2", "user_id2"},          {"_x", "_x"},
      {"Amount", "\"Amount\""}, {"order items", "\"order items\""}, {"a.b", "\"a.b\""},
      {"2x", "\"2x\""},         {"\"x\"", "\"\"\"x\"\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(sql_syntax::to_sql(ident_for_name(c.text)), c.printed) << c.text;
  // A quoted qualifier and a plain name combine with the qualifier's quotes kept: "My T".id.
  EXPECT_EQ(sql_syntax::to_sql(qualified_column_ident(sql_syntax::AstIdent::quoted("My T"), ident_for_name("id"))),
            "\"My T\".id");
}

}  // namespace
}  // namespace quorvel::sql
