// Errors are values with positions; the nesting limit; hostile and huge inputs parse or fail
// quickly, without crashing and without deep recursion.

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "parser_test_support.h"
#include "sql-syntax/printer.h"

namespace sql_syntax::testing {
namespace {

// Appends n copies of s after reserving the full size, so megabyte inputs are built without
// repeated reallocation; n of zero gives an empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Exact text of a recursion-limit failure, which carries no line or column, unlike the positioned
// errors checked below.
constexpr const char* kRecursionLimit = "sql parser error: recursion limit exceeded";

// Runs `fn` on a thread with a 1 MB stack: the parser must not need more.
void run_on_small_stack(const std::function<void()>& fn) {
  // attr must be initialised before the stack size is set and destroyed only after the thread is
  // created; 1 << 20 bytes is 1 MB.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer that pthread_create needs; it
  // casts the void* back to the std::function and calls it on the new thread.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // pthread_create takes a non-const void*, hence the const_cast; fn is only read through it.
  // ASSERT_EQ returns from this void helper on failure, so fn never runs then.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)), 0);
  // Joining makes the call synchronous, so anything fn wrote through its captures is visible to
  // the caller once this returns, and fn outlives the thread.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Parses and returns the error text ("OK" on success) with the elapsed seconds.
std::pair<std::string, double> timed_parse(const std::string& sql, Grammar g = Grammar::DuckDb) {
  // steady_clock is monotonic, so wall-clock adjustments during a parse cannot skew the measured
  // time.
  auto start = std::chrono::steady_clock::now();
  // Only the parse sits between the two clock reads; the result is "OK" or the error text.
  std::string result = parse_error(sql, g);
  // duration<double> turns the tick count into fractional seconds, e.g. 0.25 for a quarter second.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {result, seconds};
}

// Generous for this machine, yet far below what quadratic work on a megabyte would take.
constexpr double kSecondsPerMegabyte = 2.0;

// Each case pins the structured SyntaxError and its rendered text separately. The offset argument
// of tokenizer_error is a 0-based byte index and the column is 1-based, e.g. "SELECT 'abc" has its
// quote at byte 7, column 8; for unexpected_token_at the argument equals the reported line-1
// column. In the é case the offset and column are both 11: é takes two bytes but one column, which
// cancels the 0-based versus 1-based difference.
TEST(ParserErrors, MessagesSayWhatWasExpectedFoundAndWhere) {
  struct Case {
    const char* sql;
    SyntaxError error;
    const char* text;
  };
  const Case cases[] = {
      {"SELECT FROM t", unexpected_token_at(8, "an expression", "FROM"),
       "sql parser error: Expected: an expression, found: FROM at Line: 1, Column: 8"},
      {"SELECT 1 +", unexpected_token_at(11, "an expression", "EOF"),
       "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 11"},
      {"SELECT a FROM", unexpected_token_at(14, "a table name", "EOF"),
       "sql parser error: Expected: a table name, found: EOF at Line: 1, Column: 14"},
      {"SELECT (1", unexpected_token_at(10, ")", "EOF"), "sql parser error: Expected: ), found: EOF at Line: 1, Column: 10"},
      {"SELECT 1)", unexpected_token_at(9, "end of statement", ")"),
       "sql parser error: Expected: end of statement, found: ) at Line: 1, Column: 9"},
      {"SELECT a\nFROM t\nWHERE b =", unexpected_token(25, 3, 10, "an expression", "EOF"),
       "sql parser error: Expected: an expression, found: EOF at Line: 3, Column: 10"},
      {"SELECT * FROM a JOIN b", unexpected_token_at(23, "ON or USING", "EOF"),
       "sql parser error: Expected: ON or USING, found: EOF at Line: 1, Column: 23"},
      {"INSERT t VALUES (1)", unexpected_token_at(8, "INTO", "t"),
       "sql parser error: Expected: INTO, found: t at Line: 1, Column: 8"},
      {"SELECT 'abc", tokenizer_error(7, 1, 8, "Unterminated string literal"),
       "sql parser error: Unterminated string literal at Line: 1, Column: 8"},
      {"SELECT \"abc", tokenizer_error(7, 1, 8, "Unterminated quoted identifier"),
       "sql parser error: Unterminated quoted identifier at Line: 1, Column: 8"},
      {"SELECT 1 /* open", tokenizer_error(9, 1, 10, "Unterminated block comment"),
       "sql parser error: Unterminated block comment at Line: 1, Column: 10"},
      {"SELECT $$ open", tokenizer_error(7, 1, 8, "Unterminated dollar-quoted string"),
       "sql parser error: Unterminated dollar-quoted string at Line: 1, Column: 8"},
      {"SELECT E'\\'", tokenizer_error(7, 1, 8, "Unterminated string literal"),
       "sql parser error: Unterminated string literal at Line: 1, Column: 8"},
      {"SELECT `a`", tokenizer_error(7, 1, 8, "Unexpected character '`'"),
       "sql parser error: Unexpected character '`' at Line: 1, Column: 8"},
      // Columns count characters, offsets bytes.
      {"SELECT \xC3\xA9, \x01", tokenizer_error(11, 1, 11, "Unexpected character U+0001"),
       "sql parser error: Unexpected character U+0001 at Line: 1, Column: 11"},
      {"SELECT 1 \xFF", tokenizer_error(9, 1, 10, "invalid UTF-8 in the SQL text"),
       "sql parser error: invalid UTF-8 in the SQL text at Line: 1, Column: 10"},
      {"SELECT '\xE2\x82'", tokenizer_error(8, 1, 9, "invalid UTF-8 in the SQL text"),
       "sql parser error: invalid UTF-8 in the SQL text at Line: 1, Column: 9"},
      {"SELECT '\xED\xA0\x80'", tokenizer_error(8, 1, 9, "invalid UTF-8 in the SQL text"),
       "sql parser error: invalid UTF-8 in the SQL text at Line: 1, Column: 9"},
      {"SELECT 'x' FROM t WHERE a = '" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' 'b'",
       unexpected_token_at(88, "end of statement", "'b'"),
       "sql parser error: Expected: end of statement, found: 'b' at Line: 1, Column: 88"},
  };
  // parse_statements must fail for every case; streaming c.sql into each expectation names the
  // failing input.
  for (const Case& c : cases) {
    auto parsed = parse_statements(c.sql, Grammar::DuckDb);
    ASSERT_FALSE(parsed) << c.sql;
    // Structured comparison covers kind, offset, line, column, expected and found, independent of
    // how text() formats them.
    EXPECT_EQ(parsed.error(), c.error) << c.sql;
    EXPECT_EQ(parsed.error().text(), c.text) << c.sql;
  }
}

// A 1000-character literal is reported as its first 40 characters (the quote plus 39 x) followed
// by "...", so messages stay short whatever the token size.
TEST(ParserErrors, LongTokensAreShortenedInMessages) {
  std::string sql = "SELECT 1 '" + std::string(1000, 'x') + "'";
  EXPECT_EQ(parse_failure(sql), unexpected_token_at(10, "end of statement", "'" + std::string(39, 'x') + "..."));
  EXPECT_EQ(parse_error(sql), "sql parser error: Expected: end of statement, found: '" + std::string(39, 'x') +
                                  "... at Line: 1, Column: 10");
}

// One failure of each kind: tokenizer and parser errors wrap their positioned text in a named
// debug form, while the recursion limit has neither position nor text in its debug form.
TEST(ParserErrors, KindsAndDebugForms) {
  auto tokenizer = parse_statements("SELECT 'x", Grammar::DuckDb);
  ASSERT_FALSE(tokenizer);
  EXPECT_EQ(tokenizer.error().kind, SyntaxError::Kind::Tokenizer);
  EXPECT_EQ(tokenizer.error().debug(), "TokenizerError(\"Unterminated string literal at Line: 1, Column: 8\")");

  auto parser = parse_statements("SELECT \"a\" FROM", Grammar::DuckDb);
  ASSERT_FALSE(parser);
  EXPECT_EQ(parser.error().kind, SyntaxError::Kind::Parser);
  EXPECT_EQ(parser.error().debug(), "ParserError(\"Expected: a table name, found: EOF at Line: 1, Column: 16\")");

  // 60 nested parentheses exceed the limit, while 10 parse, as the next test shows.
  auto deep = parse_statements("SELECT " + repeat("(", 60) + "1" + repeat(")", 60), Grammar::DuckDb);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), SyntaxError{SyntaxError::Kind::RecursionLimit});  // no position
  EXPECT_EQ(deep.error().text(), kRecursionLimit);
  EXPECT_EQ(deep.error().debug(), "RecursionLimitExceeded");
}

// First checks plain parentheses in every grammar, then each nesting shape with parse_error's
// default grammar; every shape must pass at 10 levels and hit the limit at 60.
TEST(NestingLimit, TenLevelsParseSixtyFail) {
  for (Grammar g : kAllGrammars) {
    EXPECT_EQ(parse_error("SELECT " + repeat("(", 10) + "1" + repeat(")", 10), g), "OK");
    EXPECT_EQ(parse_error("SELECT " + repeat("(", 60) + "1" + repeat(")", 60), g), kRecursionLimit);
  }
  struct Shape {
    const char* open;
    const char* middle;
    const char* close;
  };
  // A shape nests by repeating open n times before middle and close n times after it. An empty
  // open or close marks a suffix- or prefix-only construct, e.g. {"", "1", "::INT"} gives "SELECT
  // 1::INT::INT...", so repeated casts and subscripts also cost depth, unlike the "->" chain
  // below.
  const Shape shapes[] = {
      {"(", "1", ")"},
      {"f(", "1", ")"},
      {"(SELECT ", "1", ")"},
      {"NOT ", "true", ""},
      {"- ", "1", ""},
      {"CASE WHEN ", "true", " THEN 1 END"},
      {"[", "1", "]"},
      {"CAST(", "1", " AS INT)"},
      {"x -> (", "1", ")"},
      {"", "1", " IS NULL"},
      {"", "1", "::INT"},
      {"", "a", "[1]"},
      {"a IN (", "1", ")"},
  };
  // For CAST, ten is "SELECT CAST(CAST(...1 AS INT) AS INT)..." with ten CAST( and ten " AS INT)".
  for (const Shape& s : shapes) {
    std::string ten = "SELECT " + repeat(s.open, 10) + s.middle + repeat(s.close, 10);
    std::string sixty = "SELECT " + repeat(s.open, 60) + s.middle + repeat(s.close, 60);
    EXPECT_EQ(parse_error(ten), "OK") << ten;
    EXPECT_EQ(parse_error(sixty), kRecursionLimit) << sixty;
  }
  // A chain of "->" nests to the left like any operator chain: no nesting depth.
  EXPECT_EQ(parse_error("SELECT t.j" + repeat(" -> 'k'", 60)), "OK");
  // Nested queries and table sources.
  EXPECT_EQ(parse_error(repeat("(", 10) + "SELECT 1" + repeat(")", 10)), "OK");
  // Parentheses around a whole query at statement level also count toward the limit.
  EXPECT_EQ(parse_error(repeat("(", 60) + "SELECT 1" + repeat(")", 60)), kRecursionLimit);
  EXPECT_EQ(parse_error("SELECT * FROM " + repeat("(", 10) + "SELECT 1" + repeat(")", 10)), "OK");
  EXPECT_EQ(parse_error("SELECT * FROM " + repeat("(", 60) + "SELECT 1" + repeat(")", 60)), kRecursionLimit);
  // Each "(a JOIN " opens a parenthesised join whose ON condition comes after the matching close,
  // so the joins nest one inside the next.
  EXPECT_EQ(parse_error("SELECT * FROM t JOIN " + repeat("(a JOIN ", 10) + "b ON x" + repeat(") ON y", 10)), "OK");
  EXPECT_EQ(parse_error("SELECT * FROM t JOIN " + repeat("(a JOIN ", 60) + "b ON x" + repeat(") ON y", 60)),
            kRecursionLimit);
  // Each WITH wraps the next one inside its CTE body; each level is closed by ") SELECT 1".
  EXPECT_EQ(parse_error(repeat("WITH c AS (", 10) + "SELECT 1" + repeat(") SELECT 1", 10)), "OK");
  EXPECT_EQ(parse_error(repeat("WITH c AS (", 60) + "SELECT 1" + repeat(") SELECT 1", 60)), kRecursionLimit);
}

TEST(NestingLimit, ChainsAndListsCostNoDepth) {
  // The rewrites build long AND chains and long lists; these re-parse whatever their length.
  std::string chain = "SELECT a0";
  // Builds 10000 operands a0 through a9999 joined by 9999 ANDs.
  for (int i = 1; i < 10000; ++i) chain += " AND a" + std::to_string(i);
  auto parsed = parse_statements(chain, Grammar::DuckDb);
  ASSERT_TRUE(parsed);
  // Walks from the first statement through the query body and select block to the first projected
  // expression.
  const AstExpr* e = &(*parsed)[0].as<AstQuery>()->body->as<AstSelectBlock>()->projection[0].expr;
  int spine = 0;
  // AND is left-associative, so every AND node lies on the left spine; walking left until a
  // non-binary node (a0) counts them.
  while (auto* b = e->as<AstBinaryOp>()) {
    ASSERT_EQ(b->op, AstBinaryOperator::And);
    e = b->left.get();
    ++spine;
  }
  // A right-nested tree would give a spine of 1 (a0 sits directly left of the root); 9999 proves
  // one flat left-leaning chain.
  EXPECT_EQ(spine, 9999);

  // 20001 addends, 20001 select items, 1000 queries in a set-operation chain and 5001 joined
  // tables all parse, each under its cap.
  EXPECT_EQ(parse_error("SELECT " + repeat("1 + ", 20000) + "1"), "OK");
  EXPECT_EQ(parse_error("SELECT " + repeat("a, ", 20000) + "a"), "OK");
  EXPECT_EQ(parse_error("SELECT 1" + repeat(" UNION SELECT 1", 999)), "OK");
  EXPECT_EQ(parse_error("SELECT * FROM t" + repeat(" JOIN t ON true", 5000)), "OK");
}

TEST(NestingLimit, OverlongChainsAreRefused) {
  // "a" plus kMaxChainOperands copies of " AND a" gives kMaxChainOperands + 1 operands, one past
  // the largest accepted chain.
  std::string chain = "SELECT a" + repeat(" AND a", kMaxChainOperands);
  const auto refused = parse_failure(chain);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, SyntaxError::Kind::Parser);
  EXPECT_EQ(refused->description, "operator chain longer than 100000 operands");
  // Only the line is pinned; the column is left open, so the text check below stops at "Line: 1".
  EXPECT_EQ(refused->line, 1u);
  // rfind(prefix, 0) == 0 is a starts-with test: it can only match at position 0.
  EXPECT_EQ(parse_error(chain).rfind("sql parser error: operator chain longer than 100000 operands at Line: 1", 0), 0u);
  EXPECT_EQ(parse_error("SELECT a" + repeat(" AND a", kMaxChainOperands - 1)), "OK");
  // 1000 UNIONs make 1001 queries and are refused, while 999 (1000 queries) parse above.
  EXPECT_EQ(parse_error("SELECT 1" + repeat(" UNION SELECT 1", 1000)).rfind(
                "sql parser error: set operation chain longer than 1000 queries", 0),
            0u);
}

TEST(Robustness, HugeHostileInputsFailFastWithoutCrashing) {
  // mb is 1048576 bytes; repeat counts below divide by the fragment length so each input stays
  // near one megabyte, e.g. mb / 4 copies of the 4-byte "NOT ".
  const size_t mb = 1 << 20;
  struct Case {
    std::string sql;
    std::string result;  // the error text, or a prefix ending in "*"
  };
  std::vector<Case> cases;
  // Unclosed openers: the recursion limit is reached long before the missing closers could be
  // reported.
  cases.push_back({repeat("(", mb), kRecursionLimit});
  cases.push_back({"SELECT " + repeat("(", mb), kRecursionLimit});
  cases.push_back({"SELECT * FROM " + repeat("(", mb), kRecursionLimit});
  cases.push_back({"SELECT " + repeat("NOT ", mb / 4) + "1", kRecursionLimit});
  cases.push_back({"SELECT " + repeat("- ", mb / 2) + "1", kRecursionLimit});
  cases.push_back({"SELECT " + repeat("[", mb), kRecursionLimit});
  cases.push_back({"SELECT " + repeat("{a: ", mb / 4), kRecursionLimit});
  cases.push_back({"SELECT " + repeat("CASE WHEN ", mb / 10), kRecursionLimit});
  cases.push_back({"SELECT 1" + repeat("::INT", mb / 5), kRecursionLimit});
  // mb / 6 is 174762 " AND a" copies, above the chain cap, so this fails with the chain error
  // rather than the recursion limit.
  cases.push_back({"SELECT a" + repeat(" AND a", mb / 6), "sql parser error: operator chain longer than*"});
  // The error points at column 8, where the literal opened, not at the end of the megabyte.
  cases.push_back({"SELECT '" + repeat("x", mb), "sql parser error: Unterminated string literal at Line: 1, Column: 8"});
  cases.push_back({"SELECT \"" + repeat("x", mb), "sql parser error: Unterminated quoted identifier*"});
  cases.push_back({"SELECT 1 /*" + repeat("*", mb), "sql parser error: Unterminated block comment*"});
  // Comment lines and bare semicolons are accepted; mb / 9 copies of the 9-byte "SELECT 1;" give
  // 116508 statements.
  cases.push_back({"SELECT 1 " + repeat("-- c\n", mb / 5), "OK"});
  cases.push_back({repeat(";", mb), "OK"});
  cases.push_back({repeat("SELECT 1;", mb / 9), "OK"});
  for (const Case& c : cases) {
    auto [result, seconds] = timed_parse(c.sql);
    // A trailing "*" turns the expectation into a starts-with check; the empty() guard keeps
    // back() off an empty string.
    if (!c.result.empty() && c.result.back() == '*') {
      EXPECT_EQ(result.rfind(c.result.substr(0, c.result.size() - 1), 0), 0u) << result;
    } else {
      EXPECT_EQ(result, c.result) << c.sql.substr(0, 40);
    }
    // Success or failure, every case must finish within the per-megabyte budget.
    EXPECT_LT(seconds, kSecondsPerMegabyte) << c.sql.substr(0, 40);
  }
}

TEST(Robustness, LargeValidInputsParseInLinearTime) {
  std::string in_list = "SELECT a FROM t WHERE a IN (0";
  // IN list of the 100000 values 0 through 99999.
  for (int i = 1; i < 100000; ++i) in_list += ", " + std::to_string(i);
  in_list += ")";
  auto [result, seconds] = timed_parse(in_list);
  EXPECT_EQ(result, "OK");
  EXPECT_LT(seconds, kSecondsPerMegabyte);

  // 50000 copies of a 19-byte tuple, whose 'a''b' holds an escaped quote, come to about 950 KB,
  // and the budget is doubled.
  std::string values = "INSERT INTO t VALUES " + repeat("(1, 'a''b', NULL), ", 50000) + "(2, 'c', 3)";
  auto [values_result, values_seconds] = timed_parse(values);
  EXPECT_EQ(values_result, "OK");
  EXPECT_LT(values_seconds, 2 * kSecondsPerMegabyte);
}

TEST(Robustness, DeepestAcceptedNestingParsesOnASmallStack) {
  std::vector<std::string> inputs;
  // Inputs at or past the nesting limit; either OK or the recursion-limit error is accepted, so
  // the test only demands that parsing on a 1 MB stack neither crashes nor overflows.
  inputs.push_back("SELECT " + repeat("(", 48) + "1" + repeat(")", 48));
  inputs.push_back(repeat("(SELECT ", 25) + "1" + repeat(")", 25));
  inputs.push_back("SELECT * FROM " + repeat("(SELECT * FROM ", 24) + "t" + repeat(")", 24));
  inputs.push_back("SELECT " + repeat("f(", 48) + "1" + repeat(")", 48));
  inputs.push_back("SELECT " + repeat("CASE WHEN ", 24) + "1" + repeat(" THEN 1 END", 24));
  inputs.push_back("SELECT " + repeat("(SELECT ", 60) + "1" + repeat(")", 60));
  for (const std::string& sql : inputs) {
    std::string result;
    // The lambda captures result and sql by reference, which stays valid because
    // run_on_small_stack joins the thread before returning.
    run_on_small_stack([&] { result = parse_error(sql); });
    EXPECT_TRUE(result == "OK" || result == kRecursionLimit) << result << " for " << sql.substr(0, 40);
  }
}

TEST(Robustness, ArbitraryBytesNeverCrash) {
  // A deterministic stream of byte soups built from SQL fragments and raw bytes.
  const char* fragments[] = {"SELECT ", "FROM ", "(", ")", "[", "]", "{", "}", "'", "\"", "`", "$$", "$a$", "--",
                             "/*", "*/", "::", ":", "->", "=>", ",", ";", "a", "1", ".5", "e", "NOT ", "- ",
                             "CASE ", "WHEN ", "END ", "JOIN ", "ON ", "IN ", "AND ", "\xFF", "\xC3", "\xE2\x82",
                             "\n", "?", "$1", "E'", "X'", "N'", "\\", "*", "WITH ", "UNION "};
  // A fixed seed makes every run build the same 20000 inputs, so a failing one recurs.
  uint64_t state = 12345;
  auto next = [&] {
    // One 64-bit linear congruential step, wrapping modulo 2^64 through unsigned overflow; the top
    // 31 bits are returned.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string sql;
    // Each input has between 1 and 40 pieces.
    int pieces = 1 + next() % 40;
    for (int i = 0; i < pieces; ++i) {
      // About one piece in eight is a single raw byte from 0 to 255, NUL and invalid UTF-8 leads
      // included; the rest are fragments.
      if (next() % 8 == 0) {
        sql.push_back(static_cast<char>(next() % 256));
      } else {
        sql += fragments[next() % (sizeof(fragments) / sizeof(fragments[0]))];
      }
    }
    // Every grammar must either accept the input or fail with the common error prefix; a crash or
    // a differently prefixed error fails the test.
    for (Grammar g : kAllGrammars) {
      auto parsed = parse_statements(sql, g);
      if (!parsed) {
        EXPECT_EQ(parsed.error().text().rfind("sql parser error: ", 0), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace sql_syntax::testing

namespace sql_syntax::testing {
namespace {

// The left spine of an accepted chain is nearly as deep as its operand count, so copying,
// comparing, printing and destroying these trees on a 1 MB stack must not use a stack frame per
// node.
TEST(Robustness, LargestAcceptedTreesLiveOnASmallStack) {
  // The longest chains the parser accepts still copy, compare, print and tear down on a
  // thread with a 1 MB stack.
  std::vector<std::string> inputs;
  // kMaxChainOperands operands, the largest AND chain accepted.
  inputs.push_back("SELECT a" + repeat(" AND a", kMaxChainOperands - 1));
  // Alternating + and * mixes precedence levels within one chain.
  inputs.push_back("SELECT 1" + repeat(" + 1 * 2", kMaxChainOperands / 2));
  // Each repeat adds OR, AND and =, so the chain nests across three precedence levels.
  inputs.push_back("SELECT a = 1" + repeat(" OR a = 1 AND b", kMaxChainOperands / 3));
  // 1000 queries, the most a set-operation chain may hold.
  inputs.push_back("SELECT 1" + repeat(" UNION SELECT 1", 999));
  for (const std::string& sql : inputs) {
    bool ok = false;
    size_t printed_size = 0;
    run_on_small_stack([&] {
      auto parsed = parse_statements(sql, Grammar::DuckDb);
      // On a parse failure ok stays false and printed_size stays 0, so both expectations below
      // fail.
      if (!parsed) return;
      std::vector<AstStatement> copy = *parsed;
      // The copy must equal the original, which exercises equality over the whole deep tree.
      ok = copy == *parsed;
      std::string out;
      // print appends the first statement's text to out; only its size escapes the thread.
      print(copy[0], out);
      printed_size = out.size();
    });
    EXPECT_TRUE(ok) << sql.substr(0, 40);
    // The inputs are already written the way the printer emits them, so a length change would show
    // added parentheses or other rewriting.
    EXPECT_EQ(printed_size, sql.size()) << sql.substr(0, 40);
  }
}

}  // namespace
}  // namespace sql_syntax::testing
