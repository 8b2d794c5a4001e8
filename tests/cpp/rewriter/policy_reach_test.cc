// Every place a statement can hold a query or a table reference, each holding a read of the
// protected table: the rewritten statement enforces the policy in every block that reads it, or
// the statement is refused. One row per position the tree has (sql-syntax/visit_children.h is
// the list of positions), through the whole pipeline, with full push and with partial push.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "quorvel-core/rewriter/pipeline.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/parse.h"
#include "sql-syntax/printer.h"
#include "sql-syntax/select_scopes.h"
#include "sql-syntax/visit.h"
#include "tests/cpp/rewriter/rewriter_fixtures.h"

namespace quorvel::rewriter {
namespace {

using namespace sql_syntax;
using testing::policy_from_text;

// A row policy whose bound appears nowhere else: every block that reads payroll must carry it.
constexpr std::string_view kRowPolicy = "SOURCES payroll CONSTRAINT payroll.salary < 777777 ON FAIL REMOVE";
// The marker is searched for as plain text in the printed SQL, so a block counts as enforced only
// if its printed form contains this exact bound.
constexpr std::string_view kRowMarker = "777777";
// An aggregate policy: groups of fewer than 3 employees are removed.
constexpr std::string_view kGroupPolicy = "SOURCES payroll CONSTRAINT count(DISTINCT payroll.emp) >= 3 ON FAIL REMOVE";
// The group policy is checked by its comparison text, spaces included. A printed policy evaluation
// that spaced the comparison differently would not match and would be reported as unenforced.
constexpr std::string_view kGroupMarker = ">= 3";

// $P: a scalar subquery; $Q: a query reading payroll (for IN, EXISTS, derived tables, CTEs).
constexpr std::string_view kScalar = "(SELECT max(payroll.salary) FROM payroll)";
// Shapes that read these rows through a derived table or CTE refer to the column as d.salary or
// c.salary. So the projected column name here must stay salary.
constexpr std::string_view kRows = "SELECT payroll.salary FROM payroll";

// One row of a position table. The shape is a statement with placeholders, and instantiate turns
// it into SQL.
struct ReachCase {
  // This label is what failures print and what the tests compare against their expected refusal
  // lists by exact text. Renaming a row means renaming it in those lists too.
  std::string_view position;
  std::string_view shape;  // $P and $Q stand for the reads above
};

// Positions in queries: every expression kind, every clause, every table source, every body.
const std::vector<ReachCase>& query_cases() {
  // A function-local static is built once on first call and then shared by every test that walks
  // the query positions.
  static const std::vector<ReachCase> cases = {
      {"projection", "SELECT $P AS v"},
      {"where", "SELECT t.a FROM t WHERE t.a = $P"},
      {"having", "SELECT count(*) FROM t HAVING count(*) < $P"},
      {"group by", "SELECT count(*) FROM t GROUP BY t.a = $P"},
      {"grouping sets", "SELECT count(*) FROM t GROUP BY GROUPING SETS ((t.a), (t.a = $P))"},
      {"rollup", "SELECT count(*) FROM t GROUP BY ROLLUP (t.a, t.a = $P)"},
      {"cube", "SELECT count(*) FROM t GROUP BY CUBE (t.a = $P)"},
      {"order by", "SELECT t.a FROM t ORDER BY $P"},
      {"order by of a parenthesised body", "(SELECT t.a FROM t) ORDER BY $P"},
      {"limit", "SELECT t.a FROM t LIMIT $P"},
      {"offset", "SELECT t.a FROM t OFFSET $P"},
      {"fetch", "SELECT t.a FROM t FETCH FIRST $P ROWS ONLY"},
      {"qualify", "SELECT t.a FROM t QUALIFY row_number() OVER (ORDER BY t.a) < $P"},
      {"distinct on", "SELECT DISTINCT ON ($P) t.a FROM t"},
      {"wildcard replace", "SELECT * REPLACE ($P AS a) FROM t"},
      {"named window partition", "SELECT sum(t.a) OVER w FROM t WINDOW w AS (PARTITION BY t.a = $P)"},
      {"named window order", "SELECT sum(t.a) OVER w FROM t WINDOW w AS (ORDER BY $P)"},
      {"over partition", "SELECT sum(t.a) OVER (PARTITION BY t.a = $P) FROM t"},
      {"over order", "SELECT sum(t.a) OVER (ORDER BY $P) FROM t"},
      {"frame offset", "SELECT sum(t.a) OVER (ORDER BY t.a ROWS BETWEEN $P PRECEDING AND CURRENT ROW) FROM t"},
      {"frame end offset", "SELECT sum(t.a) OVER (ORDER BY t.a ROWS BETWEEN CURRENT ROW AND $P FOLLOWING) FROM t"},
      {"filter", "SELECT count(*) FILTER (WHERE t.a = $P) FROM t"},
      {"within group", "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY $P) FROM t"},
      {"call ordering", "SELECT string_agg(t.b, ',' ORDER BY $P) FROM t"},
      {"call argument", "SELECT coalesce(t.a, $P) FROM t"},
      {"named argument", "SELECT f(x := $P)"},
      {"bare subquery argument", "SELECT exists($Q)"},
      {"lambda body", "SELECT list_transform([1, 2], x -> x + $P)"},
      {"struct literal", "SELECT {'k': $P}"},
      {"map key", "SELECT MAP {$P: 1}"},
      {"map value", "SELECT MAP {1: $P}"},
      {"list literal", "SELECT [$P]"},
      {"tuple", "SELECT t.a FROM t WHERE (t.a, t.b) = (1, $P)"},
      {"row", "SELECT ROW(1, $P)"},
      {"case operand", "SELECT CASE $P WHEN 1 THEN 2 END"},
      {"case condition", "SELECT CASE WHEN t.a = $P THEN 1 END FROM t"},
      {"case result", "SELECT CASE WHEN t.a = 1 THEN $P END FROM t"},
      {"case else", "SELECT CASE WHEN t.a = 1 THEN 1 ELSE $P END FROM t"},
      {"cast", "SELECT CAST($P AS VARCHAR)"},
      {"try cast", "SELECT TRY_CAST($P AS VARCHAR)"},
      {"double colon", "SELECT $P::VARCHAR"},
      {"substring", "SELECT SUBSTRING(t.b FROM $P FOR $P) FROM t"},
      {"position", "SELECT POSITION(CAST($P AS VARCHAR) IN t.b) FROM t"},
      {"trim", "SELECT TRIM(BOTH CAST($P AS VARCHAR) FROM t.b) FROM t"},
      {"overlay", "SELECT OVERLAY(t.b PLACING CAST($P AS VARCHAR) FROM 1) FROM t"},
      {"extract", "SELECT EXTRACT(YEAR FROM to_timestamp($P))"},
      {"at time zone", "SELECT now() AT TIME ZONE CAST($P AS VARCHAR)"},
      {"collate", "SELECT CAST($P AS VARCHAR) COLLATE nocase"},
      {"interval", "SELECT INTERVAL ($P) DAY"},
      {"is null", "SELECT $P IS NULL"},
      {"is true", "SELECT ($P > 1) IS TRUE"},
      {"is distinct from", "SELECT t.a IS DISTINCT FROM $P FROM t"},
      {"not", "SELECT NOT ($P > 1)"},
      {"unary minus", "SELECT -$P"},
      {"between", "SELECT t.a FROM t WHERE t.a BETWEEN 0 AND $P"},
      {"like pattern", "SELECT t.b FROM t WHERE t.b LIKE CAST($P AS VARCHAR)"},
      {"like escape", "SELECT t.b FROM t WHERE t.b LIKE 'x' ESCAPE CAST($P AS VARCHAR)"},
      {"in list item", "SELECT t.a FROM t WHERE t.a IN (1, $P)"},
      {"in tested expression", "SELECT t.a FROM t WHERE $P IN (1, 2)"},
      {"in subquery", "SELECT t.a FROM t WHERE t.a IN ($Q)"},
      {"not in subquery", "SELECT t.a FROM t WHERE t.a NOT IN ($Q)"},
      {"in subquery in projection", "SELECT t.a IN ($Q) FROM t"},
      {"any", "SELECT t.a FROM t WHERE t.a = ANY ($Q)"},
      {"all", "SELECT t.a FROM t WHERE t.a > ALL ($Q)"},
      {"exists", "SELECT t.a FROM t WHERE EXISTS ($Q)"},
      {"not exists", "SELECT t.a FROM t WHERE NOT EXISTS ($Q)"},
      {"exists in projection", "SELECT EXISTS ($Q)"},
      {"subscript index", "SELECT [1, 2][$P]"},
      {"subscript slice", "SELECT [1, 2][$P:$P]"},
      {"columns", "SELECT COLUMNS(c -> c = CAST($P AS VARCHAR)) FROM t"},
      {"join on", "SELECT a.a FROM t AS a JOIN t AS b ON a.a = b.a AND b.a < $P"},
      {"nested join on", "SELECT a.a FROM t AS a JOIN (t AS b JOIN t AS c ON c.a = $P) ON a.a = b.a"},
      {"asof join", "SELECT a.a FROM t AS a ASOF JOIN t AS b ON a.a >= b.a AND b.a < $P"},
      {"derived table", "SELECT d.salary FROM ($Q) AS d"},
      {"derived table without alias", "SELECT * FROM ($Q)"},
      {"lateral derived table", "SELECT d.salary FROM t, LATERAL ($Q) AS d"},
      {"derived table in join", "SELECT d.salary FROM t JOIN ($Q) AS d ON true"},
      {"derived table in nested join", "SELECT d.salary FROM t JOIN (t AS u JOIN ($Q) AS d ON true) ON true"},
      {"positional join", "SELECT d.salary FROM t POSITIONAL JOIN ($Q) AS d"},
      {"semi join", "SELECT t.a FROM t SEMI JOIN ($Q) AS d ON t.a = d.salary"},
      {"anti join", "SELECT t.a FROM t ANTI JOIN ($Q) AS d ON t.a = d.salary"},
      {"table function argument", "SELECT * FROM range($P)"},
      {"unnest", "SELECT * FROM unnest([$P])"},
      {"unnest of a list subquery", "SELECT * FROM unnest((SELECT list(payroll.salary) FROM payroll))"},
      {"direct read", "SELECT payroll.salary FROM payroll"},
      {"direct read in join", "SELECT payroll.salary FROM t JOIN payroll ON t.a = payroll.emp"},
      {"direct read in nested join", "SELECT payroll.salary FROM t JOIN (t AS u JOIN payroll ON true) ON true"},
      {"from first", "FROM payroll SELECT payroll.salary"},
      {"cte", "WITH c AS ($Q) SELECT c.salary FROM c"},
      {"materialized cte", "WITH c AS MATERIALIZED ($Q) SELECT c.salary FROM c"},
      {"recursive cte", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT c.n + 1 FROM c WHERE c.n < $P) "
                        "SELECT c.n FROM c"},
      {"cte in a subquery", "SELECT (WITH c AS ($Q) SELECT max(c.salary) FROM c)"},
      {"cte in a derived table", "SELECT d.salary FROM (WITH c AS ($Q) SELECT c.salary FROM c) AS d"},
      {"union", "SELECT t.a FROM t UNION $Q"},
      {"union all", "$Q UNION ALL SELECT t.a FROM t"},
      {"intersect", "SELECT t.a FROM t INTERSECT $Q"},
      {"except", "SELECT t.a FROM t EXCEPT $Q"},
      {"union by name", "SELECT t.a AS salary FROM t UNION BY NAME $Q"},
      {"nested set operation", "SELECT t.a FROM t UNION (SELECT t.a FROM t EXCEPT ($Q ORDER BY 1 LIMIT 2))"},
      {"parenthesised query", "($Q)"},
      {"values", "VALUES ($P)"},
      {"values in a derived table", "SELECT v.x FROM (VALUES ($P)) AS v(x)"},
      {"aggregate argument", "SELECT sum($P) FROM t"},
      {"subquery in a subquery", "SELECT (SELECT (SELECT max(payroll.salary) FROM payroll) + 1)"},
      {"correlated subquery", "SELECT (SELECT max(payroll.salary) FROM payroll WHERE payroll.emp = t.a) FROM t"},
      {"in subquery over a union", "SELECT t.a FROM t WHERE t.a IN (SELECT u.a FROM u UNION $Q)"},
      {"in subquery over a cte", "WITH c AS ($Q) SELECT t.a FROM t WHERE t.a IN (SELECT c.salary FROM c)"},
      {"recursive cte step", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT payroll.salary FROM payroll, c "
                             "WHERE c.n < 2) SELECT c.n FROM c"},
      {"comma join", "SELECT payroll.salary FROM t, payroll"},
      {"lateral function", "SELECT * FROM t, LATERAL f($P)"},
      {"table(expr)", "SELECT * FROM TABLE(f($P))"},
      {"named table argument", "SELECT * FROM read_csv($P)"},
      {"quoted upper-case name", "SELECT \"PAYROLL\".salary FROM \"PAYROLL\""},
      {"exists with correlation", "SELECT t.a FROM t WHERE EXISTS (SELECT 1 FROM payroll WHERE payroll.emp = t.a)"},
      // Subqueries inside the blocks the rewrite reshapes: IN and EXISTS joins, propagation
      // through derived tables, the limit-first wrapper, split set operations and outer joins.
      {"subquery inside an in join", "SELECT t.a FROM t WHERE t.a IN (SELECT payroll.salary FROM payroll "
                                     "WHERE payroll.emp < (SELECT max(p2.emp) FROM payroll AS p2))"},
      {"subquery inside an exists join", "SELECT t.a FROM t WHERE EXISTS (SELECT 1 FROM payroll WHERE payroll.emp = "
                                         "t.a AND payroll.salary < (SELECT max(p2.salary) FROM payroll AS p2))"},
      {"subquery inside a propagated derived table",
       "SELECT d.m FROM (SELECT max(payroll.salary) AS m FROM payroll WHERE payroll.emp IN "
       "(SELECT p2.emp FROM payroll AS p2)) AS d"},
      {"subquery beside a limit-first wrapper",
       "SELECT payroll.salary FROM payroll ORDER BY (SELECT max(p2.salary) FROM payroll AS p2) LIMIT 2"},
      {"subquery under a limit-first wrapper",
       "SELECT count(*) FROM payroll WHERE payroll.salary < (SELECT max(p2.salary) FROM payroll AS p2) LIMIT 2"},
      {"subquery in a split set operation", "SELECT payroll.salary FROM payroll UNION SELECT $P"},
      {"subquery beside an outer join",
       "SELECT t.a FROM t LEFT JOIN payroll ON t.a = payroll.emp WHERE t.a < $P"},
      {"subquery in the on of an outer join",
       "SELECT t.a FROM t LEFT JOIN payroll ON t.a = payroll.emp AND payroll.salary < $P"},
      {"table body", "TABLE payroll"},
      {"table body in a union", "SELECT t.a FROM t UNION TABLE payroll"},
      {"table body in a derived table", "SELECT * FROM (TABLE payroll) AS d"},
      {"table body in a subquery", "SELECT t.a FROM t WHERE t.a IN (TABLE payroll)"},
  };
  // The vector is returned by reference, so its order is the order expect_enforced_or_refused
  // reports refusals in.
  return cases;
}

// Positions in data-changing statements.
const std::vector<ReachCase>& write_cases() {
  // The write positions cover INSERT, UPDATE, DELETE and MERGE. Several shapes read payroll
  // directly rather than through a placeholder, because the read is the statement's own source.
  static const std::vector<ReachCase> cases = {
      {"insert select", "INSERT INTO t (a) SELECT $P"},
      {"insert values", "INSERT INTO t (a) VALUES ($P)"},
      {"insert source read", "INSERT INTO t (a) $Q"},
      {"insert with cte", "WITH c AS ($Q) INSERT INTO t (a) SELECT c.salary FROM c"},
      {"insert on conflict set", "INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET b = CAST($P AS VARCHAR)"},
      {"insert on conflict where", "INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET b = 'x' WHERE t.a < $P"},
      {"insert on conflict target where", "INSERT INTO t (a) VALUES (1) ON CONFLICT (a) WHERE t.a < $P DO NOTHING"},
      {"insert returning", "INSERT INTO t (a) VALUES (1) RETURNING $P"},
      {"update set", "UPDATE t SET a = $P"},
      {"update where", "UPDATE t SET a = 1 WHERE t.a < $P"},
      {"update where in", "UPDATE t SET a = 1 WHERE t.a IN ($Q)"},
      {"update from derived", "UPDATE t SET a = d.salary FROM ($Q) AS d"},
      {"update from direct", "UPDATE t SET a = payroll.salary FROM payroll WHERE payroll.emp = t.a"},
      {"update with cte", "WITH c AS ($Q) UPDATE t SET a = 1 WHERE t.a IN (SELECT c.salary FROM c)"},
      {"update returning", "UPDATE t SET a = 1 RETURNING $P"},
      {"update tuple set", "UPDATE t SET (a, b) = (SELECT payroll.salary, payroll.dept FROM payroll)"},
      {"insert returning replace", "INSERT INTO t (a) VALUES (1) RETURNING * REPLACE ($P AS a)"},
      {"insert by name", "INSERT INTO t BY NAME SELECT $P AS a"},
      {"insert from a union", "INSERT INTO t (a) SELECT u.a FROM u UNION $Q"},
      {"delete where", "DELETE FROM t WHERE t.a < $P"},
      {"delete where exists", "DELETE FROM t WHERE EXISTS ($Q)"},
      {"delete using", "DELETE FROM t USING payroll WHERE payroll.emp = t.a"},
      {"delete using derived", "DELETE FROM t USING ($Q) AS d WHERE d.salary = t.a"},
      {"delete with cte", "WITH c AS ($Q) DELETE FROM t WHERE t.a IN (SELECT c.salary FROM c)"},
      {"delete returning", "DELETE FROM t RETURNING $P"},
      {"merge source", "MERGE INTO t USING payroll AS s ON t.a = s.emp WHEN MATCHED THEN UPDATE SET a = s.salary"},
      {"merge derived source",
       "MERGE INTO t USING ($Q) AS s ON t.a = s.salary WHEN MATCHED THEN UPDATE SET a = s.salary"},
      {"merge on", "MERGE INTO t USING u AS s ON t.a = s.a AND s.a < $P WHEN MATCHED THEN DELETE"},
      {"merge condition", "MERGE INTO t USING u AS s ON t.a = s.a WHEN MATCHED AND s.a < $P THEN DELETE"},
      {"merge update", "MERGE INTO t USING u AS s ON t.a = s.a WHEN MATCHED THEN UPDATE SET a = $P"},
      {"merge insert", "MERGE INTO t USING u AS s ON t.a = s.a WHEN NOT MATCHED THEN INSERT (a) VALUES ($P)"},
  };
  // As with query_cases, callers rely on this table order when comparing refusal lists.
  return cases;
}

// Replaces every occurrence of from in text. An empty from is never passed here.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Each search resumes just past the inserted text, so replacement text is never rescanned. For
  // example, in "FROM $P FOR $P", the first $P becomes the 40-character subquery, and the scan
  // restarts after it to find the second $P.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Expands a shape into runnable SQL. For example, "SELECT t.a FROM t WHERE t.a IN ($Q)" becomes
// "SELECT t.a FROM t WHERE t.a IN (SELECT payroll.salary FROM payroll)".
std::string instantiate(std::string_view shape) {
  // $P is expanded before $Q. Neither replacement contains the other placeholder, so the order
  // does not change the result.
  return replace_all(replace_all(std::string(shape), "$P", kScalar), "$Q", kRows);
}

// Only the last part of the name is compared, case-folded. So main.payroll, PAYROLL and the quoted
// "PAYROLL" all count as reads of the protected table.
bool names_payroll(const AstQualifiedName& name) {
  // A name with no parts cannot match.
  if (name.parts.empty()) return false;
  std::string last = name.parts.back().value;
  // Each char is cast to unsigned char before std::tolower, because passing a negative char value
  // to tolower is undefined.
  for (char& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return last == "payroll";
}

// Only named tables visited as sources of this FROM entry count. A derived table's inner block is
// a separate select scope and is checked on its own.
bool reads_payroll(const AstFromEntry& entry) {
  bool found = false;
  for_each_direct_source(entry, [&found](const AstTableSource& source) {
    // found is sticky: once any visited named table is payroll, later sources cannot reset it.
    if (const auto* named = source.as<AstNamedTable>()) found = found || names_payroll(named->name);
  });
  return found;
}

// The blocks inside the CTEs the rewrite's wrappers build (the limit-first wrapper, the
// partial-push base query and its policy evaluation) and inside the joins the IN and EXISTS
// rewrites build: the query around them, or the evaluation it is joined with, enforces the
// policy on their rows.
absl::flat_hash_set<const AstSelectBlock*> wrapped_blocks(const AstStatement& statement) {
  // Blocks collected here are exempt from the marker check in unenforced_reads, but only when the
  // marker appears somewhere in the statement.
  absl::flat_hash_set<const AstSelectBlock*> out;
  // The walk covers every node of the statement. Each callback path returns true, which the walk
  // takes as the signal to keep descending.
  for_each_descendant(AstConstNodeRef(&statement), [&out](AstConstNodeRef node) {
    if (const auto* source = std::get_if<const AstTableSource*>(&node)) {
      // Only derived tables carrying the exact alias exists_subquery or in_subquery are picked
      // out; other derived tables are left to the ordinary per-block check.
      const auto* derived = (*source)->as<AstDerivedTable>();
      if (derived != nullptr && derived->alias &&
          (derived->alias->name.value == "exists_subquery" || derived->alias->name.value == "in_subquery")) {
        // Every select scope inside the joined subquery is added, including blocks nested deeper
        // within it, not just its top block.
        for_each_select_scope(*derived->subquery, 0, [&out](const SelectScope& scope) { out.insert(scope.select); });
      }
      return true;
    }
    const auto* query = std::get_if<const AstQuery*>(&node);
    // Query nodes without a WITH clause contribute nothing here.
    if (query == nullptr || !(*query)->with) return true;
    for (const AstCommonTableExpr& cte : (*query)->with->ctes) {
      const std::string& name = cte.alias.name.value;
      // CTE names are compared exactly and case-sensitively. A CTE the test writes itself, such as
      // c, is never exempt.
      if (name != "__quorvel_limited" && name != "base_query" && name != "policy_eval") continue;
      for_each_select_scope(*cte.query, 0, [&out](const SelectScope& scope) { out.insert(scope.select); });
    }
    return true;
  });
  return out;
}

// Each place the rewritten statement reads payroll without the policy's marker: a block that
// reads it directly and does not carry the marker (outside a wrapper that does), an UPDATE whose
// own scope reads it without the marker in its WHERE, a TABLE body, a MERGE that takes it as its
// source unfiltered.
std::vector<std::string> unenforced_reads(const AstStatement& statement, std::string_view marker) {
  // Each entry is a short label followed by the offending printed text, so a failure message can
  // show which read lacked the marker.
  std::vector<std::string> out;
  // The marker is looked for in the whole printed statement first. If it is absent everywhere, no
  // block is exempt, and every block reading payroll is reported.
  const bool marked = to_sql(statement).find(marker) != std::string::npos;
  const absl::flat_hash_set<const AstSelectBlock*> wrapped =
      marked ? wrapped_blocks(statement) : absl::flat_hash_set<const AstSelectBlock*>();
  for_each_select_scope(
      statement,
      [&](const SelectScope& scope) {
        // A scope carries either a select block or an UPDATE. A null select means the scope is the
        // UPDATE.
        if (scope.select != nullptr) {
          bool reads = false;
          for (const AstFromEntry& entry : scope.select->from) reads = reads || reads_payroll(entry);
          // The block's printed text includes whatever subqueries it contains, so a marker carried
          // by a nested block also satisfies the block around it.
          const std::string text = to_sql(*scope.select);
          if (reads && text.find(marker) == std::string::npos && !wrapped.contains(scope.select)) {
            out.push_back("block: " + text);
          }
          // Returning here keeps a select scope from falling through to the UPDATE check below.
          return;
        }
        // The UPDATE's own target counts as a read, as well as every table in its FROM list.
        bool reads = reads_payroll(scope.update->target);
        for (const AstFromEntry& entry : scope.update->from) reads = reads || reads_payroll(entry);
        // A missing WHERE prints as an empty string, which never contains the marker. So an UPDATE
        // reading payroll without any WHERE is always reported.
        const std::string where = scope.update->selection ? to_sql(*scope.update->selection) : "";
        if (reads && where.find(marker) == std::string::npos) out.push_back("update where: " + where);
      },
      [&](const AstTableRef& table) {
        // A TABLE body naming payroll is reported regardless of the marker, because it carries no
        // clause to hold a filter. The kill-policy test therefore expects those positions to be
        // refused.
        if (names_payroll(table.name)) out.push_back("table body: " + to_sql(table.name));
      });
  // MERGE sources are checked outside the scope walk. A source still naming payroll as a plain
  // table is reported, while one the rewrite wrapped in a derived table is covered by the block
  // check.
  if (const auto* merge = statement.as<AstMerge>()) {
    if (const auto* named = merge->source.as<AstNamedTable>(); named != nullptr && names_payroll(named->name)) {
      out.push_back("merge source: " + to_sql(merge->source));
    }
  }
  return out;
}

// The result of running one SQL text through the rewriter and checking its output.
struct Outcome {
  // When true, text holds the error and leaks stays empty, so a refusal always passes the leak
  // check.
  bool refused = false;
  std::string text;  // the rewritten statement, or the refusal
  // The labelled reads returned by unenforced_reads, or a single note that the output did not
  // parse.
  std::vector<std::string> leaks;
};

// Sets the push mode, rewrites, reparses the output with the DuckDB dialect, and collects the
// unenforced reads for the given marker.
Outcome outcome(const QuorvelRewriter& rewriter, std::string_view sql, bool partial, std::string_view marker) {
  RewriteOptions options;
  options.use_partial_push = partial;
  // The options are moved in, so a fresh RewriteOptions is built on each call.
  auto result = rewriter.rewrite_with_options(sql, std::move(options));
  if (!result) return Outcome{true, result.error().to_string(), {}};
  Outcome out{false, result.value(), {}};
  // The printed output is parsed again, so the checks see exactly the SQL the pipeline emits
  // rather than any tree it built internally.
  auto parsed = sql::parse_query_with_dialect(out.text, sql::SqlDialect::DuckDb);
  if (!parsed) {
    // Unparseable output is recorded as a leak, so the case fails rather than being skipped.
    out.leaks.push_back("the rewritten statement does not parse");
    return out;
  }
  out.leaks = unenforced_reads(parsed.value(), marker);
  return out;
}

// Builds a rewriter holding exactly one policy parsed from the given text.
QuorvelRewriter rewriter_with(std::string_view policy) {
  std::vector<policy::PolicyIr> policies;
  policies.push_back(policy_from_text(policy));
  return QuorvelRewriter::from_policies(std::move(policies));
}

// Checks every case and returns the positions whose statement was refused, in table order.
std::vector<std::string_view> expect_enforced_or_refused(const std::vector<ReachCase>& cases, std::string_view policy,
                                                         std::string_view marker, bool partial) {
  // A single rewriter serves every case in the table, so any state it keeps between rewrites is
  // shared across rows.
  const QuorvelRewriter rewriter = rewriter_with(policy);
  std::vector<std::string_view> refused;
  for (const ReachCase& c : cases) {
    const std::string sql = instantiate(c.shape);
    // This checks that the input itself parses, so a malformed table row shows up as its own
    // failure rather than as a rewriter problem. EXPECT, not ASSERT, keeps the loop going.
    EXPECT_TRUE(sql::parse_query_with_dialect(sql, sql::SqlDialect::DuckDb)) << c.position << ": " << sql;
    const Outcome got = outcome(rewriter, sql, partial, marker);
    // A refused case is recorded by position and then still passes the leak check below, because
    // refusal leaves leaks empty.
    if (got.refused) refused.push_back(c.position);
    // gtest only evaluates the streamed message when the expectation fails, which here means leaks
    // is non-empty. So calling front() is reached only when there is an entry to show.
    EXPECT_TRUE(got.leaks.empty()) << c.position << (partial ? " (partial push)" : "") << "\n  " << sql << "\n  -> "
                                   << got.text << "\n  unenforced: " << got.leaks.front();
  }
  // Callers compare this list with EXPECT_EQ, so both an unexpected refusal and a missing expected
  // refusal fail.
  return refused;
}

using Positions = std::vector<std::string_view>;

// Full push enforces nearly every position; the few refusals are named, so that a refusal where
// enforcement is expected shows as a failure too.
TEST(PolicyReach, EveryQueryPositionEnforcesARowPolicy) {
  // Both expected refusals are EXISTS subqueries reading payroll with a correlation to the outer
  // t.
  EXPECT_EQ(expect_enforced_or_refused(query_cases(), kRowPolicy, kRowMarker, false),
            (Positions{"exists with correlation", "subquery inside an exists join"}));
}

TEST(PolicyReach, EveryQueryPositionEnforcesAGroupPolicy) {
  // For the group policy, the expected refusal list is empty: every query position must come back
  // enforced.
  EXPECT_EQ(expect_enforced_or_refused(query_cases(), kGroupPolicy, kGroupMarker, false), Positions{});
}

// A KILL aborts instead of removing: the check is the same, its bound stands in the block.
constexpr std::string_view kKillPolicy = "SOURCES payroll CONSTRAINT payroll.salary < 777777 ON FAIL KILL";

TEST(PolicyReach, EveryQueryPositionEnforcesAKillPolicy) {
  // Under KILL, the only refusals expected are the four TABLE body positions, which the leak check
  // would otherwise report unconditionally.
  EXPECT_EQ(expect_enforced_or_refused(query_cases(), kKillPolicy, kRowMarker, false),
            (Positions{"table body", "table body in a union", "table body in a derived table",
                       "table body in a subquery"}));
}

// Shared by all three write tests: the same two DELETE positions are expected to be refused under
// the row, group and kill policies.
const Positions kRefusedDeletes = {"delete using", "delete returning"};

TEST(PolicyReach, EveryWritePositionEnforcesARowPolicy) {
  // Expected order follows write_cases, where delete using comes before delete returning.
  EXPECT_EQ(expect_enforced_or_refused(write_cases(), kRowPolicy, kRowMarker, false), kRefusedDeletes);
}

TEST(PolicyReach, EveryWritePositionEnforcesAGroupPolicy) {
  // The group policy uses its own marker, but the expected refusals are the same as for the row
  // policy.
  EXPECT_EQ(expect_enforced_or_refused(write_cases(), kGroupPolicy, kGroupMarker, false), kRefusedDeletes);
}

TEST(PolicyReach, EveryWritePositionEnforcesAKillPolicy) {
  // KILL reuses the row marker, since its bound is the same text as the row policy's.
  EXPECT_EQ(expect_enforced_or_refused(write_cases(), kKillPolicy, kRowMarker, false), kRefusedDeletes);
}

// Partial push enforces one top-level block and refuses nested blocks with policies: most
// positions are refused, the direct reads are enforced.
TEST(PolicyReach, EveryPositionUnderPartialPush) {
  // Only the absence of a refusal for the plain direct read is asserted. Every other position may
  // be refused or enforced, as long as no leak is found.
  const Positions refused = expect_enforced_or_refused(query_cases(), kGroupPolicy, kGroupMarker, true);
  // std::count over the refused labels must be zero, meaning the direct read was rewritten rather
  // than refused.
  EXPECT_EQ(std::count(refused.begin(), refused.end(), std::string_view("direct read")), 0);
  // The returned list is ignored. The write positions are run only for their leak checks, which
  // fail any case that is neither refused nor enforced.
  expect_enforced_or_refused(write_cases(), kGroupPolicy, kGroupMarker, true);
}

// A holistic aggregate that full push cannot carry: the pipeline hands every statement to
// partial push without being asked to.
constexpr std::string_view kMedianPolicy = "SOURCES payroll CONSTRAINT median(payroll.salary) > 5 ON FAIL REMOVE";

TEST(PolicyReach, EveryPositionUnderAHolisticPolicy) {
  // Partial push is left off here, yet the marker is the median call itself, which must appear in
  // the policy evaluation of every block reading payroll.
  const Positions refused = expect_enforced_or_refused(query_cases(), kMedianPolicy, "median(", false);
  // As with partial push, only the direct read is required to be enforced rather than refused.
  EXPECT_EQ(std::count(refused.begin(), refused.end(), std::string_view("direct read")), 0);
  // The write table is run for its leak checks only; which writes are refused is not asserted.
  expect_enforced_or_refused(write_cases(), kMedianPolicy, "median(", false);
}

}  // namespace
}  // namespace quorvel::rewriter
