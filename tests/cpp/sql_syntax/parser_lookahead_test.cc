// The parser decides after each operand, from the next token or two, whether an operator,
// a call, a further name part or a postfix operator follows; it looks a few tokens past the
// end of the text without bounds checks (the token list carries End tokens there); and it
// builds nodes in the slots that keep them, so a failure midway must leave a tree that is
// still safely destroyed. These tests hold those edges.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "parser_test_support.h"

namespace sql_syntax::testing {
namespace {

struct ShapeCase {
  const char* expr;
  Grammar grammar;
  const char* shape;
};

TEST(OperandContinuation, NameFollowedByEachKindOfToken) {
  const ShapeCase cases[] = {
      {"a.b", Grammar::DuckDb, "a.b"},
      {"a.b, 1", Grammar::DuckDb, "a.b"},
      {"a.b(1)", Grammar::DuckDb, "(Call a.b [1])"},
      {"a.b.c", Grammar::DuckDb, "a.b.c"},
      {"a.b::INT", Grammar::DuckDb, "(ColonCast a.b INT)"},
      {"a.b[1]", Grammar::DuckDb, "(Index a.b 1)"},
      {"a.b + 1 * 2", Grammar::DuckDb, "(+ a.b (* 1 2))"},
      {"a.b AND c OR d", Grammar::DuckDb, "(Or (And a.b c) d)"},
      {"a.b IS NOT NULL", Grammar::DuckDb, "(IsNotNull a.b)"},
      {"a.b NOT IN (1, 2)", Grammar::DuckDb, "(NotIn a.b [1 2])"},
      {"a.b NOT LIKE 'x%'", Grammar::DuckDb, "(NotLike a.b 'x%')"},
      {"a.b NOT BETWEEN 1 AND 2", Grammar::DuckDb, "(NotBetween a.b 1 2)"},
      {"a.b AT TIME ZONE 'UTC'", Grammar::DuckDb, "(AtTimeZone a.b 'UTC')"},
      {"a.b COLLATE nocase", Grammar::DuckDb, "(Collate a.b nocase)"},
      {"a.b = ANY (SELECT 1)", Grammar::PostgreSql, "(Any = a.b (Subquery (Select 1)))"},
      {"a.b == ALL (SELECT 1)", Grammar::DuckDb, "(All = a.b (Subquery (Select 1)))"},
      {"a.b == 1 = c", Grammar::DuckDb, "(= (= a.b 1) c)"},
      {"a.b -> 'k'", Grammar::DuckDb, "(-> a.b 'k')"},
      {"a.b -> 'k'", Grammar::PostgreSql, "(-> a.b 'k')"},
      {"a.b ->> 'k' = 'v'", Grammar::PostgreSql, "(= (->> a.b 'k') 'v')"},
      {"a.b ~ 'x'", Grammar::PostgreSql, "(~ a.b 'x')"},
      {"a.b // 2", Grammar::DuckDb, "(// a.b 2)"},
      {"a.b ** 2", Grammar::DuckDb, "(^ a.b 2)"},
      {"1 + 2 * 3 - 4", Grammar::Generic, "(- (+ 1 (* 2 3)) 4)"},
      {"'x' || 'y' = 'xy'", Grammar::Generic, "(= (|| 'x' 'y') 'xy')"},
      {"NOT a.b = 1", Grammar::Generic, "(Not (= a.b 1))"},
      {"-a.b[1]::INT", Grammar::DuckDb, "(Neg (ColonCast (Index a.b 1) INT))"},
      {"f(x) FILTER (WHERE x > 1) + 1", Grammar::DuckDb, "(+ (Call f [x] filter=(> x 1)) 1)"},
      {"f(x ORDER BY y) OVER w", Grammar::DuckDb, "(Call f [x (OrderBy y)] over=w)"},
      {"user", Grammar::PostgreSql, "(Call user noargs)"},
      {"user.id", Grammar::PostgreSql, "user.id"},
  };
  for (const ShapeCase& c : cases) EXPECT_EQ(expr_shape(c.expr, c.grammar), c.shape) << c.expr;
}

TEST(OperandContinuation, WordsThatStartNoOperatorEndTheOperand) {
  // NOT and AT start an operator only together with the words after them.
  const std::pair<const char*, const char*> ended[] = {{"a NOT", "NOT"}, {"a AT", "AT"}, {"a AT TIME", "AT"}};
  for (const auto& [expr, word] : ended) {
    EXPECT_EQ(parse_failure("SELECT " + std::string(expr)), unexpected_token_at(10, "end of statement", word)) << expr;
  }
  EXPECT_EQ(expr_shape("a x"), "a");
}

TEST(Lookahead, TextEndingWhereTheParserLooksAhead) {
  struct Case {
    const char* sql;
    std::optional<SyntaxError> error;  // none: the text parses
  };
  const Case cases[] = {
      {"SELECT a.", unexpected_token_at(9, "end of statement", ".")},
      {"SELECT a.b.", unexpected_token_at(11, "end of statement", ".")},
      {"SELECT f(", unexpected_token_at(10, "an expression", "EOF")},
      {"SELECT a NOT", unexpected_token_at(10, "end of statement", "NOT")},
      {"SELECT a AT TIME", unexpected_token_at(10, "end of statement", "AT")},
      // DuckDB reads neither ANY nor CAST as a column name.
      {"SELECT a = ANY", unexpected_token_at(12, "an expression", "ANY")},
      {"SELECT CAST", unexpected_token_at(8, "an expression", "CAST")},
      {"SELECT x IS", unexpected_token_at(12, "NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM", "EOF")},
      {"SELECT * FROM t NATURAL", unexpected_token_at(17, "end of statement", "NATURAL")},
      {"SELECT * FROM t LEFT OUTER", unexpected_token_at(17, "end of statement", "LEFT")},
      {"SELECT * FROM t ASOF LEFT", unexpected_token_at(17, "end of statement", "ASOF")},
      {"CREATE OR", std::nullopt},
      {"CREATE OR REPLACE TEMP", std::nullopt},
      {"SELECT a.b.c.d.e.f.g.h.i.j.k", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_failure(c.sql), c.error) << c.sql;
}

TEST(InPlaceBuilding, FailuresWhileFillingASlotAreReported) {
  // Each fails while a node is half built in the place that keeps it.
  struct Case {
    const char* sql;
    std::optional<SyntaxError> error;  // none: the text parses
  };
  const Case cases[] = {
      {"SELECT a, b +", unexpected_token_at(14, "an expression", "EOF")},
      {"SELECT a AS", unexpected_token_at(12, "an alias", "EOF")},
      {"SELECT * FROM t WHERE a IN (1, 2 +", unexpected_token_at(35, "an expression", "EOF")},
      {"WITH c AS (SELECT", unexpected_token_at(18, "an expression", "EOF")},
      {"SELECT * FROM t JOIN u ON", unexpected_token_at(26, "an expression", "EOF")},
      {"SELECT * FROM t AS", unexpected_token_at(19, "an alias", "EOF")},
      {"SELECT * FROM (SELECT 1) AS d JOIN", unexpected_token_at(35, "a table name", "EOF")},
      {"SELECT rank() OVER (ORDER BY", unexpected_token_at(29, "an expression", "EOF")},
      {"SELECT f(x ORDER BY", unexpected_token_at(20, "an expression", "EOF")},
      {"SELECT f(a => ", unexpected_token_at(15, "an expression", "EOF")},
      {"SELECT 1 ORDER BY a NULLS", unexpected_token_at(26, "LAST", "EOF")},
      {"SELECT CASE WHEN a THEN", unexpected_token_at(24, "an expression", "EOF")},
      {"SELECT (SELECT 1) + EXISTS (SELECT", unexpected_token_at(35, "an expression", "EOF")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_failure(c.sql), c.error) << c.sql;
}

// A list's vector is sized from a count of its items made before they are parsed, so a long
// list is built without moving its items into larger and larger vectors. A list inside
// brackets of an item counts apart, and a short list after a long one is still counted.
TEST(ListSizing, ListsOfEveryLengthAreSizedOnce) {
  for (int n : {1, 2, 300, 5000, 100000}) {
    std::string items;
    std::string values;
    for (int i = 0; i < n; ++i) {
      items += (i == 0 ? "" : ", ") + ("f(c" + std::to_string(i) + ", [1, 2])");
      values += (i == 0 ? "" : ", ") + std::to_string(i);
    }
    const std::string sql = "SELECT " + items + " FROM t WHERE x IN (" + values + ") AND y IN (1, 2, 3)";
    auto parsed = parse_one(sql);
    ASSERT_TRUE(parsed.ok()) << n;
    const AstQuery& query = *parsed->as<AstQuery>();
    const auto& block = *query.body->as<AstSelectBlock>();
    EXPECT_EQ(block.projection.size(), static_cast<size_t>(n));
    EXPECT_EQ(block.projection.capacity(), block.projection.size()) << n;
    const auto& both = *block.selection->as<AstBinaryOp>();
    const auto& long_list = *both.left->as<AstInList>();
    const auto& short_list = *both.right->as<AstInList>();
    EXPECT_EQ(long_list.list.size(), static_cast<size_t>(n));
    EXPECT_EQ(long_list.list.capacity(), long_list.list.size()) << n;
    EXPECT_EQ(short_list.list.capacity(), 3u) << n;
  }
}

// The count runs over keywords inside items (CASE ... END, AND, IS NULL, DISTINCT in a call) and
// stops at the word, bracket or separator that ends the list.
TEST(ListSizing, CountStopsWhereTheListEnds) {
  const std::pair<const char*, size_t> cases[] = {
      {"SELECT a, CASE WHEN b THEN 1 ELSE 2 END, c AND d, e IS NULL, count(DISTINCT f) FROM t", 5},
      {"SELECT a, b WHERE c IN (1, 2)", 2},
      {"SELECT a, b GROUP BY c, d, e", 2},
      {"SELECT a, b ORDER BY c, d, e", 2},
      {"SELECT a, b OFFSET 1", 2},
      {"SELECT a, b LIMIT 1", 2},
      {"SELECT a, (b, c), [d, e], {'f': g, 'h': i}, j; SELECT 1, 2, 3", 5},
      {"SELECT x NOT IN (1, 2) AS k, y FROM t ORDER BY k", 2},
  };
  for (const auto& [sql, items] : cases) {
    auto parsed = parse_statements(sql, Grammar::DuckDb);
    ASSERT_TRUE(parsed.ok()) << sql << ": " << parsed.error().text();
    const AstQuery* query = (*parsed)[0].as<AstQuery>();
    ASSERT_NE(query, nullptr) << sql;
    const AstSelectBlock* block = query->body->as<AstSelectBlock>();
    ASSERT_NE(block, nullptr) << sql;
    EXPECT_EQ(block->projection.size(), items) << sql;
    EXPECT_EQ(block->projection.capacity(), items) << sql;
  }
}

}  // namespace
}  // namespace sql_syntax::testing
