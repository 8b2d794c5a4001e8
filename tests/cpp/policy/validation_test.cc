/*
 * Checks catalog validation of policy constraints against a fixed in-memory catalog of four
 * tables, where orders.code is the one column declared unique. Each test fills a Policy, whose
 * fields map one to one onto the arguments of validate_zvk_policy_parsed, and validate() parses
 * the constraint with the DuckDB aggregate registry before validating it. details_of pulls the
 * catalog details out of a returned error, and expected builds the value they must equal, so one
 * comparison covers kind, message, table, column, constraint and phase together. Several tests pin
 * which error is reported when more than one applies, such as unqualified columns over a missing
 * table and unaggregated columns over an unknown one.
 */
#include "quorvel-core/policy/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::policy {
namespace {

using diagnostics::CatalogErrorDetails;
using diagnostics::ErrorKind;
using diagnostics::RewriteError;

// Columns are written in mixed case ("Amount") so later tests can show that column lookups ignore
// case. unique_columns marks orders.code, which lets it stand unaggregated in a constraint that
// has no sink.
TableCatalog test_catalog() {
  auto snapshot = CatalogSnapshot::from_json(R"({
    "tables": {
      "orders": {"columns": ["id", "Amount", "discount", "region", "user_id", "code"]},
      "customers": {"columns": ["id", "name"]},
      "sink_t": {"columns": ["id", "total"]},
      "nation": {"columns": ["id", "name", "region_id"]}
    },
    "unique_columns": [["orders", "code"]]
  })");
  // EXPECT rather than ASSERT, because gtest's fatal assertions compile only in functions
  // returning void.
  EXPECT_TRUE(snapshot.ok());
  return TableCatalog::from_snapshot(std::move(snapshot).value());
}

// The defaults describe a policy on orders alone, with no sink, dimensions or aliases, so each
// test sets only the fields it exercises.
struct Policy {
  std::vector<std::string> sources = {"orders"};
  std::vector<std::string> dimension_tables;
  TextMap dimension_aliases;
  TextMap dimension_queries;
  std::optional<std::string> sink;
  std::optional<std::string> sink_alias;
  TextMap source_aliases;
  std::string constraint;
};

std::optional<RewriteError> validate(const Policy& p) {
  // Built on the first call and then reused by every test in the process; being const, it reads
  // the same in every test.
  static const TableCatalog catalog = test_catalog();
  const sql::AggregateRegistry registry = sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb);
  // Parsing uses the same registry as validation, so aggregate names are judged alike in both
  // steps.
  auto compiled = parse_policy_constraint_with_registry(p.constraint, registry);
  EXPECT_TRUE(compiled.ok()) << p.constraint;
  return validate_zvk_policy_parsed(catalog, registry, p.sources, p.dimension_tables, p.dimension_aliases,
                                    p.dimension_queries, p.sink, p.sink_alias, p.source_aliases, compiled.value());
}

// The catalog details of an error, failing the test when it is none or of another form.
CatalogErrorDetails details_of(const std::optional<RewriteError>& error) {
  EXPECT_TRUE(error.has_value());
  // Returning empty details makes the caller's EXPECT_EQ fail with a readable diff instead of
  // dereferencing an empty optional.
  if (!error) return {};
  const auto* catalog = std::get_if<RewriteError::Catalog>(&error->value);
  EXPECT_NE(catalog, nullptr) << error->to_string();
  return catalog ? *catalog->details : CatalogErrorDetails{};
}

// phase defaults to catalog_validation, the phase of every error validate_zvk_policy_parsed gives
// here; errors from validate_constraint_expression pass constraint_syntax instead.
CatalogErrorDetails expected(ErrorKind kind, std::string message, std::optional<std::string> table,
                             std::optional<std::string> column, std::string constraint,
                             std::string phase = "catalog_validation") {
  return CatalogErrorDetails{kind, std::move(message), std::move(table), std::move(column), std::move(constraint),
                             std::move(phase)};
}

void expect_passes(const Policy& p) {
  const auto error = validate(p);
  // gtest streams the message only when the check fails, so to_string is reached only when an
  // error is present.
  EXPECT_FALSE(error.has_value()) << p.constraint << ": " << error->to_string();
}

void expect_unaggregated(const Policy& p, const std::string& columns) {
  EXPECT_EQ(details_of(validate(p)),
            expected(ErrorKind::UnaggregatedSourceColumn,
                     "Source columns in Policy constraints must be aggregated: " + columns, std::nullopt, std::nullopt,
                     p.constraint))
      << p.constraint;
}

// The sources also name a missing table, yet the unqualified-column error is the one reported. Its
// list keeps duplicates and order of appearance (x, y, x), and it includes the x inside count(x).
TEST(ValidateZvkPolicy, UnqualifiedColumnsComeFirst) {
  Policy p;
  p.sources = {"orders", "missing"};
  p.constraint = "count(x) > 1 AND y < 2 AND x > 0";
  EXPECT_EQ(details_of(validate(p)),
            expected(ErrorKind::UnqualifiedColumn,
                     "All columns in constraints and dimensions must be qualified with table names. Unqualified "
                     "columns found: x, y, x",
                     std::nullopt, std::nullopt, p.constraint));
}

// Each step repairs the previous failure, so the test walks the order of the table checks:
// sources, then sink, then dimension tables, then dimension alias targets.
TEST(ValidateZvkPolicy, TablesInOrder) {
  Policy p;
  p.sources = {"orders", "Suppliers"};
  p.sink = "nosink";
  p.constraint = "count(orders.id) > 1";
  // A missing source is reported before a missing sink, named as written.
  EXPECT_EQ(details_of(validate(p)), expected(ErrorKind::UnknownTable, "Source table 'Suppliers' does not exist",
                                              "Suppliers", std::nullopt, p.constraint));
  // Surrounding spaces and upper case still resolve to orders, which leaves the sink as the next
  // check to fail.
  p.sources = {" ORDERS "};
  EXPECT_EQ(details_of(validate(p)),
            expected(ErrorKind::UnknownTable, "Sink table 'nosink' does not exist", "nosink", std::nullopt, p.constraint));
  // The mixed-case sink name resolves to sink_t.
  p.sink = "Sink_T";
  p.dimension_tables = {"nation", "nodim"};
  EXPECT_EQ(details_of(validate(p)), expected(ErrorKind::UnknownTable, "Dimension table 'nodim' does not exist",
                                              "nodim", std::nullopt, p.constraint));
  p.dimension_tables = {"nation"};
  // The alias target is checked as a table even though the listed dimension table nation exists.
  p.dimension_aliases = TextMap{{"d", "nodim2"}};
  EXPECT_EQ(details_of(validate(p)), expected(ErrorKind::UnknownTable, "Dimension table 'nodim2' does not exist",
                                              "nodim2", std::nullopt, p.constraint));
  // A subquery alias has no table to look for.
  p.dimension_queries = TextMap{{"d", "(SELECT 1 AS x)"}};
  expect_passes(p);
}

TEST(ValidateZvkPolicy, AggregationWithoutSink) {
  Policy p;
  p.constraint = "count(DISTINCT orders.user_id) >= 10";
  expect_passes(p);
  // A comparison with a literal may stay unaggregated; the next case adds a comparison between two
  // source columns, which may not.
  p.constraint = "count(DISTINCT orders.user_id) >= 10 AND orders.region = 'EU'";
  expect_passes(p);
  p.constraint = "count(DISTINCT orders.user_id) >= 10 AND orders.region = 'EU' AND orders.amount > orders.discount";
  expect_unaggregated(p, "orders.amount, orders.discount");
  // Equality with an output column, or a column declared unique, needs no aggregate.
  p.constraint = "orders.id = _OUTPUT_.id";
  expect_passes(p);
  // code is declared unique, so only amount is listed.
  p.constraint = "orders.code > orders.amount";
  expect_unaggregated(p, "orders.amount");
  // With a sink the step does not run at all.
  p.sink = "sink_t";
  p.constraint = "orders.amount > orders.discount";
  expect_passes(p);
}

TEST(ValidateZvkPolicy, FunctionsAroundColumns) {
  Policy p;
  p.constraint = "sum(abs(orders.amount)) > 0";
  expect_passes(p);
  // Row-level functions such as abs and round leave the column inside them subject to the check.
  p.constraint = "abs(orders.amount) > 0";
  expect_unaggregated(p, "orders.amount");
  p.constraint = "round(orders.amount) > orders.discount";
  expect_unaggregated(p, "orders.amount");
  // myfunc is not a row-level scalar function, and the column inside it passes; when abs sits
  // inside myfunc, as in the next case, the column is reported again.
  p.constraint = "myfunc(orders.amount) > 1";
  expect_passes(p);
  p.constraint = "myfunc(abs(orders.amount)) > 1";
  expect_unaggregated(p, "orders.amount");
  // The comparison inside CASE still counts; code is exempt as unique, which leaves region.
  p.constraint = "CASE WHEN orders.region > orders.code THEN 1 END > 0";
  expect_unaggregated(p, "orders.region");
  // Names are folded to lower case and each column is listed once, in order of first appearance,
  // although both appear twice.
  p.constraint = "Orders.Amount > orders.discount AND orders.amount < orders.discount";
  expect_unaggregated(p, "orders.amount, orders.discount");
}

TEST(ValidateZvkPolicy, AggregationBeatsColumnExistence) {
  Policy p;
  // nope is not in the catalog, yet the unaggregated error comes first and lists it with the
  // others.
  p.constraint = "orders.nope > orders.amount";
  expect_unaggregated(p, "orders.nope, orders.amount");
}

TEST(ValidateZvkPolicy, SourceAndAliasColumns) {
  Policy p;
  // With a sink the aggregation step is skipped, so column existence is what fails.
  p.sink = "sink_t";
  p.source_aliases = TextMap{{"o", "orders"}};
  // o.amount resolves through the alias and matches the catalog's Amount whatever the case, so
  // only orders.nope fails. The error's table field holds the qualifier as written.
  p.constraint = "sum(o.amount) > 0 AND sum(orders.nope) > 0";
  EXPECT_EQ(details_of(validate(p)),
            expected(ErrorKind::UnknownColumn,
                     "Column 'orders.nope' referenced in constraint does not exist in source table 'orders'", "orders",
                     "nope", p.constraint));
  // The message still names source table 'orders' though the sources list now writes 'Orders', and
  // the table field holds the qualifier o.
  p.sources = {"Orders"};
  p.constraint = "sum(o.nope) > 0";
  EXPECT_EQ(details_of(validate(p)),
            expected(ErrorKind::UnknownColumn,
                     "Column 'o.nope' referenced in constraint does not exist in source table 'orders'", "o", "nope",
                     p.constraint));
  // Through an alias a unique column is not recognised as unique.
  p.sink.reset();
  p.constraint = "o.code > o.amount";
  expect_unaggregated(p, "o.code, o.amount");
}

TEST(ValidateZvkPolicy, OutputColumns) {
  Policy p;
  // With no sink there is no table to check _OUTPUT_ columns against, so any name passes.
  p.constraint = "count(orders.id) > 1 AND _OUTPUT_.anything = 1";
  expect_passes(p);
  p.sink = "sink_t";
  p.constraint = "sum(orders.amount) > _OUTPUT_.total";
  expect_passes(p);
  p.constraint = "sum(orders.amount) > _OUTPUT_.nope";
  EXPECT_EQ(details_of(validate(p)),
            expected(ErrorKind::UnknownColumn,
                     "Column '_OUTPUT_.nope' referenced in constraint does not exist in sink table 'sink_t'",
                     "_OUTPUT_", "nope", p.constraint));
  // Once a sink alias is set, both the alias and the sink's own name qualify its columns.
  p.sink_alias = "s";
  p.constraint = "sum(orders.amount) > s.total AND sink_t.id > 0";
  expect_passes(p);
}

TEST(ValidateZvkPolicy, DimensionColumns) {
  Policy p;
  p.dimension_tables = {"nation"};
  // The alias target is written in upper case. It resolves to nation, but the error below repeats
  // it as written.
  p.dimension_aliases = TextMap{{"n", "NATION"}};
  p.constraint = "count(DISTINCT n.name) > 1 AND count(DISTINCT nation.region_id) > 1";
  expect_passes(p);
  p.constraint = "count(DISTINCT nation.nope) > 1";
  EXPECT_EQ(details_of(validate(p)),
            expected(ErrorKind::UnknownColumn,
                     "Column 'nation.nope' referenced in constraint does not exist in dimension table 'nation'",
                     "nation", "nope", p.constraint));
  p.constraint = "count(DISTINCT n.nope) > 1";
  EXPECT_EQ(details_of(validate(p)),
            expected(ErrorKind::UnknownColumn,
                     "Column 'n.nope' referenced in constraint does not exist in dimension table 'NATION'", "n",
                     "nope", p.constraint));
}

TEST(ValidateZvkPolicy, TableOfNoRole) {
  Policy p;
  p.sources = {"orders", "customers"};
  // other is neither a source, a sink nor a dimension. The message renders the sources as a
  // bracketed list of quoted names and the sink as 'None', or as 'Some("sink_t")' once one is set.
  p.constraint = "count(other.x) > 1";
  EXPECT_EQ(details_of(validate(p)),
            expected(ErrorKind::UnknownColumn,
                     "Column 'other.x' referenced in constraint references table 'other', which is not in sources "
                     "([\"orders\", \"customers\"]) or sink ('None')",
                     "other", "x", p.constraint));
  p.sink = "sink_t";
  EXPECT_EQ(details_of(validate(p)).message,
            "Column 'other.x' referenced in constraint references table 'other', which is not in sources "
            "([\"orders\", \"customers\"]) or sink ('Some(\"sink_t\")')");
  // The alias of a dimension subquery has no columns to check against.
  p.sink.reset();
  // The alias names itself, and its subquery has no catalog columns, so d.x falls into the same
  // no-role error.
  p.dimension_aliases = TextMap{{"d", "d"}};
  p.dimension_queries = TextMap{{"d", "(SELECT 1 AS x)"}};
  p.constraint = "count(d.x) > 1";
  EXPECT_EQ(details_of(validate(p)).message,
            "Column 'd.x' referenced in constraint references table 'd', which is not in sources "
            "([\"orders\", \"customers\"]) or sink ('None')");
  // An empty source list renders as [].
  p.sources = {};
  EXPECT_EQ(details_of(validate(p)).message,
            "Column 'd.x' referenced in constraint references table 'd', which is not in sources ([]) or sink "
            "('None')");
}

TEST(ValidateZvkPolicy, LongChains) {
  Policy p;
  p.constraint = "count(orders.id) > 1";
  // Adds 50,000 conjuncts to build one long AND chain. The test checks that validation still
  // finishes and still finds the offending pair appended at its end.
  for (int i = 0; i < 50000; ++i) p.constraint += " AND orders.region = 'EU'";
  expect_passes(p);
  p.constraint += " AND orders.amount > orders.discount";
  expect_unaggregated(p, "orders.amount, orders.discount");
}

TEST(ValidateConstraintExpression, Phases) {
  // Without a catalog only syntax and qualification are checked, so count(t.x) passes though t is
  // not a known table.
  EXPECT_FALSE(validate_constraint_expression("count(t.x) > 1", sql::DialectContext::duckdb()).has_value());
  EXPECT_EQ(details_of(validate_constraint_expression("count(x) > 1 AND t.y = 2", sql::DialectContext::duckdb())),
            expected(ErrorKind::UnqualifiedColumn,
                     "All columns in constraints and dimensions must be qualified with table names. Unqualified "
                     "columns found: x",
                     std::nullopt, std::nullopt, "count(x) > 1 AND t.y = 2", "constraint_syntax"));
  // Text that does not parse gives an unsupported-statement error rather than catalog details.
  EXPECT_EQ(validate_constraint_expression("count(", sql::DialectContext::duckdb()),
            RewriteError::unsupported_statement("Invalid constraint SQL expression 'count('"));
}

TEST(RowLevelScalarFunctions, FixedList) {
  // Pins the first entry, the twenty-first and the last, so reordering or resizing the list shows
  // up here.
  EXPECT_EQ(ROW_LEVEL_SCALAR_FUNCTIONS.front(), "abs");
  EXPECT_EQ(ROW_LEVEL_SCALAR_FUNCTIONS[20], "nullif");
  EXPECT_EQ(ROW_LEVEL_SCALAR_FUNCTIONS.back(), "cast");
}

TEST(ExpressionWalks, EqualitiesAndPinnedColumns) {
  auto compiled = parse_policy_constraint_with_registry(
      "(orders.a = _output_.a OR _OUTPUT_.b <> Orders.B) AND coalesce(orders.c = _output_.c) AND orders.d <=> 1 AND "
      "NOT (orders.e >= 2) AND orders.f = orders.g",
      sql::AggregateRegistry::for_dialect(sql::SqlDialect::DuckDb));
  ASSERT_TRUE(compiled.ok());
  TableKeySet sources{names::TableKey::from_source("orders")};
  TableKeySet sinks{names::TableKey::from_source("_output_")};
  // Both = and <> count, with the sink column on either side and names matched regardless of case.
  // The equality inside coalesce and the <=> comparison are not reported.
  EXPECT_EQ(source_columns_in_sink_equality_expr(compiled.value().expr, sources, sinks), (TextSet{"orders.a", "orders.b"}));
  // Only orders.e, compared with >= under NOT, is reported. Neither orders.d <=> 1 nor the
  // source-to-source equality orders.f = orders.g is.
  EXPECT_EQ(implicit_uniqueness_source_columns_expr(compiled.value().expr, sources), (TextSet{"orders.e"}));
  // With only orders passed as a source, this expression yields no qualified sink column.
  EXPECT_EQ(qualified_sink_column(compiled.value().expr, sources), std::nullopt);
}

}  // namespace
}  // namespace quorvel::policy
