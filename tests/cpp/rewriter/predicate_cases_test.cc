// The predicate cases shared with tests/python/test_rewriter_predicates_duckdb.py: here each
// policy goes through registration, the scan-ready preparation, the constraint accessor, the
// scope's occurrence qualifier and scan_policy_expr, and must print the recorded predicate;
// the Python test runs every recorded predicate on DuckDB against the reference rows. The
// output cases first put `_OUTPUT_` references into the block's projected expressions.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/rewriter/output_mapping.h"
#include "quorvel-core/rewriter/predicates.h"
#include "quorvel-core/rewriter/scan_transform.h"
#include "quorvel-core/sql/table_scope.h"
#include "tests/cpp/rewriter/store_support.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;

// The EXPECT only records a failed open. Parsing still runs on the stream afterwards.
nlohmann::json load_cases() {
  // The build passes the table's absolute path: __FILE__ may be relative under a compiler cache.
  const std::filesystem::path path = TESSALINE_PREDICATE_CASES_FILE;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return nlohmann::json::parse(in);
}

// Each case goes through registration, scan-ready finalizing, the base form, alias rewriting and
// scan_policy_expr. The printed predicate must equal the recorded one, and the stats must show
// that no constraint text was parsed along the way.
TEST(PredicateCases, EachPolicyPrintsItsRecordedPredicateWithoutParsing) {
  const nlohmann::json cases = load_cases();
  // An empty table would let the loop pass without checking anything.
  ASSERT_FALSE(cases["cases"].empty());
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  for (const auto& c : cases["cases"]) {
    const std::string table = c["table"];
    const std::string constraint = c["constraint"];
    SCOPED_TRACE(constraint + " on " + std::string(c["from"]));

    // Each case gets a fresh store, so ids and stored forms from earlier cases cannot leak into
    // this one.
    policy_store::PolicyStore store;
    const auto id = register_compiled(store, {{table}, constraint}, registry);
    // This must come after registration. The scan_ready_expr it may leave is read again below.
    finalize_policy_scan_ready(store, id, registry);
    diagnostics::RewriteStatsCell stats;
    // Passing the stats cell lets the accessor count any parse, which is checked at the end of the
    // case.
    const ConstraintExprCtx ctx{store, id, &stats};
    auto base = ctx.scan_policy_base_expr(constraint);
    ASSERT_TRUE(base.ok());

    // The one occurrence of the table in the block, by the qualifier the query gives it.
    const sql::TableScope scope = sql::TableScope::from_select(select("SELECT * FROM " + std::string(c["from"])));
    // The lookup key is the normalized table key, while the stored qualifier is the one the FROM
    // wrote. Exactly one occurrence is required, so the alias cannot be ambiguous.
    const auto* qualifiers = scope.occurrence_qualifiers.find(names::TableKey::from_source(table).text());
    ASSERT_NE(qualifiers, nullptr);
    ASSERT_EQ(qualifiers->size(), 1u);
    const names::AliasByBase aliases = names::AliasByBase::single(table, qualifiers->front());
    sql_syntax::AstExpr query_terms = std::move(base).value();
    // The policy's column qualifiers are moved into the query's terms before the predicate is
    // built.
    rewrite_column_qualifiers(query_terms, aliases);

    const std::vector<std::string> tables = {table};
    // The flag reflects whether finalizing kept a scan-ready form for this policy.
    const bool scan_ready = store.entry(id)->scan_ready_expr.has_value();
    auto predicate = scan_policy_expr(std::move(query_terms), tables, registry, false, aliases, scan_ready);
    ASSERT_TRUE(predicate.ok()) << predicate.error().to_string();
    EXPECT_EQ(sql_text(*predicate), std::string(c["predicate"]));
    EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 0u);
  }
}

// Wraps the case file's table-to-columns map as {"tables": {name: {"columns": ...}}} and loads it
// through CatalogSnapshot::from_json. The EXPECT only records a parse failure.
policy::TableCatalog catalog_of(const nlohmann::json& tables) {
  nlohmann::json snapshot;
  for (const auto& [table, columns] : tables.items()) snapshot["tables"][table]["columns"] = columns;
  auto parsed = policy::CatalogSnapshot::from_json(snapshot.dump());
  EXPECT_TRUE(parsed.ok());
  return policy::TableCatalog::from_snapshot(std::move(parsed).value());
}

// The _OUTPUT_ references in the constraint are replaced by the block's projected expressions
// before the predicate is built. There is no finalize step here, but the scan_ready flag is still
// read from the store.
TEST(PredicateCases, OutputColumnsBecomeTheProjectedExpressions) {
  const nlohmann::json cases = load_cases();
  ASSERT_FALSE(cases["output_cases"].empty());
  const policy::TableCatalog catalog = catalog_of(cases["catalog"]);
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  for (const auto& c : cases["output_cases"]) {
    const std::string table = c["table"];
    const std::string constraint = c["constraint"];
    const std::string block_text = "SELECT " + std::string(c["select"]) + " FROM " + std::string(c["from"]);
    SCOPED_TRACE(constraint + " on " + block_text);

    policy_store::PolicyStore store;
    const auto id = register_compiled(store, {{table}, constraint}, registry);
    diagnostics::RewriteStatsCell stats;
    auto base = ConstraintExprCtx{store, id, &stats}.scan_policy_base_expr(constraint);
    ASSERT_TRUE(base.ok());

    const sql_syntax::AstSelectBlock block = select(block_text);
    // Maps each output name of the select block to its projected expression, and also reports
    // which names are ambiguous.
    auto mapping = select_output_column_mapping(block, catalog);
    ASSERT_TRUE(mapping.ok());
    // The ambiguous set is passed along with the name map, and the result must succeed for every
    // case.
    auto replaced =
        replace_sink_columns_strict(std::move(base).value(), "_OUTPUT_", mapping->by_name, mapping->ambiguous);
    ASSERT_TRUE(replaced.ok()) << replaced.error().to_string();

    const sql::TableScope scope = sql::TableScope::from_select(block);
    const auto* qualifiers = scope.occurrence_qualifiers.find(names::TableKey::from_source(table).text());
    ASSERT_NE(qualifiers, nullptr);
    // Only the first occurrence is used. Unlike the first test, no count of occurrences is
    // checked.
    const names::AliasByBase aliases = names::AliasByBase::single(table, qualifiers->front());
    const std::vector<std::string> tables = {table};
    auto predicate = scan_policy_expr(std::move(replaced).value(), tables, registry, false, aliases,
                                      store.entry(id)->scan_ready_expr.has_value());
    ASSERT_TRUE(predicate.ok()) << predicate.error().to_string();
    EXPECT_EQ(sql_text(*predicate), std::string(c["predicate"]));
    EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 0u);
  }
}

}  // namespace
}  // namespace quorvel::rewriter
