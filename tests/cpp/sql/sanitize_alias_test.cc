/*
 * Checks sanitize_projection_alias, which turns an expression's text into a lowercased,
 * underscore-joined column alias, and quorvel_filter_temp_column, which prefixes a column name.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel-core/sql/builders.h"

namespace quorvel::sql {
namespace {

struct SanitizeCase {
  std::string input;
  std::string expected;
};

// Cycles through the 26 letters starting at first, so letters(28) is "ABC…ZAB".
std::string letters(size_t n, char first = 'A') {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
  return s;
}

TEST(SanitizeProjectionAlias, Table) {
  const std::string sixty = letters(60);
  const std::string sixty_lower = letters(60, 'a');
  // From the cases: empty text gives "expr", and an alias that begins with a non-letter gets the
  // prefix "expr_". The result is cut to 50 characters including that prefix, so "7" followed by
  // sixty letters keeps "expr_7" (6 characters) plus 44 letters.
  const SanitizeCase cases[] = {
      {"", "expr"},
      {"''", "expr"},
      {"___", "expr"},
      {"'Total Sales'", "total_sales"},
      {"SUM(t.amount)", "sum_t_amount"},
      {"count(*)", "count_*"},
      {"COUNT(*)", "count_*"},
      {"a + b", "a_+_b"},
      {"1 + 2", "expr_1_+_2"},
      {"1", "expr_1"},
      {"(a)", "a"},
      {"'abc'", "abc"},
      {"'", "expr_'"},
      {sixty, sixty_lower.substr(0, 50)},
      {"7" + sixty, "expr_7" + sixty_lower.substr(0, 44)},
      // Only one pair of single quotes goes, double quotes stay, and the trim is Unicode-aware.
      {"''x''", "expr_'x'"},
      {"\"Q\"", "expr_\"q\""},
      {"\u00a0 \t Amount\u3000", "amount"},
      // Non-ASCII letters keep their case and count as one character each.
      {"\u00c4rger", "expr_\u00c4rger"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_projection_alias(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(SanitizeProjectionAlias, CutsAtFiftyCodePointsNotBytes) {
  std::string text = "a";
  // The input is 61 code points but 121 bytes. The cut keeps "a" plus 49 é, which is 50 code
  // points and 99 bytes.
  for (int i = 0; i < 60; ++i) text += "\u00e9";  // two bytes each
  const std::string result = sanitize_projection_alias(text);
  std::string expected = "a";
  for (int i = 0; i < 49; ++i) expected += "\u00e9";
  EXPECT_EQ(result, expected);
}

TEST(QuorvelFilterTempColumn, JoinsWithOneUnderscore) {
  EXPECT_EQ(quorvel_filter_temp_column("policy_3_amount"), "__quorvel_filter_policy_3_amount");
  // An empty name still gets the full prefix, trailing underscore included.
  EXPECT_EQ(quorvel_filter_temp_column(""), "__quorvel_filter_");
}

}  // namespace
}  // namespace quorvel::sql
