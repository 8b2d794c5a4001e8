/*
 * Tests the UI resolution helpers, which turn a failed policy check into a CASE that passes rows
 * satisfying the pass predicate P and otherwise calls address_violating_rows or
 * quorvel_ui_approve. The call's arguments are the policy's columns, then the query's output or
 * assigned columns, then the constraint text, the description, a JSON list of column names and,
 * for address_violating_rows, the stream endpoint. The UPDATE helpers add the row identity
 * columns, build the list of streamed column names and the follow-up UPDATE that reads edited rows
 * back from a staged TSV file. Fixture registers two compiled policies, and catalog() supplies the
 * orders table with its unique id column.
 */
#include "quorvel-core/rewriter/ui_resolution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/sql/aggregate_registry.h"
#include "tests/cpp/rewriter/store_support.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

// Built once per process through a function-local static, so every test shares one catalog. Its
// unique column id is what the UPDATE helpers append as the row identity, as ApprovalColumns
// expects.
const policy::TableCatalog& catalog() {
  static const policy::TableCatalog built = [] {
    auto snapshot = policy::CatalogSnapshot::from_json(R"({
      "tables": {"orders": {"columns": ["id", "amount", "user_id", "region"]}},
      "unique_columns": [["orders", "id"]]
    })");
    EXPECT_TRUE(snapshot.ok());
    return policy::TableCatalog::from_snapshot(std::move(snapshot).value());
  }();
  return built;
}

// Its two aggregates read orders.amount and orders.user_id, and the expected calls below list them
// in that order as the first arguments.
constexpr const char* kConstraint = "sum(orders.amount) > 10 AND count(DISTINCT orders.user_id) >= 2";

// Ids follow registration order: the filter test with id 1 expects the dims.cap constraint, so
// kConstraint is 0 and the dims.cap policy is 1. The DuckDb registry is what lets sum and
// count(DISTINCT ...) compile.
struct Fixture {
  policy_store::PolicyStore store;
  Fixture() {
    const auto registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
    register_compiled(store, {{"orders"}, kConstraint}, registry);
    // A policy that names a column of a table that is not its source.
    register_compiled(store, {{"orders"}, "max(orders.amount) < dims.cap"}, registry);
  }
  // Refusals calls this after deactivate(0) and still expects an error from ui_pass_filter, so the
  // entry stays reachable once the policy is deactivated.
  const policy::PolicyIr& policy(policy_store::PolicyId id) const { return store.entry(id)->policy; }
};

// The filter ANDed into the block, or "error: <text>".
std::string filter(Fixture& f, std::string_view query, policy_store::PolicyId id = 0,
                   std::optional<std::string> description = std::nullopt,
                   std::optional<std::string> endpoint = std::nullopt, const policy::TableCatalog* cat = nullptr) {
  // With no catalog passed, an empty TableCatalog is used, so a wildcard cannot be expanded and is
  // refused.
  sql_syntax::AstSelectBlock block = select(query);
  const sql::TableScope scope = sql::TableScope::from_select(block);
  // The constraint text is taken from the stored policy, and that text becomes the constraint
  // literal in the call.
  const UiResolutionSpec spec{f.policy(id).zvk().constraint, std::move(description), std::nullopt, id};
  auto built = ui_pass_filter(expr("P"), block, spec, f.store, f.policy(id), endpoint, scope,
                              cat != nullptr ? *cat : policy::TableCatalog{});
  // Returning the error as text lets each case compare success and refusal with a single
  // EXPECT_EQ.
  if (!built.ok()) return "error: " + built.error().to_string();
  return sql_text(built.value());
}

// Arguments are qualified the way the query names the table, while the JSON list keeps the policy
// columns as orders.<column> and names each output item by its alias or bare name.
TEST(UiPassFilter, PolicyColumnsThenOutputColumns) {
  Fixture f;
  // With no description given, the literal after the constraint is ''. The last argument is ''
  // because no endpoint is given.
  const std::string call_tail = "'sum(orders.amount) > 10 AND count(DISTINCT orders.user_id) >= 2', ";
  struct Case {
    const char* query;
    std::string expected;
  };
  // In the second case the generated name keeps the expression's text with underscores for spaces:
  // amount * 2 becomes amount_*_2. In the fourth case orders is scanned twice, and the expected
  // arguments are qualified by o, not by "My O".
  const Case cases[] = {
      {"SELECT region, amount * 2 AS doubled FROM orders",
       "CASE WHEN P THEN true ELSE address_violating_rows(orders.amount, orders.user_id, region, amount * 2, " +
           call_tail + "'', '[\"orders.amount\",\"orders.user_id\",\"region\",\"doubled\"]', '') END"},
      // An unnamed computed item is named first, and that name is passed.
      {"SELECT region, amount * 2 FROM orders",
       "CASE WHEN P THEN true ELSE address_violating_rows(orders.amount, orders.user_id, region, amount * 2, " +
           call_tail + "'', '[\"orders.amount\",\"orders.user_id\",\"region\",\"amount_*_2\"]', '') END"},
      // The query's own name for the table qualifies the policy columns.
      {"SELECT x.region AS \"Region\" FROM orders AS x",
       "CASE WHEN P THEN true ELSE address_violating_rows(x.amount, x.user_id, x.region, " + call_tail +
           "'', '[\"orders.amount\",\"orders.user_id\",\"Region\"]', '') END"},
      {"SELECT o.amount FROM orders AS \"My O\" , orders AS o",
       "CASE WHEN P THEN true ELSE address_violating_rows(o.amount, o.user_id, o.amount, " + call_tail +
           "'', '[\"orders.amount\",\"orders.user_id\",\"amount\"]', '') END"},
      // Without an alias, the table's name as the query wrote it: its key is lower-cased, which
      // would name another table where a quoted name keeps its case.
      {"SELECT region FROM \"ORDERS\"",
       "CASE WHEN P THEN true ELSE address_violating_rows(\"ORDERS\".amount, \"ORDERS\".user_id, region, " +
           call_tail + "'', '[\"orders.amount\",\"orders.user_id\",\"region\"]', '') END"},
  };
  // Each case is checked on its own, with the query streamed into the failure message.
  for (const Case& c : cases) EXPECT_EQ(filter(f, c.query), c.expected) << c.query;
}

// Policy 1 also names dims.cap, but only orders.amount is passed, since dims is not a source of
// the query. Single quotes in the description and the endpoint are doubled inside the literals
// (it's becomes 'it''s'), and double quotes are kept as written.
TEST(UiPassFilter, TextsArePassedAsLiterals) {
  Fixture f;
  EXPECT_EQ(filter(f, "SELECT region FROM orders", 1, "it's \"late\"", "/tmp/o'k.tsv"),
            "CASE WHEN P THEN true ELSE address_violating_rows(orders.amount, region, "
            "'max(orders.amount) < dims.cap', 'it''s \"late\"', '[\"orders.amount\",\"region\"]', "
            "'/tmp/o''k.tsv') END");
}

// With a catalog, SELECT * adds no output columns of its own: only the policy's two columns reach
// the call. Two items aliased k are refused, and so is a window function's output.
TEST(UiPassFilter, Refusals) {
  Fixture f;
  const std::string prefix = "error: unsupported query form: UI resolution ";
  EXPECT_EQ(filter(f, "SELECT * FROM orders"),
            prefix + "requires a named SELECT projection (SELECT * without catalog expansion is not supported)");
  // With the catalog, a wildcard passes only the policy's columns.
  EXPECT_EQ(filter(f, "SELECT * FROM orders", 0, std::nullopt, std::nullopt, &catalog()),
            "CASE WHEN P THEN true ELSE address_violating_rows(orders.amount, orders.user_id, 'sum(orders.amount) > "
            "10 AND count(DISTINCT orders.user_id) >= 2', '', '[\"orders.amount\",\"orders.user_id\"]', '') END");
  EXPECT_EQ(filter(f, "SELECT a AS k, b AS k FROM orders"), prefix + "requires unambiguous output column names");
  EXPECT_EQ(filter(f, "SELECT region, row_number() OVER () AS n FROM orders"),
            prefix + "cannot pass window function output column n");
  // The deactivation comes last because each earlier check needs policy 0 active.
  f.store.deactivate(0);
  EXPECT_EQ(filter(f, "SELECT region FROM orders"), prefix + "requires a compiled policy");
}

// count(*) names no column, and a wildcard expanded through the catalog adds none, so the call
// would have no column to pass and is refused. The test uses its own store, so this policy gets id
// 0.
TEST(UiPassFilter, NothingToPass) {
  policy_store::PolicyStore store;
  register_compiled(store, {{"orders"}, "count(*) >= 2"},
                    sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb));
  sql_syntax::AstSelectBlock block = select("SELECT * FROM orders");
  const UiResolutionSpec spec{"count(*) >= 2", std::nullopt, std::nullopt, 0};
  auto built = ui_pass_filter(expr("P"), block, spec, store, store.entry(0)->policy, std::nullopt,
                              sql::TableScope::from_select(block), catalog());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().to_string(),
            "unsupported query form: UI resolution requires at least one source or output column");
}

// Read in PostgreSQL's grammar, which takes qualified SET targets.
std::vector<sql_syntax::AstAssignment> assignments(std::string_view update) {
  // The quoted, qualified target orders."My Col" in Refusals needs this dialect.
  auto parsed = sql::parse_query_with_dialect(update, sql::SqlDialect::Postgres);
  if (!parsed.ok()) {
    ADD_FAILURE() << "does not parse: " << update;
    return {};
  }
  // Only the SET list is kept. The parsed statement is a local, so the assignments are copied out
  // of it.
  return parsed.value().as<sql_syntax::AstUpdate>()->assignments;
}

// Expected names: the policy columns, then the simply assigned columns amount and Note, then the
// identity id. The tuple targets region and user_id appear in neither expected list.
TEST(UiUpdate, ApprovalColumns) {
  Fixture f;
  const Names identity = {"id"};
  auto columns = collect_ui_update_udf_columns(assignments("UPDATE orders SET (region, user_id) = (1, 2), amount = 5, "
                                                           "\"Note\" = 'x'"),
                                               "orders", f.store, 0, f.policy(0), sql::TableScope{}, catalog(), identity);
  ASSERT_TRUE(columns.ok()) << columns.error().to_string();
  EXPECT_EQ(columns.value().names, (Names{"orders.amount", "orders.user_id", "amount", "Note", "id"}));
  // Every expression is qualified by the target name. A quoted name keeps its quotes, and amount
  // is passed twice, once as a policy column and once as an assigned column.
  EXPECT_EQ(sql_texts(columns.value().exprs),
            (Names{"orders.amount", "orders.user_id", "orders.amount", "orders.\"Note\"", "orders.id"}));
  // The constraint text is passed as a literal with its quote doubled ('c = ''x'''). The call
  // carries no endpoint argument, unlike address_violating_rows.
  auto approval = ui_approval_pass_filter_from_columns(expr("P"), columns.value().names,
                                                       std::move(columns.value().exprs), "c = 'x'", std::nullopt);
  ASSERT_TRUE(approval.ok());
  EXPECT_EQ(sql_text(approval.value()),
            "CASE WHEN P THEN true ELSE quorvel_ui_approve(orders.amount, orders.user_id, orders.amount, "
            "orders.\"Note\", orders.id, 'c = ''x''', '', "
            "'[\"orders.amount\",\"orders.user_id\",\"amount\",\"Note\",\"id\"]') END");
}

// id is both the identity and an assigned column, and it appears once, first, in the stream names.
TEST(UiUpdate, EditedRowsStreamAndFollowup) {
  const Names identity = {"id"};
  const auto set = assignments("UPDATE orders SET id = 3, status = 'a', note = 'b'");
  auto names = ui_edited_update_stream_column_names(set, identity);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value(), (Names{"id", "status", "note"}));

  const auto two = assignments("UPDATE orders SET status = 'a', note = 'b'");
  // The staged file's columns are the identity followed by the assigned columns, and the WHERE
  // matches target rows to staged rows on the identity. The quote in the path is doubled.
  auto followup = ui_edited_update_followup_sql("orders", two, identity, std::string("/tmp/o'k.tsv"));
  ASSERT_TRUE(followup.ok());
  EXPECT_EQ(followup.value(),
            "UPDATE orders SET status = staged.status, note = staged.note FROM (SELECT * FROM "
            "read_csv('/tmp/o''k.tsv', delim = '\\t', header = false, names = ['id', 'status', 'note'])) AS staged WHERE "
            "orders.id = staged.id");

  // Every assignment gives a SET piece; names keep their quotes; texts are literals.
  const auto crafted = assignments(
      "UPDATE orders SET id = 1, \"status = 'pwned' FROM (SELECT 1) AS s; DROP TABLE orders; --\" = 'x', \"it's\" = 2");
  // The identity "Order Id" is not assigned, so it is prepended to the names before the assigned
  // id. It stays a quoted identifier both in the names list and in the WHERE.
  auto crafted_sql = ui_edited_update_followup_sql("orders", crafted, Names{"Order Id"}, std::string("e.tsv"));
  ASSERT_TRUE(crafted_sql.ok());
  EXPECT_EQ(crafted_sql.value(),
            "UPDATE orders SET id = staged.id, \"status = 'pwned' FROM (SELECT 1) AS s; DROP TABLE orders; --\" = "
            "staged.\"status = 'pwned' FROM (SELECT 1) AS s; DROP TABLE orders; --\", \"it's\" = staged.\"it's\" FROM "
            "(SELECT * FROM read_csv('e.tsv', delim = '\\t', header = false, names = ['Order Id', 'id', 'status = ''pwned'' "
            "FROM (SELECT 1) AS s; DROP TABLE orders; --', 'it''s'])) AS staged WHERE orders.\"Order Id\" = "
            "staged.\"Order Id\"");

  // The target is the table's name as printed: a qualified or quoted name reads back as itself,
  // and a text that is no name at all is quoted as one, never pasted.
  const struct {
    const char* target;
    const char* printed;
  } targets[] = {
      {"main.orders", "main.orders"},
      {"\"we\"\"ird; DROP TABLE t; --\"", "\"we\"\"ird; DROP TABLE t; --\""},
      {"orders; DROP TABLE t; --", "\"orders; DROP TABLE t; --\""},
  };
  // Each target runs with the same two assignments, so only the printed target name differs from
  // the first follow-up.
  for (const auto& t : targets) {
    auto sql = ui_edited_update_followup_sql(t.target, two, identity, std::string("e.tsv"));
    ASSERT_TRUE(sql.ok()) << t.target;
    EXPECT_EQ(sql.value(), std::string("UPDATE ") + t.printed +
                               " SET status = staged.status, note = staged.note FROM (SELECT * FROM read_csv('e.tsv', "
                               "delim = '\\t', header = false, names = ['id', 'status', 'note'])) AS staged WHERE " +
                               t.printed + ".id = staged.id")
        << t.target;
  }

  // Each streamed column is selected qualified by the target and aliased by its bare name, in the
  // same order as the stream names.
  auto block = ui_edited_update_review_block("orders", set, identity);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(sql_text(block.value()), "SELECT orders.id AS id, orders.status AS status, orders.note AS note");
}

// The boolean picks the mode. With false (approval), assigned columns come before the identity and
// there is no follow-up. With true (edited rows), the identity comes first, matching the staged
// file's order, and a follow-up UPDATE is produced.
TEST(UiUpdate, ReviewOfAnUpdateInBothModes) {
  Fixture f;
  const auto set = assignments("UPDATE orders SET region = 'x'");
  // Constraint "c" and description "d" are arbitrary texts that show up verbatim as the call's
  // literals. The stored policy's own constraint is not what gets passed.
  const UiResolutionSpec spec{"c", std::string("d"), std::nullopt, 0};
  auto approval = ui_update_review(set, expr("P"), spec, false, std::nullopt, f.store, f.policy(0), sql::TableScope{},
                                   catalog(), "orders");
  ASSERT_TRUE(approval.ok());
  EXPECT_EQ(sql_text(approval.value().filter),
            "CASE WHEN P THEN true ELSE quorvel_ui_approve(orders.amount, orders.user_id, orders.region, orders.id, "
            "'c', 'd', '[\"orders.amount\",\"orders.user_id\",\"region\",\"id\"]') END");
  EXPECT_FALSE(approval.value().followup.has_value());

  auto edited = ui_update_review(set, expr("P"), spec, true, std::string("e.tsv"), f.store, f.policy(0),
                                 sql::TableScope{}, catalog(), "orders");
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(sql_text(edited.value().filter),
            "CASE WHEN P THEN true ELSE address_violating_rows(orders.amount, orders.user_id, orders.id, "
            "orders.region, 'c', 'd', '[\"orders.amount\",\"orders.user_id\",\"id\",\"region\"]', 'e.tsv') END");
  EXPECT_EQ(edited.value().followup,
            "UPDATE orders SET region = staged.region FROM (SELECT * FROM read_csv('e.tsv', delim = '\\t', "
            "header = false, names = ['id', 'region'])) AS staged WHERE orders.id = staged.id");

  // A target without unique columns: approval reviews the assigned columns alone; edited rows
  // cannot find the rows again.
  auto no_identity = ui_update_review(set, expr("P"), spec, false, std::nullopt, f.store, f.policy(0),
                                      sql::TableScope{}, catalog(), "other");
  // The target other is not in the catalog, so it has no identity columns. Approval still
  // succeeds, but edited rows cannot match the staged rows back to the table.
  ASSERT_TRUE(no_identity.ok());
  auto edited_without = ui_update_review(set, expr("P"), spec, true, std::string("e.tsv"), f.store, f.policy(0),
                                         sql::TableScope{}, catalog(), "other");
  ASSERT_FALSE(edited_without.ok());
  EXPECT_EQ(edited_without.error().to_string(),
            "unsupported query form: UI edited UPDATE requires target row identity columns (primary key or register "
            "unique columns in catalog)");
}

TEST(UiUpdate, Refusals) {
  const Names identity = {"id"};
  const auto tuple = assignments("UPDATE orders SET (a, b) = (1, 2)");
  const auto plain = assignments("UPDATE orders SET a = 1");
  // ASSERT_FALSE inside the lambda returns only from the lambda, so a wrong success skips the
  // message check without ending the test.
  auto check = [](const auto& result, std::string_view message) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "unsupported query form: " + std::string(message));
  };
  check(ui_edited_update_stream_column_names(tuple, identity),
        "UI edited UPDATE requires simple column assignment targets");
  check(ui_edited_update_stream_column_names(plain, Names{}),
        "UI edited UPDATE requires target row identity columns (primary key or register unique columns in catalog)");
  // A missing endpoint and an empty one are refused alike.
  check(ui_edited_update_followup_sql("orders", plain, identity, std::nullopt),
        "UI edited UPDATE requires a configured stream endpoint");
  check(ui_edited_update_followup_sql("orders", plain, identity, std::string()),
        "UI edited UPDATE requires a configured stream endpoint");
  check(ui_edited_update_followup_sql("orders", tuple, identity, std::string("e.tsv")),
        "UI edited UPDATE requires simple column assignment targets");
  check(assignment_column_name(tuple.front()), "UI edited UPDATE requires simple column assignment targets");
  // The qualifier is dropped and the quotes removed, so only the bare column name is returned.
  auto name = assignment_column_name(assignments("UPDATE orders SET orders.\"My Col\" = 1").front());
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value(), "My Col");
}

}  // namespace
}  // namespace quorvel::rewriter
