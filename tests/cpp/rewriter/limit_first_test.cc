#include "quorvel-core/rewriter/limit_first.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel-core/rewriter/order_by_mapping.h"
#include "quorvel-core/rewriter/projection_names.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scope_plan.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/expr_key.h"
#include "quorvel-core/sql/table_scope.h"
#include "quorvel-core/text/unicode.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;

std::string remove_p(std::string constraint) { return "SOURCES orders CONSTRAINT " + constraint + " ON FAIL REMOVE"; }

void register_all(QuorvelRewriter& rewriter, const std::vector<std::string>& policies) {
  for (const std::string& text : policies) rewriter.register_policy(policy_from_text(text));
}

std::string error_text(const diagnostics::RewriteError& error) { return "error: " + error.to_string(); }

// The statement wrapped by the partial-push entry, "nothing", or "error: <text>".
std::string render(const std::vector<std::string>& policies, std::string_view query) {
  QuorvelRewriter rewriter;
  register_all(rewriter, policies);
  auto out = try_render_limited_policy_wrapper(rewriter, statement(query), kLimitedCte);
  if (!out.ok()) return error_text(out.error());
  return out.value() ? *out.value() : "nothing";
}

struct WrapCall {
  std::vector<ExtraVktFilter> filters;  // what the body walk hands out
  bool limit_inner = false;             // the caller's flag
  int walked = 0;                       // how often the body walk ran
};

// The query wrapped by the walk's entry, with a body walk that leaves everything as written,
// "nothing", or "error: <text>".
std::string wrap(const std::vector<std::string>& policies, std::string_view query, WrapCall& call) {
  QuorvelRewriter rewriter;
  register_all(rewriter, policies);
  const sql_syntax::AstStatement stmt = statement(query);
  const auto& q = *stmt.as<sql_syntax::AstQuery>();
  RewriteContext context;
  context.aggregate_registry = rewriter.aggregate_registry();
  context.limit_inner = call.limit_inner;
  context.semijoin_filters.push_back(ExtraVktFilter{"caller_column", "d", "m", "1", ">"});
  auto walk = [&](sql_syntax::AstQuery& copy, RewriteContext& inner) {
    EXPECT_TRUE(inner.limit_inner);
    EXPECT_TRUE(inner.semijoin_filters.empty()) << "the caller's filters are not the wrapper's";
    EXPECT_EQ(copy, q) << "the walk gets a copy of the query as it stands";
    inner.semijoin_filters = call.filters;
    ++call.walked;
    return ok_status();
  };
  auto out = wrap_limited_policy_query(rewriter, q, context, walk);
  if (!out.ok()) return error_text(out.error());
  return out.value() ? sql_text(sql_syntax::AstStatement(std::move(*out.value()))) : "nothing";
}

std::string wrap(const std::vector<std::string>& policies, std::string_view query) {
  WrapCall call;
  return wrap(policies, query, call);
}

TEST(LimitFirst, RemovePolicyWithOneAggregateAndOneColumn) {
  // In an aggregating block the planner gives the column its aggregate form, so both land in
  // aggregate columns.
  EXPECT_EQ(render({remove_p("count(DISTINCT orders.user_id) >= 2 AND orders.region <> 'EU'")},
                   "SELECT o.cust_id, sum(o.amount) FROM orders AS o GROUP BY o.cust_id ORDER BY o.cust_id LIMIT 3"),
            "WITH __quorvel_limited AS (SELECT o.cust_id, sum(o.amount) AS sum_o_amount, count(DISTINCT o.user_id) AS "
            "__quorvel_filter_agg_0, min(CASE WHEN o.region <> 'EU' THEN 1 ELSE 0 END) AS __quorvel_filter_agg_1 "
            "FROM orders AS o GROUP BY o.cust_id ORDER BY o.cust_id LIMIT 3) SELECT cust_id, sum_o_amount FROM "
            "__quorvel_limited WHERE __quorvel_filter_agg_0 >= 2 AND __quorvel_filter_agg_1 = 1 ORDER BY cust_id");
  // A group key beside an aggregate: one aggregate column and one plain column.
  const sql_syntax::AstSelectBlock block = select("SELECT o.cust_id FROM orders AS o GROUP BY o.cust_id, o.region");
  const LimitedOutputColumns exposed = LimitedOutputColumns::from_select(block);
  HiddenColumnTable table(exposed.lower_names());
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr("count(DISTINCT o.user_id) >= 2 AND o.region <> 'EU'"), exposed,
                                              true, registry, table)),
            "__quorvel_filter_agg_0 >= 2 AND __quorvel_filter_region <> 'EU'");
  // Numbered by the table's size, columns included; a call met again reuses its column.
  EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr("sum(o.amount) < count(DISTINCT o.user_id) + o.cust_id"), exposed,
                                              true, registry, table)),
            "__quorvel_filter_agg_2 < __quorvel_filter_agg_0 + cust_id");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(sql_text(table.entries()[1].expr), "o.region");
  EXPECT_EQ(table.entries()[1].name, "__quorvel_filter_region");
  EXPECT_EQ(sql_text(table.entries()[2].expr), "sum(o.amount)");
  // Without the aggregating flag aggregates stay; their columns are still read.
  HiddenColumnTable plain;
  EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr("sum(o.amount) > 1"), exposed, false, registry, plain)),
            "sum(__quorvel_filter_amount) > 1");
  // The walk's entry builds the same shape under its own CTE name.
  WrapCall call;
  EXPECT_EQ(wrap({remove_p("orders.amount < 45")}, "SELECT id FROM orders ORDER BY id LIMIT 2", call),
            "WITH __quorvel_limited AS (SELECT id, orders.amount AS __quorvel_filter_amount FROM orders ORDER BY id "
            "LIMIT 2) SELECT id FROM __quorvel_limited WHERE __quorvel_filter_amount < 45 ORDER BY id");
  EXPECT_EQ(call.walked, 1);
}

TEST(LimitFirst, PoliciesShareHiddenColumns) {
  // P1 reads P0's aggregate from the same column.
  EXPECT_EQ(render({remove_p("count(DISTINCT orders.user_id) >= 2 AND orders.region <> 'EU'"),
                    remove_p("count(DISTINCT orders.user_id) <= 100 AND sum(orders.amount) < 1000")},
                   "SELECT o.region FROM orders AS o GROUP BY o.region ORDER BY 1 LIMIT 3"),
            "WITH __quorvel_limited AS (SELECT o.region, count(DISTINCT o.user_id) AS __quorvel_filter_agg_0, "
            "min(CASE WHEN o.region <> 'EU' THEN 1 ELSE 0 END) AS __quorvel_filter_agg_1, sum(o.amount) AS "
            "__quorvel_filter_agg_2 FROM orders AS o GROUP BY o.region ORDER BY 1 LIMIT 3) SELECT region FROM "
            "__quorvel_limited WHERE __quorvel_filter_agg_0 >= 2 AND __quorvel_filter_agg_1 = 1 AND "
            "__quorvel_filter_agg_0 <= 100 AND __quorvel_filter_agg_2 < 1000 ORDER BY 1");
}

TEST(LimitFirst, PredicateColumnsTheBlockReturns) {
  struct Case {
    const char* policy;
    const char* query;
    const char* outer;  // the outer SELECT onwards
  };
  const Case cases[] = {
      // The same column under an alias (case-insensitive match, the alias's quoting kept).
      {"orders.id <> 2", "SELECT o.ID AS \"Ident\", o.amount FROM orders AS o ORDER BY \"IDENT\" LIMIT 2",
       "SELECT \"Ident\", amount FROM __quorvel_limited WHERE \"Ident\" <> 2 ORDER BY \"Ident\""},
      // An unqualified item of the one table source.
      {"orders.amount < 45", "SELECT amount FROM orders AS o ORDER BY amount LIMIT 2",
       "SELECT amount FROM __quorvel_limited WHERE amount < 45 ORDER BY amount"},
      // With a join, an unqualified item could be either table's column.
      {"orders.amount < 45", "SELECT amount FROM orders AS o JOIN customers AS c ON c.id = o.cust_id LIMIT 2",
       "SELECT amount FROM __quorvel_limited WHERE __quorvel_filter_amount < 45"},
      // Another column under the predicate's column name is not that column.
      {"orders.amount < 45", "SELECT o.id AS amount FROM orders AS o LIMIT 2",
       "SELECT amount FROM __quorvel_limited WHERE __quorvel_filter_amount < 45"},
      // A name two items give does not say which one the outer SELECT reads.
      {"orders.id <> 2", "SELECT o.id, c.id FROM orders AS o JOIN customers AS c ON c.id = o.cust_id LIMIT 2",
       "SELECT id, id FROM __quorvel_limited WHERE __quorvel_filter_id <> 2"},
  };
  for (const Case& c : cases) {
    const std::string out = wrap({remove_p(c.policy)}, c.query);
    const size_t outer = out.find(") SELECT ");
    ASSERT_NE(outer, std::string::npos) << out;
    EXPECT_EQ(out.substr(outer + 2), c.outer) << c.query;
  }
}

TEST(LimitFirst, HiddenColumnsKeyedByQualifierAndColumn) {
  // c.id and o.id are two columns; the second gets its qualifier into its name, folded to
  // letters, digits and "_".
  EXPECT_EQ(wrap({"SOURCES customers CONSTRAINT customers.id <> 2 ON FAIL REMOVE", remove_p("orders.id <> 3")},
                 "SELECT \"O-1\".amount FROM orders AS \"O-1\" JOIN customers AS c ON c.id = \"O-1\".cust_id "
                 "ORDER BY \"O-1\".id LIMIT 4"),
            "WITH __quorvel_limited AS (SELECT \"O-1\".amount, c.id AS __quorvel_filter_id, \"O-1\".id AS "
            "__quorvel_filter_o_1_id FROM orders AS \"O-1\" JOIN customers AS c ON c.id = \"O-1\".cust_id ORDER BY "
            "\"O-1\".id LIMIT 4) SELECT amount FROM __quorvel_limited WHERE __quorvel_filter_id <> 2 AND "
            "__quorvel_filter_o_1_id <> 3");
  // A user's own hidden-looking alias keeps its name taken and is not returned.
  EXPECT_EQ(wrap({"SOURCES customers CONSTRAINT customers.id <> 2 ON FAIL REMOVE"},
                 "SELECT o.amount, o.id AS __quorvel_filter_id FROM orders AS o JOIN customers AS c ON c.id = "
                 "o.cust_id LIMIT 4"),
            "WITH __quorvel_limited AS (SELECT o.amount, o.id AS __quorvel_filter_id, c.id AS __quorvel_filter_c_id "
            "FROM orders AS o JOIN customers AS c ON c.id = o.cust_id LIMIT 4) SELECT amount FROM __quorvel_limited "
            "WHERE __quorvel_filter_c_id <> 2");
  // So does one shaped like an aggregate column: the outer SELECT would read the user's value.
  EXPECT_EQ(wrap({remove_p("count(DISTINCT orders.user_id) >= 3")},
                 "SELECT region, max(amount), 99 AS __QUORVEL_FILTER_AGG_0 FROM orders GROUP BY region LIMIT 4"),
            "WITH __quorvel_limited AS (SELECT region, max(amount) AS max_amount, 99 AS __QUORVEL_FILTER_AGG_0, "
            "count(DISTINCT orders.user_id) AS __quorvel_filter_agg_0_2 FROM orders GROUP BY region LIMIT 4) SELECT "
            "region, max_amount FROM __quorvel_limited WHERE __quorvel_filter_agg_0_2 >= 3");
}

// Hidden names of every length, short and long, through each step of naming: the column's
// own name, the qualified one when that is taken, and a number after it when both are.
TEST(LimitFirst, HiddenNamesOfEveryLength) {
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  for (size_t length : {size_t{1}, size_t{60}, size_t{79}, size_t{80}, size_t{95}, size_t{200}}) {
    const std::string column = "c" + std::string(length - 1, 'x');
    const std::string plain = "__quorvel_filter_" + column;
    const std::string qualified = "__quorvel_filter_o_" + column;
    const sql_syntax::AstSelectBlock block = select("SELECT o.id FROM orders AS o");
    const LimitedOutputColumns exposed = LimitedOutputColumns::from_select(block);
    HiddenColumnTable free_table;
    EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr("o." + column + " > 0"), exposed, false, registry, free_table)),
              plain + " > 0");
    HiddenColumnTable plain_taken({plain});
    EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr("o." + column + " > 0"), exposed, false, registry, plain_taken)),
              qualified + " > 0");
    HiddenColumnTable both_taken({plain, qualified, qualified + "_2"});
    EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr("o." + column + " > 0"), exposed, false, registry, both_taken)),
              qualified + "_3 > 0");
    ASSERT_EQ(both_taken.size(), 1u);
    EXPECT_EQ(both_taken.entries()[0].name, qualified + "_3");
  }
}

TEST(LimitFirst, HiddenColumnsFoundAtEveryTableSize) {
  // A few columns are looked up by a scan, many through an index: a column met again is read
  // from the column it was first given whichever way the table finds it.
  std::vector<std::string> refs;
  for (int i = 0; i < 20; ++i) refs.push_back("o.c" + std::to_string(i));
  std::string again;
  for (auto it = refs.rbegin(); it != refs.rend(); ++it) again += (again.empty() ? "" : " - ") + *it;
  const sql_syntax::AstSelectBlock block = select("SELECT o.id FROM orders AS o");
  const LimitedOutputColumns exposed = LimitedOutputColumns::from_select(block);
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  HiddenColumnTable table(exposed.lower_names());
  for (size_t size = 1; size <= refs.size(); ++size) {
    // Each step adds one column, then reads every column met so far again.
    const std::string& ref = refs[size - 1];
    EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr(ref + " > 0"), exposed, false, registry, table)),
              "__quorvel_filter_" + ref.substr(2) + " > 0");
    ASSERT_EQ(table.size(), size);
    for (size_t i = 0; i < size; ++i) {
      const sql_syntax::CompactText* name = table.find("col::o\n" + refs[i].substr(2));
      ASSERT_NE(name, nullptr) << "size " << size << ", column " << i;
      EXPECT_EQ(*name, "__quorvel_filter_" + refs[i].substr(2));
    }
    EXPECT_EQ(table.find("col::o\nmissing"), nullptr);
  }
  std::string expected;
  for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
    expected += (expected.empty() ? "" : " - ") + ("__quorvel_filter_" + it->substr(2));
  }
  EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr(again), exposed, false, registry, table)), expected);
  EXPECT_EQ(table.size(), refs.size());
}

// The output column a reference reads, worked out the long way: every name, qualifier and
// column lower-cased and joined into strings, then compared as text.
const sql_syntax::AstIdent* column_name_by_text(const sql_syntax::AstSelectBlock& block, std::string_view qualifier,
                                                std::string_view column) {
  struct Item {
    const sql_syntax::AstIdent* name = nullptr;
    std::string lower;
    bool is_column = false;
    std::string qualifier;
    std::string column;
  };
  std::vector<Item> items;
  for (const sql_syntax::AstSelectListItem& item : block.projection) {
    const sql_syntax::AstIdent* name = projection_item_output_name(item);
    if (name == nullptr) continue;
    Item& out = items.emplace_back();
    out.name = name;
    out.lower = text::ascii_lower(name->value);
    if (const auto* ident = item.expr.as<sql_syntax::AstIdent>()) {
      out.is_column = true;
      out.column = text::ascii_lower(ident->value);
    } else if (const auto* compound = item.expr.as<sql_syntax::AstCompoundIdent>();
               compound != nullptr && !compound->parts.empty()) {
      out.is_column = true;
      out.column = text::ascii_lower(compound->parts.back().value);
      for (size_t i = 0; i + 1 < compound->parts.size(); ++i) {
        out.qualifier += (i > 0 ? "." : "") + text::ascii_lower(compound->parts[i].value);
      }
    }
  }
  const bool single_source = block.from.size() == 1 && block.from.front().joins.empty();
  for (const Item& item : items) {
    if (!item.is_column || item.column != column) continue;
    if (item.qualifier != qualifier && !(item.qualifier.empty() && single_source)) continue;
    size_t sharing = 0;
    for (const Item& other : items) sharing += other.lower == item.lower ? 1 : 0;
    return sharing == 1 ? item.name : nullptr;
  }
  return nullptr;
}

TEST(LimitFirst, OutputColumnLookupAgreesWithTextComparison) {
  // The lookup compares the projection's own identifiers with the reference's lowered texts in
  // place; it must pick the same item (or none) as comparing lowered, joined copies would.
  const std::vector<std::string> queries = {
      "SELECT o.id, o.amount, c.name FROM orders AS o JOIN customers AS c ON c.id = o.cust_id",
      "SELECT id, O.Amount AS amt, \"Name\" FROM orders AS o",
      "SELECT o.id, c.id FROM orders AS o JOIN customers AS c ON c.id = o.cust_id",
      "SELECT o.id AS x, c.name AS X FROM orders AS o, customers AS c",
      "SELECT main.orders.id, s.t.v, \"a.b\".c FROM main.orders",
      "SELECT id, sum(amount) AS total, o.region AS id2 FROM orders AS o GROUP BY id, o.region",
      "SELECT ID, Id FROM orders",
  };
  const std::vector<std::pair<std::string, std::string>> references = {
      {"o", "id"},    {"c", "id"},      {"o", "amount"},    {"c", "name"}, {"", "id"},          {"o", "name"},
      {"x", "id"},    {"main.orders", "id"}, {"s.t", "v"},  {"s", "v"},    {"a.b", "c"},         {"o", "region"},
      {"o", "total"}, {"O", "id"},      {"o", "ID"},        {"", "name"},  {"main.orders.", "id"}, {"s.t.", "v"},
  };
  size_t found = 0;
  for (const std::string& query : queries) {
    const sql_syntax::AstSelectBlock block = select(query);
    const LimitedOutputColumns exposed = LimitedOutputColumns::from_select(block);
    for (const auto& [qualifier, column] : references) {
      const sql_syntax::AstIdent* expected = column_name_by_text(block, qualifier, column);
      EXPECT_EQ(exposed.column_name(qualifier, column), expected) << query << " / " << qualifier << "." << column;
      found += expected != nullptr ? 1 : 0;
    }
  }
  // The table reaches both outcomes.
  EXPECT_GT(found, 5u);
  EXPECT_LT(found, queries.size() * references.size());

  // A reference given by its parts as written picks what its lowered, joined texts pick, a
  // qualifier of several parts matching one quoted part with a dot inside included.
  const std::vector<std::string> written = {
      "o.id",     "C.ID",       "o.\"Amount\"", "c.name",  "O.Name",         "x.id",       "main.orders.id",
      "MAIN.Orders.ID", "s.t.v", "s.v",           "a.b.c",   "\"a.b\".c",     "\"A.B\".C", "o.region",
      "o.total",  "q.id",       "q.amount",     "z.\"Id\"", "main.\"orders.id\".x",
  };
  size_t written_found = 0;
  for (const std::string& query : queries) {
    const sql_syntax::AstSelectBlock block = select(query);
    const LimitedOutputColumns exposed = LimitedOutputColumns::from_select(block);
    for (const std::string& text : written) {
      const sql_syntax::AstExpr reference = expr(text);
      const auto* compound = reference.as<sql_syntax::AstCompoundIdent>();
      ASSERT_NE(compound, nullptr) << text;
      const std::span<const sql_syntax::AstIdent> parts = compound->parts;
      std::string qualifier;
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i > 0) qualifier += '.';
        qualifier += text::ascii_lower(parts[i].value);
      }
      const sql_syntax::AstIdent* expected = exposed.column_name(qualifier, text::ascii_lower(parts.back().value));
      EXPECT_EQ(exposed.column_of(parts.first(parts.size() - 1), parts.back()), expected) << query << " / " << text;
      written_found += expected != nullptr ? 1 : 0;
    }
  }
  EXPECT_GT(written_found, 5u);
  EXPECT_LT(written_found, queries.size() * written.size());
}

TEST(LimitFirst, AggregateColumnsBeforeColumnReferences) {
  // Calls get their hidden columns before the columns referenced beside them, wherever they
  // stand; with a call inside another every call still gets one, the outer one read.
  const sql_syntax::AstSelectBlock block = select("SELECT o.cust_id FROM orders AS o GROUP BY o.cust_id, o.region");
  const LimitedOutputColumns exposed = LimitedOutputColumns::from_select(block);
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  struct Case {
    const char* predicate;
    const char* expected;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {"o.region <> 'EU' AND count(o.id) > o.cust_id",
       "__quorvel_filter_region <> 'EU' AND __quorvel_filter_agg_0 > cust_id",
       {"count(o.id)", "o.region"}},
      {"o.region <> 'EU' AND max(sum(o.amount)) > 1 AND o.x = 2",
       "__quorvel_filter_region <> 'EU' AND __quorvel_filter_agg_0 > 1 AND __quorvel_filter_x = 2",
       {"max(sum(o.amount))", "sum(o.amount)", "o.region", "o.x"}},
  };
  for (const Case& c : cases) {
    HiddenColumnTable table(exposed.lower_names());
    EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr(c.predicate), exposed, true, registry, table)), c.expected)
        << c.predicate;
    std::vector<std::string> columns;
    for (const auto& entry : table.entries()) columns.push_back(sql_text(entry.expr));
    EXPECT_EQ(columns, c.columns) << c.predicate;
  }
}

TEST(LimitFirst, DeepPredicatesCollectLikeShallowOnes) {
  // A predicate nested deeper than the recursive collection goes is collected by the heap walks:
  // the same columns, numbered in the same order, at every depth, and a call inside another
  // still takes the general path.
  const sql_syntax::AstSelectBlock block = select("SELECT o.cust_id FROM orders AS o GROUP BY o.cust_id");
  const LimitedOutputColumns exposed = LimitedOutputColumns::from_select(block);
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  for (int conjuncts : {3, 63, 64, 65, 66, 200}) {
    // A left-deep AND chain: its first conjunct sits `conjuncts` levels down.
    std::string plain;
    std::string plain_expected;
    std::string aggregates;
    std::string aggregates_expected;
    for (int i = 0; i < conjuncts; ++i) {
      const std::string n = std::to_string(i);
      const std::string sep = i == 0 ? "" : " AND ";
      plain += sep + "o.c" + n + " > o.cust_id";
      plain_expected += sep + "__quorvel_filter_c" + n + " > cust_id";
      // Each call's hidden column is numbered before the column beside it, which takes the
      // table's size as its number only by name.
      aggregates += sep + "sum(o.c" + n + ") > o.d" + n;
      aggregates_expected += sep + "__quorvel_filter_agg_" + n + " > __quorvel_filter_d" + n;
    }
    HiddenColumnTable plain_table(exposed.lower_names());
    EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr(plain), exposed, false, registry, plain_table)), plain_expected)
        << conjuncts;
    EXPECT_EQ(plain_table.size(), static_cast<size_t>(conjuncts));
    HiddenColumnTable table(exposed.lower_names());
    EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr(aggregates), exposed, true, registry, table)),
              aggregates_expected)
        << conjuncts;
    ASSERT_EQ(table.size(), static_cast<size_t>(2 * conjuncts)) << conjuncts;
    EXPECT_EQ(sql_text(table.entries()[0].expr), "sum(o.c0)");
    EXPECT_EQ(sql_text(table.entries()[static_cast<size_t>(conjuncts)].expr), "o.d0");
    // A call inside another at the bottom of the chain.
    HiddenColumnTable nested_table(exposed.lower_names());
    EXPECT_EQ(sql_text(rewrite_filter_for_outer(expr("max(sum(o.x)) > 1 AND " + aggregates), exposed, true, registry,
                                                nested_table)),
              "__quorvel_filter_agg_0 > 1 AND " + [&] {
                std::string shifted;
                for (int i = 0; i < conjuncts; ++i) {
                  shifted += (i == 0 ? "" : " AND ") + ("__quorvel_filter_agg_" + std::to_string(i + 2)) +
                             " > __quorvel_filter_d" + std::to_string(i);
                }
                return shifted;
              }())
        << conjuncts;
  }
}

TEST(LimitFirst, NamesTakenAtEveryTableSize) {
  // Output names and hidden names are scanned while few and indexed past that: a name is taken
  // (ASCII case-insensitively for hidden names) the same way at every size.
  for (size_t outputs : {size_t{2}, size_t{30}}) {
    std::vector<std::string> lower;
    for (size_t i = 0; i < outputs; ++i) lower.push_back("out_" + std::to_string(i));
    lower.push_back("__quorvel_filter_x");
    HiddenColumnTable table(lower);
    for (size_t hidden = 0; hidden < 20; ++hidden) {
      for (const std::string& name : lower) EXPECT_TRUE(table.name_taken(name)) << name;
      for (size_t i = 0; i < 20; ++i) {
        const std::string name = "__quorvel_filter_h" + std::to_string(i);
        EXPECT_EQ(table.name_taken(name), i < hidden) << outputs << " outputs, " << hidden << " hidden, " << name;
      }
      EXPECT_FALSE(table.name_taken("out_" + std::to_string(outputs)));
      EXPECT_FALSE(table.name_taken("__quorvel_filter_y"));
      table.add("k" + std::to_string(hidden), sql_syntax::AstExpr(sql_syntax::AstIdent::plain("v")),
                (hidden % 2 == 0 ? "__QUORVEL_FILTER_H" : "__quorvel_filter_h") + std::to_string(hidden));
    }
    size_t drained = 0;
    table.drain_entries([&](HiddenColumnTable::Entry& entry) {
      EXPECT_EQ(text::ascii_lower(entry.name), "__quorvel_filter_h" + std::to_string(drained));
      ++drained;
    });
    EXPECT_EQ(drained, 20u);
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(table.name_taken("__quorvel_filter_h0"));
    EXPECT_TRUE(table.name_taken("__quorvel_filter_x"));
  }
}

TEST(LimitFirst, PredicatesReachedInEveryExpressionKind) {
  const std::string out =
      wrap({remove_p("orders.region IN ('US', orders.name) AND orders.amount BETWEEN 1 AND orders.cap AND "
                     "CAST(orders.code AS VARCHAR) LIKE 'a%' AND orders.flag IS NOT TRUE")},
           "SELECT o.id FROM orders AS o LIMIT 5");
  EXPECT_EQ(out.substr(out.find(") SELECT ") + 2),
            "SELECT id FROM __quorvel_limited WHERE __quorvel_filter_region IN ('US', __quorvel_filter_name) AND "
            "__quorvel_filter_amount BETWEEN 1 AND __quorvel_filter_cap AND CAST(__quorvel_filter_code AS VARCHAR) "
            "LIKE 'a%' AND __quorvel_filter_flag IS NOT TRUE");
}

TEST(LimitFirst, NotWrapped) {
  struct Case {
    std::vector<std::string> policies;
    const char* query;
    bool limit_inner;
  };
  const Case cases[] = {
      {{remove_p("orders.amount < 45")}, "SELECT id FROM orders ORDER BY id", false},
      {{remove_p("orders.amount < 45")}, "SELECT id FROM other ORDER BY id LIMIT 3", false},
      {{}, "SELECT id FROM orders LIMIT 3", false},
      // The wrapped block itself is not wrapped again.
      {{remove_p("orders.amount < 45")}, "SELECT id FROM orders LIMIT 3", true},
      {{remove_p("orders.amount < 45")}, "SELECT id FROM orders UNION ALL SELECT id FROM orders LIMIT 3", false},
      // A policy of a derived table's table is its scope's, not this block's.
      {{remove_p("orders.amount < 45")}, "SELECT id FROM (SELECT id FROM orders) AS d LIMIT 3", false},
  };
  for (const Case& c : cases) {
    WrapCall call;
    call.limit_inner = c.limit_inner;
    EXPECT_EQ(wrap(c.policies, c.query, call), "nothing") << c.query;
    EXPECT_EQ(call.walked, 0) << c.query;
  }
  // A policy that touches the block's tables but applies to none of its scopes: a candidate,
  // so the query is walked and planned, and no action results.
  const std::string two_tables = "SOURCES orders, customers CONSTRAINT orders.cust_id <> customers.id ON FAIL REMOVE";
  WrapCall call;
  EXPECT_EQ(wrap({two_tables}, "SELECT id FROM orders OFFSET 1", call), "nothing");
  EXPECT_EQ(call.walked, 1);
  EXPECT_EQ(render({two_tables}, "SELECT id FROM orders FETCH FIRST 2 ROWS ONLY"), "nothing");
  QuorvelRewriter rewriter;
  register_all(rewriter, {two_tables});
  auto refused = render_limited_policy_wrapper(rewriter, statement("SELECT id FROM orders LIMIT 2"), "cte");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "unsupported query form: limit-first policy rewrite found no applicable policy actions");
  // An inactive policy is no candidate.
  QuorvelRewriter deleted;
  register_all(deleted, {remove_p("orders.amount < 45")});
  ASSERT_TRUE(deleted.delete_policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(select_has_applicable_policy(deleted, select("SELECT id FROM orders")));
  EXPECT_TRUE(select_has_applicable_policy(rewriter, select("SELECT id FROM (orders JOIN customers ON true)")));
}

TEST(LimitFirst, EligibilityAgreesWithTheScopeLookup) {
  // Single-source policies only: names are probed by their key text before any key is made.
  QuorvelRewriter rewriter;
  register_all(rewriter, {"SOURCES Orders CONSTRAINT Orders.amount < 45 ON FAIL REMOVE",
                          "SOURCES \"my table\" CONSTRAINT \"my table\".x > 0 ON FAIL REMOVE",
                          "SOURCES main.items CONSTRAINT main.items.qty > 0 ON FAIL REMOVE"});
  struct Case {
    const char* query;
    bool applies;
  };
  const Case cases[] = {
      {"SELECT 1 FROM orders", true},
      {"SELECT 1 FROM \"ORDERS\" AS x", true},
      {"SELECT 1 FROM other JOIN (customers JOIN ORDERS ON true) ON true", true},
      {"SELECT 1 FROM \"my table\"", true},
      {"SELECT 1 FROM MAIN.Items", true},
      // Names with other schema parts reach the same policies; another schema does not.
      {"SELECT 1 FROM items", true},
      {"SELECT 1 FROM main.orders", true},
      {"SELECT 1 FROM hr.items", false},
      {"SELECT 1 FROM xorders", false},
      {"SELECT 1 FROM \"my  table\", other", false},
      {"SELECT 1 FROM (SELECT 1 FROM orders) AS d", false},
  };
  for (const Case& c : cases) {
    const sql_syntax::AstSelectBlock block = select(c.query);
    const sql::TableScope scope = sql::TableScope::from_select(block);
    const bool looked_up =
        rewriter.policy_store().candidate_scope_lookup(scope.direct_tables, nullptr, true).iter().next().has_value();
    EXPECT_EQ(looked_up, c.applies) << c.query;
    EXPECT_EQ(select_has_applicable_policy(rewriter, block), c.applies) << c.query;
  }
}

// The walk of the wrapped block hands its scope and applicable policies to the wrapper; the
// wrapper built from them gives what it gives when it looks everything up again itself.
TEST(LimitFirst, WalkFindingsAgreeWithLookingUpAgain) {
  const std::vector<std::string> policies = {
      remove_p("orders.user_id <> 2"), remove_p("count(*) >= 3"),
      "SOURCES customers CONSTRAINT customers.name <> 'bob' ON FAIL REMOVE",
      "SOURCES orders, customers CONSTRAINT sum(orders.amount) < 100 AND count(customers.id) > 1 ON FAIL REMOVE",
      "SOURCES items CONSTRAINT items.qty > 0 ON FAIL KILL",
      "SOURCES payments CONSTRAINT count(*) >= 2 ON FAIL REMOVE"};
  struct Case {
    const char* query;
    bool scope_kept;       // the walk analysed the block itself
    bool applicable_kept;  // and resolved its policies as the wrapper would
  };
  const Case cases[] = {
      {"SELECT o.id, c.name FROM orders AS o JOIN customers AS c ON c.id = o.cust_id ORDER BY o.id LIMIT 3", true,
       true},
      {"SELECT cust_id, sum(amount) AS s FROM orders GROUP BY cust_id ORDER BY s LIMIT 4", true, true},
      {"SELECT o.id FROM orders o, orders o2, main.orders WHERE o.id = o2.id LIMIT 3", true, true},
      {"SELECT x.id FROM (SELECT id, cust_id FROM orders) AS x JOIN customers c ON c.id = x.cust_id LIMIT 3", true,
       true},
      {"SELECT i.id FROM items i LEFT JOIN customers c ON c.id = i.id LIMIT 3", true, true},
      // Policies an IN or EXISTS join enforces are resolved by the wrapper itself.
      {"SELECT id FROM customers WHERE id IN (SELECT cust_id FROM payments) LIMIT 4", true, false},
      {"SELECT c.id FROM customers c WHERE EXISTS (SELECT 1 FROM payments p WHERE p.cust_id = c.id) LIMIT 4", true,
       false},
  };
  QuorvelRewriter rewriter;
  register_all(rewriter, policies);
  for (const Case& c : cases) {
    const sql_syntax::AstStatement stmt = statement(c.query);
    const auto& query = *stmt.as<sql_syntax::AstQuery>();
    RewriteContext context;
    context.aggregate_registry = rewriter.aggregate_registry();

    // The walk's entry: the wrapper takes what the walk found.
    bool checked = false;
    auto walk = [&](sql_syntax::AstQuery& copy, RewriteContext& inner) -> Status {
      EXPECT_NE(inner.limited_findings, nullptr) << c.query;
      if (auto walked = rewriter.rewrite_set_expr(*copy.body, inner); !walked) return walked;
      const auto& block = *copy.body->as<sql_syntax::AstSelectBlock>();
      EXPECT_EQ(inner.limited_findings->scope_of(block) != nullptr, c.scope_kept) << c.query;
      EXPECT_EQ(inner.limited_findings->applicable_of(block, rewriter.policy_store()) != nullptr, c.applicable_kept)
          << c.query;
      checked = true;
      return ok_status();
    };
    auto wrapped = wrap_limited_policy_query(rewriter, query, context, walk);
    ASSERT_TRUE(wrapped.ok()) << c.query << ": " << wrapped.error().to_string();
    ASSERT_TRUE(wrapped.value().has_value()) << c.query;
    EXPECT_TRUE(checked) << c.query;

    // The same walk without findings, then the wrapper on its own.
    sql_syntax::AstQuery copy = query;
    RewriteContext inner = context;
    inner.limit_inner = true;
    ASSERT_TRUE(rewriter.rewrite_set_expr(*copy.body, inner).ok()) << c.query;
    auto alone = build_limited_policy_wrapper(rewriter, std::move(copy), context, kLimitedCte, inner.semijoin_filters);
    ASSERT_TRUE(alone.ok()) << c.query;
    ASSERT_TRUE(alone.value().has_value()) << c.query;
    EXPECT_EQ(sql_text(sql_syntax::AstStatement(std::move(*wrapped.value()))),
              sql_text(sql_syntax::AstStatement(std::move(*alone.value()))))
        << c.query;
  }
}

// Where the eligibility lookup finds a policy that applies whatever the walk does, the walk's
// entry walks the query itself instead of a copy; it must then never decline, and it must give
// what the copying entry gives. Elsewhere it copies and agrees just the same.
TEST(LimitFirst, ConsumingEntryAgreesWithCopying) {
  const std::vector<std::string> policies = {
      remove_p("orders.user_id <> 2"),
      "SOURCES main.customers CONSTRAINT customers.name <> 'bob' ON FAIL REMOVE",
      "SOURCES items, payments CONSTRAINT sum(items.qty) < 100 AND count(payments.id) > 1 ON FAIL REMOVE",
      "SOURCES hr.staff CONSTRAINT staff.pay < 9 ON FAIL REMOVE",
      "SOURCES ledger SINK archive CONSTRAINT ledger.v > 0 ON FAIL REMOVE"};
  enum class Context { Plain, Sink, DerivedIds };
  struct Case {
    const char* query;
    Context context;
    LimitedPolicyVerdict verdict;
    bool in_place;  // the consuming entry walked the query itself
    bool wrapped;
  };
  using V = LimitedPolicyVerdict;
  const Case cases[] = {
      {"SELECT id FROM orders ORDER BY id LIMIT 2", Context::Plain, V::Applies, true, true},
      {"SELECT o.id, c.name FROM orders o JOIN customers c ON c.id = o.cust_id LIMIT 3", Context::Plain, V::Applies,
       true, true},
      // A qualified source reaches the unqualified table, and the reverse.
      {"SELECT id FROM customers LIMIT 2", Context::Plain, V::Applies, true, true},
      {"SELECT id FROM main.orders OFFSET 2", Context::Plain, V::Applies, true, true},
      {"SELECT id FROM (customers JOIN other ON true) LIMIT 2", Context::Plain, V::Applies, true, true},
      // A name that is not plain letters, digits and "_" beside the policy's table, and more
      // tables than are read by key text alone: the keys are made and the verdict is the same.
      {"SELECT o.id FROM orders o JOIN \"odd-name\" x ON x.id = o.id LIMIT 2", Context::Plain, V::Applies, true,
       true},
      {"SELECT t1.id FROM t1, t2, t3, t4, t5, t6, t7, t8, t9, customers LIMIT 2", Context::Plain, V::Applies, true, true},
      {"SELECT t1.id FROM t1, t2, t3, t4, t5, t6, t7, t8, t9, items LIMIT 2", Context::Plain, V::Candidate, false,
       false},
      // Only one source of a two-source policy: planning finds it inapplicable.
      {"SELECT id FROM items LIMIT 2", Context::Plain, V::Candidate, false, false},
      {"SELECT i.id FROM items i JOIN payments p ON p.id = i.id LIMIT 2", Context::Plain, V::Applies, true, true},
      // A policy with a sink is a candidate that applies to no plain query; beside it, one filed
      // under another key of a table the block reads still applies.
      {"SELECT id FROM ledger LIMIT 2", Context::Plain, V::Candidate, false, false},
      {"SELECT l.id FROM ledger l JOIN customers c ON c.id = l.id LIMIT 2", Context::Plain, V::Applies, true, true},
      // Another schema, a table only inside a derived table.
      {"SELECT id FROM sales.staff LIMIT 2", Context::Plain, V::None, false, false},
      {"SELECT id FROM (SELECT id FROM orders) AS d LIMIT 2", Context::Plain, V::None, false, false},
      // IN and EXISTS joins added by the walk leave the block's own tables in place.
      {"SELECT id FROM customers WHERE id IN (SELECT cust_id FROM orders) LIMIT 4", Context::Plain, V::Applies, true,
       true},
      {"SELECT c.id FROM customers c WHERE EXISTS (SELECT 1 FROM items i WHERE i.id = c.id) LIMIT 4", Context::Plain,
       V::Applies, true, true},
      // A context that may skip the policy or plan it against a sink keeps the copy.
      {"SELECT id FROM orders LIMIT 2", Context::Sink, V::Applies, false, true},
      {"SELECT id FROM orders LIMIT 2", Context::DerivedIds, V::Applies, false, true},
  };
  QuorvelRewriter rewriter;
  register_all(rewriter, policies);
  for (const Case& c : cases) {
    RewriteContext context;
    context.aggregate_registry = rewriter.aggregate_registry();
    if (c.context == Context::Sink) context.sink = "archive";
    if (c.context == Context::DerivedIds) context.derived_policy_ids.insert(1000);
    auto walk_of = [&](const sql_syntax::AstQuery*& walked) {
      return [&](sql_syntax::AstQuery& query, RewriteContext& inner) -> Status {
        walked = &query;
        return rewriter.rewrite_set_expr(*query.body, inner);
      };
    };
    auto text_of = [](Result<std::optional<sql_syntax::AstQuery>> out) -> std::string {
      if (!out.ok()) return error_text(out.error());
      return out.value() ? sql_text(sql_syntax::AstStatement(std::move(*out.value()))) : "nothing";
    };

    const sql_syntax::AstStatement kept = statement(c.query);
    const auto& original = *kept.as<sql_syntax::AstQuery>();
    EXPECT_EQ(limited_policy_verdict(rewriter, *original.body->as<sql_syntax::AstSelectBlock>()), c.verdict)
        << c.query;
    const sql_syntax::AstQuery* copied_walk = nullptr;
    const std::string copied = text_of(wrap_limited_policy_query(rewriter, original, context, walk_of(copied_walk)));
    EXPECT_NE(copied_walk, &original) << c.query;

    sql_syntax::AstStatement consumed = statement(c.query);
    auto& query = *consumed.as<sql_syntax::AstQuery>();
    const sql_syntax::AstQuery* consumed_walk = nullptr;
    const std::string in_place =
        text_of(wrap_limited_policy_query_consuming(rewriter, query, context, walk_of(consumed_walk)));
    EXPECT_EQ(consumed_walk == &query, c.in_place) << c.query;
    EXPECT_EQ(in_place, copied) << c.query;
    EXPECT_EQ(copied != "nothing", c.wrapped) << c.query << ": " << copied;
    EXPECT_EQ(copied.starts_with("WITH __quorvel_limited AS"), c.wrapped) << c.query << ": " << copied;
    // Declining leaves the query as written.
    if (!c.wrapped) {
      EXPECT_EQ(query, original) << c.query;
    }
  }
}

TEST(LimitFirst, Refusals) {
  const std::string prefix = "error: unsupported query form: ";
  const std::string names = prefix +
                            "LIMIT/OFFSET/FETCH policy rewrites do not support SELECT DISTINCT or unexpanded wildcards "
                            "when hidden filter columns are required";
  const std::string relation = "SOURCES orders CONSTRAINT orders.amount <= 35 ON FAIL RELATION UDF audit_batch";
  struct Case {
    std::vector<std::string> policies;
    const char* query;
    std::string error;
  };
  const Case cases[] = {
      // Refused even when the predicate needs no hidden column.
      {{remove_p("orders.id <> 2")}, "SELECT DISTINCT id FROM orders LIMIT 5", names},
      {{remove_p("orders.id <> 2")}, "SELECT * FROM orders LIMIT 5", names},
      {{remove_p("orders.id <> 2")}, "SELECT o.* FROM orders AS o LIMIT 5", names},
      {{"SOURCES orders CONSTRAINT orders.amount <= 35 ON FAIL UI"}, "SELECT id FROM orders LIMIT 5",
       prefix + "UI resolution with LIMIT/OFFSET/FETCH is not supported yet"},
      {{relation, relation}, "SELECT id FROM orders LIMIT 5",
       prefix + "multiple relation UDF resolutions in one scope are not supported"},
      {{relation, "SOURCES orders CONSTRAINT orders.amount < 45 ON FAIL KILL"}, "SELECT id FROM orders LIMIT 5",
       prefix + "relation UDF resolution cannot be combined with KILL or tuple UDF resolution in one SELECT scope"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrap(c.policies, c.query), c.error) << c.query;
    EXPECT_EQ(render(c.policies, c.query), c.error) << c.query;
  }
  // DISTINCT ON names its columns: it is wrapped.
  EXPECT_EQ(wrap({remove_p("orders.id <> 2")}, "SELECT DISTINCT ON (id) id FROM orders ORDER BY id LIMIT 5"),
            "WITH __quorvel_limited AS (SELECT DISTINCT ON (id) id FROM orders ORDER BY id LIMIT 5) SELECT id FROM "
            "__quorvel_limited WHERE id <> 2 ORDER BY id");
}

TEST(LimitFirst, SemijoinFiltersBecomeOuterFilters) {
  WrapCall call;
  call.filters = {ExtraVktFilter{"__quorvel_filter_in_agg_3", "in_subquery", "agg_0", "2", ">="}};
  EXPECT_EQ(wrap({remove_p("orders.amount < 45")}, "SELECT id FROM orders LIMIT 3", call),
            "WITH __quorvel_limited AS (SELECT id, orders.amount AS __quorvel_filter_amount FROM orders LIMIT 3) "
            "SELECT id FROM __quorvel_limited WHERE __quorvel_filter_amount < 45 AND __quorvel_filter_in_agg_3 >= 2");
  WrapCall bad;
  bad.filters = {ExtraVktFilter{"__quorvel_filter_in_agg_3", "in_subquery", "agg_0", "2", "<=>"}};
  EXPECT_EQ(wrap({remove_p("orders.amount < 45")}, "SELECT id FROM orders LIMIT 3", bad),
            "error: unsupported query form: limit-first IN semijoin policy rewrite uses unsupported comparison "
            "operator");
}

TEST(LimitFirst, OrderByCarriedWhenItMaps) {
  struct Case {
    const char* query;
    const char* order_by;  // the result's ORDER BY, or "" for none
  };
  const Case cases[] = {
      {"SELECT o.amount AS a, o.id FROM orders AS o ORDER BY o.amount DESC NULLS LAST, 2 LIMIT 3",
       " ORDER BY a DESC NULLS LAST, 2"},
      {"SELECT o.amount AS a FROM orders AS o ORDER BY a + 1 LIMIT 3", " ORDER BY a + 1"},
      // Read from the block's own rows: the result keeps its CTE's order only.
      {"SELECT o.amount FROM orders AS o ORDER BY o.user_id LIMIT 3", ""},
      // A position over a block whose own hidden alias the outer SELECT drops.
      {"SELECT o.amount AS __quorvel_filter_x, o.id FROM orders AS o ORDER BY 2 LIMIT 3", ""},
      {"SELECT o.amount AS __quorvel_filter_x, o.id FROM orders AS o ORDER BY o.id LIMIT 3", " ORDER BY id"},
  };
  for (const Case& c : cases) {
    const std::string out = wrap({remove_p("orders.region <> 'EU'")}, c.query);
    const std::string tail = "WHERE __quorvel_filter_region <> 'EU'";
    const size_t at = out.rfind(tail);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at + tail.size()), c.order_by) << c.query;
  }
}

TEST(LimitFirst, RelationPolicyWrapsTheResult) {
  EXPECT_EQ(
      wrap({"SOURCES orders CONSTRAINT orders.amount <= 35 ON FAIL RELATION UDF audit_batch",
            remove_p("orders.region <> 'EU'")},
           "SELECT o.id FROM orders AS o ORDER BY o.id LIMIT 4"),
      "WITH __quorvel_limited AS (SELECT o.id, o.amount AS __quorvel_filter_amount, o.region AS "
      "__quorvel_filter_region FROM orders AS o ORDER BY o.id LIMIT 4), __quorvel_relation_input AS (SELECT id, NOT "
      "coalesce(__quorvel_filter_amount <= 35, false) AS __quorvel_relation_violation FROM __quorvel_limited WHERE "
      "__quorvel_filter_region <> 'EU'), __quorvel_relation_agg AS (SELECT "
      "bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS __quorvel_batch_violation FROM "
      "__quorvel_relation_input) SELECT __quorvel_relation_input.id FROM __quorvel_relation_input CROSS JOIN "
      "__quorvel_relation_agg WHERE audit_batch(__quorvel_relation_agg.__quorvel_batch_violation) ORDER BY "
      "__quorvel_relation_input.id");
}

TEST(LimitFirst, ExpressionWalks) {
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  std::vector<sql_syntax::AstExpr> found;
  collect_aggregate_exprs(expr("CASE WHEN sum(a) > 1 THEN CAST(max(b) AS INT) END + coalesce(count(*) FILTER "
                               "(WHERE x IN (min(c))), 0) + (SELECT avg(d) FROM t) + abs(e)"),
                          registry, found);
  EXPECT_EQ(sql_texts(found), (std::vector<std::string>{"sum(a)", "max(b)", "count(*) FILTER (WHERE x IN (min(c)))",
                                                        "min(c)"}));

  sql_syntax::AstExpr e = expr("sum(a) + f(sum(a), sum(b)) + (SELECT sum(a) FROM t)");
  replace_expr_exact(e, expr("sum(a)"), expr("h"));
  EXPECT_EQ(sql_text(e), "h + f(h, sum(b)) + (SELECT sum(a) FROM t)");
}

// Hidden aggregate columns are shared by calls that print alike, found without printing where
// the calls' names or plain arguments already keep their prints apart: over names differing in
// case, quoting, parts and reserved words, and arguments differing in parts, quoting, count and
// modifier, the shortcut never parts two calls that print alike, and one column per print results.
TEST(LimitFirst, AggregatesShareColumnsExactlyWhenTheyPrintAlike) {
  using sql_syntax::AstExpr;
  using sql_syntax::AstFunctionCall;
  using sql_syntax::AstIdent;
  auto named = [](std::string text, std::vector<AstIdent> name) {
    AstExpr e = expr(text);
    auto* call = e.as<AstFunctionCall>();
    EXPECT_NE(call, nullptr) << text;
    if (call != nullptr) {
      call->name.parts.clear();
      for (AstIdent& part : name) call->name.parts.push_back(std::move(part));
    }
    return e;
  };
  const std::vector<AstExpr> calls = {
      expr("count(DISTINCT o.user_id)"),
      expr("count(DISTINCT o.user_id)"),
      expr("count(o.user_id)"),
      expr("count(ALL o.user_id)"),
      expr("count(DISTINCT c.user_id)"),
      expr("count(DISTINCT \"o\".user_id)"),
      expr("count(DISTINCT o.\"user_id\")"),
      expr("count(*)"),
      expr("COUNT(DISTINCT o.user_id)"),
      expr("sum(o.amount)"),
      expr("sum(o.amount + 0)"),
      expr("sum(amount)"),
      expr("sum(o.amount) FILTER (WHERE o.amount > 1)"),
      expr("max(o.amount, o.id)"),
      expr("max(o.amount)"),
      expr("string_agg(o.region, ',' ORDER BY o.id)"),
      named("count(DISTINCT o.user_id)", {AstIdent::quoted("count")}),
      named("count(DISTINCT o.user_id)", {AstIdent::plain("main"), AstIdent::plain("count")}),
      named("count(DISTINCT o.user_id)", {AstIdent::plain("main.count")}),
      named("sum(o.amount)", {AstIdent::plain("select")}),
      named("sum(o.amount)", {AstIdent::quoted("select")}),
      named("sum(o.amount)", {AstIdent::plain("Select")}),
      named("sum(o.amount)", {AstIdent::plain("1sum")}),
      named("sum(o.amount)", {AstIdent::quoted("1sum")}),
  };
  size_t apart = 0;
  size_t alike = 0;
  for (const AstExpr& a : calls) {
    for (const AstExpr& b : calls) {
      const bool same_print = sql::expr_keys_equal(a, b);
      alike += same_print ? 1 : 0;
      if (!calls_may_print_alike(a, b)) {
        ++apart;
        EXPECT_FALSE(same_print) << sql_text(a) << " vs " << sql_text(b);
      }
    }
  }
  // The shortcut decides most pairs: those of different names and those of plain arguments.
  EXPECT_EQ(alike, 32u);
  EXPECT_EQ(apart, 280u);

  // Through the wrapper's rewrite: one hidden column per print of an aggregate, met in order.
  const sql_syntax::AstSelectBlock block = select("SELECT o.id FROM orders AS o");
  const LimitedOutputColumns exposed = LimitedOutputColumns::from_select(block);
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  HiddenColumnTable table(exposed.lower_names());
  std::vector<std::string> prints;
  for (const AstExpr& call : calls) {
    if (!registry.is_aggregate_call(*call.as<AstFunctionCall>())) continue;
    const std::string print = sql_text(call);
    size_t column = std::find(prints.begin(), prints.end(), print) - prints.begin();
    if (column == prints.size()) prints.push_back(print);
    AstExpr predicate(sql_syntax::AstBinaryOp(call, sql_syntax::AstBinaryOperator::Gt, expr("0")));
    EXPECT_EQ(sql_text(rewrite_filter_for_outer(std::move(predicate), exposed, true, registry, table)),
              "__quorvel_filter_agg_" + std::to_string(column) + " > 0")
        << print;
  }
  ASSERT_EQ(table.size(), prints.size());
  for (size_t i = 0; i < prints.size(); ++i) EXPECT_EQ(sql_text(table.entries()[i].expr), prints[i]);
}

// A call with an argument list prints "(" and so never like a plain column reference; any other
// item is still compared by print, as a call written without one can print like a reference.
TEST(LimitFirst, OrderByPlainColumnsAgainstCalls) {
  using sql_syntax::AstExpr;
  using sql_syntax::AstIdent;
  sql_syntax::AstStatement stmt =
      statement("SELECT count(o.id) AS a, f() AS b, g(o.id, x) AS c, o.id AS d, current_date AS e, o.x AS f FROM o "
                "ORDER BY o.id, o.x, o.y");
  auto& q = *stmt.as<sql_syntax::AstQuery>();
  auto& projection = q.body->as<sql_syntax::AstSelectBlock>()->projection;
  auto positions = [&] {
    std::vector<size_t> out;
    const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
    for (const MappedOrderByItem& m : map_order_by_items(q.order_by, projection, registry)) out.push_back(m.position);
    return out;
  };
  // What a comparison of prints gives: the first item printing like each ORDER BY item.
  auto by_print = [&] {
    std::vector<size_t> out;
    for (const auto& item : q.order_by) {
      size_t found = 0;
      for (size_t i = 0; i < projection.size() && found == 0; ++i) {
        if (sql::expr_keys_equal(projection[i].expr, *item.expr)) found = i + 1;
      }
      out.push_back(found);
    }
    return out;
  };
  EXPECT_EQ(positions(), by_print());
  EXPECT_EQ(positions(), (std::vector<size_t>{4, 6, 0}));
  // Calls named like the references: without an argument list one prints exactly like o.x and
  // is matched first; with one it never is.
  auto* none = projection[4].expr.as<sql_syntax::AstFunctionCall>();
  ASSERT_NE(none, nullptr);
  none->name.parts.clear();
  none->name.parts.push_back(AstIdent::plain("o.x"));
  auto* listed = projection[1].expr.as<sql_syntax::AstFunctionCall>();
  ASSERT_NE(listed, nullptr);
  listed->name.parts.clear();
  listed->name.parts.push_back(AstIdent::plain("o.id"));
  EXPECT_EQ(sql_text(projection[4].expr), "o.x");
  EXPECT_EQ(positions(), by_print());
  EXPECT_EQ(positions(), (std::vector<size_t>{4, 5, 0}));
}

// The partial-push entries bring no kept predicates of their own: the rewriter's serve them,
// and a wrapper built from kept predicates is the one built afresh.
TEST(LimitFirst, KeptPredicatesBuildTheSameWrapper) {
  const std::vector<std::string> policies = {
      remove_p("orders.user_id <> 2"),
      remove_p("count(DISTINCT orders.user_id) >= 2 AND orders.region <> 'EU'"),
      "SOURCES customers CONSTRAINT customers.name <> 'bob' ON FAIL REMOVE",
  };
  const std::vector<std::string> queries = {
      "SELECT o.id, c.name FROM orders AS o JOIN customers AS c ON c.id = o.cust_id ORDER BY o.id LIMIT 3",
      "SELECT o.cust_id, sum(o.amount) FROM orders AS o GROUP BY o.cust_id ORDER BY o.cust_id LIMIT 3",
      "SELECT id FROM orders ORDER BY id LIMIT 2",
  };
  QuorvelRewriter kept;
  register_all(kept, policies);
  for (const std::string& query : queries) {
    const std::string fresh = render(policies, query);
    ASSERT_EQ(fresh.rfind("WITH __quorvel_limited AS", 0), 0u) << fresh;
    for (int round = 0; round < 2; ++round) {
      auto out = try_render_limited_policy_wrapper(kept, statement(query), kLimitedCte);
      ASSERT_TRUE(out.ok() && out.value().has_value()) << query;
      EXPECT_EQ(*out.value(), fresh) << query << " round " << round;
    }
  }
  EXPECT_GT(kept.predicate_cache().size(), 0u);
}

TEST(LimitFirst, KeptOutcomesAgreeWithRewritingThePredicates) {
  // Each case on a rewriter of its own: the first wrap rewrites the kept predicates (and keeps
  // the outcome where it depends on them alone), the second copies a kept outcome where there
  // is one. Both must print what a rewriter that keeps nothing across calls prints.
  const std::string two_aggregates = remove_p("count(DISTINCT orders.user_id) >= 2 AND orders.region <> 'EU'");
  const std::string shared_aggregate = remove_p("count(DISTINCT orders.user_id) <= 100 AND sum(orders.amount) < 1000");
  struct Case {
    std::vector<std::string> policies;
    const char* query;
    bool outcome_kept;
  };
  const Case cases[] = {
      {{two_aggregates, shared_aggregate},
       "SELECT o.region FROM orders AS o GROUP BY o.region ORDER BY 1 LIMIT 3", true},
      {{two_aggregates, "SOURCES customers CONSTRAINT max(customers.id) < 10 ON FAIL REMOVE"},
       "SELECT o.region, count(*) FROM orders AS o JOIN customers AS c ON c.id = o.cust_id GROUP BY o.region LIMIT 3",
       true},
      // A KILL predicate is rewritten for the outer SELECT like a filter.
      {{"SOURCES orders CONSTRAINT sum(orders.amount) < 5 ON FAIL KILL", shared_aggregate},
       "SELECT o.region FROM orders AS o GROUP BY o.region LIMIT 3", true},
      // A block that does not aggregate reads its columns: returned ones by their output names,
      // the others as hidden columns.
      {{remove_p("orders.amount < 45")}, "SELECT id FROM orders ORDER BY id LIMIT 2", true},
      {{remove_p("orders.amount < 45 AND orders.id > 0")}, "SELECT id AS k, amount FROM orders ORDER BY id LIMIT 2",
       true},
      // An output name a made name could take.
      {{two_aggregates},
       "SELECT o.region AS __quorvel_filter_agg_0 FROM orders AS o GROUP BY o.region LIMIT 3", false},
      {{two_aggregates},
       "SELECT o.region AS __QUORVEL_FILTER_AGG_1 FROM orders AS o GROUP BY o.region LIMIT 3", false},
      // A column beside a call: the block's own column names it, or a hidden column.
      {{remove_p("sum(orders.amount) > orders.region")},
       "SELECT o.region FROM orders AS o GROUP BY o.region LIMIT 3", true},
      {{remove_p("sum(orders.amount) > orders.region")},
       "SELECT o.cust_id FROM orders AS o GROUP BY o.cust_id, o.region LIMIT 3", true},
  };
  for (const Case& c : cases) {
    QuorvelRewriter rewriter;
    register_all(rewriter, c.policies);
    std::vector<std::string> rounds;
    for (int round = 0; round < 3; ++round) {
      // The last round drops everything kept first: it rewrites the kept predicates again.
      if (round == 2) rewriter.predicate_cache().clear();
      auto out = try_render_limited_policy_wrapper(rewriter, statement(c.query), kLimitedCte);
      ASSERT_TRUE(out.ok() && out.value().has_value()) << c.query;
      rounds.push_back(*out.value());
      if (round == 0) {
        EXPECT_EQ(rewriter.predicate_cache().limited_size(), c.outcome_kept ? 1u : 0u) << c.query;
      }
    }
    ASSERT_EQ(rounds[0].rfind("WITH __quorvel_limited AS", 0), 0u) << rounds[0];
    EXPECT_EQ(rounds[1], rounds[0]) << c.query;
    EXPECT_EQ(rounds[2], rounds[0]) << c.query;
    // The statement walk's entry keeps its outcomes in the same place and agrees too (a
    // statement giving a made name is refused before any wrap, alike).
    const auto rewritten = [&] {
      auto out = rewriter.rewrite(c.query);
      return out.ok() ? out.value() : error_text(out.error());
    };
    const std::string first = rewritten();
    EXPECT_EQ(rewritten(), first) << c.query;
  }
  // The outcome for two policies' predicates, as the first wrap made it.
  QuorvelRewriter rewriter;
  register_all(rewriter, {two_aggregates, shared_aggregate});
  const char* query = "SELECT o.region FROM orders AS o GROUP BY o.region ORDER BY 1 LIMIT 3";
  const std::string expected =
      "WITH __quorvel_limited AS (SELECT o.region, count(DISTINCT o.user_id) AS __quorvel_filter_agg_0, "
      "min(CASE WHEN o.region <> 'EU' THEN 1 ELSE 0 END) AS __quorvel_filter_agg_1, sum(o.amount) AS "
      "__quorvel_filter_agg_2 FROM orders AS o GROUP BY o.region ORDER BY 1 LIMIT 3) SELECT region FROM "
      "__quorvel_limited WHERE __quorvel_filter_agg_0 >= 2 AND __quorvel_filter_agg_1 = 1 AND "
      "__quorvel_filter_agg_0 <= 100 AND __quorvel_filter_agg_2 < 1000 ORDER BY 1";
  for (int round = 0; round < 2; ++round) {
    auto out = try_render_limited_policy_wrapper(rewriter, statement(query), kLimitedCte);
    ASSERT_TRUE(out.ok() && out.value().has_value());
    EXPECT_EQ(*out.value(), expected) << "round " << round;
  }
  // One kept predicate read against blocks that answer its column lookups differently: an
  // outcome serves only a block that answers alike, and every wrap prints what a rewriter that
  // keeps nothing prints.
  {
    const std::vector<std::string> policies = {remove_p("orders.amount < 45"), remove_p("orders.region <> 'EU'")};
    const std::vector<std::string> queries = {
        "SELECT id FROM orders ORDER BY id LIMIT 2",
        "SELECT id, amount FROM orders ORDER BY id LIMIT 2",
        "SELECT id, amount AS region, region AS amount FROM orders ORDER BY id LIMIT 2",
        "SELECT id, \"amount\" FROM orders ORDER BY id LIMIT 2",
        "SELECT id, amount, amount FROM orders ORDER BY id LIMIT 2",
        "SELECT id, orders.region FROM orders ORDER BY id LIMIT 2",
    };
    QuorvelRewriter shared;
    register_all(shared, policies);
    // Each query twice in a row (the second copies the outcome the first kept), then all again
    // after another query's outcome took the place.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& q : queries) {
        const std::string fresh = render(policies, q);
        for (int again = 0; again < 2; ++again) {
          auto out = try_render_limited_policy_wrapper(shared, statement(q), kLimitedCte);
          ASSERT_TRUE(out.ok() && out.value().has_value()) << q;
          EXPECT_EQ(*out.value(), fresh) << q << " round " << round << " again " << again;
        }
      }
    }
    EXPECT_EQ(shared.predicate_cache().limited_size(), 1u);
  }
  // Another alias gives other kept predicates, so another outcome.
  auto other = try_render_limited_policy_wrapper(
      rewriter, statement("SELECT x.region FROM orders AS x GROUP BY x.region ORDER BY 1 LIMIT 3"), kLimitedCte);
  ASSERT_TRUE(other.ok() && other.value().has_value());
  EXPECT_EQ(rewriter.predicate_cache().limited_size(), 2u);
  EXPECT_NE(other.value()->find("count(DISTINCT x.user_id) AS __quorvel_filter_agg_0"), std::string::npos)
      << *other.value();
}

}  // namespace
}  // namespace quorvel::rewriter
