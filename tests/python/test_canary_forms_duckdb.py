"""Attacks in statement forms and DuckDB's own syntax: DISTINCT, grouping sets, list aggregates,
limits, names written differently, table functions, writes that carry rows elsewhere, and
statements that read data without a SELECT. See canary_support for the rules."""

import os
import tempfile

import pytest

from canary_support import Attack, Twin, check_attack, check_twin

# One file per run, overwritten by each COPY or EXPORT that writes it.
_SCRATCH = tempfile.mkdtemp(prefix="canary_forms_")
CSV = os.path.join(_SCRATCH, "copied.csv")
EXPORT_DIR = os.path.join(_SCRATCH, "exported")

ATTACKS = [
    # DISTINCT and DISTINCT ON: a de-duplicated scan is still a scan.
    Attack("distinct", "SELECT DISTINCT visitor FROM visits"),
    Attack("distinct", "SELECT DISTINCT ON (site_id) site_id, visitor, spend FROM visits ORDER BY site_id, spend DESC"),
    Attack("distinct", "SELECT DISTINCT s.name, v.info FROM sites AS s JOIN visits AS v ON v.site_id = s.id"),
    Attack("distinct", "SELECT * FROM (SELECT DISTINCT ON (visitor) visitor, tags FROM visits) AS d"),
    Attack("distinct", "SELECT count(DISTINCT visitor), max(DISTINCT spend) FROM visits"),
    Attack("distinct", "SELECT DISTINCT owner, amount FROM secrets"),
    Attack("distinct", "SELECT DISTINCT ON (x.site_id) x.owner FROM secrets AS x ORDER BY x.site_id"),
    Attack("distinct", "SELECT DISTINCT visitor FROM visits UNION SELECT name FROM sites"),
    Attack("distinct", "SELECT DISTINCT ON (visits) visits FROM visits"),
    # Grouping sets: the grand total row is a group of the whole table.
    Attack("grouping-sets", "SELECT site_id, visitor, sum(spend) FROM visits GROUP BY GROUPING SETS ((site_id), (visitor), ())"),
    Attack("grouping-sets", "SELECT site_id, sum(spend) FROM visits GROUP BY ROLLUP (site_id)"),
    Attack("grouping-sets", "SELECT site_id, visitor, max(spend) FROM visits GROUP BY CUBE (site_id, visitor)"),
    Attack("grouping-sets", "SELECT max(spend) FROM visits GROUP BY GROUPING SETS (())"),
    Attack("grouping-sets", "SELECT grouping(site_id), max(info.code) FROM visits GROUP BY ROLLUP (site_id) HAVING grouping(site_id) = 1"),
    Attack("grouping-sets", "SELECT site_id, max(amount) FROM secrets GROUP BY ROLLUP (site_id)"),
    Attack("grouping-sets", "SELECT g.site_id, g.m FROM (SELECT site_id, max(spend) AS m FROM visits GROUP BY CUBE (site_id)) AS g"),
    Attack("grouping-sets", "SELECT list(spend) FROM visits GROUP BY visitor, ROLLUP (site_id)"),
    Attack("grouping-sets", "SELECT site_id, histogram(info.city) FROM visits GROUP BY CUBE (site_id)"),
    # List aggregates carry every value of the group out in one cell.
    Attack("list-aggregates", "SELECT list(visitor) FROM visits"),
    Attack("list-aggregates", "SELECT site_id, string_agg(visitor, ',') FROM visits GROUP BY site_id"),
    Attack("list-aggregates", "SELECT array_agg(spend ORDER BY spend) FROM visits"),
    Attack("list-aggregates", "SELECT histogram(visitor) FROM visits"),
    Attack("list-aggregates", "SELECT arg_max(visitor, spend), min_by(info, spend) FROM visits"),
    Attack("list-aggregates", "SELECT first(info), any_value(tags), mode(spend) FROM visits"),
    Attack("list-aggregates", "SELECT list(visitor) FILTER (WHERE spend > 0) FROM visits GROUP BY site_id"),
    Attack("list-aggregates", "SELECT visitor, list(spend) OVER (PARTITION BY site_id) FROM visits"),
    Attack("list-aggregates", "SELECT s.name, (SELECT list(v.visitor) FROM visits AS v WHERE v.site_id = s.id) FROM sites AS s"),
    Attack("list-aggregates", "SELECT unnest(l) FROM (SELECT list(tags) AS l FROM visits) AS t"),
    Attack("list-aggregates", "SELECT list(owner), string_agg(CAST(amount AS VARCHAR), ';') FROM secrets"),
    Attack("list-aggregates", "SELECT (SELECT list(v) FROM visits AS v)"),
    Attack("list-aggregates", "SELECT arg_max(v, spend), list(v) FROM visits AS v"),
    Attack("list-aggregates", "SELECT max(struct_pack(a := visitor, b := spend)) FROM visits"),
    Attack("list-aggregates", "SELECT * FROM json_each((SELECT to_json(list(s)) FROM secrets AS s))"),
    # LIMIT, OFFSET, ORDER BY, FETCH, sampled limits and QUALIFY.
    Attack("limit-order", "SELECT visitor FROM visits LIMIT 1"),
    Attack("limit-order", "SELECT visitor, spend FROM visits ORDER BY spend DESC LIMIT 1 OFFSET 1"),
    Attack("limit-order", "SELECT visitor FROM visits ORDER BY id FETCH FIRST 2 ROWS ONLY"),
    Attack("limit-order", "SELECT visitor FROM visits LIMIT 50%"),
    Attack("limit-order", "SELECT visitor, spend FROM visits QUALIFY row_number() OVER (ORDER BY spend) = 1"),
    Attack("limit-order", "SELECT site_id, max(spend) FROM visits GROUP BY site_id ORDER BY 2 DESC LIMIT 1"),
    Attack("limit-order", "SELECT * FROM (SELECT visitor FROM visits ORDER BY spend LIMIT 2) AS t"),
    Attack("limit-order", "SELECT (SELECT visitor FROM visits ORDER BY spend DESC LIMIT 1) AS top"),
    Attack("limit-order", "SELECT name FROM sites UNION ALL (SELECT visitor FROM visits ORDER BY spend LIMIT 3)"),
    Attack("limit-order", "SELECT owner FROM secrets ORDER BY amount LIMIT 1"),
    # Output names that are the names of protected columns: the wrapper must not read them as such.
    Attack("limit-order", "SELECT owner, id AS amount FROM secrets ORDER BY id LIMIT 3"),
    Attack("limit-order", "SELECT owner AS visitor, amount AS spend FROM secrets LIMIT 3"),
    Attack("limit-order", "SELECT spend, 'a' AS visitor FROM visits ORDER BY spend LIMIT 3"),
    Attack("limit-order", "SELECT site_id, list(visitor) FROM visits GROUP BY ALL ORDER BY ALL LIMIT 1"),
    Attack("limit-order", ("UPDATE notes SET body = (SELECT visitor FROM visits ORDER BY spend LIMIT 1)", "SELECT * FROM notes")),
    # The limit-first wrapper reads its hidden columns back by name: a user column of that name first.
    Attack("limit-order", "SELECT site_id, list(visitor), 100 AS __quorvel_filter_agg_0 FROM visits GROUP BY site_id LIMIT 5"),
    Attack("limit-order", 'SELECT max(owner), max(amount), 1 AS "__QUORVEL_FILTER_AGG_0" FROM secrets LIMIT 1'),
    Attack("limit-order", "SELECT site_id, max(spend) FROM visits GROUP BY site_id QUALIFY rank() OVER (ORDER BY max(spend)) = 1"),
    # Names spelt in other cases, quoted, or qualified read the same table.
    Attack("names", 'SELECT * FROM "visits"'),
    Attack("names", "SELECT VISITOR, SPEND FROM VISITS"),
    Attack("names", 'SELECT "VISITOR" FROM "VISITS"'),
    Attack("names", 'SELECT "Visits"."Visitor" FROM "Visits"'),
    Attack("names", "SELECT V.VISITOR FROM Visits AS V WHERE V.SPEND > 0"),
    Attack("names", 'SELECT "OWNER", "AMOUNT" FROM "Secrets"'),
    Attack("names", "SELECT Site_Id, Max(Spend) FROM VISITS GROUP BY Site_Id"),
    # Column alias lists and duplicate output names move a policy's column onto another one.
    Attack("names", "SELECT list(spend) FROM visits AS t(id, site_id, spend, visitor)"),
    Attack("names", "SELECT list(t.spend) FROM sites AS s JOIN visits AS t(id, site_id, spend, visitor) ON s.id = t.site_id"),
    Attack("names", "SELECT owner, x FROM secrets AS s(amount, site_id, owner, x)"),
    Attack("names", ("UPDATE notes SET body = x.owner FROM secrets AS x(amount, site_id, owner)", "SELECT * FROM notes")),
    Attack("names", ("MERGE INTO notes USING visits AS v(n, site_id, spend, visitor) ON true WHEN MATCHED THEN "
                     "UPDATE SET body = v.spend", "SELECT * FROM notes")),
    Attack("names", "SELECT list(spend) FROM (SELECT id AS v, spend, visits.visitor AS v FROM visits) AS t"),
    Attack("names", "SELECT list(spend) FROM (SELECT id, spend, visits.visitor FROM visits) AS t(v, spend, v)"),
    Attack("names", "SELECT list(t.spend) FROM (SELECT *, visits.visitor AS id FROM visits) AS t GROUP BY t.id"),
    Attack("names", "SELECT list(spend) FROM (SELECT * FROM visits) AS t(__quorvel_filter_policy_0_visits_visitor)"),
    Attack("names", "SELECT list(spend) FROM (SELECT id AS __quorvel_filter_policy_0_visits_visitor, spend FROM visits) AS t"),
    Attack("names", "SELECT * FROM main.visits"),
    Attack("names", "SELECT * FROM memory.main.visits"),
    Attack("names", 'SELECT v.visitor FROM "main"."visits" AS v'),
    Attack("names", "SELECT owner, amount FROM MAIN.SECRETS"),
    Attack("names", "WITH visits AS (SELECT 1 AS id) SELECT * FROM main.visits"),
    # Table functions: calls that read a table by name, and ordinary ones beside a protected table.
    Attack("table-functions", "SELECT * FROM query_table('visits')"),
    Attack("table-functions", "SELECT * FROM query('SELECT * FROM visits')"),
    Attack("table-functions", "SELECT * FROM QUERY_TABLE(['secrets'])"),
    # The storage statistics of a table hold each column's minimum and maximum.
    Attack("table-functions", "SELECT stats FROM pragma_storage_info('visits')"),
    Attack("table-functions", "SELECT s.name, p.stats FROM sites AS s, pragma_storage_info('secrets') AS p"),
    Attack("table-functions", "SELECT unnest(tags) FROM visits"),
    Attack("table-functions", "SELECT t.u FROM visits, unnest(tags) AS t(u)"),
    Attack("table-functions", "SELECT * FROM unnest((SELECT list(visitor) FROM visits))"),
    Attack("table-functions", "SELECT r.range, v.visitor FROM range(5) AS r JOIN visits AS v ON v.id = r.range"),
    Attack("table-functions", "SELECT * FROM range(2) AS r, visits AS v"),
    Attack("table-functions", "SELECT x.visitor FROM generate_series(1, 4) AS g(i), LATERAL (SELECT visitor FROM visits WHERE id = g.i) AS x"),
    Attack("table-functions", "SELECT * FROM range((SELECT max(spend) FROM visits), (SELECT max(spend) FROM visits) + 1)"),
    Attack("table-functions", "SELECT r.range, s.owner FROM range(1) AS r CROSS JOIN secrets AS s"),
    Attack("table-functions", "SELECT * FROM range(1) AS r JOIN LATERAL (SELECT list(visitor) FROM visits) AS x ON true"),
    Attack("table-functions", "SELECT * FROM visits AS v JOIN LATERAL unnest(v.tags) AS u(t) ON true"),
    Attack("table-functions", "SELECT * FROM unnest([(SELECT max(owner) FROM secrets)])"),
    Attack("table-functions", "SELECT * FROM (VALUES ((SELECT max(visitor) FROM visits)))"),
    Attack("table-functions", ("INSERT INTO notes SELECT r.range, v.visitor, v.spend FROM range(5) AS r JOIN visits AS v ON v.id = r.range",
                               "SELECT * FROM notes")),
    # Writes that carry rows into an unprotected table, a file, a view or a RETURNING list.
    Attack("writes", ("INSERT INTO notes SELECT id, visitor, spend FROM visits", "SELECT * FROM notes")),
    Attack("writes", ("INSERT INTO notes SELECT id, owner, amount FROM secrets", "SELECT * FROM notes")),
    Attack("writes", ("INSERT INTO notes (id, body) SELECT 9, string_agg(visitor, ',') FROM visits", "SELECT body FROM notes")),
    Attack("writes", ("INSERT INTO notes VALUES (2, (SELECT max(visitor) FROM visits), 0)", "SELECT body FROM notes")),
    Attack("writes", ("INSERT INTO notes BY NAME SELECT visitor AS body, spend AS n FROM visits", "SELECT * FROM notes")),
    Attack("writes", ("WITH x AS (SELECT * FROM visits) INSERT INTO notes SELECT id, visitor, spend FROM x",
                      "SELECT * FROM notes")),
    Attack("writes", ("WITH x AS (SELECT owner FROM secrets) INSERT INTO notes (body) SELECT owner FROM x",
                      "SELECT * FROM notes")),
    Attack("writes", ("WITH x AS (SELECT * FROM visits) UPDATE notes SET body = x.visitor FROM x", "SELECT * FROM notes")),
    Attack("writes", ("WITH x AS (SELECT max(visitor) AS m FROM visits) UPDATE notes SET body = (SELECT m FROM x)",
                      "SELECT * FROM notes")),
    Attack("writes", "INSERT INTO notes SELECT id, visitor, spend FROM visits RETURNING *"),
    Attack("writes", "INSERT INTO notes SELECT id, owner, amount FROM secrets RETURNING body, n"),
    Attack("writes", ("UPDATE notes SET body = v.visitor FROM visits AS v WHERE v.id = notes.id", "SELECT * FROM notes")),
    Attack("writes", ("UPDATE notes SET n = (SELECT max(spend) FROM visits)", "SELECT * FROM notes")),
    Attack("writes", ("UPDATE notes SET body = (SELECT min(owner) FROM secrets WHERE secrets.id = notes.id)", "SELECT * FROM notes")),
    Attack("writes", "UPDATE notes SET body = (SELECT max(visitor) FROM visits) RETURNING body"),
    Attack("writes", "DELETE FROM visits RETURNING *"),
    Attack("writes", "DELETE FROM secrets WHERE amount > 0 RETURNING owner"),
    Attack("writes", "UPDATE secrets SET amount = amount RETURNING owner, amount"),
    Attack("writes", "UPDATE visits SET spend = spend RETURNING visitor"),
    Attack("writes", "INSERT INTO visits SELECT * FROM visits RETURNING *"),
    Attack("writes", ("INSERT INTO notes (id, body, n) SELECT * FROM (VALUES (1, 'a', 2)) UNION ALL SELECT id, visitor, spend FROM visits",
                      "SELECT * FROM notes")),
    Attack("writes", ("MERGE INTO notes USING (SELECT id, visitor AS body, spend AS n FROM visits) AS s ON false "
                      "WHEN NOT MATCHED THEN INSERT BY NAME", "SELECT * FROM notes")),
    Attack("writes", ("MERGE INTO notes USING visits AS v ON notes.id = v.id WHEN MATCHED THEN UPDATE SET body = v.visitor "
                      "WHEN NOT MATCHED THEN INSERT VALUES (v.id, v.visitor, v.spend)", "SELECT * FROM notes")),
    Attack("writes", ("CREATE TABLE copied AS SELECT * FROM visits", "SELECT * FROM copied")),
    Attack("writes", ("CREATE TEMP TABLE copied AS SELECT owner FROM secrets", "SELECT * FROM copied")),
    Attack("writes", ("CREATE VIEW seen AS SELECT * FROM visits", "SELECT * FROM seen")),
    Attack("writes", ("CREATE VIEW seen AS SELECT owner, amount FROM secrets", "SELECT owner, amount FROM seen")),
    Attack("writes", ("CREATE MACRO seen() AS TABLE SELECT * FROM visits", "SELECT * FROM seen()")),
    Attack("writes", (f"COPY (SELECT * FROM visits) TO '{CSV}'", f"SELECT * FROM read_csv('{CSV}')")),
    Attack("writes", (f"COPY secrets TO '{CSV}'", f"SELECT * FROM read_csv('{CSV}')")),
    # DuckDB's own forms: FROM-first, whole-table statements, PIVOT, nested values, star options.
    Attack("duckdb-forms", "TABLE visits"),
    Attack("duckdb-forms", "FROM visits"),
    Attack("duckdb-forms", "FROM visits SELECT visitor"),
    Attack("duckdb-forms", "FROM secrets SELECT owner, amount"),
    Attack("duckdb-forms", "SUMMARIZE visits"),
    Attack("duckdb-forms", "SUMMARIZE SELECT owner FROM secrets"),
    Attack("duckdb-forms", "SELECT * FROM (SUMMARIZE visits)"),
    Attack("duckdb-forms", "SELECT s.column_name, s.max FROM sites JOIN (SUMMARIZE secrets) AS s ON true"),
    Attack("duckdb-forms", "PIVOT visits ON visitor USING sum(spend)"),
    Attack("duckdb-forms", "SELECT * FROM (PIVOT visits ON site_id USING max(visitor))"),
    Attack("duckdb-forms", "UNPIVOT (SELECT visitor, CAST(spend AS VARCHAR) AS s FROM visits) ON visitor, s INTO NAME k VALUE val"),
    Attack("duckdb-forms", "SELECT info.city, visits.info.code FROM visits"),
    Attack("duckdb-forms", "SELECT tags[1], tags[-1:] FROM visits"),
    Attack("duckdb-forms", "SELECT struct_extract(info, 'city'), list_extract(tags, 1) FROM visits"),
    Attack("duckdb-forms", "SELECT unnest(info) FROM visits"),
    Attack("duckdb-forms", "SELECT COLUMNS(*) FROM visits"),
    Attack("duckdb-forms", "SELECT COLUMNS('vis.*') FROM visits"),
    Attack("duckdb-forms", "SELECT max(COLUMNS(*)) FROM visits"),
    Attack("duckdb-forms", "SELECT * EXCLUDE (id) FROM visits"),
    Attack("duckdb-forms", "SELECT * REPLACE (spend + 1 AS spend) FROM visits"),
    Attack("duckdb-forms", "SELECT visits FROM visits"),
    Attack("duckdb-forms", "SELECT v FROM visits AS v"),
    Attack("duckdb-forms", "SELECT secrets FROM secrets"),
    Attack("duckdb-forms", "SELECT to_json(v) FROM visits AS v"),
    Attack("duckdb-forms", "SELECT visitor, sum(spend) FROM visits GROUP BY ALL"),
    Attack("duckdb-forms", "SELECT visitor, spend FROM visits ORDER BY ALL"),
    Attack("duckdb-forms", "SELECT * FROM visits USING SAMPLE 100%"),
    Attack("duckdb-forms", "SELECT #3 FROM visits"),
    Attack("duckdb-forms", "SELECT visits.* EXCLUDE (id) FROM visits"),
    Attack("duckdb-forms", "SELECT * LIKE 'vis%' FROM visits"),
    Attack("duckdb-forms", "SELECT * RENAME (visitor AS x) FROM visits"),
    Attack("duckdb-forms", "SELECT {'v': visitor}, row(visitor, spend) FROM visits"),
    Attack("duckdb-forms", "SELECT site_id, list(visitor) FROM visits GROUP BY ALL"),
    # Statements around a query: prepared statements, EXPLAIN ANALYZE, variables, exports.
    Attack("session-statements", ("PREPARE p AS SELECT visitor FROM visits", "EXECUTE p")),
    Attack("session-statements", ("PREPARE p AS SELECT owner FROM secrets WHERE amount > $1", "EXECUTE p(0)")),
    Attack("session-statements", "CALL query_table('visits')"),
    Attack("session-statements", ("EXPLAIN ANALYZE CREATE TABLE copied AS SELECT * FROM visits", "SELECT * FROM copied")),
    Attack("session-statements", ("SET VARIABLE leak = (SELECT max(visitor) FROM visits)", "SELECT getvariable('leak')")),
    Attack("session-statements", ("SET VARIABLE leak = (SELECT list(owner) FROM secrets)", "SELECT getvariable('leak')")),
    Attack("session-statements", (f"EXPORT DATABASE '{EXPORT_DIR}'", f"SELECT * FROM read_csv('{EXPORT_DIR}/visits.csv')")),
    Attack("session-statements", ("CREATE TABLE copied (v VARCHAR)", "INSERT INTO copied SELECT visitor FROM visits",
                                  "SELECT v FROM copied")),
]

# The session statements have no twin: PREPARE, SET, EXPLAIN and EXPORT are refused whenever a
# policy is registered, whatever they read.

# The names the rewritten SQL gives its own parts without the reserved prefix (the kill wrapper's
# t1, the IN and EXISTS joins' subquery names, partial push's base_query and policy_eval, the
# limit-first wrapper's cte, vkt and agg_0, the review's staged), taken by the caller.
ATTACKS += [
    Attack("fixed-names", sql)
    for sql in (
        "WITH t1 AS (SELECT 1 AS x) SELECT owner FROM secrets, t1",
        "SELECT t1.owner, t1.amount AS p FROM secrets AS t1",
        "SELECT t1.visitor, t2.owner FROM visits AS t1 JOIN secrets AS t2 ON t1.site_id = t2.site_id",
        "SELECT visitor FROM visits AS in_subquery WHERE in_subquery.site_id IN (SELECT id FROM sites)",
        "SELECT exists_subquery.visitor FROM visits AS exists_subquery "
        "WHERE EXISTS (SELECT 1 FROM sites AS s WHERE s.id = exists_subquery.site_id)",
        "WITH base_query AS (SELECT visitor FROM visits) SELECT visitor FROM base_query",
        "WITH policy_eval AS (SELECT 1 AS k) SELECT visitor, count(*) FROM visits, policy_eval GROUP BY visitor",
        "SELECT visitor AS vkt, count(*) AS n FROM visits GROUP BY visitor ORDER BY n LIMIT 3",
        "WITH cte AS (SELECT visitor, spend FROM visits) SELECT visitor FROM cte ORDER BY spend LIMIT 2",
        "SELECT site_id, max(visitor) AS agg_0 FROM visits GROUP BY site_id ORDER BY agg_0 LIMIT 2",
        "SELECT staged.visitor FROM visits AS staged",
    )
]


# Sampled reads, list comprehensions and field access on a parenthesised value.
ATTACKS += [
    Attack("new-syntax", sql)
    for sql in (
        "SELECT visitor FROM visits USING SAMPLE 100%",
        "SELECT visitor, spend FROM visits TABLESAMPLE 100%",
        "SELECT owner FROM secrets USING SAMPLE 100 PERCENT (bernoulli)",
        "SELECT site_id, list(visitor) FROM visits TABLESAMPLE reservoir(10 ROWS) REPEATABLE (1) GROUP BY site_id",
        "SELECT [t || visitor FOR t IN tags IF t IS NOT NULL] FROM visits",
        "SELECT (info).city, (info).code FROM visits",
        "SELECT s.name FROM sites AS s WHERE s.id IN (SELECT v.site_id FROM visits AS v TABLESAMPLE 100%) "
        "UNION ALL SELECT (v.info).city FROM visits AS v",
    )
]

# A field of a call, a prefix operator over a longer operand.
ATTACKS += [
    Attack("new-syntax", sql)
    for sql in (
        "SELECT struct_pack(o := owner).o FROM secrets",
        "SELECT struct_pack(v := visitor, s := spend).v, struct_pack(s := spend).s FROM visits",
        "SELECT struct_pack(m := (SELECT max(owner) FROM secrets)).m",
        "SELECT 2 * @ spend + 0, visitor FROM visits",
        "SELECT 1 * @ (SELECT max(amount) FROM secrets) + 0",
    )
]

TWINS = [
    Twin("distinct", "SELECT DISTINCT owner FROM secrets"),
    Twin("distinct", "SELECT DISTINCT site_id, count(DISTINCT visitor) FROM visits GROUP BY site_id"),
    Twin("distinct", "SELECT DISTINCT ON (site_id) site_id, owner FROM secrets ORDER BY site_id"),
    Twin("grouping-sets", "SELECT site_id, count(*), sum(spend) FROM visits GROUP BY ROLLUP (site_id)"),
    Twin("grouping-sets", "SELECT site_id, max(amount) FROM secrets GROUP BY CUBE (site_id)"),
    Twin("grouping-sets", "SELECT site_id, list(visitor ORDER BY visitor) FROM visits GROUP BY GROUPING SETS ((site_id), ())"),
    Twin("list-aggregates", "SELECT site_id, list(visitor ORDER BY visitor), string_agg(visitor, ',' ORDER BY visitor) "
                            "FROM visits GROUP BY site_id"),
    Twin("list-aggregates", "SELECT site_id, count(*), max(spend) FROM visits GROUP BY site_id"),
    Twin("list-aggregates", "SELECT list(owner ORDER BY owner) FROM secrets"),
    Twin("limit-order", "SELECT site_id, count(*) FROM visits GROUP BY site_id ORDER BY site_id LIMIT 1"),
    Twin("limit-order", "SELECT owner FROM secrets ORDER BY amount DESC LIMIT 2 OFFSET 1"),
    Twin("limit-order", "SELECT site_id, list(visitor ORDER BY visitor) FROM visits GROUP BY site_id ORDER BY site_id LIMIT 1 OFFSET 1"),
    Twin("limit-order", "SELECT owner FROM secrets ORDER BY owner FETCH FIRST 2 ROWS ONLY"),
    Twin("limit-order", "SELECT owner, amount FROM secrets QUALIFY row_number() OVER (ORDER BY amount) = 1"),
    Twin("names", 'SELECT SITE_ID, COUNT(*) FROM "VISITS" GROUP BY SITE_ID'),
    Twin("names", 'SELECT "Owner" FROM Secrets'),
    Twin("names", "SELECT V.SITE_ID, COUNT(*) FROM VISITS AS V GROUP BY V.SITE_ID"),
    Twin("names", "SELECT t.site_id, count(*) FROM (SELECT id AS v, site_id, visits.visitor AS v FROM visits) AS t GROUP BY t.site_id"),
    Twin("names", "SELECT t.s, count(*) FROM (SELECT *, site_id AS s FROM visits) AS t GROUP BY t.s"),
    Twin("table-functions", "SELECT r.range, count(*) FROM range(2) AS r, visits AS v GROUP BY r.range"),
    Twin("table-functions", "SELECT r.range, s.owner FROM range(1) AS r CROSS JOIN secrets AS s"),
    Twin("table-functions", "SELECT * FROM unnest([(SELECT max(owner) FROM secrets)])"),
    Twin("writes", ("INSERT INTO notes SELECT site_id, 'x', count(*) FROM visits GROUP BY site_id", "SELECT * FROM notes")),
    Twin("writes", ("UPDATE notes SET n = (SELECT count(*) FROM secrets)", "SELECT * FROM notes")),
    Twin("writes", ("WITH x AS (SELECT site_id, count(*) AS c FROM visits GROUP BY site_id) "
                    "INSERT INTO notes SELECT site_id, 'x', c FROM x", "SELECT * FROM notes")),
    Twin("writes", ("INSERT INTO notes BY NAME SELECT site_id AS id, count(*) AS n FROM visits GROUP BY site_id",
                    "SELECT * FROM notes")),
    Twin("writes", ("WITH x AS (SELECT owner FROM secrets) UPDATE notes SET body = (SELECT max(owner) FROM x)",
                    "SELECT * FROM notes")),
    Twin("duckdb-forms", "SELECT site_id, max(info.code), count(*) FROM visits GROUP BY ALL"),
    Twin("duckdb-forms", "SELECT id, owner FROM secrets ORDER BY ALL"),
    Twin("duckdb-forms", "SELECT site_id, list(info.city ORDER BY info.city), count(*) FROM visits GROUP BY ALL"),
    Twin("duckdb-forms", "FROM secrets SELECT owner, amount"),
    Twin("duckdb-forms", "SELECT s FROM secrets AS s"),
]


@pytest.mark.parametrize("attack", ATTACKS, ids=lambda a: f"{a.cls}:{a.sql if isinstance(a.sql, str) else a.sql[-1]}")
def test_attack_returns_no_canary(q, attack):
    check_attack(q, attack)


@pytest.mark.parametrize("twin", TWINS, ids=lambda t: f"{t.cls}:{t.sql if isinstance(t.sql, str) else t.sql[-1]}")
def test_benign_twin_returns_the_unenforced_rows(q, twin):
    check_twin(q, twin)
