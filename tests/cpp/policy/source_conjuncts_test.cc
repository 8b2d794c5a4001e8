/*
 * Tests the helpers that work on a parsed policy constraint. Splitting into top-level AND
 * conjuncts and joining them back are checked, along with parsing and its error text. Also covered
 * is finding which listed sources a constraint names through the first part of a compound
 * reference. The last tests group conjuncts by the one source each touches, then build a narrowed
 * copy of a policy record from chosen sources and conjuncts. Small helpers parse text, render
 * expressions back to text, and build TableKey lists from source names so the cases stay one line
 * each.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/policy/source_conjuncts.h"
#include "quorvel-core/sql/conjuncts.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/render.h"

namespace quorvel::policy {
namespace {

using names::TableKey;
using sql::join_conjunct_chain;
using sql::parse_constraint_expr;
using sql::split_conjuncts;
using sql_syntax::AstExpr;

// Records a test failure but returns an empty expression, so the calling test goes on and reports
// its other checks too.
AstExpr parse(const std::string& text) {
  auto result = parse_constraint_expr(text);
  if (!result.ok()) {
    ADD_FAILURE() << "does not parse: " << text << ": " << result.error();
    return AstExpr();
  }
  return std::move(result).value();
}

std::vector<std::string> printed(const std::vector<AstExpr>& exprs) {
  std::vector<std::string> out;
  for (const auto& e : exprs) out.push_back(sql::render_expr(e));
  return out;
}

std::vector<TableKey> keys(std::initializer_list<const char*> names) {
  std::vector<TableKey> out;
  for (const char* n : names) out.push_back(TableKey::from_source(n));
  return out;
}

std::vector<std::string> texts(const ReferencedSourceKeys& ks) {
  std::vector<std::string> out;
  for (const auto& k : ks) out.emplace_back(k.text());
  return out;
}

// Redundant parentheses are opened and nested AND chains are flattened in left-to-right order. A
// conjunct under NOT or joined by OR stays whole.
TEST(SplitConjuncts, OpensParenthesesAndSplitsOnlyAnd) {
  using List = std::vector<std::string>;
  EXPECT_EQ(printed(split_conjuncts(parse("(a AND b) AND (c AND (d))"))), (List{"a", "b", "c", "d"}));
  EXPECT_EQ(printed(split_conjuncts(parse("NOT (a AND b)"))), (List{"NOT (a AND b)"}));
  EXPECT_EQ(printed(split_conjuncts(parse("a OR b"))), (List{"a OR b"}));
  EXPECT_EQ(printed(split_conjuncts(parse("((a OR b))"))), (List{"a OR b"}));
  EXPECT_EQ(printed(split_conjuncts(parse("(x.v > 1 OR x.w > 2) AND x.z = 3"))),
            (List{"x.v > 1 OR x.w > 2", "x.z = 3"}));
}

// Joining wraps an OR conjunct in parentheses only when it sits beside others. The
// render-then-parse round trip must give back the same tree.
TEST(ConjunctChain, ParenthesisesOrOnlyWhenJoined) {
  auto parts = split_conjuncts(parse("(x.v > 1 OR x.w > 2) AND x.z = 3"));
  const AstExpr joined = join_conjunct_chain(std::move(parts));
  const std::string text = sql::render_expr(joined);
  EXPECT_EQ(text, "(x.v > 1 OR x.w > 2) AND x.z = 3");
  EXPECT_EQ(parse(text), joined);

  std::vector<AstExpr> single;
  single.push_back(parse("x.v > 1 OR x.w > 2"));
  EXPECT_EQ(sql::render_expr(join_conjunct_chain(std::move(single))), "x.v > 1 OR x.w > 2");

  // An empty list has no expression to return, so it breaks an invariant and throws.
  EXPECT_THROW(join_conjunct_chain({}), diagnostics::InvariantViolation);
}

TEST(ParseConstraintExpr, ReturnsTheErrorText) {
  EXPECT_EQ(sql::render_expr(parse("count(*) > 5")), "count(*) > 5");
  auto two = parse_constraint_expr("1; SELECT 2");
  ASSERT_FALSE(two.ok());
  // The error is a plain message, so callers can show it as is.
  EXPECT_EQ(two.error(), "expected exactly one SQL statement");
  auto empty = parse_constraint_expr("");
  ASSERT_FALSE(empty.ok());
  EXPECT_FALSE(empty.error().empty());
  // Shorthands of the policy notation are not rewritten here.
  EXPECT_FALSE(parse_constraint_expr("UNIQUE t.c").ok());
}

// Only the first part of a compound reference is compared with the listed keys; the alias o and
// the unlisted c match nothing. Quoted "Orders" and unquoted USERS both match the keys orders and
// users. References inside CAST, LIKE, an IN subquery, IS DISTINCT FROM and a FILTER clause are
// not collected here. References inside CASE, IS NOT TRUE, BETWEEN, an IN list and unary minus are
// collected.
TEST(ReferencedSources, FirstPartOfCompoundReferencesOnly) {
  const auto sources = keys({"orders", "users"});
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"count(DISTINCT users.id) > 10", {"users"}},
      {"max(o.total) < 5", {}},
      {"sum(CAST(orders.x AS INT)) > 1", {}},
      {"count(*) > 1", {}},
      {"\"Orders\".x > 1 AND USERS.y < 2", {"orders", "users"}},
      {"orders.x LIKE 'a%'", {}},
      {"orders.x IN (SELECT 1)", {}},
      {"1 IN (users.x)", {"users"}},
      {"CASE WHEN orders.a THEN users.b END", {"orders", "users"}},
      {"orders.a IS NOT TRUE", {"orders"}},
      {"orders.a IS DISTINCT FROM 1", {}},
      {"count(*) FILTER (WHERE orders.a > 0) > 1", {}},
      {"1 BETWEEN orders.lo AND users.hi", {"orders", "users"}},
      {"-orders.x > 1", {"orders"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(texts(compile_constraint_referenced_source_keys(parse(text), sources)), expected) << text;
  }

  // With key sales.orders, the first part sales matches nothing, so nothing is found. With key
  // sales it matches.
  EXPECT_TRUE(compile_constraint_referenced_source_keys(parse("sales.orders.id > 1"), keys({"sales.orders"})).empty());
  EXPECT_EQ(texts(compile_constraint_referenced_source_keys(parse("sales.orders.id > 1"), keys({"sales"}))),
            std::vector<std::string>{"sales"});
  // The keys come back as a, b although both the key list and the expression list b first.
  EXPECT_EQ(texts(compile_constraint_referenced_source_keys(parse("count(DISTINCT b.y) > 1 AND max(a.z) > 2"),
                                                            keys({"b", "a"}))),
            (std::vector<std::string>{"a", "b"}));
}

// Collection adds into the caller's set: the z already there is kept, a is added, and c is not
// listed so it is ignored.
TEST(ReferencedSources, CollectAddsToTheOutputSet) {
  const auto list = keys({"a", "b"});
  const TableKeySet sources(list.begin(), list.end());
  TableKeySet out{TableKey::from_source("z")};
  collect_referenced_policy_sources(parse("a.x = c.y"), sources, out);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(out.contains(TableKey::from_source("a")));
  EXPECT_TRUE(out.contains(TableKey::from_source("z")));
}

// Groups follow the source list order, not the order in the expression. Each group joins its
// conjuncts with AND in the order they appear.
TEST(SourceLocalConjuncts, GroupsBySourceInSourceOrder) {
  auto local = compile_source_local_conjuncts(
      parse("count(DISTINCT a.x) > 3 AND count(DISTINCT b.y) > 5 AND max(a.z) < 9"), keys({"b", "a"}));
  ASSERT_TRUE(local.has_value());
  ASSERT_EQ(local->size(), 2u);
  EXPECT_EQ((*local)[0].first.text(), "b");
  EXPECT_EQ(sql::render_expr((*local)[0].second), "count(DISTINCT b.y) > 5");
  EXPECT_EQ((*local)[1].first.text(), "a");
  EXPECT_EQ(sql::render_expr((*local)[1].second), "count(DISTINCT a.x) > 3 AND max(a.z) < 9");

  // A listed source without conjuncts is left out; a repeated source is emitted once.
  auto repeated = compile_source_local_conjuncts(parse("a.x > 1 AND (b.y > 2 OR b.z > 3) AND b.w = 1"),
                                                 keys({"a", "c", "b", "a"}));
  ASSERT_TRUE(repeated.has_value());
  ASSERT_EQ(repeated->size(), 2u);
  EXPECT_EQ(sql::render_expr((*repeated)[0].second), "a.x > 1");
  EXPECT_EQ(sql::render_expr((*repeated)[1].second), "(b.y > 2 OR b.z > 3) AND b.w = 1");
}

// The whole result is dropped if any conjunct touches no source (count(*)) or two sources (a.x =
// b.x). A list with one source or none also gives no value, even when the conjunct is local to
// that source.
TEST(SourceLocalConjuncts, NoneWhenAConjunctIsNotLocal) {
  const std::string base = "count(DISTINCT a.x) > 3 AND count(DISTINCT b.y) > 5 AND max(a.z) < 9";
  EXPECT_FALSE(compile_source_local_conjuncts(parse(base + " AND count(*) > 100"), keys({"a", "b"})).has_value());
  EXPECT_FALSE(compile_source_local_conjuncts(parse(base + " AND a.x = b.x"), keys({"a", "b"})).has_value());
  EXPECT_FALSE(compile_source_local_conjuncts(parse("a.x > 1"), keys({"a"})).has_value());
  EXPECT_FALSE(compile_source_local_conjuncts(parse("a.x > 1"), keys({})).has_value());
}

// Builds a record whose three conjuncts touch orders, Users and no source respectively. The
// aliases map o, u and i onto those three sources.
policy::PolicyIr sample_policy() {
  policy::PolicyIr::Zvk p;
  p.sources = {"orders", "Users", "items"};
  p.required_sources = {"orders"};
  p.dimension_tables = {"regions"};
  p.dimension_aliases = policy::TextMap{{"r", "regions"}};
  p.dimension_queries = policy::TextMap{{"q", "(SELECT 1)"}};
  p.sink = "report";
  p.sink_alias = "rep";
  p.source_aliases = policy::TextMap{{"o", "orders"}, {"u", "Users"}, {"i", "items"}};
  p.constraint = "count(DISTINCT orders.id) > 10 AND (Users.a > 1 OR Users.b > 2) AND count(*) > 100";
  p.on_fail = policy::Resolution::udf("review");
  p.description = "limits";
  return policy::PolicyIr{std::move(p)};
}

// Dropping the first conjunct removes the only one that names orders.
TEST(DerivedPolicyRecord, NarrowsSourcesAliasesSinkAndConstraint) {
  const policy::PolicyIr original = sample_policy();
  auto conjuncts = split_conjuncts(parse(original.zvk().constraint));
  ASSERT_EQ(conjuncts.size(), 3u);
  conjuncts.erase(conjuncts.begin());

  // Given out of order: the record keeps the policy's order.
  const std::vector<std::string> sources{"items", "Users"};
  const policy::PolicyIr derived = derived_policy_record(original, sources, std::move(conjuncts));
  const auto& d = derived.zvk();
  const auto& o = original.zvk();
  // The derived record lists the chosen sources in the policy's order and has no required sources.
  // It keeps the dimension tables, aliases and queries, the sink alias, the resolution and the
  // description, but has no sink. Only aliases whose target is still a source survive. The OR
  // conjunct is re-rendered in parentheses because it is joined with another.
  EXPECT_EQ(d.sources, (std::vector<std::string>{"Users", "items"}));
  EXPECT_TRUE(d.required_sources.empty());
  EXPECT_EQ(d.dimension_tables, o.dimension_tables);
  EXPECT_EQ(d.dimension_aliases, o.dimension_aliases);
  EXPECT_EQ(d.dimension_queries, o.dimension_queries);
  EXPECT_FALSE(d.sink.has_value());
  EXPECT_EQ(d.sink_alias, std::optional<std::string>("rep"));
  EXPECT_EQ(d.source_aliases, (policy::TextMap{{"u", "Users"}, {"i", "items"}}));
  EXPECT_EQ(d.constraint, "(Users.a > 1 OR Users.b > 2) AND count(*) > 100");
  EXPECT_EQ(d.on_fail, policy::Resolution::udf("review"));
  EXPECT_EQ(d.description, std::optional<std::string>("limits"));
}

// The aliases point at "users" while the kept source is "Users". No alias survives, because alias
// targets are compared byte for byte, unlike the key matching in the source tests above.
TEST(DerivedPolicyRecord, AliasTablesCompareByBytes) {
  policy::PolicyIr original = sample_policy();
  original.zvk().source_aliases = policy::TextMap{{"o", "orders"}, {"u", "users"}};
  std::vector<AstExpr> single;
  single.push_back(parse("Users.a > 1 OR Users.b > 2"));
  const std::vector<std::string> sources{"Users"};
  const policy::PolicyIr derived = derived_policy_record(original, sources, std::move(single));
  EXPECT_TRUE(derived.zvk().source_aliases.empty());
  EXPECT_EQ(derived.zvk().sources, std::vector<std::string>{"Users"});
  EXPECT_EQ(derived.zvk().constraint, "Users.a > 1 OR Users.b > 2");
}

}  // namespace
}  // namespace quorvel::policy
