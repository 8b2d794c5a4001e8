/*
 * Golden tests for the SQL printer. Each test builds a syntax tree with the test_trees builders
 * and the local helpers below, then checks the exact text that to_sql returns; the last test
 * checks the structural text from debug_dump instead. Several tests change one tree step by step
 * and print it again, so each expectation includes every change made before it. The helpers build
 * shapes that recur: a named CTE, a non-recursive WITH over a body, a CROSS JOIN, and a one-column
 * scalar subquery over one table.
 */
#include <gtest/gtest.h>

#include "printer_test_trees.h"
#include "sql-syntax/printer.h"

namespace sql_syntax {
namespace {

using namespace test_trees;  // NOLINT

// Builds a CTE whose alias is a plain (unquoted) name with no column list, so it prints as `n AS
// (...)`.
AstCommonTableExpr cte(std::string n, AstQuery q) {
  AstCommonTableExpr c;
  c.alias.name = AstIdent::plain(std::move(n));
  c.query = std::move(q);
  return c;
}

// Wraps a body in a query whose WITH clause is never RECURSIVE (the first AstWith field is false);
// the CTEs print in vector order.
AstQuery with_ctes(std::vector<AstCommonTableExpr> ctes, AstQueryBody body) {
  AstQuery q = query(std::move(body));
  q.with = AstWith{false, std::move(ctes)};
  return q;
}

// Sets only the operator, with no ON or USING constraint, which matches the bare `CROSS JOIN b`
// expected below.
AstJoin cross_join(AstTableSource s) {
  AstJoin j;
  j.relation = std::move(s);
  j.kind.op = AstJoinOperator::Cross;
  return j;
}

// Always selects the single expression from one unqualified table; the printer adds the
// surrounding parentheses, e.g. `(SELECT e FROM t)`.
AstExpr scalar_subquery(AstExpr e, std::string t) {
  return AstScalarSubquery{Box<AstQuery>(query(select({item(std::move(e))}, {from(table(std::move(t)))})))};
}

// Checks the clause order WHERE, GROUP BY, HAVING. HAVING is added after the first print, so the
// second expectation is the first text with the HAVING clause appended.
TEST(PrinterSelect, GroupedSelectClauseOrder) {
  AstSelectBlock b = select({item(col("t", "region")), item_as(call("SUM", {col("t", "amount")}), "sum_t_amount")},
                            {from(table("t"))}, gt(col("t", "b"), num("1")));
  b.group_by.exprs.push_back(col("t", "region"));
  EXPECT_EQ(to_sql(b),
            "SELECT t.region, SUM(t.amount) AS sum_t_amount FROM t WHERE t.b > 1 GROUP BY t.region");
  b.having = gt(call("count", {id("x")}), num("3"));
  EXPECT_EQ(to_sql(b),
            "SELECT t.region, SUM(t.amount) AS sum_t_amount FROM t WHERE t.b > 1 GROUP BY t.region "
            "HAVING count(x) > 3");
}

// HAVING prints even without GROUP BY, and a block with no FROM entries prints no FROM keyword.
TEST(PrinterSelect, HavingWithoutGroupByAndBlockWithoutFrom) {
  AstSelectBlock b = select({item(num("1"))}, {from(table("t"))});
  b.having = id("p");
  EXPECT_EQ(to_sql(b), "SELECT 1 FROM t HAVING p");
  EXPECT_EQ(to_sql(select({item_as(col("T", "c"), "c")})), "SELECT T.c AS c");
  AstSelectBlock empty_group = select({star()}, {from(table("t"))});
  // With an empty group-by list and the default kind, no GROUP BY keyword is printed.
  empty_group.group_by.exprs.clear();
  EXPECT_EQ(to_sql(empty_group), "SELECT * FROM t");
}

// One block is reused: DISTINCT ON is printed first, then replaced by plain DISTINCT plus GROUP BY
// ALL, a named window and QUALIFY.
TEST(PrinterSelect, DistinctWindowQualifyAndWildcardOptions) {
  AstSelectBlock b = select({item(id("a")), item(id("b"))}, {from(table("t"))});
  b.distinct.kind = AstDistinctKind::DistinctOn;
  b.distinct.on.push_back(id("a"));
  EXPECT_EQ(to_sql(b), "SELECT DISTINCT ON (a) a, b FROM t");
  // Replacing the whole AstDistinct also drops the ON list, so no `ON (a)` is left in the second
  // golden.
  b.distinct = AstDistinct{AstDistinctKind::Distinct, {}};
  // Kind All prints `GROUP BY ALL` with no expression list.
  b.group_by.kind = AstGroupByKind::All;
  AstNamedWindow w;
  w.name = AstIdent::plain("w");
  w.spec.partition_by.push_back(id("b"));
  b.windows.push_back(w);
  AstFunctionCall rn;
  rn.name = name("row_number");
  // Setting over to an identifier prints `OVER w`, a reference to the named window, not an inline
  // window spec.
  rn.extras().over = AstIdent::plain("w");
  b.qualify = eq(AstExpr(rn), num("1"));
  EXPECT_EQ(to_sql(b),
            "SELECT DISTINCT a, b FROM t GROUP BY ALL WINDOW w AS (PARTITION BY b) QUALIFY row_number() OVER w = 1");

  // EXCLUDE prints before REPLACE, and each replace entry prints as `expr AS name`.
  AstSelectListItem s = star();
  s.wildcard().options.exclude.push_back(AstIdent::plain("a"));
  s.wildcard().options.replace.push_back(AstWildcardReplace{Box<AstExpr>(plus(id("b"), num("1"))), AstIdent::plain("b")});
  AstSelectListItem qs = qualified_star("base_query");
  EXPECT_EQ(to_sql(select({s, qs})), "SELECT * EXCLUDE (a) REPLACE (b + 1 AS b), base_query.*");

  AstSelectBlock rollup = select({item(id("a"))}, {from(table("t"))});
  rollup.group_by.exprs.push_back(id("a"));
  // The ROLLUP modifier prints as a trailing `WITH ROLLUP` after the grouping expressions.
  rollup.group_by.modifiers.push_back(AstGroupByModifier::Rollup);
  EXPECT_EQ(to_sql(rollup), "SELECT a FROM t GROUP BY a WITH ROLLUP");
}

// Aliases that are not plain names, or that are keywords such as group, come out double-quoted.
// Text that looks like SQL, such as `x FROM t1) --`, therefore stays inside one quoted alias.
TEST(PrinterSelect, AliasesAreQuotedWhenTheyAreNotPlainNames) {
  EXPECT_EQ(to_sql(select({item_as(id("a"), "count_*")})), "SELECT a AS \"count_*\"");
  EXPECT_EQ(to_sql(select({item_as(id("a"), "x FROM t1) --")}, {from(table("t"))})),
            "SELECT a AS \"x FROM t1) --\" FROM t");
  AstSelectListItem quoted = AstSelectListItem::with_alias(id("a"), AstIdent::quoted("Total Sales"));
  EXPECT_EQ(to_sql(quoted), "a AS \"Total Sales\"");
  EXPECT_EQ(to_sql(from(table_as("t", "group"))), "t AS \"group\"");
  // The expected text keeps this dotted table name bare, with no quotes.
  EXPECT_EQ(to_sql(from(table("sales.orders"))), "sales.orders");
}

TEST(PrinterJoins, EveryJoinWording) {
  // One case per operator that takes an ON condition. Each case builds a fresh `a JOIN b ON c`
  // entry and compares the keyword wording.
  const std::vector<std::pair<AstJoinOperator, std::string>> cases = {
      {AstJoinOperator::Inner, "a JOIN b ON c"},
      {AstJoinOperator::LeftOuter, "a LEFT JOIN b ON c"},
      {AstJoinOperator::RightOuter, "a RIGHT JOIN b ON c"},
      {AstJoinOperator::FullOuter, "a FULL JOIN b ON c"},
      {AstJoinOperator::Semi, "a SEMI JOIN b ON c"},
      {AstJoinOperator::LeftSemi, "a LEFT SEMI JOIN b ON c"},
      {AstJoinOperator::RightSemi, "a RIGHT SEMI JOIN b ON c"},
      {AstJoinOperator::Anti, "a ANTI JOIN b ON c"},
      {AstJoinOperator::LeftAnti, "a LEFT ANTI JOIN b ON c"},
      {AstJoinOperator::RightAnti, "a RIGHT ANTI JOIN b ON c"},
      {AstJoinOperator::AsOf, "a ASOF JOIN b ON c"},
  };
  for (const auto& [op, want] : cases) {
    AstFromEntry e = from(table("a"));
    e.joins.push_back(join_on(table("b"), id("c"), op));
    EXPECT_EQ(to_sql(e), want);
  }

  // Operators with no constraint chain on one FROM entry in push order. CROSS, POSITIONAL and
  // OUTER APPLY each print with no ON clause.
  AstFromEntry e = from(table("a"));
  e.joins.push_back(cross_join(table("b")));
  AstJoin pos;
  pos.relation = table("c");
  pos.kind.op = AstJoinOperator::Positional;
  e.joins.push_back(pos);
  AstJoin apply;
  apply.relation = table("d");
  apply.kind.op = AstJoinOperator::OuterApply;
  e.joins.push_back(apply);
  EXPECT_EQ(to_sql(e), "a CROSS JOIN b POSITIONAL JOIN c OUTER APPLY d");

  AstFromEntry u = from(table("a"));
  AstJoin using_join;
  using_join.relation = table("b");
  // The join kind's operator is left at its default here, and the golden shows it printing as
  // plain JOIN. The quoted column "A" keeps its quotes inside USING.
  using_join.kind.constraint = AstJoinUsing{{AstIdent::quoted("A"), AstIdent::plain("b")}};
  u.joins.push_back(using_join);
  AstJoin natural;
  natural.relation = table("c");
  natural.kind.op = AstJoinOperator::LeftOuter;
  // A NATURAL constraint prints as a prefix before the operator words (NATURAL LEFT JOIN) and
  // takes no ON clause.
  natural.kind.constraint = AstJoinNatural{};
  u.joins.push_back(natural);
  EXPECT_EQ(to_sql(u), "a JOIN b USING (\"A\", b) NATURAL LEFT JOIN c");

  AstFromEntry asof = from(table("l"));
  AstJoin aj = join_on(table("r"), eq(col("l", "id"), col("r", "id")), AstJoinOperator::AsOf);
  // asof_left inserts LEFT after ASOF. The match condition prints in parentheses before the ON
  // clause.
  aj.kind.asof_left = true;
  aj.kind.match_condition = bin(col("l", "t"), AstBinaryOperator::GtEq, col("r", "t"));
  asof.joins.push_back(aj);
  EXPECT_EQ(to_sql(asof), "l ASOF LEFT JOIN r MATCH_CONDITION (l.t >= r.t) ON l.id = r.id");
}

// Two equality keys joined by AND print with no parentheses. Two FROM entries in one block are
// separated by a comma.
TEST(PrinterJoins, PartialPushJoinFromShapes) {
  AstFromEntry keyed = from(table("base_query"));
  keyed.joins.push_back(join_on(table("policy_eval"),
                                and_(eq(col("base_query", "k1"), col("policy_eval", "k1")),
                                     eq(col("base_query", "k2"), col("policy_eval", "k2")))));
  EXPECT_EQ(to_sql(keyed),
            "base_query JOIN policy_eval ON base_query.k1 = policy_eval.k1 AND base_query.k2 = policy_eval.k2");
  AstSelectBlock b = select({item(num("1"))}, {from(table("a")), from(table_as("a", "y"))});
  EXPECT_EQ(to_sql(b), "SELECT 1 FROM a, a AS y");
}

TEST(PrinterTableSources, EveryKind) {
  AstSelectBlock inner = select({star()}, {from(table_as("orders", "o"))}, id("f"));
  // Fields are lateral flag, boxed query, alias. With lateral false the subquery prints in
  // parentheses followed by `AS o`.
  AstDerivedTable derived{false, Box<AstQuery>(query(inner)), AstTableAlias{AstIdent::plain("o"), {}}};
  EXPECT_EQ(to_sql(AstTableSource(derived)), "(SELECT * FROM orders AS o WHERE f) AS o");
  derived.lateral = true;
  // Alias columns print directly after the alias name with no space, as `o(x)`.
  derived.alias->columns.push_back(AstIdent::plain("x"));
  EXPECT_EQ(to_sql(AstTableSource(derived)), "LATERAL (SELECT * FROM orders AS o WHERE f) AS o(x)");

  AstFromEntry joined = from(table("b"));
  joined.joins.push_back(join_on(table("c"), id("k")));
  // A nested join prints its whole FROM entry, joins included, in parentheses, followed by the
  // alias.
  AstNestedJoin nj{Box<AstFromEntry>(joined), AstTableAlias{AstIdent::plain("j"), {}}};
  EXPECT_EQ(to_sql(AstTableSource(nj)), "(b JOIN c ON k) AS j");

  // With no alias (nullopt) the table function prints as `TABLE(expr)` and nothing follows it.
  AstTableFunction tf{Box<AstExpr>(call("f", {num("1")})), std::nullopt};
  EXPECT_EQ(to_sql(AstTableSource(tf)), "TABLE(f(1))");

  AstLateralFunction lf{name("generate_series"), {arg(num("1")), arg(id("n"))}, AstTableAlias{AstIdent::plain("g"), {}}};
  EXPECT_EQ(to_sql(AstTableSource(lf)), "LATERAL generate_series(1, n) AS g");

  // The second field (true) adds WITH ORDINALITY, which prints before the alias and its two
  // columns.
  AstUnnest un{{AstArrayLiteral{{num("1"), num("2")}, false}}, true,
               AstTableAlias{AstIdent::plain("u"), {AstIdent::plain("x"), AstIdent::plain("n")}}};
  EXPECT_EQ(to_sql(AstTableSource(un)), "UNNEST([1, 2]) WITH ORDINALITY AS u(x, n)");

  AstNamedTable call_table{name("read_csv"), std::vector<AstFunctionArg>{arg(str("o'k.tsv"))},
                           AstTableAlias{AstIdent::plain("r"), {}}};
  // The single quote inside the string argument is doubled in the output.
  EXPECT_EQ(to_sql(AstTableSource(call_table)), "read_csv('o''k.tsv') AS r");
  // An empty argument vector still prints the parentheses, `f()`, so the name reads as a call and
  // not as a plain table.
  AstNamedTable no_args{name("f"), std::vector<AstFunctionArg>{}, std::nullopt};
  EXPECT_EQ(to_sql(AstTableSource(no_args)), "f()");
}

// Two CTEs print comma-separated before the body; the second CTE's block also carries a HAVING
// clause.
TEST(PrinterQuery, WithCtesAndBodies) {
  AstQuery base = query(select({item(col("t", "a"))}, {from(table("t"))}, gt(col("t", "b"), num("1"))));
  AstSelectBlock policy = select({item_as(num("1"), "__quorvel_partial_push_key")}, {from(table("t"))},
                                 gt(col("t", "b"), num("1")));
  policy.having = gt(call("count", {id("x")}), num("5"));
  AstFromEntry f = from(table("base_query"));
  f.joins.push_back(cross_join(table("policy_eval")));
  AstQuery q = with_ctes({cte("base_query", base), cte("policy_eval", query(policy))},
                         select({qualified_star("base_query")}, {f}));
  EXPECT_EQ(to_sql(q),
            "WITH base_query AS (SELECT t.a FROM t WHERE t.b > 1), policy_eval AS (SELECT 1 AS "
            "__quorvel_partial_push_key FROM t WHERE t.b > 1 HAVING count(x) > 5) SELECT base_query.* FROM "
            "base_query CROSS JOIN policy_eval");

  // rec is a copy, so q keeps its own output. Changing the first CTE's alias columns and the
  // second CTE's materialized flag changes only rec.
  AstQuery rec = q;
  rec.with->recursive = true;
  rec.with->ctes[0].alias.columns.push_back(AstIdent::plain("n"));
  rec.with->ctes[1].materialized = false;
  // The first 77 characters run up to `policy_eva`, which covers RECURSIVE and the `base_query(n)`
  // column list. The next check finds the NOT MATERIALIZED marker.
  EXPECT_EQ(to_sql(rec).substr(0, 77),
            "WITH RECURSIVE base_query(n) AS (SELECT t.a FROM t WHERE t.b > 1), policy_eva");
  EXPECT_NE(to_sql(rec).find("policy_eval AS NOT MATERIALIZED (SELECT"), std::string::npos);
}

// AstOrderByExpr fields are expression, ascending flag, nulls-first flag, USING operator. An
// ascending flag of false prints DESC; nullopt prints no direction.
TEST(PrinterQuery, OrderLimitOffsetFetch) {
  AstQuery q = query(select({item(id("region"))}, {from(table("t"))}));
  q.order_by.push_back(AstOrderByExpr{Box<AstExpr>(id("a")), false, std::nullopt, std::nullopt});
  q.order_by.push_back(AstOrderByExpr{Box<AstExpr>(id("b")), std::nullopt, std::nullopt, std::nullopt});
  q.limit = num("10");
  EXPECT_EQ(to_sql(q), "SELECT region FROM t ORDER BY a DESC, b LIMIT 10");
  // An empty Box clears LIMIT, so only OFFSET and FETCH print in the next golden.
  q.limit = Box<AstExpr>();
  q.offset = AstOffset{Box<AstExpr>(num("5")), AstRowsWord::Rows};
  // The goldens show the AstFetch fields. The first flag picks NEXT over FIRST, then comes the
  // count. The third flag adds PERCENT, the fourth picks ROWS over ROW, and the fifth picks WITH
  // TIES over ONLY. So {false, 3, false, true, false} prints FETCH FIRST 3 ROWS ONLY.
  q.fetch = AstFetch{false, Box<AstExpr>(num("3")), false, true, false};
  EXPECT_EQ(to_sql(q), "SELECT region FROM t ORDER BY a DESC, b OFFSET 5 ROWS FETCH FIRST 3 ROWS ONLY");
  // Changes the OFFSET word to the singular ROW in place, keeping the count 5.
  q.offset->rows = AstRowsWord::Row;
  q.fetch = AstFetch{true, Box<AstExpr>(num("10")), true, false, true};
  EXPECT_EQ(to_sql(q), "SELECT region FROM t ORDER BY a DESC, b OFFSET 5 ROW FETCH NEXT 10 PERCENT ROW WITH TIES");
  q.offset.reset();
  // With no count the quantity is omitted entirely, giving `FETCH FIRST ROW ONLY`.
  q.fetch = AstFetch{false, {}, false, false, false};
  EXPECT_EQ(to_sql(q), "SELECT region FROM t ORDER BY a DESC, b FETCH FIRST ROW ONLY");
  // A nulls-first flag of false prints NULLS LAST after the USING operator; the direction stays
  // unprinted because it is nullopt.
  AstOrderByExpr using_item{Box<AstExpr>(id("a")), std::nullopt, false, AstBinaryOperator::Lt};
  EXPECT_EQ(to_sql(using_item), "a USING < NULLS LAST");
}

// Parentheses around set operands follow binding strength. A left-nested operation of the same
// strength prints bare. A right-nested one is wrapped. INTERSECT binds tighter than UNION, so it
// needs parentheses only when it sits above a UNION.
TEST(PrinterQuery, SetOperationsReadBackTheSameWay) {
  auto sel = [](const char* n) { return AstQueryBody(select({item(id(n))}, {from(table("t"))})); };
  auto setop = [](AstQueryBody l, AstSetOperator op, AstSetQuantifier q, AstQueryBody r) {
    // The left and right operands are boxed separately; op and quantifier print between them.
    return AstQueryBody(AstSetOperation{op, q, Box<AstQueryBody>(std::move(l)), Box<AstQueryBody>(std::move(r))});
  };
  const auto U = AstSetOperator::Union;
  const auto I = AstSetOperator::Intersect;
  const auto All = AstSetQuantifier::All;
  const auto None = AstSetQuantifier::None;
  EXPECT_EQ(to_sql(setop(sel("a"), U, All, sel("b"))), "SELECT a FROM t UNION ALL SELECT b FROM t");
  EXPECT_EQ(to_sql(setop(setop(sel("a"), U, None, sel("b")), U, None, sel("c"))),
            "SELECT a FROM t UNION SELECT b FROM t UNION SELECT c FROM t");
  // UNION on the right of UNION gets parentheses, so the text does not read back as left-nested (a
  // UNION b) UNION c.
  EXPECT_EQ(to_sql(setop(sel("a"), U, None, setop(sel("b"), U, None, sel("c")))),
            "SELECT a FROM t UNION (SELECT b FROM t UNION SELECT c FROM t)");
  // An INTERSECT on the right of UNION already binds tighter, so this prints bare and still reads
  // back as a UNION (b INTERSECT c).
  EXPECT_EQ(to_sql(setop(sel("a"), U, None, setop(sel("b"), I, None, sel("c")))),
            "SELECT a FROM t UNION SELECT b FROM t INTERSECT SELECT c FROM t");
  EXPECT_EQ(to_sql(setop(setop(sel("a"), U, None, sel("b")), I, None, sel("c"))),
            "(SELECT a FROM t UNION SELECT b FROM t) INTERSECT SELECT c FROM t");
  EXPECT_EQ(to_sql(setop(sel("a"), AstSetOperator::Except, AstSetQuantifier::Distinct, sel("b"))),
            "SELECT a FROM t EXCEPT DISTINCT SELECT b FROM t");
  EXPECT_EQ(to_sql(setop(sel("a"), U, AstSetQuantifier::AllByName, sel("b"))),
            "SELECT a FROM t UNION ALL BY NAME SELECT b FROM t");
  // An operand that is a full query with its own LIMIT is parenthesized, so the LIMIT does not
  // apply to the whole UNION.
  AstQuery paren = query(sel("a"));
  paren.limit = num("1");
  EXPECT_EQ(to_sql(setop(AstQueryBody(paren), U, None, sel("b"))), "(SELECT a FROM t LIMIT 1) UNION SELECT b FROM t");

  // Each inner vector is one row; the SQL NULL built by null() prints as the keyword NULL.
  AstValues values{{{num("1"), str("x")}, {num("2"), null()}}};
  EXPECT_EQ(to_sql(AstQueryBody(values)), "VALUES (1, 'x'), (2, NULL)");
  EXPECT_EQ(to_sql(AstQueryBody(AstTableRef{name("t")})), "TABLE t");
}

// A scalar subquery always prints in its own parentheses, so comparing two of them needs no extra
// grouping.
TEST(PrinterQuery, ScalarSubqueryAndFilterWrapperGoldens) {
  EXPECT_EQ(to_sql(scalar_subquery(id("e"), "t")), "(SELECT e FROM t)");
  EXPECT_EQ(to_sql(gt(scalar_subquery(call("sum", {col("a", "x")}), "a"), scalar_subquery(call("sum", {col("b", "y")}), "b"))),
            "(SELECT sum(a.x) FROM a) > (SELECT sum(b.y) FROM b)");

  // IN rewrite golden: a join to a grouped derived table, then the filter in WHERE.
  AstSelectBlock in_block = select({item(id("order_ref")), item_as(call("max", {col("items", "qty")}), "__quorvel_filter_in_metric_3")},
                                   {from(table("items"))});
  in_block.group_by.exprs.push_back(id("order_ref"));
  AstDerivedTable in_sub{false, Box<AstQuery>(query(in_block)), AstTableAlias{AstIdent::plain("in_subquery"), {}}};
  AstFromEntry f = from(table_as("orders", "o"));
  f.joins.push_back(join_on(AstTableSource(in_sub), eq(col("o", "id"), col("in_subquery", "order_ref"))));
  // The filter reads the derived table's metric through one identifier that already holds the
  // dotted text, and the golden shows it printed as is.
  AstSelectBlock outer = select({item(col("o", "id"))}, {f}, gt(id("in_subquery.__quorvel_filter_in_metric_3"), num("100")));
  EXPECT_EQ(to_sql(outer),
            "SELECT o.id FROM orders AS o JOIN (SELECT order_ref, max(items.qty) AS __quorvel_filter_in_metric_3 FROM "
            "items GROUP BY order_ref) AS in_subquery ON o.id = in_subquery.order_ref WHERE "
            "in_subquery.__quorvel_filter_in_metric_3 > 100");
}

// Each statement kind is printed through the AstStatement wrapper. The same AstInsert is changed
// three times to cover the column list, VALUES and DEFAULT VALUES forms.
TEST(PrinterStatement, DataChangingStatements) {
  AstInsert ins;
  ins.table = name("t");
  ins.columns = {AstIdent::plain("x"), AstIdent::plain("y")};
  ins.source = query(select({item(id("a")), item(id("b"))}, {from(table("s"))}));
  EXPECT_EQ(to_sql(AstStatement(ins)), "INSERT INTO t (x, y) SELECT a, b FROM s");
  ins.columns.clear();
  // Clearing the columns removes the column list, and a VALUES body prints directly after the
  // table name.
  ins.source = query(AstQueryBody(AstValues{{{num("1")}}}));
  EXPECT_EQ(to_sql(AstStatement(ins)), "INSERT INTO t VALUES (1)");
  // An empty source Box together with default_values prints DEFAULT VALUES; or_action is inserted
  // verbatim after INSERT OR.
  ins.source = Box<AstQuery>();
  ins.default_values = true;
  ins.or_action = "REPLACE";
  ins.returning.push_back(star());
  EXPECT_EQ(to_sql(AstStatement(ins)), "INSERT OR REPLACE INTO t DEFAULT VALUES RETURNING *");

  AstUpdate up;
  up.target = from(table("t"));
  // AstAssignment fields are target names, tuple flag, value. With the flag false, the single
  // two-part name prints as `t.price`.
  up.assignments.push_back(AstAssignment{{AstQualifiedName{{AstIdent::plain("t"), AstIdent::plain("price")}}}, false, num("3")});
  // With the tuple flag true, the targets print as a parenthesized list `(a, b)` assigned a tuple.
  up.assignments.push_back(AstAssignment{{name("a"), name("b")}, true, AstTuple{{num("1"), num("2")}, false}});
  up.from.push_back(from(table_as("s", "x")));
  up.selection = eq(id("b"), num("2"));
  EXPECT_EQ(to_sql(AstStatement(up)), "UPDATE t SET t.price = 3, (a, b) = (1, 2) FROM s AS x WHERE b = 2");

  AstDelete del;
  del.from = from(table("t"));
  EXPECT_EQ(to_sql(AstStatement(del)), "DELETE FROM t");
  // USING entries print after the target and before WHERE.
  del.using_.push_back(from(table("u")));
  del.selection = eq(col("t", "id"), col("u", "id"));
  EXPECT_EQ(to_sql(AstStatement(del)), "DELETE FROM t USING u WHERE t.id = u.id");

  AstMerge m;
  m.target = table_as("t", "tt");
  m.source = table("s");
  m.on = eq(col("tt", "id"), col("s", "id"));
  AstMergeClause upd;
  upd.match = AstMergeMatch::Matched;
  upd.condition = gt(col("s", "v"), num("0"));
  upd.action = AstMergeUpdate{{AstAssignment{{name("v")}, false, col("s", "v")}}};
  AstMergeClause del_clause;
  // This clause keeps the default match, which the golden shows printing as WHEN MATCHED with no
  // condition.
  del_clause.action = AstMergeDelete{};
  AstMergeClause insert;
  insert.match = AstMergeMatch::NotMatched;
  // Fields are insert columns, values, and a flag; with the flag false this prints `INSERT (id)
  // VALUES (s.id)`.
  insert.action = AstMergeInsert{{AstIdent::plain("id")}, {col("s", "id")}, false};
  AstMergeClause nothing;
  nothing.match = AstMergeMatch::NotMatchedBySource;
  nothing.action = AstMergeDoNothing{};
  // Clauses print in vector order, each starting with WHEN.
  m.clauses = {upd, del_clause, insert, nothing};
  EXPECT_EQ(to_sql(AstStatement(m)),
            "MERGE INTO t AS tt USING s ON tt.id = s.id WHEN MATCHED AND s.v > 0 THEN UPDATE SET v = s.v WHEN "
            "MATCHED THEN DELETE WHEN NOT MATCHED THEN INSERT (id) VALUES (s.id) WHEN NOT MATCHED BY SOURCE THEN "
            "DO NOTHING");

  // A statement of another kind is printed from its stored text exactly, with lowercase keywords
  // kept.
  AstOtherStatement other{AstOtherKind::CreateTable, "create table x (a int)"};
  EXPECT_EQ(to_sql(AstStatement(other)), "create table x (a int)");
}

// A two-CTE wrapper: the input with a violation column, and an aggregate over it, cross-joined
// back so the WHERE calls a function on the aggregate column.
TEST(PrinterQuery, RelationWrapperGolden) {
  AstSelectBlock input = select({item(id("region")), item(id("amount")), item_as(id("V"), "__quorvel_relation_violation")},
                                {from(table("sales"))});
  AstSelectBlock agg = select({item_as(call("bool_or", {col("__quorvel_relation_input", "__quorvel_relation_violation")}),
                                       "__quorvel_batch_violation")},
                              {from(table("__quorvel_relation_input"))});
  AstFromEntry f = from(table("__quorvel_relation_input"));
  f.joins.push_back(cross_join(table("__quorvel_relation_agg")));
  AstSelectBlock body = select({item(col("__quorvel_relation_input", "region")), item(col("__quorvel_relation_input", "amount"))},
                               {f}, call("audit_batch", {col("__quorvel_relation_agg", "__quorvel_batch_violation")}));
  AstQuery q = with_ctes({cte("__quorvel_relation_input", query(input)), cte("__quorvel_relation_agg", query(agg))}, body);
  EXPECT_EQ(to_sql(AstStatement(q)),
            "WITH __quorvel_relation_input AS (SELECT region, amount, V AS __quorvel_relation_violation FROM sales), "
            "__quorvel_relation_agg AS (SELECT bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS "
            "__quorvel_batch_violation FROM __quorvel_relation_input) SELECT __quorvel_relation_input.region, "
            "__quorvel_relation_input.amount FROM __quorvel_relation_input CROSS JOIN __quorvel_relation_agg WHERE "
            "audit_batch(__quorvel_relation_agg.__quorvel_batch_violation)");
}

// debug_dump prints the node kind followed by braces holding its named fields. Child expressions
// and queries appear as their SQL text.
TEST(PrinterDump, NamesKindsAndParts) {
  AstFromEntry joined = from(table("b"));
  joined.joins.push_back(join_on(table("c"), id("k")));
  AstNestedJoin nj{Box<AstFromEntry>(joined), AstTableAlias{AstIdent::plain("j"), {}}};
  EXPECT_EQ(debug_dump(AstTableSource(nj)),
            "NestedJoin { relation: NamedTable { name: b }, joins: [NamedTable { name: c }], alias: j }");
  AstUnnest un{{id("x")}, false, std::nullopt};
  // With the alias nullopt the alias field is left out of the dump entirely.
  EXPECT_EQ(debug_dump(AstTableSource(un)), "Unnest { exprs: [x], with_ordinality: false }");
  AstTableFunction tf{Box<AstExpr>(call("f", {})), AstTableAlias{AstIdent::plain("a"), {AstIdent::plain("c")}}};
  EXPECT_EQ(debug_dump(AstTableSource(tf)), "TableFunction { expr: f(), alias: a(c) }");

  AstQueryBody set(AstSetOperation{AstSetOperator::Except, AstSetQuantifier::All,
                                   Box<AstQueryBody>(AstQueryBody(AstValues{{{num("1")}}})),
                                   Box<AstQueryBody>(AstQueryBody(AstTableRef{name("t")}))});
  // Set-operation sides are shown by body kind: a VALUES body as Values(...), a TABLE reference as
  // Table(name).
  EXPECT_EQ(debug_dump(set), "SetOperation { op: Except, quantifier: All, left: Values(VALUES (1)), right: Table(t) }");
  EXPECT_EQ(debug_dump(AstQueryBody(query(select({star()}, {from(table("t"))})))), "Query(SELECT * FROM t)");
}

}  // namespace
}  // namespace sql_syntax
