/*
 * Checks how parse_query_to_ir lowers one SQL statement into a QueryIr variant. Plain SELECT
 * blocks become a Select whose clauses are kept as text pieces. INSERT … SELECT and UPDATE get
 * their own alternatives, and every other statement becomes a Passthrough tagged with a kind
 * string. The helpers unwrap results with EXPECT rather than ASSERT, so one bad case is reported
 * and the other cases still run. Failures are checked by exact error or by message prefix.
 */
#include "quorvel-core/sql/ir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::sql {
namespace {

using Texts = std::vector<std::string>;

// Records a failure naming the SQL and its error text, then moves the lowered IR out of the
// result.
QueryIr lower_ok(const std::string& sql) {
  auto ir = parse_query_to_ir(sql);
  EXPECT_TRUE(ir.ok()) << sql << ": " << (ir.ok() ? "" : ir.error().to_string());
  return std::move(ir).value();
}

// get_if yields null when the IR holds another alternative; that case is reported as a failure.
const QuorvelSelect& select_of(const QueryIr& ir) {
  const auto* select = std::get_if<QueryIr::Select>(&ir.value);
  EXPECT_NE(select, nullptr);
  return select->select;
}

// Besides the kind, checks that a passthrough keeps the input text verbatim. It returns an empty
// kind when the IR is not a passthrough, so the caller's comparison fails instead of reading a
// null pointer.
std::string passthrough_kind(const std::string& sql) {
  const QueryIr ir = lower_ok(sql);
  const auto* pass = std::get_if<QueryIr::Passthrough>(&ir.value);
  EXPECT_NE(pass, nullptr) << sql;
  if (pass == nullptr) return {};
  EXPECT_EQ(pass->sql, sql);
  return pass->kind;
}

TEST(QueryIr, SelectFields) {
  const std::string sql =
      "WITH \"C\" AS (SELECT 1) SELECT DISTINCT t.a, b AS \"B\", * FROM t AS x JOIN u ON x.id = u.id "
      "WHERE a > 1 GROUP BY a, b HAVING count(*) > 2 ORDER BY a DESC, b LIMIT 10 OFFSET 5";
  const QueryIr ir = lower_ok(sql);
  const QuorvelSelect& s = select_of(ir);
  // The star counts as a projection item of its own, next to the two named expressions.
  ASSERT_EQ(s.projection.size(), 3u);
  EXPECT_EQ(s.projection[0], (ProjectionItem{ExprRef{"t.a"}, std::nullopt}));
  // The alias is stored unquoted: "B" in the SQL becomes B.
  EXPECT_EQ(s.projection[1], (ProjectionItem{ExprRef{"b"}, std::string("B")}));
  EXPECT_EQ(s.projection[2], (ProjectionItem{ExprRef{"*"}, std::nullopt}));
  ASSERT_EQ(s.from.size(), 1u);
  EXPECT_EQ(s.from[0].relation, "t");
  EXPECT_EQ(s.from[0].alias, std::optional<std::string>("x"));
  // One FROM entry lists its base table (with its alias) and then every joined table; the ON text
  // is kept on the join.
  EXPECT_EQ(s.from[0].tables, (std::vector<TableRef>{{"t", "x"}, {"u", std::nullopt}}));
  EXPECT_EQ(s.from[0].joins, (std::vector<JoinRef>{{"u", "x.id = u.id"}}));
  EXPECT_EQ(s.selection, std::optional<ExprRef>(ExprRef{"a > 1"}));
  EXPECT_EQ(s.having, std::optional<ExprRef>(ExprRef{"count(*) > 2"}));
  EXPECT_EQ(s.group_by, (std::vector<ExprRef>{{"a"}, {"b"}}));
  // ORDER BY is one text that includes its keyword, unlike GROUP BY, which is split into one
  // ExprRef per key.
  EXPECT_EQ(s.order_by, (Texts{"ORDER BY a DESC, b"}));
  EXPECT_EQ(s.limit, std::optional<ExprRef>(ExprRef{"10"}));
  EXPECT_EQ(s.ctes, (Texts{"C"}));
  EXPECT_EQ(s.sql, sql);
  EXPECT_EQ(ir.sql(), sql);
  EXPECT_TRUE(s.distinct);
  // visible_tables prefers the alias (x for t), while direct_base_tables names the underlying
  // relations (t, u).
  EXPECT_EQ(s.visible_tables(), (Texts{"x", "u"}));
  EXPECT_EQ(s.direct_base_tables(), (Texts{"t", "u"}));
  EXPECT_EQ(ir.direct_base_tables(), (Texts{"t", "u"}));
}

TEST(QueryIr, PassthroughKinds) {
  // rfind(prefix, 0) == 0 checks only that the kind starts with "query::", leaving the rest of the
  // tag free.
  EXPECT_EQ(passthrough_kind("SELECT a FROM t1 UNION SELECT a FROM t2").rfind("query::", 0), 0u);
  EXPECT_EQ(passthrough_kind("(SELECT a FROM t1)").rfind("query::", 0), 0u);
  EXPECT_EQ(passthrough_kind("VALUES (1)").rfind("query::", 0), 0u);
  EXPECT_EQ(passthrough_kind("INSERT INTO t VALUES (1)"), "insert");
  // An INSERT whose source is a set operation stays an "insert" passthrough rather than an
  // InsertSelect.
  EXPECT_EQ(passthrough_kind("INSERT INTO t SELECT 1 UNION SELECT 2"), "insert");
  EXPECT_EQ(passthrough_kind("DELETE FROM t WHERE a = 1"), "delete");
  EXPECT_EQ(passthrough_kind("COPY t TO 'x.csv'"), "copy");
  EXPECT_EQ(passthrough_kind("CREATE TABLE t (a INT)"), "create_table");
  // CREATE TABLE … AS maps to the same kind as a plain CREATE TABLE.
  EXPECT_EQ(passthrough_kind("CREATE TABLE t AS SELECT 1"), "create_table");
  EXPECT_EQ(passthrough_kind("DROP TABLE t"), "drop");
  EXPECT_EQ(passthrough_kind("EXPLAIN SELECT 1"), "explain");
  EXPECT_EQ(passthrough_kind("MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE"), "other");
  EXPECT_EQ(passthrough_kind("CREATE VIEW v AS SELECT 1"), "other");
  // A passthrough contributes no base tables.
  EXPECT_TRUE(lower_ok("DROP TABLE t").direct_base_tables().empty());
}

TEST(QueryIr, InsertSelectKeepsTheWholeText) {
  const std::string sql = "INSERT INTO \"Main\".t (a, \"B\") SELECT x, y FROM s";
  const QueryIr ir = lower_ok(sql);
  const auto* insert = std::get_if<QueryIr::InsertSelect>(&ir.value);
  ASSERT_NE(insert, nullptr);
  // The target keeps its quoted qualifier as written, while the column names are unquoted.
  EXPECT_EQ(insert->table, (TableRef{"\"Main\".t", std::nullopt}));
  EXPECT_EQ(insert->columns, (Texts{"a", "B"}));
  // The source's sql is the whole INSERT statement, not only its SELECT part.
  EXPECT_EQ(insert->source->sql, sql);
  EXPECT_EQ(insert->sql, sql);
  // The source's tables come before the written target.
  EXPECT_EQ(ir.direct_base_tables(), (Texts{"s", "\"Main\".t"}));
}

TEST(QueryIr, InsertWithoutSourceFails) {
  auto ir = parse_query_to_ir("INSERT INTO t DEFAULT VALUES");
  ASSERT_FALSE(ir.ok());
  EXPECT_EQ(ir.error().to_string(), "unsupported query form: insert without source query");
}

TEST(QueryIr, UpdateOrderAndFields) {
  // A tuple assignment keeps its left side as one text, "(b, c)", with the matching right side
  // "(2, 3)".
  const std::string sql = "UPDATE t AS x SET a = 1, (b, c) = (2, 3) FROM u JOIN v ON u.id = v.id WHERE x.id = u.id";
  const QueryIr ir = lower_ok(sql);
  const auto* update = std::get_if<QueryIr::Update>(&ir.value);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->target, (TableRef{"t", "x"}));
  EXPECT_EQ(update->assignments,
            (std::vector<Assignment>{{"a", ExprRef{"1"}}, {"(b, c)", ExprRef{"(2, 3)"}}}));
  // u JOIN v forms a single FROM entry; v is reached through that entry's joins.
  ASSERT_EQ(update->from.size(), 1u);
  EXPECT_EQ(update->from[0].relation, "u");
  EXPECT_EQ(update->selection, std::optional<ExprRef>(ExprRef{"x.id = u.id"}));
  EXPECT_EQ(update->sql, sql);
  // Target first, then the FROM entry's relation and its joins: t, u, v.
  EXPECT_EQ(ir.direct_base_tables(), (Texts{"t", "u", "v"}));
}

TEST(QueryIr, UnloweredSources) {
  // A joined UNNEST keeps its join but is no table; as the base of an entry it fails.
  const QueryIr ir = lower_ok("SELECT * FROM t1 JOIN UNNEST([1, 2]) AS u(x) ON true");
  const QuorvelSelect& s = select_of(ir);
  // UNNEST is absent from tables, while its text is still kept as the join's relation.
  EXPECT_EQ(s.from[0].tables, (std::vector<TableRef>{{"t1", std::nullopt}}));
  ASSERT_EQ(s.from[0].joins.size(), 1u);
  EXPECT_EQ(s.from[0].joins[0].relation, "UNNEST([1, 2]) AS u(x)");
  EXPECT_EQ(s.from[0].joins[0].constraint, std::optional<std::string>("true"));

  auto failed = parse_query_to_ir("SELECT * FROM UNNEST([1, 2])");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string().rfind("unsupported query form: table factor ", 0), 0u);

  // The UPDATE's FROM is lowered before its target, so its error wins.
  auto update = parse_query_to_ir("UPDATE t SET a = 1 FROM UNNEST([1])");
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().to_string().rfind("unsupported query form: table factor ", 0), 0u);
}

TEST(QueryIr, DerivedTablesAndCalledNames) {
  const QueryIr ir = lower_ok("SELECT * FROM (SELECT a FROM t) AS d, read_csv('x.csv') AS r");
  const QuorvelSelect& s = select_of(ir);
  // Each entry is visible under its alias, whether it is a derived table or a table function.
  EXPECT_EQ(s.visible_tables(), (Texts{"d", "r"}));
  // A derived table's base text is the parenthesised subquery; a table function contributes only
  // its called name.
  EXPECT_EQ(s.direct_base_tables(), (Texts{"(SELECT a FROM t)", "read_csv"}));
}

TEST(QueryIr, JoinConstraints) {
  const QueryIr ir = lower_ok(
      "SELECT * FROM a JOIN b USING (\"A\", b) NATURAL JOIN c CROSS JOIN d LEFT JOIN e ON a.x = e.x "
      "SEMI JOIN f ON a.y = f.y");
  const QuorvelSelect& s = select_of(ir);
  std::vector<std::optional<std::string>> constraints;
  for (const JoinRef& join : s.from[0].joins) constraints.push_back(join.constraint);
  // USING drops the identifier quotes, NATURAL is kept as a word, and CROSS JOIN has no constraint
  // (nullopt). SEMI JOIN keeps its ON text like LEFT JOIN.
  EXPECT_EQ(constraints, (std::vector<std::optional<std::string>>{
                             "USING (A, b)", "NATURAL", std::nullopt, "a.x = e.x", "a.y = f.y"}));
}

TEST(QueryIr, DistinctKinds) {
  // DISTINCT ON counts as distinct; an explicit ALL does not.
  EXPECT_TRUE(select_of(lower_ok("SELECT DISTINCT ON (a) a, b FROM t")).distinct);
  EXPECT_FALSE(select_of(lower_ok("SELECT ALL a FROM t")).distinct);
  EXPECT_FALSE(select_of(lower_ok("SELECT a FROM t")).distinct);
}

TEST(QueryIr, AggregationIgnoresHavingAndGroupByAll) {
  const auto registry = sql::AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  // GROUP BY ALL without an aggregate call is not aggregation, and neither is HAVING without one.
  // By contrast, any explicit GROUP BY key makes the block aggregating.
  EXPECT_FALSE(select_of(lower_ok("SELECT a FROM t GROUP BY ALL")).is_aggregation_with(registry));
  EXPECT_TRUE(select_of(lower_ok("SELECT a, count(*) FROM t GROUP BY ALL")).is_aggregation_with(registry));
  EXPECT_FALSE(select_of(lower_ok("SELECT a FROM t HAVING a > 1")).is_aggregation_with(registry));
  EXPECT_TRUE(select_of(lower_ok("SELECT a FROM t GROUP BY a")).is_aggregation_with(registry));
  EXPECT_FALSE(select_of(lower_ok("SELECT DISTINCT a FROM t")).is_aggregation_with(registry));
  // A windowed call alone does not aggregate, but an aggregate nested inside a window function's
  // arguments does (sum(count(*)) OVER ()).
  EXPECT_FALSE(select_of(lower_ok("SELECT count(*) OVER () FROM t")).is_aggregation_with(registry));
  EXPECT_TRUE(select_of(lower_ok("SELECT sum(count(*)) OVER () FROM t")).is_aggregation_with(registry));
  EXPECT_TRUE(select_of(lower_ok("SELECT CAST(sum(a) AS INT) FROM t")).is_aggregation_with(registry));
  // A text that does not parse back alone counts as not aggregating.
  QuorvelSelect s;
  // Each projection text is parsed separately. The unbalanced "sum(a" and the star give false, and
  // adding "1 + max(b)" is enough to turn the result true.
  s.projection.push_back(ProjectionItem{ExprRef{"sum(a"}, std::nullopt});
  s.projection.push_back(ProjectionItem{ExprRef{"*"}, std::nullopt});
  EXPECT_FALSE(s.is_aggregation_with(registry));
  s.projection.push_back(ProjectionItem{ExprRef{"1 + max(b)"}, std::nullopt});
  EXPECT_TRUE(s.is_aggregation_with(registry));
}

TEST(QueryIr, ParseErrorsPassThrough) {
  auto two = parse_query_to_ir("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.ok());
  // Two statements map to the single-statement error value itself, not to a generic parse error.
  EXPECT_EQ(two.error(), ParseError::expected_single_statement());
  auto bad = parse_query_to_ir("SELECT FROM WHERE");
  ASSERT_FALSE(bad.ok());
  // Syntax errors surface with the "SQL parse error: " prefix rather than as an unsupported-form
  // error.
  EXPECT_EQ(bad.error().to_string().rfind("SQL parse error: ", 0), 0u);
}

}  // namespace
}  // namespace quorvel::sql
