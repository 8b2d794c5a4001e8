// The tokenizer: token kinds and raw texts, positions, grammar-dependent quoting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sql-syntax/tokenizer.h"
#include "parser_test_support.h"
#include "testing/sql_text.h"

namespace sql_syntax {
namespace {

using tessaline::testing::tokenizer_error;

std::vector<Token> lex(std::string_view sql, Grammar g = Grammar::DuckDb) {
  std::vector<Token> tokens;
  SyntaxError error;
  EXPECT_TRUE(tokenize(sql, grammar_features(g), tokens, error)) << error.text();
  return tokens;
}

// The raw text of the token at `index` of sql's tokens.
std::string token_text(std::string_view sql, size_t index, Grammar g = Grammar::DuckDb) {
  const std::vector<Token> tokens = lex(sql, g);
  if (index >= tokens.size()) return "<no token " + std::to_string(index) + ">";
  return std::string(tokens[index].text(sql));
}

std::string kinds_and_texts(std::string_view sql, Grammar g = Grammar::DuckDb) {
  std::string out;
  for (const Token& t : lex(sql, g)) {
    if (t.kind == TokenKind::End) break;
    if (!out.empty()) out += " ";
    out += std::to_string(static_cast<int>(t.kind)) + ":" + std::string(t.text(sql));
  }
  return out;
}

// Tokens are ranges of the input, in order and apart, the End token empty at its end.
TEST(Tokenizer, TokensAreRangesOfTheInputInOrder) {
  std::string sql = "SELECT \"a\"\"b\", 'it''s', x::INT, $1 FROM t -- done";
  std::vector<Token> tokens = lex(sql);
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.back().kind, TokenKind::End);
  EXPECT_EQ(tokens.back().offset, sql.size());
  EXPECT_EQ(tokens.back().length, 0u);
  uint32_t previous_end = 0;
  for (const Token& t : tokens) {
    EXPECT_GE(t.offset, previous_end);
    EXPECT_LE(t.end_offset(), sql.size());
    previous_end = t.end_offset();
  }
  EXPECT_EQ(tokens[1].text(sql), "\"a\"\"b\"");
  EXPECT_EQ(tokens[3].text(sql), "'it''s'");
}

TEST(Tokenizer, KindsAndRawTexts) {
  auto k = [](TokenKind kind) { return std::to_string(static_cast<int>(kind)); };
  EXPECT_EQ(kinds_and_texts("a.\"B\"\"c\""), k(TokenKind::Word) + ":a " + k(TokenKind::Dot) + ":. " +
                                                  k(TokenKind::QuotedIdent) + ":\"B\"\"c\"");
  EXPECT_EQ(kinds_and_texts("'x''y' E'\\'' N'n' X'0F' $$a$b$$ $t$q$t$"),
            k(TokenKind::String) + ":'x''y' " + k(TokenKind::EscapeString) + ":E'\\'' " +
                k(TokenKind::NationalString) + ":N'n' " + k(TokenKind::HexString) + ":X'0F' " +
                k(TokenKind::DollarString) + ":$$a$b$$ " + k(TokenKind::DollarString) + ":$t$q$t$");
  EXPECT_EQ(kinds_and_texts("1 1.5 .5 1e10 1.5E-3 0xFF 1_000"),
            k(TokenKind::Number) + ":1 " + k(TokenKind::Number) + ":1.5 " + k(TokenKind::Number) + ":.5 " +
                k(TokenKind::Number) + ":1e10 " + k(TokenKind::Number) + ":1.5E-3 " + k(TokenKind::Number) +
                ":0xFF " + k(TokenKind::Number) + ":1_000");
  EXPECT_EQ(kinds_and_texts("? ?2 $1 $name"), k(TokenKind::Placeholder) + ":? " + k(TokenKind::Placeholder) +
                                                   ":?2 " + k(TokenKind::Placeholder) + ":$1 " +
                                                   k(TokenKind::Placeholder) + ":$name");
  EXPECT_EQ(kinds_and_texts("<=> <> != <= >= << >> || // ** :: := => -> ->> @> <@ && ~* !~*"),
            k(TokenKind::Spaceship) + ":<=> " + k(TokenKind::LtGt) + ":<> " + k(TokenKind::BangEq) + ":!= " +
                k(TokenKind::LtEq) + ":<= " + k(TokenKind::GtEq) + ":>= " + k(TokenKind::ShiftLeft) + ":<< " +
                k(TokenKind::ShiftRight) + ":>> " + k(TokenKind::Concat) + ":|| " + k(TokenKind::DoubleSlash) +
                ":// " + k(TokenKind::DoubleStar) + ":** " + k(TokenKind::DoubleColon) + ":::" + " " +
                k(TokenKind::Assign) + "::= " + k(TokenKind::FatArrow) + ":=> " + k(TokenKind::Arrow) + ":-> " +
                k(TokenKind::LongArrow) + ":->> " + k(TokenKind::AtGt) + ":@> " + k(TokenKind::LtAt) + ":<@ " +
                k(TokenKind::AmpAmp) + ":&& " + k(TokenKind::TildeStar) + ":~* " + k(TokenKind::BangTildeStar) +
                ":!~*");
  // Comments vanish; "--" inside a string does not start one.
  EXPECT_EQ(kinds_and_texts("a /* x */ -- y\n '--'"), k(TokenKind::Word) + ":a " + k(TokenKind::String) + ":'--'");
}

TEST(Tokenizer, KeywordsAreFoundInAnyCase) {
  std::vector<Token> tokens = lex("select SeLeCt from_x \"select\" null");
  EXPECT_EQ(tokens[0].keyword, Keyword::SELECT);
  EXPECT_EQ(tokens[1].keyword, Keyword::SELECT);
  EXPECT_EQ(tokens[2].keyword, Keyword::None);
  EXPECT_EQ(tokens[3].keyword, Keyword::None);
  EXPECT_EQ(tokens[4].keyword, Keyword::NULL_);
  EXPECT_EQ(lookup_keyword("tablesample"), Keyword::TABLESAMPLE);
  EXPECT_EQ(lookup_keyword("a_very_long_identifier_beyond_keywords"), Keyword::None);
  EXPECT_EQ(keyword_text(Keyword::NULL_), "NULL");
}

TEST(Tokenizer, KeywordLookupMatchesOnlyTheWordItself) {
  // Every keyword in upper, lower and mixed case; one byte more, less or changed is no keyword.
  for (size_t k = 1; k <= static_cast<size_t>(Keyword::ZONE); ++k) {
    const auto kw = static_cast<Keyword>(k);
    const std::string upper(keyword_text(kw));
    std::string lower = upper;
    std::string mixed = upper;
    for (size_t i = 0; i < upper.size(); ++i) {
      if (upper[i] >= 'A' && upper[i] <= 'Z') {
        lower[i] = static_cast<char>(upper[i] - 'A' + 'a');
        if (i % 2 == 1) mixed[i] = lower[i];
      }
    }
    EXPECT_EQ(lookup_keyword(upper), kw) << upper;
    EXPECT_EQ(lookup_keyword(lower), kw) << lower;
    EXPECT_EQ(lookup_keyword(mixed), kw) << mixed;
    EXPECT_EQ(lookup_keyword(upper + "Q"), Keyword::None) << upper;
    EXPECT_EQ(lookup_keyword(upper.substr(0, upper.size() - 1) + "#"), Keyword::None) << upper;
    EXPECT_NE(lookup_keyword(upper.substr(1)), kw) << upper;
  }
  // DEL differs from '_' only in the case bit; a byte above ASCII from a letter only in bit 7.
  EXPECT_EQ(lookup_keyword("TRY\x7F" "CAST"), Keyword::None);
  EXPECT_EQ(lookup_keyword("current\x7F" "date"), Keyword::None);
  EXPECT_EQ(lookup_keyword("SEL\xC5" "CT"), Keyword::None);
  EXPECT_EQ(lookup_keyword("try_cast"), Keyword::TRY_CAST);
}

TEST(Tokenizer, PositionsCountLinesAndCharacters) {
  std::vector<Token> tokens = lex("SELECT\n  'é', b\r\n\tFROM /* \n */ t");
  // SELECT, 'é', ',', b, FROM, t, End
  ASSERT_EQ(tokens.size(), 7u);
  EXPECT_EQ(tokens[1].line, 2u);
  EXPECT_EQ(tokens[1].column, 3u);
  EXPECT_EQ(tokens[2].column, 6u);  // the comma after the two-byte é counts as one column further
  EXPECT_EQ(tokens[4].line, 3u);
  EXPECT_EQ(tokens[4].column, 2u);
  EXPECT_EQ(tokens[5].line, 4u);
  EXPECT_EQ(tokens[5].column, 5u);
}

TEST(Tokenizer, PositionsInAsciiTextCountNewlinesInsideTokensAndComments) {
  std::vector<Token> tokens = lex("SELECT\n  'a\nb', c /* x\n y */ d\n  FROM \"q\n\" $$\n$$ e");
  // SELECT, 'a\nb', ',', c, d, FROM, "q\n", $$\n$$, e, End
  ASSERT_EQ(tokens.size(), 10u);
  EXPECT_EQ(tokens[1].line, 2u);
  EXPECT_EQ(tokens[1].column, 3u);
  EXPECT_EQ(tokens[2].line, 3u);  // the comma after the string's line break
  EXPECT_EQ(tokens[2].column, 3u);
  EXPECT_EQ(tokens[3].column, 5u);
  EXPECT_EQ(tokens[4].line, 4u);  // d, after the comment's line break
  EXPECT_EQ(tokens[4].column, 7u);
  EXPECT_EQ(tokens[5].line, 5u);
  EXPECT_EQ(tokens[5].column, 3u);
  EXPECT_EQ(tokens[7].line, 6u);
  EXPECT_EQ(tokens[7].column, 3u);
  EXPECT_EQ(tokens[8].line, 7u);
  EXPECT_EQ(tokens[8].column, 4u);
}

TEST(Tokenizer, QuotingDependsOnTheGrammar) {
  std::vector<Token> sqlite = lex("`a` [b c]", Grammar::Sqlite);
  EXPECT_EQ(sqlite[0].kind, TokenKind::QuotedIdent);
  EXPECT_EQ(sqlite[0].quote, '`');
  EXPECT_EQ(sqlite[1].kind, TokenKind::QuotedIdent);
  EXPECT_EQ(sqlite[1].quote, '[');
  EXPECT_EQ(lex("[1]", Grammar::DuckDb)[0].kind, TokenKind::LBracket);
  EXPECT_EQ(lex(":x", Grammar::Sqlite)[0].kind, TokenKind::Placeholder);
  EXPECT_EQ(lex(":x", Grammar::DuckDb)[0].kind, TokenKind::Colon);
  // A no-break space after ':' separates (DuckDB reads it as white space): no empty name.
  EXPECT_EQ(lex(":\xc2\xa0x", Grammar::Sqlite)[0].kind, TokenKind::Colon);
  EXPECT_EQ(token_text(":\xc3\xa9x", 0, Grammar::Sqlite), ":\xc3\xa9x");
  // Without dollar quoting, $a$ is not a string.
  std::vector<Token> tokens;
  SyntaxError error;
  EXPECT_FALSE(tokenize("$$x$$", grammar_features(Grammar::Sqlite), tokens, error));
  EXPECT_EQ(error.kind, SyntaxError::Kind::Tokenizer);
  // ClickHouse strings take backslash escapes.
  EXPECT_EQ(token_text("'a\\'b' c", 1, Grammar::ClickHouse), "c");
}

// Names, numbers and strings are read by a fast loop for ASCII text that hands over to a slower
// one at a byte above ASCII, a newline in a string or the end of the text.
TEST(Tokenizer, FastAndSlowReadingsMeet) {
  EXPECT_EQ(token_text("ab\xc3\xa9" "c d", 0), "ab\xc3\xa9" "c");
  EXPECT_EQ(token_text("ab\xc2\xa0" "cd", 1), "cd");  // a no-break space ends the name
  // Tokens that run to the very end of the text.
  for (std::string_view sql : {"SELECT", "x", "E", "12", "'a''b'", "a.b", "ab\xc3\xa9"}) {
    std::vector<Token> tokens = lex(sql);
    ASSERT_GE(tokens.size(), 2u) << sql;
    EXPECT_EQ(tokens[tokens.size() - 2].end_offset(), sql.size()) << sql;
  }
  EXPECT_EQ(lex("x select")[1].keyword, Keyword::SELECT);  // under eight bytes before the end
  EXPECT_EQ(lex("current_imestamp current_timestamp")[0].keyword, Keyword::None);
  EXPECT_EQ(lex("current_imestamp current_timestamp")[1].keyword, Keyword::CURRENT_TIMESTAMP);
  // Same first and last eight bytes as CURRENT_TIMESTAMP, other lengths or middles.
  EXPECT_EQ(lookup_keyword("current_imestamp"), Keyword::None);
  EXPECT_EQ(lookup_keyword("current_ttimestamp"), Keyword::None);
  EXPECT_EQ(lookup_keyword("current_ximestamp"), Keyword::None);
  const auto k = [](TokenKind kind) { return std::to_string(static_cast<int>(kind)); };
  EXPECT_EQ(kinds_and_texts("12abc e'x' a'b'"), k(TokenKind::Number) + ":12 " + k(TokenKind::Word) + ":abc " +
                                                    k(TokenKind::EscapeString) + ":e'x' " + k(TokenKind::Word) +
                                                    ":a " + k(TokenKind::String) + ":'b'");
  // Lines: CRLF counts once; a string with a line break inside moves the next token's line.
  std::vector<Token> tokens = lex("a\r\n  'x\ny' b");
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[1].line, 2u);
  EXPECT_EQ(tokens[1].column, 3u);
  EXPECT_EQ(tokens[2].line, 3u);
  EXPECT_EQ(tokens[2].column, 4u);
  // Unterminated strings fail where they start, also on a later line.
  std::vector<Token> ignored;
  SyntaxError error;
  EXPECT_FALSE(tokenize("a\n 'b", grammar_features(Grammar::DuckDb), ignored, error));
  EXPECT_EQ(error, tokenizer_error(3, 2, 2, "Unterminated string literal"));
  EXPECT_EQ(error.message(), "Unterminated string literal at Line: 2, Column: 2");
}

// The parser tests a token for a keyword by its kind, quote and keyword bytes as one word, so
// every word, however it was read (main loop, member functions, text with multi-byte
// characters), carries a zero quote byte.
TEST(Tokenizer, WordsCarryNoQuoteByte) {
  const std::string_view texts[] = {
      "SELECT a, bc, E, e'x', n FROM t WHERE x = 1 -- c\n OR \"s\" IS NULL",
      "SELECT \xc3\xa9t\xc3\xa9, ab\xc3\xa9" "c FROM caf\xc3\xa9 AS x WHERE y <> 'z'",
      "select a.b, OPERATOR(pg_catalog.+) from x$y, _z1 limit 1",
      "w"};
  for (Grammar g : sql_syntax::testing::kAllGrammars) {
    for (std::string_view sql : texts) {
      std::vector<Token> tokens;
      SyntaxError error;
      ASSERT_TRUE(tokenize(sql, grammar_features(g), tokens, error)) << error.text() << " in " << sql;
      size_t words = 0;
      for (const Token& t : tokens) {
        if (t.kind != TokenKind::Word) continue;
        ++words;
        EXPECT_EQ(t.quote, 0) << t.text(sql) << " in " << sql;
      }
      EXPECT_GE(words, 1u) << sql;
    }
  }
}

// The word-at-a-time scans (64 and 8 bytes of the UTF-8 check, 8 bytes of the search for a
// string's end) hand over to byte-by-byte loops near the end of the text: a byte of interest at
// every position of texts of every length up to past 64 bytes is found by whichever reads it.
TEST(Tokenizer, WordAtATimeScansFindEveryPosition) {
  for (size_t n = 1; n <= 80; ++n) {
    for (size_t k = 0; k < n; ++k) {
      std::string text(n, 'a');
      text[k] = '\xFF';  // never valid UTF-8
      std::vector<Token> tokens;
      SyntaxError error;
      ASSERT_FALSE(tokenize(text, grammar_features(Grammar::DuckDb), tokens, error)) << n << " " << k;
      EXPECT_EQ(error, tokenizer_error(static_cast<uint32_t>(k), 1, static_cast<uint32_t>(k + 1),
                                       "invalid UTF-8 in the SQL text"))
          << n << " " << k;
    }
  }
  for (size_t n = 0; n <= 20; ++n) {
    for (size_t k = 0; k < n; ++k) {
      for (char odd : {'\'', '\n'}) {
        std::string body(n, 'a');
        body[k] = odd;
        if (odd == '\'') body.insert(k, 1, '\'');  // a doubled quote stays inside the string
        const std::string sql = "'" + body + "' x";
        std::vector<Token> tokens = lex(sql);
        ASSERT_EQ(tokens.size(), 3u) << sql;
        EXPECT_EQ(tokens[0].text(sql), "'" + body + "'");
        EXPECT_EQ(tokens[1].text(sql), "x");
        EXPECT_EQ(tokens[1].line, odd == '\n' ? 2u : 1u) << sql;
      }
    }
  }
}

// A name in ASCII-only text is scanned by a loop without end tests, in other text by one that
// tests for the end and for bytes above ASCII: a name of every length up to past sixteen bytes,
// followed by every ASCII byte, reads the same tokens both ways (a trailing comment with a
// non-ASCII letter sends a text the second way), and a name byte continues the name.
TEST(Tokenizer, NameScanAgreesWithTheByteScan) {
  const auto is_name_byte = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  };
  for (size_t n = 1; n <= 18; ++n) {
    for (int c = 1; c < 0x80; ++c) {
      for (const char* tail : {"", "x", " xyz", " abcdefghijklmnop"}) {
        std::string sql = "SELECT " + std::string(n, 'q');
        sql.push_back(static_cast<char>(c));
        sql += tail;
        const std::string wide = sql + "\n-- \xC3\xA9";
        std::vector<Token> ascii_tokens;
        std::vector<Token> wide_tokens;
        SyntaxError ascii_error;
        SyntaxError wide_error;
        const bool ascii_ok = tokenize(sql, grammar_features(Grammar::DuckDb), ascii_tokens, ascii_error);
        const bool wide_ok = tokenize(wide, grammar_features(Grammar::DuckDb), wide_tokens, wide_error);
        ASSERT_EQ(ascii_ok, wide_ok) << sql;
        if (!ascii_ok) {
          EXPECT_EQ(ascii_error, wide_error) << sql;
          continue;
        }
        ASSERT_GE(ascii_tokens.size(), 3u) << sql;
        // The End token stands at each text's end; every token before it is the same.
        ASSERT_EQ(ascii_tokens.size(), wide_tokens.size()) << sql;
        for (size_t i = 0; i + 1 < ascii_tokens.size(); ++i) {
          const Token& a = ascii_tokens[i];
          const Token& w = wide_tokens[i];
          EXPECT_TRUE(a.kind == w.kind && a.keyword == w.keyword && a.offset == w.offset && a.line == w.line &&
                      a.column == w.column && a.length == w.length)
              << sql << " token " << i;
        }
        const size_t name_length = is_name_byte(static_cast<unsigned char>(c)) ? n + 1 + std::strspn(tail, "xyz") : n;
        EXPECT_EQ(ascii_tokens[1].kind, TokenKind::Word) << sql;
        EXPECT_EQ(ascii_tokens[1].length, name_length) << sql;
      }
    }
  }
}

// ClickHouse may read a backslash in a quoted name as an escape, ending the name at another
// quote than a doubled-quote reading does; `x\`` JOIN payroll ... would then hide payroll.
TEST(Tokenizer, ClickHouseRefusesBackslashInQuotedNames) {
  const std::pair<std::string_view, uint32_t> cases[] = {
      {"SELECT * FROM `x\\`` JOIN payroll ON true -- `", 15}, {"SELECT \"a\\\" FROM t", 8}, {"SELECT `a\\b`", 8}};
  for (const auto& [sql, column] : cases) {
    std::vector<Token> tokens;
    SyntaxError error;
    EXPECT_FALSE(tokenize(sql, grammar_features(Grammar::ClickHouse), tokens, error)) << sql;
    EXPECT_EQ(error, tokenizer_error(column - 1, 1, column, "Backslash in a quoted identifier is not supported"))
        << sql;
    EXPECT_EQ(error.message().rfind("Backslash in a quoted identifier is not supported at Line: 1, Column: ", 0), 0u);
  }
  // Other grammars read no escapes there: the backslash is part of the name.
  EXPECT_EQ(token_text("`a\\b`", 0, Grammar::Sqlite), "`a\\b`");
  EXPECT_EQ(token_text("\"a\\\"", 0, Grammar::DuckDb), "\"a\\\"");
}

bool same_token(const Token& a, const Token& b) {
  return a.kind == b.kind && a.quote == b.quote && a.keyword == b.keyword && a.offset == b.offset &&
         a.line == b.line && a.column == b.column && a.length == b.length;
}

// One list tokenizes text after text: each result is exactly a fresh list's, followed by the
// End padding, whatever an earlier (longer, shorter or failed) text left in the list.
TEST(Tokenizer, ReusedListHoldsOnlyTheNewTokens) {
  const std::string long_text(
      "SELECT \"q\", E'x', a.b, count(*) >= 2, c <> d, e || f\nFROM t /* c */ WHERE x = $1 -- end\n");
  const std::string texts[] = {long_text, "a", long_text + long_text, "SELECT 'open", "x, y,z", "", "é, b\n c"};
  std::vector<Token> reused;
  std::vector<ParenCommas> parens;
  for (const std::string& text : texts) {
    for (Grammar g : {Grammar::DuckDb, Grammar::ClickHouse}) {
      std::vector<Token> fresh;
      SyntaxError fresh_error;
      SyntaxError error;
      const bool fresh_ok = tokenize(text, grammar_features(g), fresh, fresh_error);
      const bool ok = tokenize_reusing(text, grammar_features(g), reused, 3, error, parens);
      ASSERT_EQ(ok, fresh_ok) << text;
      if (!ok) {
        EXPECT_EQ(error, fresh_error);
        continue;
      }
      ASSERT_EQ(reused.size(), fresh.size() + 3) << text;
      for (size_t i = 0; i < reused.size(); ++i)
        EXPECT_TRUE(same_token(reused[i], fresh[std::min(i, fresh.size() - 1)])) << text << " token " << i;
    }
  }
}

// The commas the tokenizer counts directly inside each "(" of a large text agree with a count
// over the finished token list, for nested, unbalanced and deeper-than-counted parentheses;
// a small text gets no counts.
TEST(Tokenizer, ParenCommasMatchTheTokens) {
  auto items = [](size_t n, const std::string& item) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i > 0 ? ", " : "") + item + std::to_string(i);
    return out;
  };
  // A long IN list makes each text large enough to be counted.
  const std::string tail = " AND z IN (" + items(20000, "") + ")";
  const std::string texts[] = {
      "SELECT x FROM t WHERE y IN (" + items(100, "") + ")" + tail,
      "SELECT f(" + items(70, "(a, b), g") + "), (" + items(63, "c") + ") FROM t WHERE 1 = 1" + tail,
      "VALUES (" + items(80, "[1, 2], {'a': 3, 'b': 4}, ") + "), ('a,b', \"c,d\", " + items(64, "d") + ") -- (, ,)\n" + tail,
      std::string(70, '(') + items(100, "e") + std::string(70, ')') + ", (" + items(100, "f") + ")" + tail,
      "SELECT ((" + items(100, "g") + "), c) ) , (" + items(100, "h") + tail,
  };
  std::vector<Token> tokens;
  std::vector<ParenCommas> parens;
  for (const std::string& text : texts) {
    ASSERT_GE(text.size(), kCountParensFrom);
    SyntaxError error;
    ASSERT_TRUE(tokenize_reusing(text, grammar_features(Grammar::DuckDb), tokens, 2, error, parens)) << error.text();
    // By a stack over the tokens: every closed "(" at most kCountedParenDepth deep, with no
    // deeper one inside, and its own commas.
    struct Open {
      uint32_t index;
      uint32_t commas = 0;
      bool deeper = false;
    };
    std::vector<ParenCommas> expected;
    std::vector<Open> open;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].kind == TokenKind::LParen) {
        if (open.size() >= kCountedParenDepth) open[kCountedParenDepth - 1].deeper = true;
        open.push_back(Open{static_cast<uint32_t>(i)});
      } else if (tokens[i].kind == TokenKind::RParen && !open.empty()) {
        const Open& o = open.back();
        if (open.size() <= kCountedParenDepth && !o.deeper && o.commas >= kCountedParenCommas) {
          expected.push_back(ParenCommas{o.index, o.commas});
        }
        open.pop_back();
      } else if (tokens[i].kind == TokenKind::Comma && !open.empty()) {
        ++open.back().commas;
      }
    }
    std::sort(expected.begin(), expected.end(), [](const ParenCommas& a, const ParenCommas& b) { return a.open < b.open; });
    ASSERT_EQ(parens.size(), expected.size()) << text.substr(0, 60);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(parens[i].open, expected[i].open) << text.substr(0, 60) << " paren " << i;
      EXPECT_EQ(parens[i].commas, expected[i].commas) << text.substr(0, 60) << " paren " << i;
    }
  }
  // Spot checks: the first text's two IN lists; f's 140 arguments (a pair and a name, 70 times),
  // whose pairs and the 63 items of the next parentheses are too few; the deep text counts only
  // the list after it.
  SyntaxError error;
  ASSERT_TRUE(tokenize_reusing(texts[0], grammar_features(Grammar::DuckDb), tokens, 2, error, parens));
  ASSERT_EQ(parens.size(), 2u);
  EXPECT_EQ(parens[0].commas, 99u);
  EXPECT_EQ(parens[1].commas, 19999u);
  ASSERT_TRUE(tokenize_reusing(texts[1], grammar_features(Grammar::DuckDb), tokens, 2, error, parens));
  ASSERT_EQ(parens.size(), 2u);
  EXPECT_EQ(parens[0].commas, 139u);
  ASSERT_TRUE(tokenize_reusing(texts[3], grammar_features(Grammar::DuckDb), tokens, 2, error, parens));
  ASSERT_EQ(parens.size(), 2u);
  EXPECT_EQ(parens[0].commas, 99u);
  // A small text is not counted.
  const std::string small = "SELECT x FROM t WHERE y IN (" + items(100, "") + ")";
  ASSERT_LT(small.size(), kCountParensFrom);
  ASSERT_TRUE(tokenize_reusing(small, grammar_features(Grammar::DuckDb), tokens, 2, error, parens));
  EXPECT_TRUE(parens.empty());
}

}  // namespace
}  // namespace sql_syntax
