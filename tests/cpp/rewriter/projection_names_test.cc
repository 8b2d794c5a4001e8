/*
 * Tests two things: how computed select-list items get generated aliases, and how a policy's
 * single comparison is read. As the cases show, an alias comes from the item's SQL text,
 * lower-cased, with spaces and punctuation turned to underscores. It is cut to 50 characters,
 * quoted when it is not a plain identifier, and given _2, _3 suffixes when it meets another output
 * name, in any case. projection_output_names returns only named items. The comparison extractor
 * uses a policy's stored compiled form when the store has an active one, and otherwise parses the
 * given text and counts that parse.
 */
#include "quorvel-core/rewriter/projection_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/rewriter/policy_comparison.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "tests/cpp/rewriter/store_support.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;

// Parses the block, adds aliases in place, and prints the result, so each case compares whole SQL
// strings.
std::string aliased(std::string_view sql) {
  sql_syntax::AstSelectBlock block = select(sql);
  ensure_projection_aliases(block);
  return sql_text(block);
}

// SUM(t.amount) becomes sum_t_amount. COUNT(*) becomes a quoted "count_*". 1 + 2 becomes
// "expr_1_+_2". 'abc' loses its quotes. Plain columns, existing aliases and stars are left alone.
TEST(EnsureProjectionAliases, NamesComputedItemsOnly) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT SUM(t.amount) FROM t", "SELECT SUM(t.amount) AS sum_t_amount FROM t"},
      {"SELECT COUNT(*) FROM t", "SELECT COUNT(*) AS \"count_*\" FROM t"},
      {"SELECT 1 + 2", "SELECT 1 + 2 AS \"expr_1_+_2\""},
      {"SELECT 'abc'", "SELECT 'abc' AS abc"},
      {"SELECT a, t.b, c AS d, t.* FROM t", "SELECT a, t.b, c AS d, t.* FROM t"},
      // The 50-character cut.
      {"SELECT sum(CASE WHEN status = 'closed' THEN amount ELSE 0 END) FROM t",
       "SELECT sum(CASE WHEN status = 'closed' THEN amount ELSE 0 END) AS "
       "\"sum_case_when_status_=_'closed'_then_amount_else_0\" FROM t"},
  };
  for (const Case& c : cases) EXPECT_EQ(aliased(c.input), c.expected) << c.input;
}

// Both long sums cut to the same 50-character prefix, ending in _, so the second gets _2. 'a b',
// 'a_b' and 'A B' all map to a_b, giving a_b, a_b_2, a_b_3. A later COUNT_X alias blocks count_x
// regardless of case. An existing count_x_2 column pushes the second generated name to count_x_3.
TEST(EnsureProjectionAliases, SuffixesAliasesThatMeetAnotherOutputName) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // Two expressions cut to one alias.
      {"SELECT region, sum(CASE WHEN status = 'closed' AND region = 'EU' THEN amount END), "
       "sum(CASE WHEN status = 'closed' AND region = 'EU' THEN 1 END) FROM sales GROUP BY region",
       "SELECT region, sum(CASE WHEN status = 'closed' AND region = 'EU' THEN amount END) AS "
       "\"sum_case_when_status_=_'closed'_and_region_=_'eu'_\", "
       "sum(CASE WHEN status = 'closed' AND region = 'EU' THEN 1 END) AS "
       "\"sum_case_when_status_=_'closed'_and_region_=_'eu'__2\" FROM sales GROUP BY region"},
      {"SELECT 'a b', 'a_b', 'A B'", "SELECT 'a b' AS a_b, 'a_b' AS a_b_2, 'A B' AS a_b_3"},
      // A user name later in the list, in another case, is taken too.
      {"SELECT count(x), y AS COUNT_X FROM t", "SELECT count(x) AS count_x_2, y AS COUNT_X FROM t"},
      {"SELECT count(x), count_x_2, count(x) FROM t",
       "SELECT count(x) AS count_x, count_x_2, count(x) AS count_x_3 FROM t"},
  };
  for (const Case& c : cases) EXPECT_EQ(aliased(c.input), c.expected) << c.input;
}

TEST(ProjectionOutputNames, KeepTheIdentifierAsWritten) {
  const sql_syntax::AstSelectBlock block =
      select("SELECT a, s.\"My Col\", x AS \"a.b\", y AS \"\"\"x\"\"\", 1 + 2, *, s.* FROM s");
  // Seven items yield four names, because the unaliased 1 + 2 and both stars have none.
  const std::vector<sql_syntax::AstIdent> names = projection_output_names(block.projection);
  std::vector<std::string> printed;
  for (const auto& name : names) printed.push_back(sql_text(name));
  EXPECT_EQ(printed, (std::vector<std::string>{"a", "\"My Col\"", "\"a.b\"", "\"\"\"x\"\"\""}));
  // value holds the unescaped identifier text, "x" with its quotes. Only the printed form doubles
  // them.
  EXPECT_EQ(names[3].value, "\"x\"");
}

TEST(ExtractPolicyComparison, ReadsOneComparison) {
  const auto registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  policy_store::PolicyStore store;
  register_compiled(store, {{"t"}, "COUNT(DISTINCT t.user_id) <> 3"}, registry);
  // Id 0 is the policy just registered, so its stored form is read and the text argument is not
  // parsed. <> comes back as !=, and the left side prints as written.
  auto compiled = extract_policy_comparison_for_policy(store, 0, "ignored text", nullptr);
  ASSERT_TRUE(compiled.ok());
  EXPECT_EQ(compiled.value(), (PolicyComparison{"COUNT(DISTINCT t.user_id)", "3", "!="}));

  struct Case {
    const char* constraint;
    const char* error;
  };
  const Case cases[] = {
      {"sum(t.x) != 1", nullptr},
      {"COUNT(*) > 5 AND SUM(t.x) < 10", "unsupported query form: partial-push policy constraint uses unsupported comparison operator"},
      {"a OR b", "unsupported query form: partial-push policy constraint uses unsupported comparison operator"},
      {"a + 1", "unsupported query form: partial-push policy constraint uses unsupported comparison operator"},
      {"a <=> 1", "unsupported query form: partial-push policy constraint uses unsupported comparison operator"},
      {"COUNT(*) BETWEEN 5 AND 10", "unsupported query form: partial-push policy constraint must be a comparison"},
      {"(a > 1)", "unsupported query form: partial-push policy constraint must be a comparison"},
  };
  // AND, OR, arithmetic and <=> report an unsupported operator. BETWEEN and a parenthesised
  // comparison report that the constraint must be a comparison.
  for (const Case& c : cases) {
    // An id beyond the store: the text is parsed.
    auto result = extract_policy_comparison_for_policy(store, 7, c.constraint, nullptr);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.ok()) << c.constraint;
      EXPECT_EQ(result.value().op, "!=");
    } else {
      ASSERT_FALSE(result.ok()) << c.constraint;
      EXPECT_EQ(result.error().to_string(), c.error) << c.constraint;
    }
  }
}

// The threshold reader must give the same right side and operator as the full reader, with an
// empty left, and the same error text whenever the full reader fails.
TEST(ExtractPolicyComparison, ThresholdAloneLeavesTheLeftUnprinted) {
  for (const char* constraint : {"COUNT(DISTINCT t.user_id) <> 3", "sum(t.x) >= 2 * 5", "a OR b", "(a > 1)"}) {
    auto full = policy_comparison_of(expr(constraint));
    auto threshold = policy_threshold_of(expr(constraint));
    ASSERT_EQ(full.ok(), threshold.ok()) << constraint;
    if (!full.ok()) {
      EXPECT_EQ(threshold.error().to_string(), full.error().to_string()) << constraint;
      continue;
    }
    EXPECT_EQ(threshold.value(), (PolicyComparison{"", full.value().right, full.value().op})) << constraint;
  }
}

// Ids follow registration order, so 1 is the sum policy. The active compiled policy costs no
// parse. The deactivated one is parsed from its text, for a count of 1. Id 99, which is past the
// store, is parsed too, for a count of 2. A broken text then returns an error.
TEST(ExtractPolicyComparison, CountsAParseOnlyWithoutACompiledConstraint) {
  const auto registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  policy_store::PolicyStore store;
  register_compiled(store, {{"t"}, "count(*) >= 2"}, registry);
  register_compiled(store, {{"t"}, "sum(t.x) < 9"}, registry);
  store.deactivate(1);
  diagnostics::RewriteStatsCell stats;
  ASSERT_TRUE(extract_policy_comparison_for_policy(store, 0, "count(*) >= 2", &stats).ok());
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 0u);
  auto inactive = extract_policy_comparison_for_policy(store, 1, "sum(t.x) < 9", &stats);
  ASSERT_TRUE(inactive.ok());
  EXPECT_EQ(inactive.value(), (PolicyComparison{"sum(t.x)", "9", "<"}));
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 1u);
  ASSERT_TRUE(extract_policy_comparison_for_policy(store, 99, "x = 1", &stats).ok());
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 2u);
  auto broken = extract_policy_comparison_for_policy(store, 99, "x = (", &stats);
  EXPECT_FALSE(broken.ok());
}

}  // namespace
}  // namespace quorvel::rewriter
