#include "quorvel-core/rewriter/predicate_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/rewriter/filter_builders.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scan_transform.h"
#include "quorvel-core/sql/query_analysis.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using policy_store::PolicyId;
using policy_store::PolicyStore;
using testing::policy_from_text;

using testing::remove_policy;

std::string printed(const Result<sql_syntax::AstExpr>& built) {
  return built ? testing::sql_text(built.value()) : "error: " + built.error().to_string();
}

// The scope predicate of policy `id` of `store` in the single SELECT block of `query`, built
// under `context` (with or without a cache).
std::string scope_predicate(const PolicyStore& store, PolicyId id, std::string_view query,
                            const RewriteContext& context) {
  const sql_syntax::AstSelectBlock block = testing::select(query);
  const sql::SelectAnalysis analysis = sql::SelectAnalysis::from_select_with_id(block, 0, context.aggregate_registry);
  const policy::PolicyIr::Zvk& zvk = store.entry(id)->policy.zvk();
  const ConstraintExprCtx ctx{store, id, nullptr};
  return printed(build_zvk_filter_expr(zvk.sources, zvk.constraint, zvk.sink_alias, zvk.source_aliases, false,
                                       context, analysis.table_scope, analysis.is_aggregate, ctx));
}

std::string pushdown_predicate(const PolicyStore& store, PolicyId id, std::string_view table,
                               const std::optional<sql_syntax::AstIdent>& alias, const RewriteContext& context) {
  const ConstraintExprCtx ctx{store, id, nullptr};
  return printed(join_pushdown_expr(store.entry(id)->policy, ctx, table, alias, policy::TableCatalog{}, context));
}

RewriteContext kept_in(PolicyPredicateCache& cache) {
  RewriteContext context;
  context.predicate_cache = &cache;
  return context;
}

// Every policy under every alias mapping, one cache for all of them: a kept predicate handed
// out for the wrong policy, form or mapping would print differently from the one built anew.
TEST(PolicyPredicateCache, KeptPredicatesPrintAsBuiltAcrossAliasMappings) {
  QuorvelRewriter rewriter;
  const std::vector<std::string> policies = {
      remove_policy("orders", "orders.status = 'closed'"),
      remove_policy("orders", "sum(orders.amount) < 900"),
      remove_policy("orders", "count(DISTINCT orders.cid) >= 3"),
      remove_policy("orders", "orders.amount > 0 OR orders.status = 'open'"),
      remove_policy("orders", "median(orders.amount) < 9"),
      remove_policy("\"Orders\"", "\"Orders\".status = 'closed'"),
      remove_policy("orders, customers", "orders.cid = customers.id AND customers.region = 'EU'"),
      remove_policy("orders, customers", "sum(orders.amount) < 1000 AND count(DISTINCT customers.id) >= 1"),
  };
  std::vector<PolicyId> ids;
  for (const std::string& text : policies) ids.push_back(rewriter.register_policy(policy_from_text(text)));
  const std::vector<std::string> queries = {
      "SELECT o.id FROM orders AS o JOIN customers AS c ON o.cid = c.id",
      "SELECT p.id FROM orders AS p JOIN customers AS q ON p.cid = q.id",
      "SELECT \"O\".id FROM orders AS \"O\" JOIN customers AS c ON \"O\".cid = c.id",
      "SELECT id FROM orders, customers",
      "SELECT 1 FROM orders o1 JOIN orders o2 ON o1.id = o2.prev_id JOIN customers c ON c.id = o1.cid",
      "SELECT 1 FROM orders o2 JOIN orders o1 ON o1.id = o2.prev_id JOIN customers c ON c.id = o1.cid",
      "SELECT o.cid, count(*) FROM orders AS o, customers AS c GROUP BY o.cid",
      "SELECT p.cid, count(*) FROM orders AS p, customers AS c GROUP BY p.cid",
      "SELECT d.id FROM (SELECT * FROM orders AS q) AS d, customers",
      // Tables a policy's name matches under more than one key: their lists are gathered.
      "SELECT 1 FROM main.orders AS m JOIN orders AS o ON m.id = o.id JOIN customers c ON c.id = o.cid",
      "SELECT 1 FROM main.orders, main.customers",
      // Tables read under their own name in another case or quoted: no alias was written.
      "SELECT 1 FROM ORDERS, \"customers\"",
      "SELECT 1 FROM \"Orders\" JOIN Customers ON true",
  };
  const RewriteContext built_anew;
  PolicyPredicateCache cache;
  const RewriteContext kept = kept_in(cache);
  size_t distinct = 0;
  std::vector<std::string> first_pass;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t q = 0; q < queries.size(); ++q) {
      for (size_t p = 0; p < ids.size(); ++p) {
        SCOPED_TRACE(policies[p] + " in " + queries[q] + " pass " + std::to_string(pass));
        const std::string expected = scope_predicate(rewriter.policy_store(), ids[p], queries[q], built_anew);
        EXPECT_EQ(scope_predicate(rewriter.policy_store(), ids[p], queries[q], kept), expected);
        if (pass == 0) first_pass.push_back(expected);
      }
    }
    // The second pass finds everything the first kept and keeps nothing more.
    if (pass == 0) distinct = cache.size();
    EXPECT_EQ(cache.size(), distinct);
  }
  EXPECT_GT(distinct, ids.size());
  // The mappings above do give different predicates: the table is no run of one text.
  std::sort(first_pass.begin(), first_pass.end());
  EXPECT_GT(std::unique(first_pass.begin(), first_pass.end()) - first_pass.begin(), 12);

  for (const size_t p : {0u, 1u, 4u}) {
    const PolicyId id = ids[p];
    for (const std::optional<sql_syntax::AstIdent>& alias :
         {std::optional<sql_syntax::AstIdent>(), std::optional(sql_syntax::AstIdent::plain("o")),
          std::optional(sql_syntax::AstIdent::quoted("O")), std::optional(sql_syntax::AstIdent::plain("p"))}) {
      for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(policies[p] + " pushed under " + (alias ? alias->value : "no alias"));
        EXPECT_EQ(pushdown_predicate(rewriter.policy_store(), id, "orders", alias, kept),
                  pushdown_predicate(rewriter.policy_store(), id, "orders", alias, built_anew));
      }
    }
  }
}

// A kept predicate's key tells a table read under its own name from one read under an alias by
// the plain key text of the qualifier, made without allocating; it must be the text the general
// normalisation gives, and any other qualifier must take the general one.
TEST(PolicyPredicateCache, PlainQualifierTextIsItsKey) {
  names::TableKey::PlainKeyBuffer buffer;
  const auto plain = [&](const sql_syntax::AstIdent& ident) {
    return names::TableKey::plain_parts_key_text(std::span<const sql_syntax::AstIdent>(&ident, 1), buffer);
  };
  for (const sql_syntax::AstIdent& ident :
       {sql_syntax::AstIdent::plain("orders"), sql_syntax::AstIdent::plain("ORDERS"),
        sql_syntax::AstIdent::quoted("Orders"), sql_syntax::AstIdent::quoted("orders", '`'),
        sql_syntax::AstIdent::plain("o_1$")}) {
    SCOPED_TRACE(ident.value);
    ASSERT_TRUE(plain(ident).has_value());
    EXPECT_EQ(*plain(ident), names::normalize_key(ident.value));
  }
  for (const sql_syntax::AstIdent& ident :
       {sql_syntax::AstIdent::quoted("a.b"), sql_syntax::AstIdent::quoted(" orders"), sql_syntax::AstIdent::plain(""),
        sql_syntax::AstIdent::quoted("\"orders\""), sql_syntax::AstIdent::quoted("Ord\xc3\xa9rs"),
        sql_syntax::AstIdent::plain(std::string(100, 'o'))}) {
    SCOPED_TRACE(ident.value);
    EXPECT_FALSE(plain(ident).has_value());
  }
}

// Branch stores number their entries from 0: the same id names different policies in
// different stores, and a policy deleted and registered again under the same text is another
// entry. One cache serves them all.
TEST(PolicyPredicateCache, SameIdOtherPolicyOrRegisteredAgain) {
  PolicyPredicateCache cache;
  const RewriteContext kept = kept_in(cache);
  const std::string query = "SELECT o.id FROM orders AS o";
  PolicyStore closed;
  ASSERT_EQ(testing::add_policy(closed, remove_policy("orders", "orders.status = 'closed'")), 0u);
  PolicyStore open;
  ASSERT_EQ(testing::add_policy(open, remove_policy("orders", "orders.status = 'open'")), 0u);
  EXPECT_EQ(scope_predicate(closed, 0, query, kept), "o.status = 'closed'");
  EXPECT_EQ(scope_predicate(open, 0, query, kept), "o.status = 'open'");
  EXPECT_EQ(scope_predicate(closed, 0, query, kept), "o.status = 'closed'");

  QuorvelRewriter rewriter;
  const PolicyId first = rewriter.register_policy(policy_from_text(remove_policy("orders", "orders.status = 'closed'")));
  RewriteContext own;
  own.predicate_cache = &rewriter.predicate_cache();
  EXPECT_EQ(scope_predicate(rewriter.policy_store(), first, query, own), "o.status = 'closed'");
  EXPECT_EQ(rewriter.predicate_cache().size(), 1u);
  ASSERT_TRUE(rewriter.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(rewriter.predicate_cache().size(), 0u);
  const PolicyId again = rewriter.register_policy(policy_from_text(remove_policy("orders", "orders.status = 'closed'")));
  ASSERT_NE(again, first);
  EXPECT_EQ(scope_predicate(rewriter.policy_store(), again, query, own), "o.status = 'closed'");
  // The deleted entry is built from its text and never kept.
  const size_t before = rewriter.predicate_cache().size();
  EXPECT_EQ(scope_predicate(rewriter.policy_store(), first, query, own), "o.status = 'closed'");
  EXPECT_EQ(rewriter.predicate_cache().size(), before);
}

// An entry a store completes after a predicate was kept from it is a new entry.
TEST(PolicyPredicateCache, CompletedEntryIsNotTheKeptOne) {
  PolicyPredicateCache cache;
  const RewriteContext kept = kept_in(cache);
  const std::string query = "SELECT o.id FROM orders AS o";
  PolicyStore store;
  const PolicyId id = testing::add_policy(store, remove_policy("orders", "sum(orders.amount) < 900"));
  EXPECT_EQ(scope_predicate(store, id, query, kept), scope_predicate(store, id, query, RewriteContext{}));
  finalize_policy_scan_ready(store, id, kept.aggregate_registry);
  store.set_scan_ready_expr(id, testing::expr("orders.amount < 7"));
  EXPECT_EQ(scope_predicate(store, id, query, RewriteContext{}), "o.amount < 7");
  EXPECT_EQ(scope_predicate(store, id, query, kept), "o.amount < 7");
}

// The registry is part of what a predicate is built from, even one that no other registry
// shares and that would otherwise change in place.
TEST(PolicyPredicateCache, RegistryChanges) {
  PolicyPredicateCache cache;
  RewriteContext kept = kept_in(cache);
  RewriteContext built_anew;
  for (RewriteContext* context : {&kept, &built_anew}) {
    context->aggregate_registry.register_user_aggregate("my_other", std::nullopt,
                                                        sql::AggregateClassification::holistic);
  }
  const std::string query = "SELECT o.cid, count(*) FROM orders AS o GROUP BY o.cid";
  PolicyStore store;
  const PolicyId id = testing::add_policy(store, remove_policy("orders", "my_total(orders.amount) > 5"));
  const std::string as_row = scope_predicate(store, id, query, built_anew);
  EXPECT_EQ(scope_predicate(store, id, query, kept), as_row);
  for (RewriteContext* context : {&kept, &built_anew}) {
    context->aggregate_registry.register_user_aggregate("my_total", std::nullopt,
                                                        sql::AggregateClassification::distributive_inline);
  }
  const std::string as_aggregate = scope_predicate(store, id, query, built_anew);
  EXPECT_NE(as_aggregate, as_row);
  EXPECT_EQ(scope_predicate(store, id, query, kept), as_aggregate);
}

// Rewrites of one rewriter may run on several threads: they share its kept predicates.
TEST(PolicyPredicateCache, SharedByConcurrentBuilds) {
  QuorvelRewriter rewriter;
  const PolicyId id = rewriter.register_policy(
      policy_from_text(remove_policy("orders, customers", "sum(orders.amount) < 1000 AND customers.region = 'EU'")));
  const std::vector<std::string> queries = {
      "SELECT o.id FROM orders AS o JOIN customers AS c ON o.cid = c.id",
      "SELECT p.id FROM orders AS p JOIN customers AS q ON p.cid = q.id",
      "SELECT o.cid, count(*) FROM orders AS o, customers AS c GROUP BY o.cid",
      "SELECT 1 FROM orders o1 JOIN orders o2 ON o1.id = o2.prev_id JOIN customers c ON c.id = o1.cid",
  };
  std::vector<std::string> expected;
  for (const std::string& query : queries) {
    expected.push_back(scope_predicate(rewriter.policy_store(), id, query, RewriteContext{}));
  }
  RewriteContext kept;
  kept.predicate_cache = &rewriter.predicate_cache();
  std::vector<size_t> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < 200; ++i) {
        const size_t q = (i + t) % queries.size();
        if (scope_predicate(rewriter.policy_store(), id, queries[q], kept) != expected[q]) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<size_t>(wrong.size(), 0));
  EXPECT_EQ(rewriter.predicate_cache().size(), queries.size());
}

// A statement that writes a sink or maps output columns is built every time.
TEST(PolicyPredicateCache, StatementExpressionsAreNeverKept) {
  PolicyPredicateCache cache;
  RewriteContext context = kept_in(cache);
  context.sink = "audit";
  PolicyStore store;
  const PolicyId id = testing::add_policy(store, remove_policy("orders", "orders.status = 'closed'"));
  EXPECT_EQ(scope_predicate(store, id, "SELECT o.id FROM orders AS o", context), "o.status = 'closed'");
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace quorvel::rewriter
