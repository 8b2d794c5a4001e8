/*
 * Tests for adding a policy's dimension tables to a query block as LEFT JOINs, and for the helpers
 * that decide each join. The `inject` helper puts one policy in a fresh store, parses the query,
 * and picks the plan the store compiled, no plan, or that plan with its table list cleared. It
 * then calls inject_policy_dimensions, which appends its warnings in order and returns the names
 * of the dimensions it did not join. The rendered statement is compared whole. All tests share one
 * static catalog, except where a test passes an empty catalog or builds its own to reach the other
 * branch of a decision.
 */
#include "quorvel-core/rewriter/dimensions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/rewriter/column_refs.h"
#include "quorvel-core/rewriter/resolution_actions.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/query_analysis.h"
#include "quorvel-core/sql/table_scope.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"
#include "tests/cpp/rewriter/test_support.h"

namespace quorvel::rewriter {
namespace {

using namespace testing;
using Texts = std::vector<std::string>;

// Builds a TableCatalog from a JSON snapshot; a parse failure is reported with the JSON text, so a
// broken fixture names itself.
policy::TableCatalog catalog_of(std::string_view json) {
  auto snapshot = policy::CatalogSnapshot::from_json(json);
  EXPECT_TRUE(snapshot.ok()) << json;
  return policy::TableCatalog::from_snapshot(std::move(snapshot).value());
}

// nation.id and region.id are keys; settings has one row, pairs two.
const policy::TableCatalog& catalog() {
  // A function-local static, built on the first call and shared by every test after it; the
  // returned reference stays valid for the whole run.
  static const policy::TableCatalog built = catalog_of(R"({
    "tables": {
      "supplier": {"columns": ["id", "region", "nation_id", "amount"]},
      "nation": {"columns": ["id", "name", "region_id"]},
      "region": {"columns": ["id", "name"]},
      "settings": {"columns": ["max_amount"], "row_count": 1},
      "pairs": {"columns": ["v"], "row_count": 2}
    },
    "unique_columns": [["nation", "id"], ["region", "id"]]})");
  return built;
}

// Expected warning for a dimension that was joined; tests compare whole vectors, so both the
// wording and the order of warnings count.
std::string joined(std::string_view name) {
  return "Dimension '" + std::string(name) +
         "' is joined for policy evaluation; query output multiplicity may increase if dimension cardinality or key "
         "relationships change";
}
// Expected warning when the equality's dimension side is not a catalog key. Where it occurs, it
// comes before the joined warning for the same dimension.
std::string not_unique(std::string_view name) {
  return "Dimension '" + std::string(name) +
         "' join uses constraint equality but the dimension key column is not marked unique in the catalog; rows "
         "may duplicate if the relationship is not one-to-one";
}
// Expected warning for a dimension that has neither an equality link nor a catalog row count of 1.
std::string not_joined(std::string_view name) {
  return "Dimension '" + std::string(name) +
         "' was not joined: no equality link to the query or another dimension in the policy constraint and catalog "
         "row count is not 1";
}

// Outcome of one injection; `not_joined` is the list the injection returns, and `warnings` is the
// vector it appended to.
struct Injected {
  std::string sql;  // or "error: <text>"
  Texts warnings;
  Texts not_joined;
};

// How the injection gets its plan: the one the store compiled, none (it compiles one), or the
// store's without its list of dimension tables (it lists them itself).
enum class PlanGiven { Compiled, None, Unlisted };

// Injects the dimensions of the one policy into the query's block, with the plan the store
// compiled (or none, so that the injection compiles it).
Injected inject(std::string_view policy_text, std::string_view query, const policy::TableCatalog& cat = catalog(),
                bool with_plan = true, sql::SqlDialect dialect = sql::SqlDialect::DuckDb,
                PlanGiven given = PlanGiven::Compiled) {
  // A fresh store per call, so `id` names the only policy and nothing from other cases leaks in.
  policy_store::PolicyStore store;
  const policy_store::PolicyId id = add_policy(store, policy_text);
  const policy_store::CompiledPolicy& entry = *store.entry(id);
  auto parsed = sql::parse_query_with_dialect(query, dialect);
  EXPECT_TRUE(parsed.ok()) << query;
  sql_syntax::AstStatement statement = std::move(parsed).value();
  // Reaches the select block through the query body; every query given here is a single SELECT, so
  // both casts find their node.
  sql_syntax::AstSelectBlock& block = *statement.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
  Injected out;
  // Uses the compiled plan only when the caller asks for one and the store produced one; otherwise
  // the injection gets null and compiles its own.
  const policy::DimensionJoinPlan* plan = with_plan && entry.dimension_plan ? &*entry.dimension_plan : nullptr;
  std::optional<policy::DimensionJoinPlan> unlisted;
  if (given == PlanGiven::None) plan = nullptr;
  // Unlisted copies the plan and empties `tables`, so the injection must rebuild the table list
  // from the links and edges. The copy lives in `unlisted` so `plan` still points at valid memory
  // during the call.
  if (given == PlanGiven::Unlisted && plan != nullptr) {
    unlisted = *plan;
    unlisted->tables.clear();
    plan = &*unlisted;
  }
  // Warnings go straight into `out.warnings`, in the order the injection raises them.
  auto result = inject_policy_dimensions(block, entry.policy, cat, out.warnings, plan);
  if (!result.ok()) {
    out.sql = "error: " + result.error().to_string();
    return out;
  }
  out.not_joined = std::move(result).value();
  // Renders the whole statement rather than just the block, so every change made to the block
  // appears in the text.
  out.sql = sql_text(statement);
  return out;
}

// Shared policy: the equality nation.id = supplier.nation_id links nation to the source, while the
// COUNT(DISTINCT) term adds no link.
const std::string kNationLink =
    "SOURCES supplier DIMENSIONS nation CONSTRAINT COUNT(DISTINCT nation.name) >= 2 AND nation.id = "
    "supplier.nation_id ON FAIL REMOVE";

TEST(InjectPolicyDimensions, LinkToTheSourceUnderTheBlocksAlias) {
  // The block names supplier `s`, so the source side of the stored link is requalified from
  // supplier to s in the ON clause.
  const Injected aliased = inject(kNationLink, "SELECT s.region, count(*) FROM supplier AS s GROUP BY s.region");
  EXPECT_EQ(aliased.sql,
            "SELECT s.region, count(*) FROM supplier AS s LEFT JOIN nation ON nation.id = s.nation_id GROUP BY "
            "s.region");
  // Only the joined warning appears, because catalog() lists nation.id as unique; with an empty
  // catalog, not_unique comes first (see KeyNotMarkedUniqueWarnsFirst).
  EXPECT_EQ(aliased.warnings, Texts{joined("nation")});  // nation.id is a key
  EXPECT_TRUE(aliased.not_joined.empty());
  // Unaliased source; the link written the other way round is stored dimension side first.
  const Injected plain = inject(
      "SOURCES supplier DIMENSIONS nation CONSTRAINT nation.name <> 'XX' AND supplier.nation_id = nation.id ON FAIL "
      "KILL",
      "SELECT supplier.id FROM supplier");
  // supplier.nation_id = nation.id comes out as nation.id = supplier.nation_id, the dimension side
  // first.
  EXPECT_EQ(plain.sql, "SELECT supplier.id FROM supplier LEFT JOIN nation ON nation.id = supplier.nation_id");
  // Without a plan the injection compiles the same one.
  EXPECT_EQ(inject(kNationLink, "SELECT s.id FROM supplier AS s", catalog(), false).sql,
            "SELECT s.id FROM supplier AS s LEFT JOIN nation ON nation.id = s.nation_id");
}

// The joins, warnings and dimensions left out are the same whichever way the injection gets its
// plan.
TEST(InjectPolicyDimensions, SameJoinsWhateverPlanIsGiven) {
  struct Case {
    const char* policy;
    const char* query;
  };
  // Cases cover a two-step chain, aliased dimensions with one-row and two-row tables, and a block
  // that already joins the dimension itself.
  const Case cases[] = {
      {"SOURCES supplier DIMENSIONS region, nation CONSTRAINT region.name <> 'x' AND region.id = nation.region_id AND "
       "nation.id = supplier.nation_id ON FAIL REMOVE",
       "SELECT s.id FROM supplier AS s"},
      {"SOURCES supplier DIMENSIONS nation AS n, region AS r, settings, pairs CONSTRAINT n.id = supplier.nation_id AND "
       "r.id = n.region_id AND settings.max_amount > 0 AND pairs.v > 0 ON FAIL REMOVE",
       "SELECT supplier.id FROM supplier, nation AS x"},
      {"SOURCES supplier DIMENSIONS nation CONSTRAINT nation.id = supplier.nation_id ON FAIL REMOVE",
       "SELECT s.id FROM supplier AS s JOIN nation ON nation.id = s.nation_id"},
  };
  // An empty catalog has no unique keys and no row counts, so every case also runs through the
  // other branch of each key and row-count decision.
  const policy::TableCatalog empty;
  size_t joins = 0;
  for (const Case& c : cases) {
    for (const policy::TableCatalog* cat : {&catalog(), &empty}) {
      const Injected compiled = inject(c.policy, c.query, *cat);
      joins += compiled.sql.find("LEFT JOIN") != std::string::npos ? 1 : 0;
      // Each compiled result is the reference that the no-plan and unlisted-plan runs must match
      // in text, warnings and skipped names.
      for (PlanGiven given : {PlanGiven::None, PlanGiven::Unlisted}) {
        const Injected other = inject(c.policy, c.query, *cat, true, sql::SqlDialect::DuckDb, given);
        EXPECT_EQ(other.sql, compiled.sql) << c.policy;
        EXPECT_EQ(other.warnings, compiled.warnings) << c.policy;
        EXPECT_EQ(other.not_joined, compiled.not_joined) << c.policy;
      }
    }
  }
  EXPECT_GE(joins, 3u);
}

TEST(InjectPolicyDimensions, KeyNotMarkedUniqueWarnsFirst) {
  // The empty catalog marks no key, so the nation.id link draws not_unique first and then joined.
  const Injected out = inject(kNationLink, "SELECT s.id FROM supplier AS s", policy::TableCatalog{});
  EXPECT_EQ(out.warnings, (Texts{not_unique("nation"), joined("nation")}));
  // The key is looked up under the table an alias of the policy stands for.
  const Injected via_alias = inject(
      "SOURCES supplier DIMENSIONS nation AS n CONSTRAINT n.name <> 'XX' AND n.id = supplier.nation_id ON FAIL REMOVE",
      "SELECT s.id FROM supplier AS s");
  // With the policy alias n, the key is still looked up under nation, so only the joined warning
  // is raised, and the join keeps the alias as `nation AS n`.
  EXPECT_EQ(via_alias.sql, "SELECT s.id FROM supplier AS s LEFT JOIN nation AS n ON n.id = s.nation_id");
  EXPECT_EQ(via_alias.warnings, Texts{joined("nation")});
}

TEST(InjectPolicyDimensions, ChainJoinsInPasses) {
  struct Case {
    const char* link;
    const char* description;
  };
  // Listed region first: the first pass cannot link region (nation is not joined yet) and joins
  // nation; the second joins region on nation, the edge turned dimension side first.
  for (const Case c : {Case{"region.id = nation.region_id", "as written"},
                       Case{"nation.region_id = region.id", "reversed"}}) {
    // The constraint is built around each link form; region is listed before nation, and the
    // region-to-nation link is written in both directions.
    const Injected out = inject(std::string("SOURCES supplier DIMENSIONS region, nation CONSTRAINT region.name = "
                                            "'EU' AND ") +
                                    c.link + " AND nation.id = supplier.nation_id ON FAIL REMOVE",
                                "SELECT s.id FROM supplier AS s");
    // Joins come out in pass order, nation then region, not in the order listed, and the reversed
    // link is rendered dimension side first.
    EXPECT_EQ(out.sql,
              "SELECT s.id FROM supplier AS s LEFT JOIN nation ON nation.id = s.nation_id LEFT JOIN region ON "
              "region.id = nation.region_id")
        << c.description;
    EXPECT_EQ(out.warnings, (Texts{joined("nation"), joined("region")})) << c.description;
  }
}

TEST(InjectPolicyDimensions, DimensionsTheBlockReadsAreNotJoined) {
  const std::string aliased_policy =
      "SOURCES supplier DIMENSIONS nation AS n CONSTRAINT n.name <> 'XX' AND n.id = supplier.nation_id ON FAIL REMOVE";
  struct Case {
    std::string policy;
    const char* query;
  };
  // Nation is already read directly, under another alias, or inside a derived table. In the last
  // case the block's derived table is named n, the policy's alias for nation.
  const Case cases[] = {
      {kNationLink, "SELECT s.id FROM supplier AS s JOIN nation ON nation.id = s.nation_id"},
      {kNationLink, "SELECT s.id FROM supplier AS s JOIN nation AS x ON x.id = s.nation_id"},
      {kNationLink, "SELECT s.id FROM supplier AS s JOIN (SELECT id FROM nation) AS d ON d.id = s.nation_id"},
      {aliased_policy, "SELECT s.id FROM supplier AS s, (SELECT 1) AS n"},
  };
  for (const Case& c : cases) {
    const Injected out = inject(c.policy, c.query);
    // Nothing is joined, so the query text round-trips unchanged, with no warnings and no skipped
    // names.
    EXPECT_EQ(out.sql, c.query);
    EXPECT_TRUE(out.warnings.empty()) << c.query;
    EXPECT_TRUE(out.not_joined.empty()) << c.query;
  }
}

// The injection reads the block's names from a copy of its own; it must agree with the block's
// scope (TableScope::visible_tables) on every shape of FROM list: a dimension the scope holds is
// not joined, and otherwise the source side of the link takes the alias the scope gives the
// source (rewrite_column_qualifiers with the scope's aliases).
TEST(InjectPolicyDimensions, BlockNamesAgreeWithTheBlocksScope) {
  // FROM shapes: quoted, mixed-case and dotted aliases, schema and catalog qualifiers, duplicate
  // sources, a parenthesised join, derived tables, and names that clash with nation.
  const char* const queries[] = {
      "SELECT 1 FROM supplier",
      "SELECT 1 FROM supplier AS s",
      "SELECT 1 FROM supplier AS \"S\"",
      "SELECT 1 FROM supplier AS \"Sup Plier\"",
      "SELECT 1 FROM \"Sup Plier\" AS sp",
      "SELECT 1 FROM part p JOIN \"SUP PLIER\" ON true",
      "SELECT 1 FROM supplier AS \"s.x\"",
      "SELECT 1 FROM main.supplier AS s",
      "SELECT 1 FROM memory.main.supplier s",
      "SELECT 1 FROM \"SUPPLIER\" s",
      "SELECT 1 FROM \"main\".\"Supplier\" AS x",
      "SELECT 1 FROM supplier a JOIN supplier b ON a.id = b.id",
      "SELECT 1 FROM supplier a, part p, main.supplier b",
      "SELECT 1 FROM part p, supplier",
      "SELECT 1 FROM (SELECT s.id FROM supplier AS s) AS d",
      "SELECT 1 FROM (supplier s JOIN part p ON p.supplier_id = s.id)",
      "SELECT 1 FROM supplier AS nation",
      "SELECT 1 FROM supplier s JOIN nation n ON n.id = s.nation_id",
      "SELECT 1 FROM supplier s JOIN main.nation ON true",
      "SELECT 1 FROM supplier s, (SELECT 1 AS x) AS nation",
      "SELECT 1 FROM supplier s, (SELECT n.id FROM nation AS n) AS x",
  };
  // The second links a source whose name is no plain one: its side takes the general renaming.
  const std::string policies[] = {
      kNationLink,
      "SOURCES \"Sup Plier\" DIMENSIONS nation CONSTRAINT COUNT(DISTINCT nation.name) >= 2 AND nation.id = "
      "\"Sup Plier\".nation_id ON FAIL REMOVE"};
  for (const std::string& policy : policies) {
    policy_store::PolicyStore store;
    const policy_store::CompiledPolicy& entry = *store.entry(add_policy(store, policy));
    ASSERT_TRUE(entry.dimension_plan.has_value());
    // The stored link for nation is keyed by the dimension's table key; its right operand is the
    // source side, because links are stored dimension side first.
    const sql_syntax::AstExpr* link = entry.dimension_plan->source_links.find(names::TableKey::from_source("nation"));
    ASSERT_NE(link, nullptr);
    for (const char* query : queries) {
      auto parsed = sql::parse_query(query);
      ASSERT_TRUE(parsed.ok()) << query;
      sql_syntax::AstStatement statement = std::move(parsed).value();
      auto& block = *statement.as<sql_syntax::AstQuery>()->body->as<sql_syntax::AstSelectBlock>();
      // The scope computed on the block before injection gives both the expected outcome (is
      // nation read?) and the alias map for the expected ON clause.
      const sql::TableScope scope = sql::TableScope::visible_tables(block);
      const bool read = scope.tables.contains_matching(names::TableKey::from_source("nation"));
      sql_syntax::AstExpr expected = *link;
      // Requalifies only the source side of the copied link, using the scope's alias for each base
      // table; for example supplier becomes s under `supplier AS s`.
      rewrite_column_qualifiers(*expected.as<sql_syntax::AstBinaryOp>()->right, scope.alias_by_base);

      std::vector<std::string> warnings;
      // The result must be empty for every query: nation is either read already or joined through
      // its link, never skipped.
      auto result = inject_policy_dimensions(block, entry.policy, catalog(), warnings, &*entry.dimension_plan);
      ASSERT_TRUE(result.ok()) << query;
      EXPECT_TRUE(result.value().empty()) << query;
      std::vector<std::string> ons;
      // Collects the ON clauses of LEFT OUTER joins to a table rendered exactly as nation, across
      // every FROM entry and all of its joins.
      for (const sql_syntax::AstFromEntry& from : block.from) {
        for (const sql_syntax::AstJoin& join : from.joins) {
          const auto* named = join.relation.as<sql_syntax::AstNamedTable>();
          if (named != nullptr && join.kind.op == sql_syntax::AstJoinOperator::LeftOuter && join.kind.on() != nullptr &&
              sql_syntax::to_sql(named->name) == "nation") {
            ons.push_back(sql_syntax::to_sql(*join.kind.on()));
          }
        }
      }
      // Expected behaviour: when nation is read, no join and no warnings; otherwise exactly one
      // join, whose ON clause equals the requalified link.
      if (read) {
        EXPECT_TRUE(ons.empty()) << query;
        EXPECT_TRUE(warnings.empty()) << query;
      } else {
        EXPECT_EQ(ons, Texts{sql_syntax::to_sql(expected)}) << policy << " | " << query;
      }
    }
  }
}

// With no equality to link through, only the catalog row count can justify a join: settings has 1
// row and joins ON true, pairs has 2 rows, and unknown is absent from the catalog.
TEST(InjectPolicyDimensions, WithoutAnEqualityOnlyOneRowTablesJoin) {
  struct Case {
    const char* dimension;
    const char* sql;
    Texts warnings;
    Texts not_joined;
  };
  const Case cases[] = {
      {"settings", "SELECT o.id FROM orders AS o LEFT JOIN settings ON true", {joined("settings")}, {}},
      {"pairs", "SELECT o.id FROM orders AS o", {not_joined("pairs")}, {"pairs"}},
      {"unknown", "SELECT o.id FROM orders AS o", {not_joined("unknown")}, {"unknown"}},
  };
  for (const Case& c : cases) {
    // The constraint compares against `<dimension>.v` with <=, so the plan finds no equality link
    // for any case.
    const Injected out = inject(std::string("SOURCES orders DIMENSIONS ") + c.dimension +
                                    " CONSTRAINT orders.amount <= " + c.dimension + ".v ON FAIL REMOVE",
                                "SELECT o.id FROM orders AS o");
    EXPECT_EQ(out.sql, c.sql) << c.dimension;
    EXPECT_EQ(out.warnings, c.warnings) << c.dimension;
    EXPECT_EQ(out.not_joined, c.not_joined) << c.dimension;
  }
}

TEST(InjectPolicyDimensions, JoinsGoToTheEntryHoldingWhatTheirConditionNames) {
  struct Case {
    const char* query;
    sql::SqlDialect dialect;
    const char* sql;
  };
  // The join attaches to the FROM entry holding the link's source: the first entry in a comma
  // list, after an existing join on that entry, or the second entry. A block with no FROM gets the
  // dimension as its plain FROM.
  const Case cases[] = {
      {"SELECT supplier.id FROM supplier, part", sql::SqlDialect::Postgres,
       "SELECT supplier.id FROM supplier LEFT JOIN nation ON nation.id = supplier.nation_id, part"},
      {"SELECT s.id FROM supplier AS s JOIN x ON x.k = s.k, part AS p", sql::SqlDialect::DuckDb,
       "SELECT s.id FROM supplier AS s JOIN x ON x.k = s.k LEFT JOIN nation ON nation.id = s.nation_id, part AS p"},
      {"SELECT p.id FROM part AS p, supplier", sql::SqlDialect::DuckDb,
       "SELECT p.id FROM part AS p, supplier LEFT JOIN nation ON nation.id = supplier.nation_id"},
      {"SELECT 1", sql::SqlDialect::DuckDb, "SELECT 1 FROM nation"},
  };
  for (const Case& c : cases) {
    // The dialect is passed through to parsing; the first case parses with Postgres.
    EXPECT_EQ(inject(kNationLink, c.query, catalog(), true, c.dialect).sql, c.sql) << c.query;
  }
  // ON true has nothing to follow: the last entry.
  EXPECT_EQ(inject("SOURCES orders DIMENSIONS settings CONSTRAINT orders.amount <= settings.v ON FAIL REMOVE",
                   "SELECT o.id FROM orders AS o, part")
                .sql,
            "SELECT o.id FROM orders AS o, part LEFT JOIN settings ON true");
}

TEST(InjectPolicyDimensions, DimensionSubqueries) {
  // The row count is read under the subquery's alias q, so this catalog lets the subquery join ON
  // true.
  const policy::TableCatalog one_row = catalog_of(R"({"tables": {"q": {"columns": ["v"], "row_count": 1}}})");
  const Injected joined_query = inject(
      "SOURCES orders DIMENSIONS (SELECT max(v) AS v FROM limits) q CONSTRAINT orders.amount <= q.v ON FAIL REMOVE",
      "SELECT o.id FROM orders AS o", one_row);
  EXPECT_EQ(joined_query.sql, "SELECT o.id FROM orders AS o LEFT JOIN (SELECT max(v) AS v FROM limits) AS q ON true");
  EXPECT_EQ(joined_query.warnings, Texts{joined("q")});

  // The default catalog has no q, so the subquery is skipped, and its warning starts with
  // "Dimension subquery".
  const Injected given_up =
      inject("SOURCES orders DIMENSIONS (SELECT max(v) AS v FROM limits) q CONSTRAINT orders.amount <= q.v ON FAIL "
             "REMOVE",
             "SELECT o.id FROM orders AS o");
  EXPECT_EQ(given_up.sql, "SELECT o.id FROM orders AS o");
  EXPECT_EQ(given_up.warnings,
            Texts{"Dimension subquery 'q' was not joined: no equality link to the query or another dimension in the "
                  "policy constraint and catalog row count is not 1"});
  EXPECT_EQ(given_up.not_joined, Texts{"q"});

  struct Case {
    const char* query_text;
    const char* error;
  };
  // A non-query text and an unparsable one each fail; only the prefix of the error is checked, via
  // rfind(prefix, 0) == 0.
  const Case errors[] = {
      {"INSERT INTO t VALUES (1)", "unsupported query form: dimension subquery must be a query"},
      {"(SELECT FROM WHERE)", "unsupported query form: dimension subquery: SQL parse error: "},
  };
  for (const Case& c : errors) {
    policy::PolicyIr policy = policy_from_text("SOURCES orders DIMENSIONS (SELECT 1 AS v) q CONSTRAINT "
                                               "orders.amount > 0 ON FAIL REMOVE");
    // Overwrites the stored dimension query, so the injection, given no plan, parses the new text
    // itself and reports its failure.
    policy.zvk().dimension_queries = {{"q", c.query_text}};
    sql_syntax::AstSelectBlock block = select("SELECT o.id FROM orders AS o");
    Texts warnings;
    auto result = inject_policy_dimensions(block, policy, catalog(), warnings, nullptr);
    ASSERT_FALSE(result.ok()) << c.query_text;
    EXPECT_EQ(result.error().to_string().rfind(c.error, 0), 0u) << result.error().to_string();
  }
}

TEST(InjectPolicyDimensions, UnparsableConstraintWithoutPlan) {
  policy::PolicyIr policy = policy_from_text("SOURCES s DIMENSIONS d CONSTRAINT d.x = s.x ON FAIL REMOVE");
  // An unparsable constraint makes the no-plan injection fail during its own join analysis, with a
  // prefixed parse error.
  policy.zvk().constraint = "d.x = = s.x";
  sql_syntax::AstSelectBlock block = select("SELECT s.id FROM s");
  Texts warnings;
  auto result = inject_policy_dimensions(block, policy, catalog(), warnings, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string().rfind("unsupported query form: dimension join analysis: SQL parse error: ", 0),
            0u)
      << result.error().to_string();
  // No dimension at all: nothing to do, nothing parsed.
  policy::PolicyIr plain = policy_from_text("SOURCES s CONSTRAINT s.x > 0 ON FAIL REMOVE");
  // The policy has no dimensions, so the bad constraint is never parsed, and the result is an
  // empty success.
  plain.zvk().constraint = "= =";
  auto nothing = inject_policy_dimensions(block, plain, catalog(), warnings, nullptr);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing.value().empty());
}

TEST(PlanDimensionJoin, Decisions) {
  const policy::TextMap aliases{{"n", "nation"}};
  // std::get throws bad_variant_access when the plan is not a Join, so these checks also assert
  // that a join was chosen.
  auto warnings_of = [](const PlannedDimensionJoin& planned) {
    return std::get<PlannedDimensionJoin::Join>(planned.value).warnings;
  };
  // nation.id is a catalog key: joined warning only. The alias n resolves to nation even when the
  // key is on the right of the equality.
  EXPECT_EQ(warnings_of(plan_dimension_join("nation", std::nullopt, expr("nation.id = s.k"), catalog(), {})),
            Texts{joined("nation")});
  EXPECT_EQ(warnings_of(plan_dimension_join("nation", "n", expr("s.k = n.id"), catalog(), aliases)),
            Texts{joined("nation")});
  // nation.name is no key, so not_unique comes before joined; a `>` comparison never counts as a
  // key either.
  EXPECT_EQ(warnings_of(plan_dimension_join("nation", std::nullopt, expr("nation.name = s.k"), catalog(), {})),
            (Texts{not_unique("nation"), joined("nation")}));
  // Not an equality: never a key.
  EXPECT_EQ(warnings_of(plan_dimension_join("nation", std::nullopt, expr("nation.id > s.k"), catalog(), {})),
            (Texts{not_unique("nation"), joined("nation")}));
  // The row count of the alias counts too.
  const policy::TableCatalog counted = catalog_of(R"({"tables": {"one": {"columns": [], "row_count": 1}}})");
  // No link, but the alias "one" has row count 1 in `counted`, so it joins. Without the alias, big
  // has no count and is not joined.
  EXPECT_TRUE(plan_dimension_join("big", "one", std::nullopt, counted, {}).is_join());
  EXPECT_FALSE(plan_dimension_join("big", std::nullopt, std::nullopt, counted, {}).is_join());
}

TEST(DimensionHelpers, ReverseEqualityAndUniqueSides) {
  // reverse_equality swaps the operands of `=` and leaves any other comparison as it is.
  EXPECT_EQ(sql_text(reverse_equality(expr("nation.region_id = region.id"))), "region.id = nation.region_id");
  EXPECT_EQ(sql_text(reverse_equality(expr("a.x < b.y"))), "a.x < b.y");
  const policy::TextMap aliases{{"n", "nation"}};
  // The qualifier can be an alias from the map or a differently cased table name. A non-key
  // column, another table's qualifier, or an unqualified column is not a key.
  EXPECT_TRUE(dimension_side_is_unique_key(expr("n.id"), "nation", aliases, catalog()));
  EXPECT_TRUE(dimension_side_is_unique_key(expr("NATION.id"), "nation", {}, catalog()));
  EXPECT_FALSE(dimension_side_is_unique_key(expr("nation.name"), "nation", {}, catalog()));
  EXPECT_FALSE(dimension_side_is_unique_key(expr("region.id"), "nation", {}, catalog()));
  EXPECT_FALSE(dimension_side_is_unique_key(expr("id"), "nation", {}, catalog()));
}

// The key columns the plan finds for each link and edge of a dimension table, looked up by the
// table's key, decide "joined on a unique key" as the sides of the equality do when each is
// looked at on its own (dimension_side_is_unique_key).
TEST(DimensionHelpers, PlannedKeyColumnsAgreeWithTheSides) {
  // Policies cover a three-level chain, aliases, mixed-case and quoted identifiers, and a
  // schema-qualified dimension; `keyed` marks keys with different casing and quoting.
  const char* policies[] = {
      "SOURCES supplier DIMENSIONS continent, region, nation CONSTRAINT continent.id = region.continent_id AND "
      "region.id = nation.region_id AND nation.id = supplier.nation_id ON FAIL REMOVE",
      "SOURCES supplier DIMENSIONS nation AS n, region AS r CONSTRAINT n.id = supplier.nation_id AND "
      "n.region_id = r.id AND r.name <> 'x' ON FAIL REMOVE",
      "SOURCES supplier DIMENSIONS NATION, Region CONSTRAINT supplier.nation_id = Nation.ID AND "
      "REGION.id = nation.\"ID\" AND nation.a = nation.b ON FAIL REMOVE",
      "SOURCES supplier DIMENSIONS main.geo, nation CONSTRAINT geo.id = supplier.region AND nation.name = geo.code "
      "ON FAIL REMOVE",
  };
  const policy::TableCatalog keyed = catalog_of(R"({"tables": {"main.geo": {"columns": ["id", "code"]}},
    "unique_columns": [["nation", "ID"], ["region", "id"], ["main.geo", "code"], ["continent", "\"ID\""]]})");
  const policy::TableCatalog* catalogs[] = {&catalog(), &keyed};
  size_t unique = 0, checked = 0;
  for (const char* text : policies) {
    policy_store::PolicyStore store;
    const policy_store::CompiledPolicy& entry = *store.entry(add_policy(store, text));
    ASSERT_TRUE(entry.dimension_plan.has_value()) << text;
    const policy::DimensionJoinPlan& plan = *entry.dimension_plan;
    const policy::TextMap& aliases = entry.policy.zvk().dimension_aliases;
    for (const policy::TableCatalog* cat : catalogs) {
      for (const policy::DimensionTableTarget& target : plan.tables) {
        // The planned key columns are checked under the target's first scope key.
        const names::TableKey& name_key = target.scope_keys.front();
        // The planned answer: either recorded key column is unique under the target's key in this
        // catalog.
        auto by_columns = [&](const std::optional<std::string>& left, const std::optional<std::string>& right) {
          return (left && cat->is_unique_column_key(name_key, *left)) ||
                 (right && cat->is_unique_column_key(name_key, *right));
        };
        // The side-by-side answer: links test only the left operand, the dimension side, while
        // edges may have the target on either side, so both are tested.
        auto by_sides = [&](const sql_syntax::AstExpr& equality, bool both) {
          const auto* binary = equality.as<sql_syntax::AstBinaryOp>();
          if (binary == nullptr) return false;
          return dimension_side_is_unique_key(*binary->left, target.name, aliases, *cat) ||
                 (both && dimension_side_is_unique_key(*binary->right, target.name, aliases, *cat));
        };
        if (target.source_link) {
          // source_link is an index into the plan's ordered source links; the second element of
          // each entry is the equality.
          const sql_syntax::AstExpr& link = plan.source_links.entries()[*target.source_link].second;
          const bool planned = by_columns(target.link_key_column, std::nullopt);
          EXPECT_EQ(planned, by_sides(link, false)) << text << " " << target.name;
          unique += planned ? 1 : 0;
          ++checked;
        }
        // edge_key_columns runs parallel to edges: entry i gives the key columns for the edge at
        // index edges[i].
        ASSERT_EQ(target.edge_key_columns.size(), target.edges.size()) << text;
        for (size_t i = 0; i < target.edges.size(); ++i) {
          const policy::DimensionKeyColumns& columns = target.edge_key_columns[i];
          const bool planned = by_columns(columns.left, columns.right);
          EXPECT_EQ(planned, by_sides(plan.edges[target.edges[i]].equality, true)) << text << " " << target.name;
          unique += planned ? 1 : 0;
          ++checked;
        }
      }
    }
  }
  // Both answers occur: the comparison is not of two constants.
  EXPECT_GT(unique, 0u);
  // At least one check is unique and at least one is not, so matching answers cannot come from
  // both sides always giving the same value.
  EXPECT_LT(unique, checked);
}

TEST(DimensionHelpers, ConstraintReferencesSkippedDimensions) {
  const policy::TextMap aliases{{"n", "nation"}};
  struct Case {
    const char* constraint;
    Texts skipped;
    bool references;
  };
  // The skipped name "Nation" matches the alias n regardless of case. NOT and aggregate FILTER
  // clauses are searched, CASE is not, and an unparsable constraint counts as referencing.
  const Case cases[] = {
      {"nation.name = 'FR'", {}, false},
      {"nation.name = 'FR'", {"nation"}, true},
      {"n.name = 'FR' AND s.x > 0", {"Nation"}, true},
      {"NOT (n.name = 'FR')", {"nation"}, true},
      {"count(*) FILTER (WHERE nation.id > 1) > 0", {"nation"}, true},
      {"s.x > 0", {"nation"}, false},
      {"region.name = 'EU'", {"nation"}, false},
      // Not looked into: CASE.
      {"CASE WHEN nation.id > 0 THEN true END", {"nation"}, false},
      {"= =", {"nation"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constraint_references_skipped_dimensions(c.constraint, c.skipped, aliases), c.references)
        << c.constraint;
  }
}

// Through the resolution actions of a scope: dimension warnings land in the diagnostics, a
// constraint that needs an unjoined dimension passes nothing, and a registered policy is never
// parsed again.
TEST(DimensionActions, ScopeActionsJoinAndParseNothing) {
  policy_store::PolicyStore store;
  add_policy(store, kNationLink);
  // The three policies give one dimension joined by link, one with a row count of 2, and one
  // absent from the catalog that the constraint never names.
  add_policy(store, "SOURCES supplier DIMENSIONS pairs CONSTRAINT supplier.amount <= pairs.v ON FAIL REMOVE");
  add_policy(store, "SOURCES supplier DIMENSIONS unlinked CONSTRAINT supplier.amount > 0 ON FAIL REMOVE");
  sql_syntax::AstSelectBlock block = select("SELECT s.region, count(*) FROM supplier AS s GROUP BY s.region");
  RewriteContext context;
  const auto analysis = sql::SelectAnalysis::from_select_with_id(block, 0, context.aggregate_registry);
  diagnostics::RewriteStatsCell stats;
  stats.reset(3);
  auto planned = plan_policy_filter_actions(store, catalog(), &stats, block, analysis.table_scope.direct_tables,
                                            std::nullopt, context, analysis.is_aggregate, {}, {});
  ASSERT_TRUE(planned.ok()) << planned.error().to_string();
  // Warnings from all three policies land in the plan's diagnostics, in the order the policies
  // were added.
  EXPECT_EQ(planned.value().diagnostics.warnings,
            (Texts{joined("nation"), not_joined("pairs"), not_joined("unlinked")}));
  auto applied = apply_policy_resolution_actions(block, std::move(planned.value().actions), true, context, store,
                                                 catalog());
  ASSERT_TRUE(applied.ok());
  // The nation constraint becomes part of HAVING, with its link wrapped as min(CASE …) = 1. The
  // pairs constraint becomes false because it names an unjoined dimension. The unlinked one keeps
  // its term, since it never names its dimension, with supplier requalified to s.
  EXPECT_EQ(sql_text(block),
            "SELECT s.region, count(*) FROM supplier AS s LEFT JOIN nation ON nation.id = s.nation_id GROUP BY "
            "s.region HAVING COUNT(DISTINCT nation.name) >= 2 AND min(CASE WHEN nation.id = s.nation_id THEN 1 ELSE "
            "0 END) = 1 AND false AND min(CASE WHEN s.amount > 0 THEN 1 ELSE 0 END) = 1");
  // The stats cell counts constraints parsed during the rewrite; zero means the store's compiled
  // forms were reused.
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 0u);
}

}  // namespace
}  // namespace quorvel::rewriter
