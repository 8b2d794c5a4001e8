#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvel-core/rewriter/rewriter.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

// A rewriter keeps the branch stores it builds for outer-join splits and set-operation
// branches. A kept store must enforce exactly what a store built afresh would, also after the
// policies change.
namespace quorvel::rewriter {
namespace {

using namespace testing;

const std::vector<std::string> kPolicies = {
    "SOURCES orders, users CONSTRAINT count(DISTINCT orders.id) >= 2 AND count(DISTINCT users.id) >= 1 ON FAIL "
    "REMOVE",
    "SOURCES users CONSTRAINT users.age > 17 ON FAIL REMOVE",
    "SOURCES orders CONSTRAINT max(orders.total) < 1000 ON FAIL REMOVE",
    "SOURCES k CONSTRAINT k.ok = true ON FAIL KILL",
};

const std::vector<std::string> kStatements = {
    "SELECT o.region, count(*) AS n FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id GROUP BY o.region",
    "SELECT d.n FROM (SELECT o.region, count(u.id) AS n FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id "
    "GROUP BY o.region) AS d",
    "SELECT u.id FROM users AS u RIGHT JOIN orders AS o ON o.uid = u.id",
    // The same block shape twice in one statement, and in both branches of a set operation.
    "SELECT o.region FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id WHERE o.id IN (SELECT o2.id FROM "
    "orders AS o2 LEFT JOIN users AS u2 ON o2.uid = u2.id)",
    "SELECT o.region FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id UNION SELECT o.region FROM orders AS o "
    "FULL JOIN users AS u ON o.uid = u.id",
    // Branches that read different sources of the two-source policy.
    "SELECT orders.id FROM orders UNION ALL SELECT users.id FROM users",
    "SELECT k.id FROM k LEFT JOIN orders AS o ON o.id = k.id",
    "SELECT o.id FROM orders AS o JOIN users AS u ON o.uid = u.id",
};

std::string rewritten(const QuorvelRewriter& rewriter, const std::string& sql) {
  auto result = rewriter.rewrite(sql);
  if (!result) return "error: " + result.error().to_string();
  return std::move(result).value();
}

void register_all(QuorvelRewriter& rewriter) {
  for (const std::string& text : kPolicies) rewriter.register_policy(policy_from_text(text));
}

TEST(BranchStoreReuse, KeptStoresRewriteAsFreshOnes) {
  QuorvelRewriter warm;
  register_all(warm);
  // Twice over the whole table: the second round finds every store it needs already made.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& sql : kStatements) {
      SCOPED_TRACE(sql);
      QuorvelRewriter fresh;
      register_all(fresh);
      const std::string expected = rewritten(fresh, sql);
      // Every statement reads a policy table: the rewrite enforces something.
      EXPECT_NE(expected, sql_text(statement(sql)));
      EXPECT_EQ(rewritten(warm, sql), expected);
    }
  }
}

// Every change of policies or aggregates drops the kept stores: after each step the rewriter
// that kept stores rewrites as one that had the same steps and never rewrote.
TEST(BranchStoreReuse, ChangesAreSeenAfterStoresWereKept) {
  const std::string sql = kStatements[0];
  const std::vector<std::function<void(QuorvelRewriter&)>> steps = {
      [](QuorvelRewriter& r) { EXPECT_TRUE(r.delete_policy(std::vector<std::string>{"users"}, {}, {}, {}, {})); },
      [](QuorvelRewriter& r) {
        r.register_policy(policy_from_text("SOURCES users CONSTRAINT count(DISTINCT users.id) >= 4 ON FAIL REMOVE"));
      },
      [](QuorvelRewriter& r) {
        EXPECT_TRUE(r.delete_policy({}, {}, "count(DISTINCT orders.id) >= 2 AND count(DISTINCT users.id) >= 1", {}, {}));
      },
      [](QuorvelRewriter& r) {
        r.register_user_aggregate("total_of", std::nullopt, sql::AggregateClassification::unknown_custom_aggregate);
      },
      [](QuorvelRewriter& r) {
        r.register_policy(policy_from_text(
            "SOURCES orders, users CONSTRAINT sum(orders.total) < 50 AND max(users.age) < 90 ON FAIL REMOVE"));
      },
  };
  QuorvelRewriter warm;
  register_all(warm);
  std::string before = rewritten(warm, sql);
  for (size_t done = 1; done <= steps.size(); ++done) {
    SCOPED_TRACE("after step " + std::to_string(done));
    steps[done - 1](warm);
    QuorvelRewriter fresh;
    register_all(fresh);
    for (size_t i = 0; i < done; ++i) steps[i](fresh);
    const std::string expected = rewritten(fresh, sql);
    EXPECT_EQ(rewritten(warm, sql), expected);
    // Each step changes what the split block enforces, but the aggregate declaration.
    if (done != 4) {
      EXPECT_NE(expected, before);
    }
    before = expected;
  }
}


// A rewriter also keeps what the split of a block came to, by the block's tables and the
// statement's sink: the same block under another sink, or none, enforces its own policies.
TEST(BranchStoreReuse, TheSameBlockUnderAnotherSinkSplitsForThatSink) {
  const std::string block = "SELECT o.id, u.age FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id";
  const std::vector<std::string> statements = {
      block,
      "INSERT INTO audit " + block,
      "INSERT INTO archive " + block,
      block,
      "INSERT INTO audit " + block,
  };
  auto policies = [](QuorvelRewriter& r) {
    register_all(r);
    r.register_policy(policy_from_text("SOURCES orders SINK audit CONSTRAINT max(orders.total) < 50 ON FAIL REMOVE"));
  };
  QuorvelRewriter warm;
  policies(warm);
  std::vector<std::string> seen;
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    QuorvelRewriter fresh;
    policies(fresh);
    const std::string expected = rewritten(fresh, sql);
    EXPECT_EQ(rewritten(warm, sql), expected);
    seen.push_back(expected);
  }
  // The audit sink's policy is enforced only under that sink.
  EXPECT_EQ(seen[1].find("50"), seen[1].rfind("50"));
  EXPECT_NE(seen[1].find("< 50"), std::string::npos);
  EXPECT_EQ(seen[2].find("< 50"), std::string::npos);
  EXPECT_EQ(seen[0].find("< 50"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::rewriter

namespace quorvel::rewriter {
namespace {

// The kept store prepared its policies' row forms with the aggregates known then: declaring an
// aggregate afterwards must reach the next rewrite.
TEST(BranchStoreReuse, AnAggregateDeclaredLaterReachesTheSplitBlock) {
  const std::string policy =
      "SOURCES orders, users CONSTRAINT max(abs(orders.total)) < 1000 AND count(DISTINCT users.id) >= 1 ON FAIL "
      "REMOVE";
  const std::string sql = "SELECT o.id FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id";
  auto declare = [](QuorvelRewriter& r) {
    r.register_user_aggregate("abs", std::nullopt, sql::AggregateClassification::unknown_custom_aggregate);
  };
  QuorvelRewriter warm;
  warm.register_policy(policy_from_text(policy));
  const std::string before = rewritten(warm, sql);
  declare(warm);
  QuorvelRewriter fresh;
  fresh.register_policy(policy_from_text(policy));
  declare(fresh);
  const std::string expected = rewritten(fresh, sql);
  EXPECT_NE(expected, before);
  EXPECT_EQ(rewritten(warm, sql), expected);
}

}  // namespace
}  // namespace quorvel::rewriter
