#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "printer_test_trees.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/visit.h"

namespace sql_syntax {
namespace {

using namespace test_trees;  // NOLINT

// Every child slot of the trees below holds a marker identifier m01, m02, ... numbered in
// source order. A pre-order walk built on for_each_child must meet all of them, in that
// order: a slot the enumeration misses, or visits out of order, fails the comparison.

std::string mk(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%02d", n);
  return buf;
}
AstExpr m(int n) { return id(mk(n)); }
std::vector<std::string> markers(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(mk(i));
  return out;
}
AstQuery select_marker(int n) { return query(select({item(m(n))})); }

struct Walk {
  std::vector<std::string> idents;
  std::set<size_t> expr_kinds, body_kinds, source_kinds, statement_kinds;
  int blocks = 0, entries = 0, queries = 0;

  void operator()(AstConstNodeRef ref) {
    if (auto* e = std::get_if<const AstExpr*>(&ref)) {
      expr_kinds.insert((*e)->node.index());
      if (auto* i = (*e)->as<AstIdent>()) idents.push_back(i->value);
    } else if (auto* b = std::get_if<const AstQueryBody*>(&ref)) {
      body_kinds.insert((*b)->node.index());
    } else if (auto* s = std::get_if<const AstTableSource*>(&ref)) {
      source_kinds.insert((*s)->node.index());
    } else if (auto* st = std::get_if<const AstStatement*>(&ref)) {
      statement_kinds.insert((*st)->node.index());
    } else if (std::holds_alternative<const AstSelectBlock*>(ref)) {
      ++blocks;
    } else if (std::holds_alternative<const AstFromEntry*>(ref)) {
      ++entries;
    } else if (std::holds_alternative<const AstQuery*>(ref)) {
      ++queries;
    }
    for_each_child(ref, [this](AstConstNodeRef child) { (*this)(child); });
  }
};

Walk walk(AstConstNodeRef root) {
  Walk w;
  w(root);
  return w;
}

// One expression per kind, each with markers m01.. in its slots; the int is the marker count.
std::vector<std::pair<AstExpr, int>> expressions_of_every_kind() {
  std::vector<std::pair<AstExpr, int>> out;
  out.emplace_back(m(1), 1);
  out.emplace_back(col("t", "c"), 0);
  out.emplace_back(num("1"), 0);
  out.emplace_back(plus(m(1), m(2)), 2);
  out.emplace_back(not_(m(1)), 1);
  out.emplace_back(nested(m(1)), 1);
  out.emplace_back(AstIsNull{Box<AstExpr>(m(1)), true}, 1);
  out.emplace_back(AstIsBool{Box<AstExpr>(m(1)), AstTruthValue::False, false}, 1);
  out.emplace_back(AstIsDistinctFrom{Box<AstExpr>(m(1)), Box<AstExpr>(m(2)), false}, 2);
  out.emplace_back(AstInList{Box<AstExpr>(m(1)), {m(2), m(3)}, false}, 3);
  out.emplace_back(AstInSubquery{Box<AstExpr>(m(1)), Box<AstQuery>(select_marker(2)), false}, 2);
  out.emplace_back(AstBetween{Box<AstExpr>(m(1)), false, Box<AstExpr>(m(2)), Box<AstExpr>(m(3))}, 3);
  out.emplace_back(AstLike{AstLikeKind::Like, false, Box<AstExpr>(m(1)), Box<AstExpr>(m(2)), Box<AstExpr>(m(3))}, 3);
  out.emplace_back(AstAnyAll{Box<AstExpr>(m(1)), AstBinaryOperator::Eq, AstQuantifier::Any, Box<AstExpr>(m(2))}, 2);
  out.emplace_back(AstCast{AstCastKind::Cast, Box<AstExpr>(m(1)), AstDataType{"INT"}}, 1);
  out.emplace_back(AstAtTimeZone{Box<AstExpr>(m(1)), Box<AstExpr>(m(2))}, 2);
  out.emplace_back(AstExtract{"YEAR", Box<AstExpr>(m(1))}, 1);
  out.emplace_back(AstCollate{Box<AstExpr>(m(1)), name("C")}, 1);
  out.emplace_back(AstSubscript{Box<AstExpr>(m(1)), false, Box<AstExpr>(m(2)), {}, {}, {}}, 2);
  out.emplace_back(AstSubscript{Box<AstExpr>(m(1)), true, {}, Box<AstExpr>(m(2)), Box<AstExpr>(m(3)), Box<AstExpr>(m(4))}, 4);
  AstStructLiteral st;
  st.fields.push_back(AstStructField{AstIdent::plain("a"), Box<AstExpr>(m(1))});
  st.fields.push_back(AstStructField{AstIdent::plain("b"), Box<AstExpr>(m(2))});
  out.emplace_back(st, 2);
  AstMapLiteral map;
  map.entries.push_back(AstMapEntry{Box<AstExpr>(m(1)), Box<AstExpr>(m(2))});
  map.entries.push_back(AstMapEntry{Box<AstExpr>(m(3)), Box<AstExpr>(m(4))});
  out.emplace_back(map, 4);
  out.emplace_back(AstArrayLiteral{{m(1), m(2)}, false}, 2);
  out.emplace_back(AstTuple{{m(1), m(2)}, false}, 2);
  out.emplace_back(AstInterval{Box<AstExpr>(m(1)), "DAY", ""}, 1);
  out.emplace_back(AstScalarSubquery{Box<AstQuery>(select_marker(1))}, 1);
  out.emplace_back(AstExists{Box<AstQuery>(select_marker(1)), true}, 1);
  AstCase c;
  c.operand = m(1);
  c.conditions = {m(2), m(4)};
  c.results = {m(3), m(5)};
  c.else_result = m(6);
  out.emplace_back(c, 6);

  // f(m01)(m02, n => m03, m04 => m05, * ORDER BY m06) WITHIN GROUP (ORDER BY m07)
  //   FILTER (WHERE m08) OVER (PARTITION BY m09 ORDER BY m10 ROWS BETWEEN m11 PRECEDING AND m12 FOLLOWING)
  AstFunctionCall f;
  f.name = name("f");
  f.extras().parameters = std::vector<AstExpr>{};
  f.extras().parameters->push_back(m(1));
  AstFunctionArgList list;
  list.args.push_back(arg(m(2)));
  AstFunctionArg named;
  named.kind = AstFunctionArgKind::Named;
  named.name = AstIdent::plain("n");
  named.value = Box<AstExpr>(m(3));
  list.args.push_back(named);
  AstFunctionArg expr_named;
  expr_named.kind = AstFunctionArgKind::ExprNamed;
  expr_named.name_expr = m(4);
  expr_named.value = Box<AstExpr>(m(5));
  list.args.push_back(expr_named);
  list.args.push_back(star_arg());
  f.extras().order_by.push_back(AstOrderByExpr{Box<AstExpr>(m(6)), {}, {}, {}});
  f.args = list;
  f.extras().within_group.push_back(AstOrderByExpr{Box<AstExpr>(m(7)), {}, {}, {}});
  f.extras().filter = m(8);
  AstWindowSpec spec;
  spec.partition_by.push_back(m(9));
  spec.order_by.push_back(AstOrderByExpr{Box<AstExpr>(m(10)), {}, {}, {}});
  spec.frame = AstWindowFrame{AstFrameUnits::Rows, AstFrameBound{AstFrameBoundKind::Preceding, Box<AstExpr>(m(11))},
                              AstFrameBound{AstFrameBoundKind::Following, Box<AstExpr>(m(12))}};
  f.extras().over = spec;
  out.emplace_back(f, 12);
  AstFunctionCall sub_call;
  sub_call.name = name("g");
  sub_call.args = AstFunctionArgsSubquery{Box<AstQuery>(select_marker(1))};
  out.emplace_back(sub_call, 1);

  AstGroupingSets gs;
  gs.sets = {{m(1), m(2)}, {m(3)}, {}};
  out.emplace_back(gs, 3);
  out.emplace_back(AstLambda{{AstIdent::plain("x")}, false, Box<AstExpr>(m(1))}, 1);
  out.emplace_back(AstFieldAccess{Box<AstExpr>(m(1)), AstIdent::plain("f")}, 1);
  // [m01 FOR x IN m02 IF m03]
  out.emplace_back(AstListComprehension{Box<AstExpr>(m(1)), {AstIdent::plain("x")}, Box<AstExpr>(m(2)),
                                        Box<AstExpr>(m(3))},
                   3);
  out.emplace_back(AstNamedOperator{Box<AstExpr>(m(1)), {}, "@@", true, Box<AstExpr>(m(2))}, 2);
  return out;
}

TEST(VisitChildren, ReachesEverySlotOfEveryExpressionKindInSourceOrder) {
  std::set<size_t> kinds;
  for (const auto& [e, count] : expressions_of_every_kind()) {
    kinds.insert(e.node.index());
    Walk w = walk(&e);
    EXPECT_EQ(w.idents, markers(count)) << to_sql(e);
  }
  // A new expression kind must be added to the list above (and to the enumeration).
  EXPECT_EQ(kinds.size(), std::variant_size_v<AstExpr::Node>);
}

// WITH c AS (SELECT m01) SELECT DISTINCT ON (m02) m03, m04 AS a, * REPLACE (m05 AS x)
// FROM t1(m06) AS a JOIN (SELECT m07) AS d ON m08 JOIN (t2 JOIN t3 ON m09) AS nj USING (k)
//   NATURAL JOIN TABLE(m10) CROSS JOIN LATERAL f(m11) ASOF JOIN UNNEST(m12, m13)
//   MATCH_CONDITION (m14) ON m15, t4
// WHERE m16 GROUP BY m17, m18 HAVING m19 WINDOW w AS (PARTITION BY m20 ORDER BY m21) QUALIFY m22
// UNION ALL (VALUES (m23, m24), (m25)) INTERSECT TABLE t
// ORDER BY m26 LIMIT m27 OFFSET m28 FETCH FIRST m29 ROWS ONLY
AstStatement every_query_part() {
  AstSelectBlock b;
  b.distinct = AstDistinct{AstDistinctKind::DistinctOn, {m(2)}};
  b.projection.push_back(item(m(3)));
  b.projection.push_back(item_as(m(4), "a"));
  AstSelectListItem s = star();
  s.wildcard().options.replace.push_back(AstWildcardReplace{Box<AstExpr>(m(5)), AstIdent::plain("x")});
  b.projection.push_back(s);

  AstFromEntry e;
  e.relation = AstNamedTable{name("t1"), std::vector<AstFunctionArg>{arg(m(6))}, AstTableAlias{AstIdent::plain("a"), {}}};
  e.joins.push_back(join_on(AstDerivedTable{false, Box<AstQuery>(select_marker(7)), AstTableAlias{AstIdent::plain("d"), {}}}, m(8)));
  AstFromEntry inner = from(table("t2"));
  inner.joins.push_back(join_on(table("t3"), m(9)));
  AstJoin nj;
  nj.relation = AstNestedJoin{Box<AstFromEntry>(inner), AstTableAlias{AstIdent::plain("nj"), {}}};
  nj.kind.constraint = AstJoinUsing{{AstIdent::plain("k")}};
  e.joins.push_back(nj);
  AstJoin natural;
  natural.relation = AstTableFunction{Box<AstExpr>(m(10)), std::nullopt};
  natural.kind.constraint = AstJoinNatural{};
  e.joins.push_back(natural);
  AstJoin cross;
  cross.relation = AstLateralFunction{name("f"), {arg(m(11))}, std::nullopt};
  cross.kind.op = AstJoinOperator::Cross;
  e.joins.push_back(cross);
  AstJoin asof = join_on(AstUnnest{{m(12), m(13)}, false, std::nullopt}, m(15), AstJoinOperator::AsOf);
  asof.kind.match_condition = m(14);
  e.joins.push_back(asof);
  b.from.push_back(e);
  b.from.push_back(from(table("t4")));
  b.selection = m(16);
  b.group_by.exprs = {m(17), m(18)};
  b.having = m(19);
  AstNamedWindow w;
  w.name = AstIdent::plain("w");
  w.spec.partition_by.push_back(m(20));
  w.spec.order_by.push_back(AstOrderByExpr{Box<AstExpr>(m(21)), {}, {}, {}});
  b.windows.push_back(w);
  b.qualify = m(22);

  AstQuery values_query = query(AstQueryBody(AstValues{{{m(23), m(24)}, {m(25)}}}));
  AstQueryBody union_body(AstSetOperation{AstSetOperator::Union, AstSetQuantifier::All, Box<AstQueryBody>(AstQueryBody(b)),
                                          Box<AstQueryBody>(AstQueryBody(values_query))});
  AstQueryBody top(AstSetOperation{AstSetOperator::Intersect, AstSetQuantifier::None, Box<AstQueryBody>(union_body),
                                   Box<AstQueryBody>(AstQueryBody(AstTableRef{name("t")}))});
  AstQuery q = query(top);
  AstCommonTableExpr c;
  c.alias.name = AstIdent::plain("c");
  c.query = select_marker(1);
  q.with = AstWith{false, {c}};
  q.order_by.push_back(AstOrderByExpr{Box<AstExpr>(m(26)), {}, {}, {}});
  q.limit = m(27);
  q.offset = AstOffset{Box<AstExpr>(m(28)), AstRowsWord::None};
  q.fetch = AstFetch{false, Box<AstExpr>(m(29)), false, true, false};
  return q;
}

TEST(VisitChildren, ReachesEveryClauseBodyTableSourceAndJoinOfAQuery) {
  const AstStatement stmt = every_query_part();
  Walk w = walk(&stmt);
  EXPECT_EQ(w.idents, markers(29)) << to_sql(stmt);
  EXPECT_EQ(w.body_kinds.size(), std::variant_size_v<AstQueryBody::Node>);
  EXPECT_EQ(w.source_kinds.size(), std::variant_size_v<AstTableSource::Node>);
  static_assert(std::variant_size_v<AstJoinConstraint> == 4, "add the new join constraint to every_query_part");
  EXPECT_EQ(w.blocks, 3);   // the CTE's SELECT, the outer block, the derived table's SELECT
  EXPECT_EQ(w.entries, 3);  // two FROM entries and the nested join's entry
}

std::vector<std::pair<AstStatement, int>> statements_of_every_kind() {
  std::vector<std::pair<AstStatement, int>> out;
  out.emplace_back(select_marker(1), 1);

  AstInsert ins;  // INSERT INTO t SELECT m01 RETURNING m02
  ins.table = name("t");
  ins.source = select_marker(1);
  ins.returning.push_back(item(m(2)));
  out.emplace_back(ins, 2);

  // UPDATE t JOIN u ON m01 SET a = m02, (b, c) = m03 FROM s JOIN r ON m04 WHERE m05 RETURNING m06
  AstUpdate up;
  up.target = from(table("t"));
  up.target.joins.push_back(join_on(table("u"), m(1)));
  up.assignments.push_back(AstAssignment{{name("a")}, false, m(2)});
  up.assignments.push_back(AstAssignment{{name("b"), name("c")}, true, m(3)});
  AstFromEntry s = from(table("s"));
  s.joins.push_back(join_on(table("r"), m(4)));
  up.from.push_back(s);
  up.selection = m(5);
  up.returning.push_back(item(m(6)));
  out.emplace_back(up, 6);

  // DELETE FROM t USING u(m01) WHERE m02 RETURNING m03
  AstDelete del;
  del.from = from(table("t"));
  del.using_.push_back(from(AstNamedTable{name("u"), std::vector<AstFunctionArg>{arg(m(1))}, std::nullopt}));
  del.selection = m(2);
  del.returning.push_back(item(m(3)));
  out.emplace_back(del, 3);

  // MERGE INTO t(m01) USING (SELECT m02) AS s ON m03 WHEN MATCHED AND m04 THEN UPDATE SET a = m05
  // WHEN NOT MATCHED AND m06 THEN INSERT VALUES (m07, m08) WHEN MATCHED THEN DELETE ... DO NOTHING
  AstMerge mg;
  mg.target = AstNamedTable{name("t"), std::vector<AstFunctionArg>{arg(m(1))}, std::nullopt};
  mg.source = AstDerivedTable{false, Box<AstQuery>(select_marker(2)), AstTableAlias{AstIdent::plain("s"), {}}};
  mg.on = m(3);
  AstMergeClause upd;
  upd.condition = m(4);
  upd.action = AstMergeUpdate{{AstAssignment{{name("a")}, false, m(5)}}};
  AstMergeClause insert;
  insert.match = AstMergeMatch::NotMatched;
  insert.condition = m(6);
  insert.action = AstMergeInsert{{}, {m(7), m(8)}, false};
  AstMergeClause del_clause;
  del_clause.action = AstMergeDelete{};
  AstMergeClause nothing;
  nothing.action = AstMergeDoNothing{};
  mg.clauses = {upd, insert, del_clause, nothing};
  static_assert(std::variant_size_v<AstMergeAction> == 4, "add the new MERGE action here");
  out.emplace_back(mg, 8);

  out.emplace_back(AstOtherStatement{AstOtherKind::Drop, "DROP TABLE m01"}, 0);
  return out;
}

TEST(VisitChildren, ReachesEverySlotOfEveryStatementKind) {
  std::set<size_t> kinds;
  for (const auto& [s, count] : statements_of_every_kind()) {
    kinds.insert(s.node.index());
    Walk w = walk(&s);
    EXPECT_EQ(w.idents, markers(count)) << to_sql(s);
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<AstStatement::Node>);
}

TEST(VisitChildren, DirectChildrenAreTheOwnedNodesNotTheirDescendants) {
  AstSelectBlock b = select({item(m(1))}, {from(table("a")), from(table("b"))}, and_(m(2), m(3)));
  std::vector<size_t> kinds;
  std::vector<const void*> ptrs;
  for_each_child(AstConstNodeRef(&std::as_const(b)), [&](AstConstNodeRef c) {
    kinds.push_back(c.index());
    std::visit([&](auto* p) { ptrs.push_back(p); }, c);
  });
  // m01, FROM a, FROM b, WHERE (the AND itself, not its operands)
  const std::vector<size_t> want = {6, 4, 4, 6};
  EXPECT_EQ(kinds, want);
  ASSERT_EQ(ptrs.size(), 4u);
  EXPECT_EQ(ptrs[0], &b.projection[0].expr);
  EXPECT_EQ(ptrs[1], &b.from[0]);
  EXPECT_EQ(ptrs[2], &b.from[1]);
  EXPECT_EQ(ptrs[3], b.selection.get());

  AstFromEntry e = from(table("a"));
  e.joins.push_back(join_on(table("b"), m(1)));
  ptrs.clear();
  for_each_child(AstConstNodeRef(&std::as_const(e)), [&](AstConstNodeRef c) { std::visit([&](auto* p) { ptrs.push_back(p); }, c); });
  ASSERT_EQ(ptrs.size(), 3u);
  EXPECT_EQ(ptrs[0], &e.relation);
  EXPECT_EQ(ptrs[1], &e.joins[0].relation);
  EXPECT_EQ(ptrs[2], e.joins[0].kind.on());
}

TEST(VisitChildren, MutableEnumerationReachesTheSameSlotsAndAllowsReplacement) {
  AstStatement stmt = every_query_part();
  int renamed = 0;
  std::function<void(AstNodeRef)> rename = [&](AstNodeRef ref) {
    if (auto* e = std::get_if<AstExpr*>(&ref)) {
      if (auto* i = (*e)->as<AstIdent>()) {
        std::string value = i->value;
        **e = AstCompoundIdent{{AstIdent::plain("q"), AstIdent::plain(std::move(value))}};
        ++renamed;
        return;
      }
    }
    for_each_child(ref, rename);
  };
  rename(&stmt);
  EXPECT_EQ(renamed, 29);
  const std::string sql = to_sql(stmt);
  for (const auto& name : markers(29)) {
    EXPECT_NE(sql.find("q." + name), std::string::npos) << name;
  }
}

TEST(VisitDescendants, PreOrderMatchesTheRecursiveWalk) {
  const AstStatement stmt = every_query_part();
  std::vector<std::string> seen;
  int nodes = 0;
  for_each_descendant(AstConstNodeRef(&stmt), [&](AstConstNodeRef ref) {
    ++nodes;
    if (auto* e = std::get_if<const AstExpr*>(&ref)) {
      if (auto* i = (*e)->as<AstIdent>()) seen.push_back(i->value);
    }
    return true;
  });
  EXPECT_EQ(seen, markers(29));
  EXPECT_GT(nodes, 29);
}

TEST(VisitDescendants, FalseSkipsTheChildren) {
  const AstStatement stmt = every_query_part();
  std::vector<std::string> seen;
  for_each_descendant(AstConstNodeRef(&stmt), [&](AstConstNodeRef ref) {
    if (auto* e = std::get_if<const AstExpr*>(&ref)) {
      if (auto* i = (*e)->as<AstIdent>()) seen.push_back(i->value);
    }
    // Do not enter subqueries (the statement's own query is the root's child, entered).
    if (auto* q = std::get_if<const AstQuery*>(&ref)) return *q == std::get_if<AstQuery>(&stmt.node);
    return true;
  });
  // m01 (CTE), m07 (derived table) and the VALUES query's m23..m25 sit in subqueries.
  std::vector<std::string> want;
  for (const auto& name : markers(29)) {
    if (name != "m01" && name != "m07" && name != "m23" && name != "m24" && name != "m25") want.push_back(name);
  }
  EXPECT_EQ(seen, want);
}

TEST(VisitDescendants, ContinuesIntoANodeReplacedDuringTheVisit) {
  AstStatement stmt = query(select({item(m(1)), item(m(3))}));
  std::vector<std::string> seen;
  for_each_descendant(AstNodeRef(&stmt), [&](AstNodeRef ref) {
    if (auto* e = std::get_if<AstExpr*>(&ref)) {
      if (auto* i = (*e)->as<AstIdent>()) {
        seen.push_back(i->value);
        if (i->value == "m01") **e = AstExpr(AstScalarSubquery{Box<AstQuery>(select_marker(2))});
      }
    }
    return true;
  });
  EXPECT_EQ(seen, markers(3));
  EXPECT_EQ(to_sql(stmt), "SELECT (SELECT m02), m03");
}

TEST(VisitDescendants, WalksAHundredThousandOperandChainOnASmallStack) {
  size_t identifiers = 0;
  run_on_small_stack([&] {
    AstExpr chain = id("c");
    for (int i = 1; i < 100000; ++i) chain = and_(std::move(chain), id("c"));
    for_each_descendant(AstConstNodeRef(&chain), [&](AstConstNodeRef ref) {
      if (auto* e = std::get_if<const AstExpr*>(&ref); e && (*e)->kind() == AstExprKind::Identifier) ++identifiers;
      return true;
    });
  });
  EXPECT_EQ(identifiers, 100000u);
}

}  // namespace
}  // namespace sql_syntax
