/*
 * Tests the two column walks over parsed projection expressions: unqualify_table_refs, which drops
 * a matching table prefix from references, and visit_expr, which appends each qualified column
 * reference it reaches. The helpers read text with the constraint dialect, then either render the
 * unqualified tree or collect the visited references. reaches runs a declared walk constant
 * through walk_expr and reports whether it meets t.x. The kind table checks, for each expression
 * kind, that what each walk does agrees with its declared constant. The other tests pin prefix
 * matching, quote keeping, pre-order collection, appending, and a 100000-operand AND chain.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/sql/builders.h"
#include "quorvel-core/sql/columns.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/render.h"

namespace quorvel::sql {
namespace {

using names::QualifiedColumn;
using sql_syntax::AstExpr;

// On a parse failure this records a non-fatal failure and returns an empty AstExpr, so the calling
// test keeps running and its own expectations report the mismatch too.
AstExpr parse(const std::string& text) {
  auto result = parse_projection_expr(text, constraint_dialect());
  if (!result.ok()) {
    ADD_FAILURE() << "does not parse: " << text << ": " << result.error().to_string();
    return AstExpr();
  }
  return std::move(result).value();
}

// Returns rendered text, so tests compare against SQL strings rather than trees.
std::string unqualified(const std::string& text, std::string_view table) {
  return render_expr(unqualify_table_refs(parse(text), table));
}

// Starts from an empty vector, so the result holds only this expression's references.
std::vector<QualifiedColumn> visited(const std::string& text) {
  std::vector<QualifiedColumn> out;
  visit_expr(parse(text), out);
  return out;
}

// Whether the declared walk reaches the reference t.x.
bool reaches(const sql_syntax::ExprWalk& walk, const AstExpr& expr) {
  // Set once and never cleared (the || below), so one matching node anywhere in the tree makes the
  // result true.
  bool found = false;
  sql_syntax::walk_expr(walk, expr, [&found](const AstExpr& e) {
    if (const auto* compound = e.as<sql_syntax::AstCompoundIdent>()) {
      // Only a two-part name counts, so s.t.x or a bare x never match.
      found = found || (compound->parts.size() == 2 && compound->parts[0].value == "t" && compound->parts[1].value == "x");
    }
    // Always entering leaves the walk constant as the only thing that limits which children are
    // visited.
    return sql_syntax::WalkStep::Enter;
  });
  return found;
}

// Which expression kinds each walk enters. Every row holds the reference t.x in the slot
// under test; `unqualify` says whether unqualify_table_refs(.., "T") reaches it, `visit`
// whether visit_expr records it. The walks' declared constants must say the same.
struct KindRow {
  // Label printed in failure messages only.
  const char* kind;
  const char* text;
  // True when no "t.x" text survives unqualifying with "T", i.e. the walk reached and stripped it.
  bool unqualify;
  // True when visit_expr records exactly the one reference {"t", "x"}.
  bool visit;
};

TEST(ColumnWalks, KindsEnteredByEachWalk) {
  // Some kinds split the walks: IS TRUE is unqualified but not visited, IN list and CAST are
  // visited but not unqualified, and LIKE or a lambda body is reached by neither.
  const KindRow rows[] = {
      {"parenthesised", "(t.x)", true, true},
      {"function argument", "f(1, t.x)", true, true},
      {"FILTER condition", "count(*) FILTER (WHERE t.x > 0)", true, true},
      {"CASE operand", "CASE t.x WHEN 1 THEN 2 END", true, true},
      {"CASE condition", "CASE WHEN t.x THEN 1 END", true, true},
      {"CASE result", "CASE WHEN a THEN t.x END", true, true},
      {"CASE else", "CASE WHEN a THEN 1 ELSE t.x END", true, true},
      {"IS NULL", "t.x IS NULL", true, true},
      {"IS NOT NULL", "t.x IS NOT NULL", true, true},
      {"IS TRUE", "t.x IS TRUE", true, false},
      {"IS NOT TRUE", "t.x IS NOT TRUE", true, false},
      {"IS FALSE", "t.x IS FALSE", true, false},
      {"IS NOT FALSE", "t.x IS NOT FALSE", true, false},
      {"IS UNKNOWN", "t.x IS UNKNOWN", false, false},
      {"comparison", "t.x > 1", true, true},
      {"arithmetic right", "1 + t.x", true, true},
      {"AND", "a AND t.x", true, true},
      {"OR", "t.x OR a", true, true},
      {"NOT", "NOT t.x", true, true},
      {"unary minus", "-t.x", true, true},
      {"IN list tested expression", "t.x IN (1, 2)", false, true},
      {"IN list item", "1 IN (t.x, 2)", false, false},
      {"IN subquery tested expression", "t.x IN (SELECT 1)", false, true},
      {"BETWEEN tested expression", "t.x BETWEEN 1 AND 2", false, true},
      {"BETWEEN bound", "1 BETWEEN a AND t.x", false, true},
      {"CAST", "CAST(t.x AS INTEGER)", false, true},
      {"double-colon cast", "t.x::INTEGER", false, true},
      {"LIKE", "t.x LIKE 'a%'", false, false},
      {"ILIKE", "t.x ILIKE 'a%'", false, false},
      {"IS DISTINCT FROM", "t.x IS DISTINCT FROM 1", false, false},
      {"subscript", "t.x[1]", false, true},
      {"subscript index", "a[t.x]", false, true},
      {"slice bound", "a[1:t.x]", false, true},
      {"struct literal", "{'k': t.x}", false, true},
      {"map literal key", "MAP {t.x: 1}", false, true},
      {"map literal value", "MAP {1: t.x}", false, true},
      {"list literal", "[1, t.x]", false, true},
      {"tuple", "(t.x, 1)", false, false},
      {"scalar subquery", "(SELECT t.x)", false, false},
      {"EXISTS", "EXISTS (SELECT t.x)", false, false},
      {"EXTRACT", "EXTRACT(year FROM t.x)", false, false},
      {"AT TIME ZONE", "t.x AT TIME ZONE 'UTC'", false, false},
      {"IS NOT UNKNOWN", "t.x IS NOT UNKNOWN", false, false},
      {"NOT IN list tested expression", "t.x NOT IN (1)", false, true},
      {"NOT BETWEEN tested expression", "t.x NOT BETWEEN 1 AND 2", false, true},
      {"TRY_CAST", "TRY_CAST(t.x AS INTEGER)", false, true},
      {"SIMILAR TO", "t.x SIMILAR TO 'a'", false, false},
      {"ANY comparison", "t.x = ANY (SELECT 1)", false, false},
      {"COLLATE", "t.x COLLATE nocase", false, false},
      {"INTERVAL", "INTERVAL (t.x) DAY", false, false},
      {"lambda body in a call", "list_transform(a, y -> t.x)", false, false},
  };
  for (const auto& row : rows) {
    // Rendered from the parse, so messages show the text as the parser normalised it.
    const std::string printed = render_expr(parse(row.text));
    // The table is passed as "T" while the text writes t, so a pass also relies on the prefix
    // matching ignoring case.
    const std::string after = unqualified(row.text, "T");
    EXPECT_EQ(after.find("t.x") == std::string::npos, row.unqualify)
        << row.kind << ": " << printed << " became " << after;
    const auto columns = visited(row.text);
    // An extra or missing reference makes this false, so a walk that records t.x twice fails the
    // row.
    const bool recorded = columns.size() == 1 && columns[0] == QualifiedColumn{"t", "x"};
    EXPECT_EQ(recorded, row.visit) << row.kind << ": " << printed << " gave " << columns.size() << " references";
    // The declared constants are held to the same columns as the real walks, so changing one
    // without the other fails here.
    EXPECT_EQ(reaches(kUnqualifyWalk, parse(row.text)), row.unqualify) << row.kind << ": kUnqualifyWalk";
    EXPECT_EQ(reaches(kQualifiedColumnWalk, parse(row.text)), row.visit) << row.kind << ": kQualifiedColumnWalk";
  }
}

TEST(UnqualifyTableRefs, ComparesTheFirstPartWithTheTextAsPassed) {
  // Case-insensitive match on the first part: "Orders" and the quoted "ORDERS" both match ORDERS,
  // while the alias o, an IN list and a three-part name starting with sales are left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"orders.amount > 5", "amount > 5"},
      {"o.amount > 5", "o.amount > 5"},
      {"orders.amount IN (1, 2)", "orders.amount IN (1, 2)"},
      {"Orders.amount + orders.tax", "amount + tax"},
      {"\"ORDERS\".\"Amount\"", "\"Amount\""},
      {"sales.orders.amount", "sales.orders.amount"},
      {"amount", "amount"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(unqualified(text, "ORDERS"), expected) << text;

  // With three parts the whole prefix goes when the first part matches: s.t.c becomes c, but
  // matching the middle part t does nothing.
  EXPECT_EQ(unqualified("s.t.c > 1", "s"), "c > 1");
  EXPECT_EQ(unqualified("s.t.c > 1", "t"), "s.t.c > 1");
  // The table text is not trimmed or split, so a leading space or a dotted "sales.orders" matches
  // nothing.
  EXPECT_EQ(unqualified("orders.amount", " orders"), "orders.amount");
  EXPECT_EQ(unqualified("orders.amount", "sales.orders"), "orders.amount");
}

TEST(UnqualifyTableRefs, KeepsTheLastPartAsWritten) {
  // Stripping t from t."Amount" leaves a single AstIdent, not a one-part compound, carrying the
  // original quoting.
  AstExpr result = unqualify_table_refs(parse("t.\"Amount\""), "t");
  const auto* ident = result.as<sql_syntax::AstIdent>();
  ASSERT_NE(ident, nullptr);
  EXPECT_EQ(ident->value, "Amount");
  EXPECT_EQ(ident->quote_style, '"');
}

TEST(VisitExpr, CollectsQualifiedReferencesInPreOrder) {
  // The FILTER condition comes after the function's arguments and before the right-hand side of >,
  // which is the pre-order position.
  EXPECT_EQ(visited("sum(t.a) FILTER (WHERE t.b > 0) > t.c"),
            (std::vector<QualifiedColumn>{{"t", "a"}, {"t", "b"}, {"t", "c"}}));
  EXPECT_EQ(visited("CASE s.o WHEN t.a THEN t.b WHEN t.c THEN t.d ELSE t.e END"),
            (std::vector<QualifiedColumn>{{"s", "o"}, {"t", "a"}, {"t", "b"}, {"t", "c"}, {"t", "d"}, {"t", "e"}}));
  // Quoted prefix parts are kept with their quotes and joined by a dot into the first field.
  EXPECT_EQ(visited("\"S\".\"T\".c BETWEEN x.lo AND x.hi"),
            (std::vector<QualifiedColumn>{{"\"S\".\"T\"", "c"}, {"x", "lo"}, {"x", "hi"}}));
  // LIKE is not entered by visit_expr (see the kind table), and unqualified names or count(*) hold
  // no qualified reference.
  EXPECT_TRUE(visited("t.a LIKE 'x%'").empty());
  EXPECT_TRUE(visited("a").empty());
  EXPECT_TRUE(visited("count(*)").empty());
}

TEST(VisitExpr, AppendsWithoutClearing) {
  // The existing entry stays first; new references follow in pre-order.
  std::vector<QualifiedColumn> out{{"pre", "existing"}};
  visit_expr(parse("t.a = u.b"), out);
  EXPECT_EQ(out, (std::vector<QualifiedColumn>{{"pre", "existing"}, {"t", "a"}, {"u", "b"}}));
}

TEST(ColumnWalks, LongChainsDoNotRecurse) {
  // One AND over 100000 references, so both walks must finish on a chain that deep.
  constexpr size_t kOperands = 100000;
  std::vector<AstExpr> conjuncts;
  conjuncts.reserve(kOperands);
  // Names cycle through c0..c6; the last operand, index 99999, gets 99999 % 7 = 4, so c4.
  for (size_t i = 0; i < kOperands; ++i) conjuncts.push_back(qualified_column("t", "c" + std::to_string(i % 7)));
  AstExpr chain = *and_exprs(std::move(conjuncts));

  std::vector<QualifiedColumn> out;
  visit_expr(chain, out);
  ASSERT_EQ(out.size(), kOperands);
  EXPECT_EQ(out.front(), (QualifiedColumn{"t", "c0"}));
  EXPECT_EQ(out.back(), (QualifiedColumn{"t", "c" + std::to_string((kOperands - 1) % 7)}));

  // After stripping, every reference is one bare name, so visit_expr must find none.
  AstExpr stripped = unqualify_table_refs(std::move(chain), "t");
  std::vector<QualifiedColumn> after;
  visit_expr(stripped, after);
  EXPECT_TRUE(after.empty());
}

}  // namespace
}  // namespace quorvel::sql
