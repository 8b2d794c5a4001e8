/*
 * Checks the aggregate registry and the aggregate searches over expression trees.
 * AggregateRegistry::for_dialect builds a per-dialect table of builtin entries, and lookup and
 * is_aggregate_name read it after normalising names, with a fallback to the last dotted piece and,
 * for ClickHouse, to combinator suffixes. merge_introspected returns a new registry built from a
 * copy plus catalog entries, while register_user_aggregate changes a registry in place, so the
 * tests copy registries as values. Hand-built and parsed trees then drive expr_contains_aggregate,
 * walk_aggregate_search_calls, contains_aggregate_call and for_each_aggregate_call, and one test
 * checks the last two against a generic pre-order walk from for_each_descendant.
 */
#include "quorvel-core/sql/aggregate_registry.h"

#include <gtest/gtest.h>

#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/sql/parse.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/visit.h"
#include "testing/sql_text.h"

#include <algorithm>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::sql {
namespace {

using tessaline::testing::expr_or_fail;


using C = AggregateClassification;
using S = AggregateFunctionSource;
namespace ast = sql_syntax;

// Collects every key of entries() into a sorted set, so tests compare key sets without depending
// on the container's iteration order.
std::set<std::string> keys_of(const AggregateRegistry& registry) {
  std::set<std::string> keys;
  for (const auto& [key, entry] : registry.entries()) keys.insert(key);
  return keys;
}

// The eleven keys expected in every dialect; the Generic registry holds exactly these and nothing
// more.
const std::set<std::string> kCommonKeys = {"count", "sum",  "min",       "max",  "bool_and", "bool_or",
                                           "every", "avg", "mean", "array_agg", "list"};

// What every dialect shares, how Umbra relates to PostgreSQL and which dialect reads
// combinator suffixes; the dialects' own lists are data, not retyped here.
TEST(AggregateRegistryTest, CommonKeysInEveryDialect) {
  // All seven dialects, Generic included, must hold the common keys.
  for (SqlDialect d : {SqlDialect::Generic, SqlDialect::DuckDb, SqlDialect::Postgres, SqlDialect::Sqlite,
                       SqlDialect::ClickHouse, SqlDialect::DataFusion, SqlDialect::Umbra}) {
    // Tags each failure with the dialect's enum value, since one loop covers all seven dialects.
    SCOPED_TRACE(static_cast<int>(d));
    const auto registry = AggregateRegistry::for_dialect(d);
    const std::set<std::string> keys = keys_of(registry);
    for (const std::string& common : kCommonKeys) EXPECT_TRUE(keys.count(common)) << common;
    // Only ClickHouse reads combinator suffixes such as If or State; every other dialect must
    // report false.
    EXPECT_EQ(registry.combinator_suffixes(), d == SqlDialect::ClickHouse);
  }
  EXPECT_EQ(keys_of(AggregateRegistry::for_dialect(SqlDialect::Generic)), kCommonKeys);
  // Umbra is checked only for having the same key set as PostgreSQL, not for equal entries.
  EXPECT_EQ(keys_of(AggregateRegistry::for_dialect(SqlDialect::Umbra)),
            keys_of(AggregateRegistry::for_dialect(SqlDialect::Postgres)));
}

// Generic is left out because all its keys are common ones. Every dialect entry must be a builtin
// without a schema, and each dialect-only key except the count_if/countif pair must be a holistic
// entry named after its own key, with no aliases.
TEST(AggregateRegistryTest, DialectOwnEntriesAreHolisticBuiltins) {
  for (SqlDialect d : {SqlDialect::DuckDb, SqlDialect::Postgres, SqlDialect::Sqlite, SqlDialect::ClickHouse,
                       SqlDialect::DataFusion, SqlDialect::Umbra}) {
    const auto registry = AggregateRegistry::for_dialect(d);
    for (const auto& [key, entry] : registry.entries()) {
      EXPECT_EQ(entry.source, S::builtin) << key;
      EXPECT_FALSE(entry.schema.has_value()) << key;
      // count_if and countif are excluded because countif points at the count_if entry, which is
      // scan_transformable and has an alias.
      if (kCommonKeys.count(key) == 0 && key != "count_if" && key != "countif") {
        EXPECT_EQ(entry.classification, C::holistic) << key;
        EXPECT_EQ(entry.name, key);
        EXPECT_TRUE(entry.aliases.empty()) << key;
      }
    }
  }
}

// A key is overwritten by whichever insert comes last. For example, "every" is inserted as an
// alias of bool_and, so both keys give the same entry, which lists "every" among its aliases.
TEST(AggregateRegistryTest, LaterInsertsReplaceEarlierOnes) {
  const auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);

  const auto* every = registry.lookup("every");
  ASSERT_NE(every, nullptr);
  // The entry is built in the order name, schema, aliases, classification, source, the same order
  // used by every later expected entry.
  EXPECT_EQ(*every, (AggregateFunction{"bool_and", std::nullopt, {"every"}, C::distributive_inline, S::builtin}));
  EXPECT_EQ(*registry.lookup("bool_and"), *every);

  const auto* mean = registry.lookup("mean");
  ASSERT_NE(mean, nullptr);
  // "mean" gets its own decomposable_inline entry with no aliases, which replaces the copy of avg
  // stored under that key.
  EXPECT_EQ(*mean, (AggregateFunction{"mean", std::nullopt, {}, C::decomposable_inline, S::builtin}));
  // avg keeps "mean" among its aliases even though the key now holds its own entry.
  EXPECT_EQ(*registry.lookup("avg"),
            (AggregateFunction{"avg", std::nullopt, {"mean"}, C::decomposable_inline, S::builtin}));

  const auto* list = registry.lookup("list");
  ASSERT_NE(list, nullptr);
  // DuckDB's own list is scan_transformable, while array_agg still lists "list" among its aliases.
  EXPECT_EQ(*list, (AggregateFunction{"list", std::nullopt, {}, C::scan_transformable, S::builtin}));
  EXPECT_EQ(registry.lookup("array_agg")->aliases, std::vector<std::string>{"list"});

  // The countif key gives the count_if entry, so the entry's name differs from the key it was
  // found under.
  const auto* countif = registry.lookup("countif");
  ASSERT_NE(countif, nullptr);
  EXPECT_EQ(*countif,
            (AggregateFunction{"count_if", std::nullopt, {"countif"}, C::scan_transformable, S::builtin}));

  // Without DuckDB's own "list", the key keeps the array_agg entry it was inserted with.
  const auto generic = AggregateRegistry::for_dialect(SqlDialect::Generic);
  // Generic has no own list entry, so its list key still holds the array_agg copy.
  EXPECT_EQ(generic.lookup("list")->name, "array_agg");
}

// insert_builtin normalises the name and every alias and keeps all aliases in the entry, but only
// the first alias gets its own key: "baz" stays listed yet cannot be looked up.
TEST(AggregateRegistryTest, OnlyTheFirstAliasBecomesAKey) {
  AggregateRegistry registry;
  registry.insert_builtin("\"Foo\"", C::holistic, {"Bar", "baz"});
  EXPECT_EQ(keys_of(registry), (std::set<std::string>{"foo", "bar"}));
  EXPECT_EQ(registry.lookup("bar")->aliases, (std::vector<std::string>{"bar", "baz"}));
  EXPECT_EQ(registry.lookup("bar")->name, "foo");
  EXPECT_EQ(registry.lookup("baz"), nullptr);
}

// The cases expect double quotes to be stripped from both ends of the whole string, however many
// there are, and quotes inside it to stay, as in Pg."SUM" giving pg."sum. Whitespace is never
// trimmed.
TEST(AggregateRegistryTest, NormalizeName) {
  EXPECT_EQ(normalize_name("\"SUM\""), "sum");
  EXPECT_EQ(normalize_name("Sum"), "sum");
  EXPECT_EQ(normalize_name("\"\"\"Sum\"\""), "sum");
  EXPECT_EQ(normalize_name(" Sum"), " sum");
  EXPECT_EQ(normalize_name("\" Sum \""), " sum ");
  EXPECT_EQ(normalize_name("Pg.\"SUM\""), "pg.\"sum");
  // A string made only of quotes normalises to the empty string.
  EXPECT_EQ(normalize_name("\"\""), "");
  // Only ASCII letters are lowered; the non-ASCII first letter keeps its case.
  EXPECT_EQ(normalize_name("ÄBC"), "Äbc");
}

// lookup normalises the whole name and, if there is no such key, tries its last dotted piece. For
// example, "x.y.Sum" finds sum through "Sum", but "sum.nosuch" finds nothing because only the last
// piece is tried, never an earlier one.
TEST(AggregateRegistryTest, LookupNormalisesAndFallsBackToLastPiece) {
  const auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  struct Case {
    const char* name;
    // A null pointer here means the lookup must return null.
    const char* found;  // nullptr: no entry
  };
  const std::vector<Case> cases = {
      {"sum", "sum"},
      {"\"SUM\"", "sum"},
      {"x.y.Sum", "sum"},
      {"main.SUM", "sum"},
      {"pg.sum", "sum"},
      {"Pg.\"SUM\"", "sum"},
      {"\"pg\".\"sum\"", "sum"},
      {" sum", nullptr},
      {"sum ", nullptr},
      {"x. sum", nullptr},
      {"sum.", nullptr},
      {"", nullptr},
      {"nosuch", nullptr},
      {"sum.nosuch", nullptr},
      {"COUNTIF", "count_if"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* entry = registry.lookup(c.name);
    if (c.found == nullptr) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->name, c.found);
    }
  }
}

// ClickHouse's is_aggregate_name takes one combinator suffix off the end, ignoring case, and
// accepts the name if what remains is an entry. For example, sumIfOrNull loses only "ornull",
// which leaves sumif, and that is no entry. A bare suffix such as "if" leaves nothing and is
// rejected.
TEST(AggregateRegistryTest, ClickHouseCombinators) {
  const auto clickhouse = AggregateRegistry::for_dialect(SqlDialect::ClickHouse);
  const auto duckdb = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  struct Case {
    const char* name;
    bool clickhouse;
  };
  const std::vector<Case> cases = {
      {"sumIf", true},
      {"uniqState", true},
      {"avgMerge", true},
      {"argMaxIf", true},
      {"countDistinct", true},
      {"sumSimpleState", true},
      {"SumOrNull", true},
      {"maxOrNaN", true},
      {"sumForEach", true},
      {"sumMap", true},
      {"sumResample", true},
      {"\"sumIf\"", true},
      {"db.sumIf", true},
      {"if", false},
      {"map", false},
      {"sumIfOrNull", false},  // only "ornull" comes off, and sumif is no entry
      {"sumStateMerge", false},
      {"nosuchIf", false},
      {"i", false},
      {"", false},
      {"sum", true},
  };
  // The same names go through DuckDB, where combinators are not read, so only the plain "sum"
  // counts there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clickhouse.is_aggregate_name(c.name), c.clickhouse);
    const std::string n = c.name;
    EXPECT_EQ(duckdb.is_aggregate_name(c.name), n == "sum");
  }
  // A combinator form is an aggregate but no entry.
  EXPECT_EQ(clickhouse.lookup("sumIf"), nullptr);
}

// The cases expect the count-like names and names containing array_agg, count_if or countif
// anywhere, such as xcount_ify or my_array_agg_v2, to count, after normalisation and the
// qualified-name fallback. "counter" matches no family and does not count.
TEST(AggregateRegistryTest, ScanTransformable) {
  const auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  const auto generic = AggregateRegistry::for_dialect(SqlDialect::Generic);
  struct Case {
    const char* name;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"LIST", true},          {"list", true},
      {"count", true},         {"\"COUNT\"", true},
      {"count_star", true},    {"regr_count", true},
      {"array_agg", true},     {"my_array_agg_v2", true},
      {"xcount_ify", true},    {"mycountif", true},
      {"approx_distinct", true}, {"approx_count_distinct", true},
      {"main.array_agg", true},
      {"sum", false},          {"median", false},
      {"avg", false},          {"counter", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry.is_scan_transformable(c.name), c.expected);
  }
  // The registry's own classification counts even for a name outside the families.
  AggregateRegistry custom = generic;
  // A scan_transformable classification makes the name count even though it belongs to none of the
  // name families.
  custom.register_user_aggregate("rowwise", std::nullopt, C::scan_transformable);
  EXPECT_TRUE(custom.is_scan_transformable("RowWise"));
  EXPECT_FALSE(generic.is_scan_transformable("rowwise"));
}

// is_count_like_name compares the raw text exactly: no lowering, trimming or quote stripping, and
// no prefix match.
TEST(AggregateRegistryTest, CountLikeNamesAreExact) {
  for (const char* n : {"count", "count_star", "regr_count", "approx_distinct", "approx_count_distinct"}) {
    EXPECT_TRUE(is_count_like_name(n)) << n;
  }
  for (const char* n : {"COUNT", "count ", "\"count\"", "count_if", "counts"}) {
    EXPECT_FALSE(is_count_like_name(n)) << n;
  }
}

// The label is trimmed of surrounding whitespace, including non-ASCII spaces, and read without
// regard to case. "Unknown_Custom" is accepted as a short form. Anything else, including an empty
// label, a partial name or spaces in place of underscores, falls back to holistic.
TEST(AggregateRegistryTest, ClassificationLabels) {
  struct Case {
    const char* label;
    C expected;
  };
  const std::vector<Case> cases = {
      {"distributive_inline", C::distributive_inline},
      {"decomposable_inline", C::decomposable_inline},
      {"scan_transformable", C::scan_transformable},
      {"  Scan_Transformable \t", C::scan_transformable},
      {"\u00a0DISTRIBUTIVE_INLINE\u3000", C::distributive_inline},
      {"unknown_custom_aggregate", C::unknown_custom_aggregate},
      {"Unknown_Custom", C::unknown_custom_aggregate},
      {"holistic", C::holistic},
      {"", C::holistic},
      {"   ", C::holistic},
      {"distributive", C::holistic},
      {"scan transformable", C::holistic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_classification(c.label), c.expected);
    // The enum's from_str must agree with parse_classification on every label.
    EXPECT_EQ(AggregateClassificationName::from_str(c.label), c.expected);
  }
}

// Only the two inline classifications count as distributive.
TEST(AggregateRegistryTest, DistributiveMeansBelowTwo) {
  EXPECT_TRUE(is_distributive(C::distributive_inline));
  EXPECT_TRUE(is_distributive(C::decomposable_inline));
  EXPECT_FALSE(is_distributive(C::scan_transformable));
  EXPECT_FALSE(is_distributive(C::holistic));
  EXPECT_FALSE(is_distributive(C::unknown_custom_aggregate));
}

// A catalog row with no classification whose name matches a builtin changes nothing: the given
// schema "main" and the alias "total_sum" are dropped along with it.
TEST(AggregateRegistryTest, MergeWithoutClassificationKeepsBuiltin) {
  const auto base = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  const std::vector<AggregateMergeEntry> entries = {{"SUM", "main", {"total_sum"}, std::nullopt, std::nullopt}};
  const auto merged = AggregateRegistry::merge_introspected(base, entries);
  EXPECT_EQ(keys_of(merged), keys_of(base));
  EXPECT_EQ(*merged.lookup("sum"), *base.lookup("sum"));
}

// Any label, even one that parses as nothing and so becomes holistic, replaces the builtin. A
// source string that is not read as user-declared yields introspected.
TEST(AggregateRegistryTest, MergeWithLabelReplacesBuiltin) {
  const auto base = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  const std::vector<AggregateMergeEntry> entries = {{"SUM", std::nullopt, {}, "weird", "catalog"}};
  const auto merged = AggregateRegistry::merge_introspected(base, entries);
  EXPECT_EQ(*merged.lookup("sum"), (AggregateFunction{"sum", std::nullopt, {}, C::holistic, S::introspected}));
  EXPECT_EQ(keys_of(merged), keys_of(base));
}

// With a schema the merge adds three keys: the name, schema.name and each alias. The schema keeps
// its case as given, while names and aliases are lowered. The source label is trimmed and read
// without regard to case, and a missing classification with no existing entry gives
// unknown_custom_aggregate.
TEST(AggregateRegistryTest, MergeSchemaAndAliases) {
  const auto base = AggregateRegistry::for_dialect(SqlDialect::Generic);
  const std::vector<AggregateMergeEntry> entries = {{"MyAgg", "Analytics", {"MA"}, std::nullopt, "  USER_DECLARED "}};
  const auto merged = AggregateRegistry::merge_introspected(base, entries);

  auto expected_keys = kCommonKeys;
  expected_keys.insert({"myagg", "analytics.myagg", "ma"});
  EXPECT_EQ(keys_of(merged), expected_keys);

  const AggregateFunction full{"myagg", "Analytics", {"ma"}, C::unknown_custom_aggregate, S::user_declared};
  EXPECT_EQ(merged.entries().at("myagg"), full);
  EXPECT_EQ(merged.entries().at("analytics.myagg"), full);
  // The copy stored under an alias key carries no aliases of its own.
  EXPECT_EQ(merged.entries().at("ma"),
            (AggregateFunction{"myagg", "Analytics", {}, C::unknown_custom_aggregate, S::user_declared}));

  // Found through every key, and the qualified form also through its last piece.
  EXPECT_TRUE(merged.is_aggregate_name("Analytics.MyAgg"));
  // The schema in the call need not match: "other.myagg" is found through its last piece "myagg".
  EXPECT_TRUE(merged.is_aggregate_name("other.myagg"));
  EXPECT_TRUE(merged.is_aggregate_name("\"MA\""));
}

// Replacement follows whether the existing entry is a builtin. The expected geo_union entry stays
// introspected, so the hyphenated "user-declared" label is not read as user_declared, and the
// second row replaces the first with an equal value.
TEST(AggregateRegistryTest, MergeSourcesAndReplacement) {
  const auto base = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  const std::vector<AggregateMergeEntry> entries = {
      // No classification and nothing there yet: unknown custom, introspected.
      {"geo_union", std::nullopt, {}, std::nullopt, std::nullopt},
      // No classification over a non-builtin entry: replaced, not skipped.
      {"GEO_UNION", std::nullopt, {}, std::nullopt, "user-declared"},
      // A labelled entry replaces a builtin; an alias key may replace another builtin.
      {"median", std::nullopt, {"mode"}, "decomposable_inline", "user_declared"},
  };
  const auto merged = AggregateRegistry::merge_introspected(base, entries);
  EXPECT_EQ(*merged.lookup("geo_union"),
            (AggregateFunction{"geo_union", std::nullopt, {}, C::unknown_custom_aggregate, S::introspected}));
  EXPECT_EQ(*merged.lookup("median"),
            (AggregateFunction{"median", std::nullopt, {"mode"}, C::decomposable_inline, S::user_declared}));
  // "mode" was DuckDB's own builtin; the alias key of the merged median replaces it and carries no
  // aliases.
  EXPECT_EQ(*merged.lookup("mode"),
            (AggregateFunction{"median", std::nullopt, {}, C::decomposable_inline, S::user_declared}));
  // The input registry is a value; merging leaves it alone.
  EXPECT_EQ(base.lookup("geo_union"), nullptr);
  EXPECT_EQ(base.lookup("mode")->name, "mode");
}

// Within one entry the name key is written first and its alias keys after it, so an alias that
// normalises to the name overwrites the full entry with the alias copy, which has no aliases.
TEST(AggregateRegistryTest, MergeKeyOrderDecidesCollisions) {
  // An alias equal to the name is inserted after the name, so the alias copy (no aliases) wins.
  const std::vector<AggregateMergeEntry> entries = {{"Foo", std::nullopt, {"FOO"}, "holistic", std::nullopt}};
  const auto merged = AggregateRegistry::merge_introspected(AggregateRegistry::for_dialect(SqlDialect::Generic), entries);
  EXPECT_EQ(*merged.lookup("foo"), (AggregateFunction{"foo", std::nullopt, {}, C::holistic, S::introspected}));
  // A later snapshot entry replaces an earlier one.
  const std::vector<AggregateMergeEntry> twice = {{"bar", std::nullopt, {}, "holistic", std::nullopt},
                                                  {"BAR", "s", {}, "scan_transformable", std::nullopt}};
  // Rows are applied in order; the second "bar" row replaces the first, including its schema and
  // classification.
  const auto merged2 = AggregateRegistry::merge_introspected(AggregateRegistry::for_dialect(SqlDialect::Generic), twice);
  EXPECT_EQ(*merged2.lookup("bar"), (AggregateFunction{"bar", "s", {}, C::scan_transformable, S::introspected}));
}

// register_user_aggregate normalises the name, marks the entry user_declared and replaces a
// builtin of the same key, here DuckDB's median.
TEST(AggregateRegistryTest, RegisterUserAggregate) {
  auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  registry.register_user_aggregate("\"Median\"", std::nullopt, C::distributive_inline);
  EXPECT_EQ(*registry.lookup("median"),
            (AggregateFunction{"median", std::nullopt, {}, C::distributive_inline, S::user_declared}));

  // A dotted name is stored under its full normalised text "my.agg"; the schema is kept only as
  // the entry's field.
  registry.register_user_aggregate("My.Agg", std::string("Stats"), std::optional<std::string_view>{});
  EXPECT_EQ(registry.entries().at("my.agg"),
            (AggregateFunction{"my.agg", "Stats", {}, C::unknown_custom_aggregate, S::user_declared}));
  // A label is parsed like parse_classification, so a leading space and mixed case still give
  // scan_transformable, and an unknown label gives holistic.
  registry.register_user_aggregate("hll", std::nullopt, std::optional<std::string_view>{" Scan_Transformable"});
  EXPECT_EQ(registry.lookup("hll")->classification, C::scan_transformable);
  registry.register_user_aggregate("geo", std::nullopt, std::optional<std::string_view>{"bogus"});
  EXPECT_EQ(registry.lookup("geo")->classification, C::holistic);
  // A later snapshot merge that does not bring the builtin back protects nothing user-declared.
  const std::vector<AggregateMergeEntry> entries = {{"hll", std::nullopt, {}, std::nullopt, std::nullopt}};
  const auto merged = AggregateRegistry::merge_introspected(registry, entries);
  EXPECT_EQ(merged.lookup("hll")->classification, C::unknown_custom_aggregate);
}

// --- Hand-built trees for the expression tests ---------------------------------------------

ast::AstExpr col(const char* qualifier, const char* name) {
  // Builds an unquoted two-part column reference such as t.x.
  return ast::AstCompoundIdent{{ast::AstIdent::plain(qualifier), ast::AstIdent::plain(name)}};
}
ast::AstExpr num(const char* text) { return ast::AstLiteral::number(text); }

// Builds a call from name parts and plain positional arguments, each boxed into its own argument
// slot.
ast::AstFunctionCall call_named(std::vector<ast::AstIdent> parts, std::vector<ast::AstExpr> args) {
  ast::AstFunctionCall call;
  for (auto& part : parts) call.name.parts.push_back(std::move(part));
  ast::AstFunctionArgList list;
  for (auto& a : args) {
    ast::AstFunctionArg arg;
    arg.value = ast::Box<ast::AstExpr>(std::move(a));
    list.args.push_back(std::move(arg));
  }
  call.args = std::move(list);
  return call;
}
// Builds a call whose name is a single unquoted part.
ast::AstExpr call(const char* name, std::vector<ast::AstExpr> args) {
  return call_named({ast::AstIdent::plain(name)}, std::move(args));
}
ast::AstExpr bin(ast::AstExpr l, ast::AstBinaryOperator op, ast::AstExpr r) {
  return ast::AstBinaryOp(std::move(l), op, std::move(r));
}

// function_name joins the parts' bare text with dots and drops the quotes, so the quoted part
// "a.b" yields a.b.Sum. Its last piece, Sum, then makes it an aggregate call; "Pg"."SUM" reaches
// sum the same way.
TEST(AggregateRegistryTest, FunctionNameJoinsBareParts) {
  const auto quoted = call_named({ast::AstIdent::quoted("Pg"), ast::AstIdent::quoted("SUM")}, {});
  EXPECT_EQ(function_name(quoted), "Pg.SUM");
  const auto plain = call_named({ast::AstIdent::plain("count")}, {});
  EXPECT_EQ(function_name(plain), "count");
  const auto dotted = call_named({ast::AstIdent::quoted("a.b"), ast::AstIdent::plain("Sum")}, {});
  EXPECT_EQ(function_name(dotted), "a.b.Sum");

  const auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  EXPECT_TRUE(registry.is_aggregate_call(quoted));
  EXPECT_TRUE(registry.is_aggregate_call(dotted));
  EXPECT_FALSE(registry.is_aggregate_call(call_named({ast::AstIdent::plain("abs")}, {})));
}

// expr_contains_aggregate descends through binary operators, call arguments and every part of a
// CASE expression. The cases expect it not to look inside a CAST or a FILTER clause, and a
// windowed aggregate call still counts.
TEST(AggregateRegistryTest, ExprContainsAggregateHandBuilt) {
  const auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  using Op = ast::AstBinaryOperator;

  // sum(t.x) + 1 > 5
  EXPECT_TRUE(registry.expr_contains_aggregate(
      bin(bin(call("sum", {col("t", "x")}), Op::Plus, num("1")), Op::Gt, num("5"))));
  // round(avg(t.x))
  EXPECT_TRUE(registry.expr_contains_aggregate(call("round", {call("avg", {col("t", "x")})})));
  // CASE WHEN count(t.x) > 1 THEN 1 END
  ast::AstCase in_case;
  in_case.conditions.push_back(bin(call("count", {col("t", "x")}), Op::Gt, num("1")));
  in_case.results.push_back(num("1"));
  EXPECT_TRUE(registry.expr_contains_aggregate(in_case));
  // CASE t.y WHEN 1 THEN 2 ELSE max(t.x) END
  ast::AstCase in_else;
  in_else.operand = col("t", "y");
  in_else.conditions.push_back(num("1"));
  in_else.results.push_back(num("2"));
  in_else.else_result = call("max", {col("t", "x")});
  EXPECT_TRUE(registry.expr_contains_aggregate(in_else));
  // CAST(sum(t.x) AS INTEGER) > 1
  ast::AstCast cast;
  cast.expr = call("sum", {col("t", "x")});
  cast.type.text = "INTEGER";
  EXPECT_FALSE(registry.expr_contains_aggregate(bin(cast, Op::Gt, num("1"))));
  // t.x > 1 AND abs(t.y) < 2
  EXPECT_FALSE(registry.expr_contains_aggregate(
      bin(bin(col("t", "x"), Op::Gt, num("1")), Op::And, bin(call("abs", {col("t", "y")}), Op::Lt, num("2")))));
  // A windowed aggregate call counts.
  auto windowed = std::get<ast::AstFunctionCall>(call("sum", {col("t", "x")}).node);
  windowed.extras().over = ast::AstWindowSpec{};
  EXPECT_TRUE(registry.expr_contains_aggregate(windowed));
  // An aggregate only in FILTER is not looked at.
  auto filtered = std::get<ast::AstFunctionCall>(call("abs", {col("t", "x")}).node);
  filtered.extras().filter = bin(call("count", {col("t", "x")}), Op::Gt, num("1"));
  EXPECT_FALSE(registry.expr_contains_aggregate(filtered));
}

// The walk visits calls in pre-order: a call before its arguments, left operand before right, then
// BETWEEN's low and high bounds. A visitor that returns false lets the walk go on, and the walk
// returns false once every call has been seen.
TEST(AggregateRegistryTest, AggregateSearchVisitsCallsInWalkOrder) {
  using Op = ast::AstBinaryOperator;
  // f(g(a.b), h(a.c)) + k(a.d) BETWEEN m(1) AND n(2)
  ast::AstBetween between;
  between.expr = bin(call("f", {call("g", {col("a", "b")}), call("h", {col("a", "c")})}), Op::Plus,
                     call("k", {col("a", "d")}));
  between.low = call("m", {num("1")});
  between.high = call("n", {num("2")});
  std::vector<std::string> seen;
  EXPECT_FALSE(walk_aggregate_search_calls(between, [&](const ast::AstFunctionCall& c) {
    seen.push_back(function_name(c));
    return false;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"f", "g", "h", "k", "m", "n"}));

  // CASE o WHEN c1 WHEN c2 THEN r1 THEN r2 ELSE e: operand, conditions, results, else.
  ast::AstCase case_expr;
  case_expr.operand = call("o", {});
  case_expr.conditions.push_back(call("c1", {}));
  case_expr.conditions.push_back(call("c2", {}));
  case_expr.results.push_back(call("r1", {}));
  case_expr.results.push_back(call("r2", {}));
  case_expr.else_result = call("e", {});
  seen.clear();
  walk_aggregate_search_calls(case_expr, [&](const ast::AstFunctionCall& c) {
    seen.push_back(function_name(c));
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"o", "c1", "c2", "r1", "r2", "e"}));

  // Stopping early reports it and visits nothing more.
  seen.clear();
  // Returning true on the second call stops the walk, which then returns true.
  EXPECT_TRUE(walk_aggregate_search_calls(case_expr, [&](const ast::AstFunctionCall& c) {
    seen.push_back(function_name(c));
    return seen.size() == 2;
  }));
  EXPECT_EQ(seen.size(), 2u);
}

// The loop builds a left-deep AND tree about 100001 levels deep; the search must finish on it
// without running out of stack.
TEST(AggregateRegistryTest, AggregateSearchSurvivesLongChains) {
  using Op = ast::AstBinaryOperator;
  const auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  ast::AstExpr chain = bin(col("t", "a"), Op::Gt, num("0"));
  for (int i = 0; i < 100000; ++i) chain = bin(std::move(chain), Op::And, bin(col("t", "a"), Op::Gt, num("0")));
  EXPECT_FALSE(registry.expr_contains_aggregate(chain));
  // The aggregate sits at the far right under the new root, so it is found only after the whole
  // deep left side has been searched.
  chain = bin(std::move(chain), Op::And, bin(call("count", {col("t", "a")}), Op::Gt, num("0")));
  EXPECT_TRUE(registry.expr_contains_aggregate(chain));
}


// --- Parsed expressions ----------------------------------------------------------------------

TEST(AggregateRegistryTest, ExprContainsAggregateParsed) {
  const auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  struct Case {
    const char* text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"sum(t.x) + 1 > 5", true},
      {"CASE WHEN count(t.x) > 1 THEN 1 ELSE 0 END", true},
      {"CASE t.y WHEN 1 THEN 0 ELSE max(t.x) END", true},
      {"CASE count(t.x) WHEN 1 THEN 0 END", true},
      {"abs(sum(t.x))", true},
      {"sum(t.x) OVER (PARTITION BY t.y)", true},
      {"-max(t.x)", true},
      {"NOT bool_or(t.flag)", true},
      {"(sum(t.x))", true},
      {"t.x IN (1, max(t.y))", true},
      {"min(t.y) NOT IN (1, 2)", true},
      {"t.x BETWEEN 1 AND min(t.y)", true},
      {"count(t.x) IS NOT NULL", true},
      {"(sum(t.x) > 1) IS TRUE", true},
      {"(sum(t.x) > 1) IS NOT FALSE", true},
      {"round(x => avg(t.x))", true},
      {"\"Main\".\"SUM\"(t.x)", true},
      {"CAST(sum(t.x) AS INTEGER) > 1", false},
      {"sum(t.x)::INTEGER > 1", false},
      {"(SELECT sum(t.x) FROM t) > 1", false},
      {"EXISTS (SELECT count(*) FROM t)", false},
      {"t.x IN (SELECT max(y) FROM u)", false},
      {"sum(t.x) LIKE 'a%'", false},
      {"t.x > 1 AND abs(t.y) < 2", false},
      {"sumIf(t.x, t.y > 0) > 1", false},
      {"upper(t.s) = 'A'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(registry.expr_contains_aggregate(expr_or_fail(c.text)), c.expected);
  }
  const auto clickhouse = AggregateRegistry::for_dialect(SqlDialect::ClickHouse);
  EXPECT_TRUE(clickhouse.expr_contains_aggregate(expr_or_fail("sumIf(t.x, t.y > 0) > 1")));
}

// Parsed call names keep their case, lose their quotes and keep inner spaces, so " sum" is no
// aggregate while COUNTIF and main.Count are.
TEST(AggregateRegistryTest, FunctionNameOfParsedCalls) {
  const auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  struct Case {
    const char* text;
    const char* name;
    bool aggregate;
  };
  const std::vector<Case> cases = {
      {"\"Pg\".\"SUM\"(t.x)", "Pg.SUM", true},
      {"main.Count(*)", "main.Count", true},
      {"COUNTIF(t.x > 1)", "COUNTIF", true},
      {"\"a.b\".\"Avg\"(t.x)", "a.b.Avg", true},
      {"\" sum\"(t.x)", " sum", false},
      {"lower(t.x)", "lower", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto expr = expr_or_fail(c.text);
    const auto* call = expr.as<ast::AstFunctionCall>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(function_name(*call), c.name);
    EXPECT_EQ(registry.is_aggregate_call(*call), c.aggregate);
  }
}

// Parses the text as the single projection of a SELECT and returns that first projection
// expression.
ast::AstExpr projection_expr(const std::string& text) {
  auto stmt = parse_query("SELECT " + text);
  EXPECT_TRUE(stmt.ok()) << text;
  return stmt.value().as<ast::AstQuery>()->body->as<ast::AstSelectBlock>()->projection.front().expr;
}

// contains_aggregate_call enters every expression kind, CAST and LIKE included, but never a
// subquery. With windowed_counts false a windowed aggregate is skipped, yet an aggregate in a
// window's ORDER BY is still found.
TEST(ContainsAggregateCall, EntersEveryKindButSubqueries) {
  const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  struct Case {
    const char* expr;
    bool windowed_counts;
    bool expected;
  };
  const Case cases[] = {
      {"CAST(sum(t.x) AS INTEGER) > 1", true, true},
      {"t.x BETWEEN 1 AND max(t.y)", true, true},
      {"t.s LIKE min(t.p)", true, true},
      {"t.x IN (1, count(*))", true, true},
      {"abs(sum(t.x)) > 1", true, true},
      {"t.x > 1 AND t.y IS NULL", true, false},
      {"(SELECT sum(t.x) FROM t) > 1", true, false},
      {"EXISTS (SELECT count(*) FROM t)", true, false},
      {"sum(t.x) OVER () > 1", true, true},
      {"sum(t.x) OVER () > 1", false, false},
      {"row_number() OVER (ORDER BY sum(t.x)) > 1", false, true},
      {"lag(t.x) OVER () > 1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_aggregate_call(projection_expr(c.expr), registry, c.windowed_counts), c.expected) << c.expr;
  }
  std::vector<std::string> calls;
  // Only outermost aggregates are reported, left to right: max inside sum is not listed on its
  // own, while min inside the non-aggregate abs is.
  for_each_aggregate_call(projection_expr("sum(max(t.x)) * 1.0 / count(t.x) > abs(min(t.y))"), registry, true,
                          [&](const ast::AstExpr& call) { calls.push_back(ast::to_sql(call)); });
  EXPECT_EQ(calls, (std::vector<std::string>{"sum(max(t.x))", "count(t.x)", "min(t.y)"}));
}

// The search takes operators, parentheses, names and calls itself and hands other nodes to the
// general pre-order walk: both must find the same outermost aggregates in the same order as the
// general walk alone does.
std::vector<std::string> aggregates_by_general_walk(const ast::AstExpr& expr, const AggregateRegistry& registry,
                                                    bool windowed_counts) {
  // A reference walk: the visitor returns true to descend and false to prune. Non-expression nodes
  // such as subquery statements are pruned, calls that are not aggregates are descended into, and
  // an aggregate is recorded with its subtree skipped, so only outermost ones are listed.
  std::vector<std::string> out;
  ast::for_each_descendant(ast::AstConstNodeRef(&expr), [&](ast::AstConstNodeRef node) {
    auto* const* e = std::get_if<const ast::AstExpr*>(&node);
    if (e == nullptr) return false;
    const auto* call = (*e)->as<ast::AstFunctionCall>();
    if (call == nullptr || !registry.is_aggregate_call(*call)) return true;
    // A windowed aggregate that does not count is descended into, so aggregates in its arguments
    // or window can still be recorded.
    if (!windowed_counts && call->over().has_value()) return true;
    out.push_back(ast::to_sql(**e));
    return false;
  });
  return out;
}

TEST(ContainsAggregateCall, AgreesWithTheGeneralWalk) {
  AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  // A user aggregate with no classification label must be found like any builtin.
  registry.register_user_aggregate("my_agg", std::nullopt, std::optional<std::string_view>());
  const char* const exprs[] = {
      "t.x",
      "1",
      "'a'",
      "sum(t.x)",
      "abs(t.x)",
      "abs(sum(t.x))",
      "sum(t.x) > 10",
      "NOT (count(*) > 1)",
      "-(max(t.x))",
      "(((min(t.x))))",
      "t.a > 1 AND (t.b < 2 OR sum(t.c) > 3) AND max(t.d) < 4",
      "sum(max(t.x)) * 1.0 / count(t.x) > abs(min(t.y))",
      "coalesce(t.x, avg(t.y)) + my_agg(t.z)",
      "CASE WHEN count(*) > 1 THEN sum(t.x) ELSE min(t.y) END",
      "CAST(sum(t.x) AS INTEGER) > max(t.y)",
      "t.x IN (1, count(*)) OR t.y BETWEEN min(t.z) AND 3",
      "sum(t.x) OVER () > 1 AND count(t.y) > 0",
      "row_number() OVER (ORDER BY sum(t.x)) > min(t.y)",
      "lag(t.x) OVER () + abs(t.y)",
      "sum(t.x) FILTER (WHERE t.y > 0) + 1",
      "abs(t.x) + (SELECT sum(u.y) FROM u) + max(t.z)",
      "EXISTS (SELECT count(*) FROM t) OR avg(t.x) > 1",
      "t.x > 1 AND t.y IS NULL",
      "1 + 2 * 3 - t.x",
  };
  for (const char* text : exprs) {
    const ast::AstExpr expr = projection_expr(text);
    // Both window settings are checked for each expression, since they change which calls count.
    for (bool windowed_counts : {true, false}) {
      const std::vector<std::string> expected = aggregates_by_general_walk(expr, registry, windowed_counts);
      std::vector<std::string> found;
      for_each_aggregate_call(expr, registry, windowed_counts,
                              [&](const ast::AstExpr& call) { found.push_back(ast::to_sql(call)); });
      EXPECT_EQ(found, expected) << text << " " << windowed_counts;
      // contains_aggregate_call must be true exactly when the reference walk records at least one
      // aggregate.
      EXPECT_EQ(contains_aggregate_call(expr, registry, windowed_counts), !expected.empty())
          << text << " " << windowed_counts;
    }
  }
}

// A tree without any function call is never searched for aggregates: the answer must be the
// search's own, under every dialect's registry and with user aggregates added.
TEST(ContainsFunctionCall, NoCallMeansNoAggregateUnderAnyRegistry) {
  // The second registry is PostgreSQL's with a user aggregate added, so the answers come from more
  // than one table.
  std::vector<AggregateRegistry> registries{AggregateRegistry::for_dialect(SqlDialect::DuckDb),
                                            AggregateRegistry::for_dialect(SqlDialect::Postgres)};
  registries.back().register_user_aggregate("my_agg", std::nullopt, std::optional<std::string_view>());
  struct Case {
    const char* expr;
    bool calls;
  };
  // contains_function_call also sees calls inside subqueries, as the EXISTS and IN cases show,
  // while a subquery without any call does not count.
  const Case cases[] = {
      {"t.x > 1 AND t.y IS NULL", false},
      {"t.x BETWEEN 1 AND 3 OR t.s LIKE 'a%'", false},
      {"CAST(t.x AS INTEGER) IN (1, 2)", false},
      {"t.x > (SELECT 1)", false},
      {"count(*) >= 3", true},
      {"CAST(sum(t.x) AS INTEGER) > 1", true},
      {"abs(t.x) > 1", true},
      {"my_agg(t.x) > 1", true},
      {"t.x IN (SELECT max(u.y) FROM u)", true},
      {"EXISTS (SELECT count(*) FROM t)", true},
  };
  for (const Case& c : cases) {
    const ast::AstExpr expr = projection_expr(c.expr);
    EXPECT_EQ(contains_function_call(expr), c.calls) << c.expr;
    // Only call-free trees go on to the registry checks, where both window settings must find no
    // aggregate.
    if (c.calls) continue;
    for (const AggregateRegistry& registry : registries) {
      EXPECT_FALSE(contains_aggregate_call(expr, registry, true)) << c.expr;
      EXPECT_FALSE(contains_aggregate_call(expr, registry, false)) << c.expr;
    }
  }
}

}  // namespace
}  // namespace quorvel::sql
