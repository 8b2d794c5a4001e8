/*
 * Tests how a policy's constraint is turned into SQL predicates for a query: row filters,
 * aggregating-scope filters, join pushdown expressions and single-value guards. Each build
 * registers policies in a QuorvelRewriter, parses a query with testing::select, and analyses it
 * with SelectAnalysis to get its table scope and whether it aggregates. The stored policy's zvk
 * fields are then passed, with a ConstraintExprCtx naming the store and policy id, to
 * build_zvk_filter_expr or join_pushdown_expr. Results are printed with testing::sql_text so that
 * the expected predicates read as SQL strings. Later tests check that compiled policies are not
 * parsed again and how kept predicates are shared between builds.
 */
#include "quorvel-core/rewriter/filter_builders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/rewriter/predicate_cache.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "quorvel-core/sql/query_analysis.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using policy_store::PolicyId;
using testing::policy_from_text;

using testing::remove_policy;

// Registers the policy in a fresh rewriter (scan-ready form prepared) and builds its predicate
// for the single SELECT block of `query`; gives the printed predicate or the error text.
std::string predicate_in(std::string_view policy, std::string_view query, RewriteContext context = {},
                         diagnostics::RewriteStatsCell* stats = nullptr, bool required_source_missing = false) {
  QuorvelRewriter rewriter;
  // The id returned here is what ConstraintExprCtx uses to find the stored policy and its prepared
  // forms.
  const PolicyId id = rewriter.register_policy(policy_from_text(policy));
  const sql_syntax::AstSelectBlock block = testing::select(query);
  // The analysis supplies the table scope, which lists each occurrence of a source, and the
  // aggregate flag, which picks the row form or the aggregating form of the predicate.
  const sql::SelectAnalysis analysis = sql::SelectAnalysis::from_select_with_id(block, 0, rewriter.aggregate_registry());
  const policy::PolicyIr::Zvk& zvk = rewriter.policy_store().entry(id)->policy.zvk();
  // When stats is non-null, the build records any constraint parse it performs, which the
  // parse-count test reads back.
  const ConstraintExprCtx ctx{rewriter.policy_store(), id, stats};
  auto built = build_zvk_filter_expr(zvk.sources, zvk.constraint, zvk.sink_alias, zvk.source_aliases,
                                     required_source_missing, context, analysis.table_scope, analysis.is_aggregate,
                                     ctx);
  // Failures are prefixed with "error: " so that expected successes and expected errors compare as
  // plain strings.
  return built ? testing::sql_text(built.value()) : "error: " + built.error().to_string();
}

struct Row {
  std::string name;
  std::string policy;
  std::string query;
  std::string expected;
};

// Runs each row through predicate_in with a default context, no stats and the source present.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(predicate_in(row.policy, row.query), row.expected);
  }
}

// Uses the two-argument fixture form (sources, constraint).
const std::string kClosed = remove_policy("orders", "orders.status = 'closed'");

// Every occurrence of the source in the block gets its own copy of the predicate, requalified to
// that occurrence's alias and joined with AND in FROM order. With two sources there is one copy
// per combination, and the first source varies slowest: o1/c1, o1/c2, o2/c1, o2/c2. A derived
// table that reuses alias x for orders adds no second copy, while a source read only inside a
// derived table is qualified with that inner alias q. Policy-side aliases (orders AS p) map to the
// query's alias too.
TEST(BuildZvkFilterExpr, EveryOccurrenceOfASource) {
  check_rows({
      {"one aliased occurrence", kClosed, "SELECT o.id FROM orders AS o", "o.status = 'closed'"},
      {"one unaliased occurrence", kClosed, "SELECT id FROM Orders", "orders.status = 'closed'"},
      {"both aliased", kClosed, "SELECT 1 FROM orders o1 JOIN orders o2 ON o1.id = o2.prev_id",
       "o1.status = 'closed' AND o2.status = 'closed'"},
      {"one unaliased", kClosed, "SELECT 1 FROM orders, orders AS o2 WHERE o2.id = orders.prev_id",
       "orders.status = 'closed' AND o2.status = 'closed'"},
      {"a quoted source", remove_policy("\"Orders\"", "orders.status = 'closed'"),
       "SELECT 1 FROM orders o1, (orders o2 JOIN t ON true)", "o1.status = 'closed' AND o2.status = 'closed'"},
      {"a quoted source read once", remove_policy("\"Orders\"", "\"Orders\".status = 'closed'"), "SELECT 1 FROM orders",
       "\"Orders\".status = 'closed'"},
      {"a derived table reusing an alias", kClosed,
       "SELECT orders.id FROM orders JOIN staff AS x ON x.id = orders.id "
       "JOIN (SELECT * FROM orders AS x) AS d ON d.id = orders.id",
       "orders.status = 'closed'"},
      {"read only inside a derived table", kClosed, "SELECT d.id FROM (SELECT * FROM orders AS q) AS d",
       "q.status = 'closed'"},
      {"two sources, one occurrence each",
       remove_policy("orders, customers", "orders.cid = customers.id AND customers.region = 'EU'"),
       "SELECT 1 FROM orders AS o JOIN customers AS c ON o.cid = c.id", "o.cid = c.id AND c.region = 'EU'"},
      {"two sources over a self-join",
       remove_policy("orders, customers", "orders.cid = customers.id AND customers.region = 'EU'"),
       "SELECT 1 FROM orders AS o1, orders AS o2, customers AS c",
       "o1.cid = c.id AND c.region = 'EU' AND o2.cid = c.id AND c.region = 'EU'"},
      {"two sources, the first varying slowest",
       remove_policy("orders, customers", "orders.cid = customers.id"),
       "SELECT 1 FROM orders AS o1, customers AS c1, orders AS o2, customers AS c2",
       "o1.cid = c1.id AND o1.cid = c2.id AND o2.cid = c1.id AND o2.cid = c2.id"},
      {"policy source aliases", "SOURCES orders AS p CONSTRAINT sum(p.amount) < 1000 ON FAIL REMOVE",
       "SELECT o.id FROM orders AS o", "o.amount < 1000"},
  });
}

// Each quoted alias, including one with doubled inner quotes, is printed exactly as the query
// spells it, both alone and beside a second occurrence.
TEST(BuildZvkFilterExpr, AliasesPrintAsWritten) {
  for (const std::string alias : {"\"x\"", "\"\"\"x\"\"\"", "\"A.B\"", "\"Order Items\"", "X"}) {
    SCOPED_TRACE(alias);
    EXPECT_EQ(predicate_in(remove_policy("payroll", "payroll.salary < 100"), "SELECT 1 FROM payroll AS " + alias),
              alias + ".salary < 100");
    EXPECT_EQ(predicate_in(remove_policy("payroll", "payroll.salary < 100"),
                           "SELECT 1 FROM payroll AS " + alias + ", payroll AS y"),
              alias + ".salary < 100 AND y.salary < 100");
  }
}

// In a grouping block, a conjunct that uses only bare columns becomes min(CASE WHEN ... THEN 1
// ELSE 0 END) = 1, which holds only when every row of the group satisfies it. Aggregate conjuncts,
// and conjuncts mixing an aggregate with a bare column, are kept as written. avg is printed in its
// compiled form, sum * 1.0 / count. Only the top-level AND chain is split, so a parenthesised
// group or an OR stays a single conjunct.
TEST(BuildZvkFilterExpr, ScopesThatAggregate) {
  const std::string query = "SELECT o.cid, count(*) FROM orders AS o GROUP BY o.cid";
  check_rows({
      {"a bare column holds on every row", kClosed, query,
       "min(CASE WHEN o.status = 'closed' THEN 1 ELSE 0 END) = 1"},
      {"aggregates stay, bare conjuncts change", remove_policy("orders", "count(*) > 5 AND orders.status = 'closed'"),
       query, "count(*) > 5 AND min(CASE WHEN o.status = 'closed' THEN 1 ELSE 0 END) = 1"},
      {"an OR of bare columns is one conjunct",
       remove_policy("orders", "orders.status = 'a' OR orders.status = 'b'"), query,
       "min(CASE WHEN o.status = 'a' OR o.status = 'b' THEN 1 ELSE 0 END) = 1"},
      {"a bare column next to an aggregate stays (the database refuses it)",
       remove_policy("orders", "sum(orders.amount) > orders.amount"), query, "sum(o.amount) > o.amount"},
      {"never the scan-ready form", remove_policy("orders", "count(DISTINCT orders.cid) >= 3"), query,
       "count(DISTINCT o.cid) >= 3"},
      {"the compiled average", remove_policy("orders", "avg(orders.amount) > 2"), query,
       "sum(o.amount) * 1.0 / count(o.amount) > 2"},
      // Chains no conjunct of which changes come back as they are; each row is what splitting
      // the chain and joining it again gives.
      {"a chain of aggregates", remove_policy("orders", "count(*) > 5 AND sum(orders.amount) < 10 AND max(orders.amount) < 3"),
       query, "count(*) > 5 AND sum(o.amount) < 10 AND max(o.amount) < 3"},
      {"an OR of aggregates in a chain keeps its group",
       remove_policy("orders", "count(*) > 5 AND (sum(orders.amount) < 10 OR max(orders.amount) < 3)"), query,
       "count(*) > 5 AND (sum(o.amount) < 10 OR max(o.amount) < 3)"},
      {"an OR of aggregates alone", remove_policy("orders", "sum(orders.amount) < 10 OR max(orders.amount) < 3"), query,
       "sum(o.amount) < 10 OR max(o.amount) < 3"},
      {"a group on the left is one conjunct",
       remove_policy("orders", "(count(*) > 5 AND orders.status = 'a') AND count(*) < 9"), query,
       "(count(*) > 5 AND o.status = 'a') AND count(*) < 9"},
      {"a group on the right is one conjunct",
       remove_policy("orders", "count(*) > 5 AND (orders.status = 'a' AND count(*) < 9)"), query,
       "count(*) > 5 AND (o.status = 'a' AND count(*) < 9)"},
      {"the last conjunct of a chain changes",
       remove_policy("orders", "count(*) > 5 AND sum(orders.amount) > orders.amount AND orders.status = 'a'"), query,
       "count(*) > 5 AND sum(o.amount) > o.amount AND min(CASE WHEN o.status = 'a' THEN 1 ELSE 0 END) = 1"},
      {"the first conjunct of a chain changes",
       remove_policy("orders", "orders.status = 'a' AND count(*) > 5 AND sum(orders.amount) < 10"), query,
       "min(CASE WHEN o.status = 'a' THEN 1 ELSE 0 END) = 1 AND count(*) > 5 AND sum(o.amount) < 10"},
  });
}

// Outside aggregation, sum(amount) < 1000 becomes the row filter amount < 1000, and median becomes
// a scalar subquery over the base table orders. A median compared with a column cannot become
// either form and gives an unsupported-form error.
TEST(BuildZvkFilterExpr, RowScopes) {
  check_rows({
      {"scan-ready form", remove_policy("orders", "sum(orders.amount) < 1000"), "SELECT o.id FROM orders AS o",
       "o.amount < 1000"},
      {"whole-table subquery reads the base table", remove_policy("orders", "median(orders.amount) < 1000"),
       "SELECT o.id FROM orders AS o", "(SELECT median(orders.amount) < 1000 FROM orders)"},
      {"a constraint that cannot be a row filter", remove_policy("orders", "median(orders.amount) > orders.cid"),
       "SELECT o.id FROM orders AS o",
       "error: unsupported query form: non-distributive policy aggregate(s) require Partial-Push: "
       "median(o.amount)"},
  });
}

// The constraint text is deliberately malformed. With required_source_missing set, the result is
// the literal false and the text is never parsed. Without it, the same text fails with
// DialectParseFailure. The store is empty, so id 0 has no prepared form to fall back on.
TEST(BuildZvkFilterExpr, RequiredSourceMissingIsFalseWithoutReadingTheConstraint) {
  policy_store::PolicyStore store;
  const ConstraintExprCtx ctx{store, 0, nullptr};
  const std::vector<std::string> sources = {"orders"};
  auto built = build_zvk_filter_expr(sources, "count(orders.id >", std::nullopt, policy::TextMap{}, true,
                                     RewriteContext{}, sql::TableScope{}, false, ctx);
  ASSERT_TRUE(built);
  EXPECT_EQ(testing::sql_text(built.value()), "false");
  auto parsed = build_zvk_filter_expr(sources, "count(orders.id >", std::nullopt, policy::TextMap{}, false,
                                      RewriteContext{}, sql::TableScope{}, false, ctx);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), diagnostics::ErrorKind::DialectParseFailure);
}

// _OUTPUT_.note is replaced by the expression the query projects under that name, o.note. Naming a
// column the query does not project fails instead.
TEST(BuildZvkFilterExpr, OutputColumns) {
  const std::string query = "SELECT o.id, o.note FROM orders AS o";
  RewriteContext context;
  context.output_mapping = select_output_column_mapping(testing::select(query), policy::TableCatalog{}).value();
  EXPECT_EQ(predicate_in(remove_policy("orders", "_OUTPUT_.note IS NOT NULL"), query, context), "o.note IS NOT NULL");
  EXPECT_EQ(predicate_in(remove_policy("orders", "_OUTPUT_.amount > 1"), query, context),
            "error: _OUTPUT_.amount is not a projected output column");
}

// The store records whether a constraint names `_OUTPUT_` so that the replacement walk is
// skipped for those that do not; wherever the name hides, the replacement (or its error) must
// still happen, in row scopes (scan-ready form) and aggregating ones (compiled form) alike.
TEST(BuildZvkFilterExpr, OutputColumnsWhereverTheyAreNamed) {
  const std::string rows = "SELECT o.id, o.note FROM orders AS o";
  const std::string groups = "SELECT o.note, count(*) AS n FROM orders AS o GROUP BY o.note";
  // One case: a constraint on orders, the query it is built for, and the expected predicate or
  // error text.
  struct Case {
    std::string name;
    std::string constraint;
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"inside LIKE", "orders.status LIKE _OUTPUT_.note", rows, "o.status LIKE o.note"},
      {"inside a lambda", "len(list_filter(orders.tags, x -> x = _OUTPUT_.note)) > 0", rows,
       "len(list_filter(o.tags, x -> x = o.note)) > 0"},
      {"inside CASE", "CASE WHEN orders.a THEN _OUTPUT_.id END > 0", rows, "CASE WHEN o.a THEN o.id END > 0"},
      {"lower-case qualifier", "_output_.id > 0", rows, "o.id > 0"},
      {"missing column inside LIKE", "orders.status LIKE _OUTPUT_.gone", rows,
       "error: _OUTPUT_.gone is not a projected output column"},
      {"names none", "orders.status = 'closed'", rows, "o.status = 'closed'"},
      {"a column named like the qualifier", "orders._output_ = 1", rows, "o._output_ = 1"},
      {"aggregating scope, inside a FILTER", "count(*) FILTER (WHERE _OUTPUT_.note LIKE 'a%') > 1", groups,
       "count(*) FILTER (WHERE o.note LIKE 'a%') > 1"},
      {"aggregating scope, missing column", "sum(orders.amount) > _OUTPUT_.gone", groups,
       "error: _OUTPUT_.gone is not a projected output column"},
  };
  // Each case builds its own output mapping from its query, because the row query and the grouping
  // query project different columns.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RewriteContext context;
    context.output_mapping =
        select_output_column_mapping(testing::select(c.query), policy::TableCatalog{}).value();
    EXPECT_EQ(predicate_in(remove_policy("orders", c.constraint), c.query, context), c.expected);
  }
}

// context.sink names the INSERT target, and insert_select_mapping maps audit.total to the selected
// o.amount, so the sink constraint becomes a filter on o.amount.
TEST(BuildZvkFilterExpr, SinkColumns) {
  RewriteContext context;
  context.sink = "audit";
  context.output_mapping = insert_select_mapping(*testing::statement("INSERT INTO audit (total) SELECT o.amount "
                                                                     "FROM orders AS o")
                                                      .as<sql_syntax::AstInsert>())
                               .value();
  EXPECT_EQ(predicate_in("SOURCES orders SINK audit CONSTRAINT audit.total < 500 ON FAIL REMOVE",
                         "SELECT o.amount FROM orders AS o", context),
            "o.amount < 500");
}

// Builds the pushdown predicate of a stored policy for table orders. A missing alias leaves the
// identifier empty, and columns then stay qualified with the table name.
Result<sql_syntax::AstExpr> pushdown(QuorvelRewriter& rewriter, PolicyId id, std::optional<std::string> alias) {
  std::optional<sql_syntax::AstIdent> ident;
  if (alias) ident = sql_syntax::AstIdent::plain(*alias);
  const ConstraintExprCtx ctx{rewriter.policy_store(), id, nullptr};
  return join_pushdown_expr(rewriter.policy_store().entry(id)->policy, ctx, "orders", ident, rewriter.catalog(),
                            RewriteContext{});
}

// A row predicate is requalified to the alias, or to orders when there is none. sum < 900 gets its
// row form. avg becomes a scalar subquery over the base table, qualified with orders even when an
// alias is given.
TEST(JoinPushdownExpr, PredicateAloneWithTheAliasMapped) {
  QuorvelRewriter rewriter;
  const PolicyId closed = rewriter.register_policy(policy_from_text(kClosed));
  const PolicyId average = rewriter.register_policy(policy_from_text(remove_policy("orders", "avg(orders.amount) > 50")));
  const PolicyId total = rewriter.register_policy(policy_from_text(remove_policy("orders", "sum(orders.amount) < 900")));
  struct Case {
    PolicyId id;
    std::optional<std::string> alias;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {closed, "o", "o.status = 'closed'"},
           {closed, std::nullopt, "orders.status = 'closed'"},
           {average, "o", "(SELECT sum(orders.amount) * 1.0 / count(orders.amount) > 50 FROM orders)"},
           {total, "o", "o.amount < 900"},
       }) {
    auto built = pushdown(rewriter, c.id, c.alias);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(testing::sql_text(built.value()), c.expected);
  }
}

// A single comparison between one column of a listed source and a literal, with the literal on
// either side, becomes count(DISTINCT col) = 1 plus the literal compared against both min and max.
// T.a is accepted for source t and printed as written. Two columns, no column, another source,
// LIKE, an AND, and unparsable text each give no guard. The store is empty, so id 99 refers to no
// stored policy.
TEST(UniqueColumnGuard, Shapes) {
  policy_store::PolicyStore store;
  const std::vector<std::string> sources = {"t"};
  const ConstraintExprCtx ctx{store, 99, nullptr};
  const auto guard = [&](std::string_view constraint) {
    auto built = unique_column_guard_from_constraint(constraint, sources, ctx);
    return built ? testing::sql_text(*built) : std::string("none");
  };
  EXPECT_EQ(guard("t.status = 'closed'"),
            "count(DISTINCT t.status) = 1 AND min(t.status) = 'closed' AND max(t.status) = 'closed'");
  EXPECT_EQ(guard("100 < t.amount"), "count(DISTINCT t.amount) = 1 AND 100 < min(t.amount) AND 100 < max(t.amount)");
  EXPECT_EQ(guard("'x' = T.a"), "count(DISTINCT T.a) = 1 AND 'x' = min(T.a) AND 'x' = max(T.a)");
  EXPECT_EQ(guard("t.a = t.b"), "none");
  EXPECT_EQ(guard("1 = 2"), "none");
  EXPECT_EQ(guard("s.a = 1"), "none");
  EXPECT_EQ(guard("t.a LIKE 'x'"), "none");
  EXPECT_EQ(guard("t.a = 1 AND t.b = 2"), "none");
  EXPECT_EQ(guard("t.a = ("), "none");
}

TEST(ConstraintParses, CompiledPoliciesAreNeverParsedAgain) {
  QuorvelRewriter rewriter;
  const std::vector<std::string> texts = {kClosed, remove_policy("orders", "sum(orders.amount) < 1000"),
                                          remove_policy("orders", "count(DISTINCT orders.cid) >= 3"),
                                          remove_policy("orders", "median(orders.amount) < 9"),
                                          remove_policy("orders, customers", "orders.cid = customers.id")};
  for (const std::string& text : texts) rewriter.register_policy(policy_from_text(text));
  diagnostics::RewriteStatsCell stats;
  // One row-scope query with a self-join and one grouping query, so both predicate forms are built
  // for every policy.
  for (const std::string query : {"SELECT o.id FROM orders AS o, orders AS p, customers AS c",
                                  "SELECT o.cid, count(*) FROM orders AS o, customers GROUP BY o.cid"}) {
    const sql_syntax::AstSelectBlock block = testing::select(query);
    const auto analysis = sql::SelectAnalysis::from_select_with_id(block, 0, rewriter.aggregate_registry());
    const ScopePolicyResolution resolved = resolve_scope_policies(rewriter.policy_store(), analysis.table_scope.tables,
                                                                  std::nullopt, false, {}, {});
    // Every registered policy must apply to both queries; otherwise the zero count below would
    // cover fewer builds.
    ASSERT_EQ(resolved.applicable.size(), texts.size());
    for (const ApplicablePolicy& entry : resolved.applicable) {
      const auto& zvk = entry.policy->zvk();
      const ConstraintExprCtx ctx{rewriter.policy_store(), entry.id, &stats};
      ASSERT_TRUE(build_zvk_filter_expr(zvk.sources, zvk.constraint, zvk.sink_alias, zvk.source_aliases, false,
                                        RewriteContext{}, analysis.table_scope, analysis.is_aggregate, ctx));
      // Pushdown is tried only for single-source policies, since the helper names the single table
      // orders.
      if (zvk.sources.size() == 1) {
        ASSERT_TRUE(pushdown(rewriter, entry.id, std::string("o")));
      }
    }
  }
  // Row and aggregating builds, plus pushdowns, must all have used the prepared forms without
  // parsing any constraint.
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 0u);

  // An inactive policy has no compiled form to hand out: each build parses its text once per
  // predicate built.
  ASSERT_TRUE(rewriter.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  const auto& zvk = rewriter.policy_store().entry(0)->policy.zvk();
  const ConstraintExprCtx ctx{rewriter.policy_store(), 0, &stats};
  const sql_syntax::AstSelectBlock block = testing::select("SELECT o.id FROM orders AS o");
  const sql::TableScope scope = sql::TableScope::from_select(block);
  ASSERT_TRUE(build_zvk_filter_expr(zvk.sources, zvk.constraint, zvk.sink_alias, zvk.source_aliases, false,
                                    RewriteContext{}, scope, false, ctx));
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 1u);
}

// The fallback kept predicates serve a context that keeps none, and only such a context: they
// hand out what building gives, and a context's own kept predicates are never bypassed.
TEST(FilterBuilders, KeptFallbackServesOnlyAContextWithoutKeptPredicates) {
  QuorvelRewriter rewriter;
  // The constraint mixes a row conjunct with count(*), so both the row query and the grouping
  // query produce a predicate.
  const PolicyId id =
      rewriter.register_policy(policy_from_text(remove_policy("orders", "orders.amount > 5 AND count(*) >= 2")));
  const policy::PolicyIr::Zvk& zvk = rewriter.policy_store().entry(id)->policy.zvk();
  const ConstraintExprCtx ctx{rewriter.policy_store(), id, nullptr};
  for (const std::string query :
       {"SELECT o.id FROM orders AS o", "SELECT o.cid, count(*) FROM orders AS o GROUP BY o.cid"}) {
    const sql_syntax::AstSelectBlock block = testing::select(query);
    const auto analysis = sql::SelectAnalysis::from_select_with_id(block, 0, rewriter.aggregate_registry());
    const auto build = [&](const RewriteContext& context, PolicyPredicateCache* fallback) {
      auto built = build_zvk_filter_expr(zvk.sources, zvk.constraint, zvk.sink_alias, zvk.source_aliases, false,
                                         context, analysis.table_scope, analysis.is_aggregate, ctx, fallback);
      return built ? testing::sql_text(built.value()) : "error: " + built.error().to_string();
    };
    const std::string plain = build(RewriteContext{}, nullptr);
    // The predicate built with no cache at all is the reference that every cached build must
    // equal.
    ASSERT_EQ(plain.rfind("error", 0), std::string::npos) << plain;

    PolicyPredicateCache fallback;
    // With an empty context, the first build stores one predicate in the fallback and the second
    // is served from it. The size staying at 1 shows that nothing is added the second time.
    EXPECT_EQ(build(RewriteContext{}, &fallback), plain) << query;  // built and kept
    EXPECT_EQ(fallback.size(), 1u) << query;
    EXPECT_EQ(build(RewriteContext{}, &fallback), plain) << query;  // handed out
    EXPECT_EQ(fallback.size(), 1u) << query;

    PolicyPredicateCache own;
    RewriteContext keeping;
    keeping.predicate_cache = &own;
    PolicyPredicateCache unused;
    // When the context has its own cache, the build fills that cache and the fallback stays empty.
    EXPECT_EQ(build(keeping, &unused), plain) << query;
    EXPECT_EQ(own.size(), 1u) << query;
    EXPECT_EQ(unused.size(), 0u) << query;
  }
}

}  // namespace
}  // namespace quorvel::rewriter
