/*
 * Tests the text rewrite that turns the policy shorthand "UNIQUE col" into "(COUNT(DISTINCT col) =
 * 1)" and "NOT UNIQUE col" into "(COUNT(DISTINCT col) != 1)", and the column reader it uses.
 * Table-driven cases pin the exact output. Every table case and two seeded random sweeps also run
 * the rewrite a second time on its own output and require no change, so a rewritten text is never
 * rewritten again. The cases map which surroundings block a rewrite: quotes, escape and dollar
 * strings, comments, stray closing parentheses, word characters glued to the keyword, and
 * malformed column names.
 */
#include "quorvel-core/policy/preprocess.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvel::policy {
namespace {

// The keyword needs at least a two-part dotted column; spaces are allowed after a dot but not
// before it, and the output closes them up. An ASCII letter, digit or underscore glued to the
// front blocks the rewrite, but a multibyte UTF-8 character does not. A vertical tab does not
// count as a separator, while tab, newline, form feed and carriage return do. Text inside a closed
// single-quoted literal is left alone. A quote with no partner, including the escaped pair in
// "'UNIQUE a.b''", protects nothing. Double-quoted text does not shield either.
TEST(PreprocessPolicyConstraint, RewriteTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UNIQUE orders.customer_id", "(COUNT(DISTINCT orders.customer_id) = 1)"},
      {"not unique s.orders.customer_id AND COUNT(*) > 10",
       "(COUNT(DISTINCT s.orders.customer_id) != 1) AND COUNT(*) > 10"},
      {"UNIQUE orders. customer_id", "(COUNT(DISTINCT orders.customer_id) = 1)"},
      {"UNIQUE customer_id", "UNIQUE customer_id"},
      {"(UNIQUE orders.customer_id)", "(UNIQUE orders.customer_id)"},
      {"name = 'UNIQUE a.b'", "name = 'UNIQUE a.b'"},
      {"XUNIQUE a.b", "XUNIQUE a.b"},
      {"_UNIQUE a.b", "_UNIQUE a.b"},
      {"1UNIQUE a.b", "1UNIQUE a.b"},
      {"\xC3\xA4UNIQUE a.b", "\xC3\xA4(COUNT(DISTINCT a.b) = 1)"},
      {"", ""},
      {"sum(t.x) > 3 AND t.name = '\xC3\xA4\xE2\x82\xAC'", "sum(t.x) > 3 AND t.name = '\xC3\xA4\xE2\x82\xAC'"},
      {"NOT  UNIQUE a.b", "NOT  (COUNT(DISTINCT a.b) = 1)"},
      {"UNIQUE\va.b", "UNIQUE\va.b"},
      {"UNIQUE(a.b)", "UNIQUE(a.b)"},
      {"UNIQUE", "UNIQUE"},
      {"x AND UNIQUE", "x AND UNIQUE"},
      {"UNIQUE a . b", "UNIQUE a . b"},
      {"UNIQUE a.b.c", "(COUNT(DISTINCT a.b.c) = 1)"},
      {"UNIQUE a.*", "UNIQUE a.*"},
      {"UNIQUE a.", "UNIQUE a."},
      {"UNIQUE a. ", "UNIQUE a. "},
      {"UNIQUE\t\n\f\r a.b", "(COUNT(DISTINCT a.b) = 1)"},
      {"UNIQUE \"Sales\".\"a\"\"b\" > 0", "(COUNT(DISTINCT \"Sales\".\"a\"\"b\") = 1) > 0"},
      {"UNIQUE \"unclosed.a", "UNIQUE \"unclosed.a"},
      {"UNIQUE a.\"unclosed", "UNIQUE a.\"unclosed"},
      {"it's UNIQUE a.b", "it's (COUNT(DISTINCT a.b) = 1)"},
      {"'a''b' UNIQUE a.b", "'a''b' (COUNT(DISTINCT a.b) = 1)"},
      {"'UNIQUE a.b''", "'(COUNT(DISTINCT a.b) = 1)''"},
      {"x) UNIQUE a.b", "x) UNIQUE a.b"},
      {"x) UNIQUE a.b (y) ( UNIQUE c.d", "x) UNIQUE a.b (y) ( (COUNT(DISTINCT c.d) = 1)"},
      {"(x)) UNIQUE a.b", "(x)) UNIQUE a.b"},
      {"UNIQUE a.b OR NOT UNIQUE c.d", "(COUNT(DISTINCT a.b) = 1) OR (COUNT(DISTINCT c.d) != 1)"},
      {"UNIQUE a.bc1_x+1", "(COUNT(DISTINCT a.bc1_x) = 1)+1"},
      {"unique A.B", "(COUNT(DISTINCT A.B) = 1)"},
      {"NOT UNIQUE a", "NOT UNIQUE a"},
      {"NOT UNIQUE UNIQUE a.b", "NOT UNIQUE (COUNT(DISTINCT a.b) = 1)"},
      {"\"UNIQUE a.b\"", "\"(COUNT(DISTINCT a.b) = 1)\""},
  };
  // Each case is checked twice: for the expected text, and for being a fixed point of the rewrite.
  for (const auto& [input, expected] : cases) {
    const std::string once = preprocess_policy_constraint(input);
    EXPECT_EQ(once, expected) << input;
    EXPECT_EQ(preprocess_policy_constraint(once), once) << input;
  }
}

// Dollar-quoted strings, with or without a tag, and E'' strings with backslash escapes protect
// their contents once closed. The second tagged case shows that rewriting picks up again after the
// closing tag.
TEST(PreprocessPolicyConstraint, EscapeAndDollarStringsAreNotRewritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t.note <> $$NOT UNIQUE a.b$$", "t.note <> $$NOT UNIQUE a.b$$"},
      {"t.note <> $x$UNIQUE a.b$x$ AND UNIQUE c.d", "t.note <> $x$UNIQUE a.b$x$ AND (COUNT(DISTINCT c.d) = 1)"},
      {"t.note <> E'it\\'s UNIQUE a.b'", "t.note <> E'it\\'s UNIQUE a.b'"},
      // Unclosed, they protect nothing.
      {"t.note <> $$ UNIQUE a.b", "t.note <> $$ (COUNT(DISTINCT a.b) = 1)"},
  };
  for (const auto& [input, expected] : cases) {
    const std::string once = preprocess_policy_constraint(input);
    EXPECT_EQ(once, expected) << input;
    EXPECT_EQ(preprocess_policy_constraint(once), once) << input;
  }
  // The fuzz pieces mix quote, dollar, escape and comment openers, so random texts open and close
  // protected regions in odd places.
  const std::vector<std::string> pieces = {"UNIQUE", "NOT", " ", "a", "E", "e'", "$$", "$x$", "\\", "'", "''",
                                           "(", ")", "x.y", ".", "--", "/*", "*/", "\n", "\""};
  // A fixed seed makes any failing text reproducible; the failing input is printed with the
  // assertion.
  std::mt19937 rng(5);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    // Each random text joins 0 to 13 pieces, because rng() % 14 ranges over 0..13.
    const int len = static_cast<int>(rng() % 14);
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    const std::string once = preprocess_policy_constraint(text);
    // ASSERT stops the loop at the first failure rather than reporting thousands of similar ones.
    ASSERT_EQ(preprocess_policy_constraint(once), once) << text;
  }
}

// Line and block comments are skipped whole, so neither their text nor any quote inside them takes
// part. An unclosed block comment, like an unclosed dollar string, protects nothing.
TEST(PreprocessPolicyConstraint, CommentsAreSkippedWhole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The quote in the comment must not pair with the literal's, which would leave the
      // literal's text open to rewriting.
      {"t.a > 1 -- it's\nAND t.s = 'UNIQUE a.b'", "t.a > 1 -- it's\nAND t.s = 'UNIQUE a.b'"},
      {"t.a > 1 /* it's */ AND t.s = 'UNIQUE a.b'", "t.a > 1 /* it's */ AND t.s = 'UNIQUE a.b'"},
      {"/* x */ UNIQUE a.b", "/* x */ (COUNT(DISTINCT a.b) = 1)"},
      {"-- UNIQUE a.b\nUNIQUE c.d", "-- UNIQUE a.b\n(COUNT(DISTINCT c.d) = 1)"},
      {"/* UNIQUE a.b", "/* (COUNT(DISTINCT a.b) = 1)"},
  };
  for (const auto& [input, expected] : cases) {
    const std::string once = preprocess_policy_constraint(input);
    EXPECT_EQ(once, expected) << input;
    EXPECT_EQ(preprocess_policy_constraint(once), once) << input;
  }
}

// 100000 stray closing parentheses hold back the rewrite of a.b. The 100000 openings that follow
// let c.d be rewritten. The call must also finish without error on such long runs.
TEST(PreprocessPolicyConstraint, ManyStrayParenthesesSaturateQuietly) {
  const std::string text = std::string(100000, ')') + " UNIQUE a.b" + std::string(100000, '(') + " UNIQUE c.d";
  const std::string out = preprocess_policy_constraint(text);
  EXPECT_EQ(out, std::string(100000, ')') + " UNIQUE a.b" + std::string(100000, '(') + " (COUNT(DISTINCT c.d) = 1)");
}

// The pieces here favour case variants, whitespace kinds, quotes and non-ASCII bytes over comment
// and dollar syntax.
TEST(PreprocessPolicyConstraint, StableOnRandomTexts) {
  const std::vector<std::string> pieces = {"UNIQUE", "unique", "NOT", "not", " ", "  ", "\t", "\v", "\n", "a", "b1",
                                           ".", "\"", "\"\"", "'", "''", "(", ")", "_", "x.y", "\xC3\xA4", "AND"};
  std::mt19937 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    const int len = static_cast<int>(rng() % 14);
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    const std::string once = preprocess_policy_constraint(text);
    ASSERT_EQ(preprocess_policy_constraint(once), once) << text;
  }
}

// The result is the column with the spaces after its dots removed, plus the index one past its
// last character; leading spaces are skipped. For example, "  a.b rest" from 0 skips two spaces
// and reads a.b at indexes 2..4, returning end 5. A start at the text's end, a single part, a
// space before a dot, a leading digit in any part or a trailing dot all give nullopt.
TEST(ParseQualifiedColumn, Cases) {
  using R = std::optional<std::pair<std::string, size_t>>;
  EXPECT_EQ(parse_qualified_column("  a.b rest", 0), R({"a.b", 5}));
  // Quoted parts keep their quotes and doubled inner quotes. The end 13 is the full length of the
  // text.
  EXPECT_EQ(parse_qualified_column("x a. \"B\"\"c\".d", 1), R({"a.\"B\"\"c\".d", 13}));
  EXPECT_EQ(parse_qualified_column("a.b", 3), std::nullopt);
  EXPECT_EQ(parse_qualified_column("   ", 0), std::nullopt);
  EXPECT_EQ(parse_qualified_column("a", 0), std::nullopt);
  EXPECT_EQ(parse_qualified_column("a .b", 0), std::nullopt);
  EXPECT_EQ(parse_qualified_column("a.1b", 0), std::nullopt);
  EXPECT_EQ(parse_qualified_column("1a.b", 0), std::nullopt);
  EXPECT_EQ(parse_qualified_column("a.b.", 0), std::nullopt);
  EXPECT_EQ(parse_qualified_column("a.b. c", 0), R({"a.b.c", 6}));
  EXPECT_EQ(parse_qualified_column("\vA.b", 0), std::nullopt);
}

}  // namespace
}  // namespace quorvel::policy
