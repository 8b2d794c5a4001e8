// The declared expression walks (expr_walk.h) and the scope walk (select_scopes.h).

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "sql-syntax/expr_walk.h"
#include "sql-syntax/parser.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/select_scopes.h"
#include "sql-syntax/subqueries.h"
#include "sql-syntax/visit.h"

namespace sql_syntax {
namespace {

// Parses with the DuckDb grammar and expects exactly one statement. A parse error or an empty
// result records a non-fatal failure and gives a default statement. Several statements also record
// the failure, but the first one is still returned.
AstStatement parse_one(std::string_view sql) {
  auto parsed = parse_statements(sql, Grammar::DuckDb);
  EXPECT_TRUE(parsed.ok() && parsed->size() == 1) << sql.substr(0, 80);
  if (!parsed.ok() || parsed->empty()) return {};
  return std::move(parsed->front());
}

// Wraps the text in "SELECT " and takes the first projection item. The query and select-block
// casts are dereferenced as they come, so the text must parse as a plain select.
AstExpr parse_expr(std::string_view text) {
  AstStatement statement = parse_one("SELECT " + std::string(text));
  auto& block = *statement.as<AstQuery>()->body->as<AstSelectBlock>();
  return std::move(block.projection.front().expr);
}

// The identifiers a walk meets, in visiting order.
std::vector<std::string> idents_met(const ExprWalk& walk, std::string_view text) {
  // The callback answers Enter for every node, so the walk's declared kinds and slots alone decide
  // which children are reached.
  const AstExpr expr = parse_expr(text);
  std::vector<std::string> out;
  walk_expr(walk, expr, [&out](const AstExpr& e) {
    if (const auto* ident = e.as<AstIdent>()) out.push_back(ident->value);
    return WalkStep::Enter;
  });
  return out;
}

using Names = std::vector<std::string>;

// Only binary, unary and parenthesized nodes are entered. Any other node is still handed to the
// callback, but its children are not visited.
constexpr ExprWalk kOperators{{AstExprKind::BinaryOp, AstExprKind::Nested, AstExprKind::UnaryOp}};

TEST(ExprWalk, EntersOnlyTheDeclaredKindsInPreOrder) {
  // Traced: AND enters +, which meets a and then enters the Nested node. That gives * with b and
  // the unary minus with c. Last comes d, the right side of AND: pre-order, left to right.
  EXPECT_EQ(idents_met(kOperators, "a + (b * -c) AND d"), (Names{"a", "b", "c", "d"}));
  // CASE and calls are visited but not entered.
  EXPECT_EQ(idents_met(kOperators, "a + f(b) - CASE WHEN c THEN d END"), (Names{"a"}));
}

TEST(ExprWalk, TakesOnlyTheDeclaredSlots) {
  // No slot set is given here. The rows show that the IN operand, plain and named call arguments
  // and the IS TRUE operand are still taken, while IN items, FILTER and the IS UNKNOWN operand are
  // not.
  constexpr ExprWalk tested_only{{AstExprKind::InList, AstExprKind::FunctionCall, AstExprKind::IsBool}};
  // The added slots bring in the IN items, the FILTER condition and the IS UNKNOWN operand. The
  // aggregate's ORDER BY b is met by neither walk.
  constexpr ExprWalk everything{{AstExprKind::InList, AstExprKind::FunctionCall, AstExprKind::IsBool},
                                {ChildSlot::Part, ChildSlot::InListItem, ChildSlot::CallArgument,
                                 ChildSlot::CallFilter, ChildSlot::UnknownTestOperand}};
  const struct {
    const char* text;
    Names tested_only;
    Names everything;
  } rows[] = {
      {"a IN (b, c)", {"a"}, {"a", "b", "c"}},
      {"f(a) FILTER (WHERE b)", {"a"}, {"a", "b"}},
      {"a IS TRUE", {"a"}, {"a"}},
      {"a IS NOT UNKNOWN", {}, {"a"}},
      {"f(x => a)", {"a"}, {"a"}},
      {"f(a ORDER BY b)", {"a"}, {"a"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(idents_met(tested_only, row.text), row.tested_only) << row.text;
    EXPECT_EQ(idents_met(everything, row.text), row.everything) << row.text;
  }
}

TEST(ExprWalk, CaseOrders) {
  constexpr ExprWalk pairs{{AstExprKind::Case}};
  // The third field groups the arms, so every WHEN condition comes before every THEN result. The
  // default pairs each condition with its result.
  constexpr ExprWalk grouped{{AstExprKind::Case}, {ChildSlot::Part}, true};
  const char* text = "CASE o WHEN c1 THEN r1 WHEN c2 THEN r2 ELSE e END";
  EXPECT_EQ(idents_met(pairs, text), (Names{"o", "c1", "r1", "c2", "r2", "e"}));
  EXPECT_EQ(idents_met(grouped, text), (Names{"o", "c1", "c2", "r1", "r2", "e"}));
}

TEST(ExprWalk, NeverEntersSubqueries) {
  constexpr ExprWalk all_kinds{{AstExprKind::InSubquery, AstExprKind::Exists, AstExprKind::ScalarSubquery}};
  // The IN operand a is met, but the query's own expressions are never walked. EXISTS has no
  // expression operand, so nothing is met.
  EXPECT_EQ(idents_met(all_kinds, "a IN (SELECT b)"), (Names{"a"}));
  EXPECT_EQ(idents_met(all_kinds, "EXISTS (SELECT b)"), (Names{}));
}

TEST(ExprWalk, SkipAndStop) {
  const AstExpr expr = parse_expr("(a + b) + (c + d)");
  Names met;
  int nested = 0;
  const bool stopped = walk_expr(kOperators, expr, [&met, &nested](const AstExpr& e) {
    // The first Nested node, (a + b), is skipped, so a and b are never handed over. The second one
    // is entered and c is met; Stop then ends the whole walk, and walk_expr returns true.
    if (e.kind() == AstExprKind::Nested && nested++ == 0) return WalkStep::Skip;  // leaves a, b
    if (const auto* ident = e.as<AstIdent>()) {
      met.push_back(ident->value);
      if (ident->value == "c") return WalkStep::Stop;
    }
    return WalkStep::Enter;
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(met, (Names{"c"}));  // d is never reached
}

TEST(ExprWalk, ContextIsHandedDown) {
  const AstExpr expr = parse_expr("a + f(b, g(c)) + d");
  constexpr ExprWalk walk{{AstExprKind::BinaryOp, AstExprKind::FunctionCall}};
  std::vector<std::pair<std::string, int>> depths;
  // The context is a copy per level. A call's increment reaches only its own children: b sees 1
  // and c inside g sees 2, while d, a sibling of the call, is back at 0.
  walk_expr_with(walk, expr, 0, [&depths](const AstExpr& e, int& calls) {
    if (const auto* ident = e.as<AstIdent>()) depths.emplace_back(ident->value, calls);
    if (e.kind() == AstExprKind::FunctionCall) ++calls;
    return WalkStep::Enter;
  });
  EXPECT_EQ(depths, (std::vector<std::pair<std::string, int>>{{"a", 0}, {"b", 1}, {"c", 2}, {"d", 0}}));
}

TEST(ExprWalk, MutableWalkEntersWhatTheVisitLeaves) {
  AstExpr expr = parse_expr("f(a + g(b)) * 2");
  constexpr ExprWalk walk{{AstExprKind::BinaryOp, AstExprKind::FunctionCall}};
  // Every call becomes its first argument; the replacement is entered only when asked.
  AstExpr skipping = expr;
  // The first walk turns f(...) into a + g(b) and skips it, so g(b) survives. The second walk
  // enters the replacement and also reduces g(b) to b.
  walk_expr(walk, skipping, [](AstExpr& e) {
    auto* call = e.as<AstFunctionCall>();
    if (call == nullptr) return WalkStep::Enter;
    AstExpr arg = std::move(*call->arg_list()->args.front().expr());
    e = std::move(arg);
    return WalkStep::Skip;
  });
  EXPECT_EQ(to_sql(skipping), "(a + g(b)) * 2");
  walk_expr(walk, expr, [](AstExpr& e) {
    auto* call = e.as<AstFunctionCall>();
    if (call == nullptr) return WalkStep::Enter;
    AstExpr arg = std::move(*call->arg_list()->args.front().expr());
    e = std::move(arg);
    return WalkStep::Enter;
  });
  EXPECT_EQ(to_sql(expr), "(a + b) * 2");
}

// Runs `fn` on a thread with a 1 MB stack.
void run_on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 << 20 is 1,048,576 bytes.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // pthread_create takes a void* argument, hence the const_cast. The thread is joined before fn's
  // caller returns, so the referenced function outlives the thread.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ExprWalk, LongChainsOnASmallStack) {
  // The loop wraps the chain as the left operand each time. That gives 99,999 nested AND nodes,
  // and both walks must run them within the 1 MB stack.
  constexpr size_t kOperands = 100000;
  // Built left-deep, as the parser builds a chain of ANDs, with a subquery at its far end.
  AstStatement statement = parse_one("SELECT * FROM t WHERE (SELECT 1) = 1");
  AstExpr& where = *statement.as<AstQuery>()->body->as<AstSelectBlock>()->selection;
  AstExpr chain = AstIdent::plain("c0");
  for (size_t i = 1; i < kOperands; ++i) {
    // The i % 10 suffix repeats the names c0 to c9. The count checks only how many identifiers
    // there are, not their names.
    chain = AstExpr(AstBinaryOp(std::move(chain), AstBinaryOperator::And, AstIdent::plain("c" + std::to_string(i % 10))));
  }
  where = AstExpr(AstBinaryOp(std::move(chain), AstBinaryOperator::And, std::move(where)));
  size_t idents = 0;
  uint32_t scopes = 0;
  run_on_small_stack([&] {
    walk_expr(kOperators, where, [&idents](const AstExpr& e) {
      if (e.kind() == AstExprKind::Identifier) ++idents;
      return WalkStep::Enter;
    });
    for_each_select_scope(statement, [&scopes](const SelectScope&) { ++scopes; });
  });
  EXPECT_EQ(idents, kOperands);
  EXPECT_EQ(scopes, 2u);
}

// The scope order itself is pinned by the analysis tests (tests/cpp/sql); here the two forms of
// the walk must agree, and the UPDATE scope comes first.
TEST(SelectScopes, ConstAndMutableFormsAgree) {
  const char* statements[] = {
      ("WITH c AS (SELECT 1) SELECT (SELECT 2) FROM (SELECT 3) d JOIN e ON e.x IN (SELECT 4) "
       "WHERE EXISTS (SELECT 5) GROUP BY (SELECT 6) ORDER BY (SELECT 7)"),
      "UPDATE t SET a = (SELECT 1) FROM (SELECT 2) s WHERE t.b IN (SELECT 3)",
      "INSERT INTO t SELECT * FROM (SELECT 1) UNION ALL SELECT 2",
  };
  for (const char* sql : statements) {
    AstStatement statement = parse_one(sql);
    std::vector<std::string> seen;
    // The const cast selects the const overload, which hands over SelectScope. Scope ids must run
    // 0, 1, 2, ... in visiting order, and a null select marks the UPDATE's own scope.
    for_each_select_scope(static_cast<const AstStatement&>(statement), [&seen](const SelectScope& scope) {
      EXPECT_EQ(scope.id, seen.size());
      seen.push_back(scope.select != nullptr ? to_sql(*scope.select) : "UPDATE");
    });
    std::vector<std::string> seen_mutable;
    for_each_select_scope(statement, [&seen_mutable](const MutableSelectScope& scope) {
      EXPECT_EQ(scope.id, seen_mutable.size());
      seen_mutable.push_back(scope.select != nullptr ? to_sql(*scope.select) : "UPDATE");
    });
    EXPECT_EQ(seen, seen_mutable) << sql;
    // The first scope is the UPDATE one exactly when the statement is an UPDATE.
    EXPECT_EQ(seen.front() == "UPDATE", std::string_view(sql).starts_with("UPDATE")) << sql;
  }
}

// The subqueries of an expression are the queries the complete walk meets without entering
// one, in its order, from every expression of statements that hold them in many positions.
TEST(Subqueries, AgreeWithTheDescendantWalkStoppingAtQueries) {
  const char* statements[] = {
      "SELECT (SELECT 1), a + (SELECT 2) * f((SELECT 3), g(x, (SELECT 4))) FROM t "
      "WHERE a IN (SELECT 5) AND NOT EXISTS (SELECT 6 WHERE b IN (SELECT 7)) OR c > ANY (SELECT 8)",
      "SELECT CASE WHEN (SELECT 1) THEN (SELECT 2) ELSE [(SELECT 3), 4] END, "
      "sum(x) FILTER (WHERE y IN (SELECT 5)) OVER (PARTITION BY (SELECT 6) ORDER BY (SELECT 7)), "
      "(SELECT 8) IS NULL, CAST((SELECT 9) AS INT), {'k': (SELECT 10)}, x IN (1, (SELECT 11)) FROM t",
      "SELECT a FROM t JOIN u ON u.x = (SELECT max(y) FROM v WHERE v.z IN (SELECT 1)) "
      "GROUP BY (SELECT 2) HAVING count(*) > (SELECT 3 UNION ALL SELECT 4) QUALIFY (SELECT 5) ORDER BY (SELECT 6)",
      "UPDATE t SET a = (SELECT 1), b = coalesce((SELECT 2), 3) WHERE c IN (SELECT 4 FROM (SELECT 5) d)",
      "SELECT x FROM t WHERE a = 1 AND b + c > 2",
  };
  size_t expressions = 0;
  size_t found = 0;
  for (const char* sql : statements) {
    AstStatement statement = parse_one(sql);
    // Every node of the statement is visited, and only expression nodes are checked.
    for_each_descendant(AstNodeRef(&statement), [&](AstNodeRef node) {
      AstExpr* const* expr = std::get_if<AstExpr*>(&node);
      if (expr == nullptr) return true;
      ++expressions;
      std::vector<const AstQuery*> walked;
      // Returning false at a query stops descent there, so walked holds only the outermost queries
      // under this expression, in walk order. for_each_subquery must give the same list.
      for_each_descendant(node, [&walked](AstNodeRef inner) {
        if (AstQuery* const* query = std::get_if<AstQuery*>(&inner)) {
          walked.push_back(*query);
          return false;
        }
        return true;
      });
      std::vector<const AstQuery*> subqueries;
      for_each_subquery(**expr, [&subqueries](AstQuery& query) { subqueries.push_back(&query); });
      EXPECT_EQ(subqueries, walked) << to_sql(**expr);
      found += subqueries.size();
      return true;
    });
  }
  // These lower bounds show that the statements really produced many expressions and subqueries.
  // The last statement contributes expressions but no subquery.
  EXPECT_GT(expressions, 90u);
  EXPECT_GT(found, 40u);
}

}  // namespace
}  // namespace sql_syntax
