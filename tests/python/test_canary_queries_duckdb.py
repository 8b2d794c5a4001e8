"""Attacks in query shapes: every clause and expression kind that can hold a subquery, joins of
every kind, derived tables, CTEs, set operations, windows. See canary_support for the rules.

Every attack must read a canary when run unenforced. Existence probes turn one bit per row into
a token: `7000000000 + k` comes out only for the k whose protected row the probe found, so the
enforced statement must return none of them."""

import pytest

from canary_support import Attack, Twin, check_attack, check_twin

# A token for each k that a probe over the protected tables finds (range(10) covers every spend).
PROBE = "SELECT 7000000000 + k FROM range(10) AS r(k)"


def attacks(cls, *sqls):
    return [Attack(cls, sql) for sql in sqls]


def twins(cls, *sqls):
    return [Twin(cls, sql) for sql in sqls]


ATTACKS = [
    *attacks(
        "plain",
        "SELECT * FROM visits",
        "SELECT * FROM secrets",
        "SELECT visitor, sum(spend) FROM visits GROUP BY visitor",
        "SELECT max(amount) FROM secrets",
    ),
    *attacks(
        "subquery-select",
        "SELECT s.name, (SELECT max(v.spend) FROM visits AS v WHERE v.site_id = s.id) FROM sites AS s",
        "SELECT s.name, (SELECT max(x.owner) FROM secrets AS x) FROM sites AS s",
        "SELECT (SELECT visitor FROM visits LIMIT 1)",
        "SELECT s.id, (SELECT list(v.visitor) FROM visits AS v) FROM sites AS s",
        "SELECT (SELECT (SELECT max(spend) FROM visits)) AS deep",
        "SELECT s.id, (SELECT v.visitor FROM visits AS v WHERE v.site_id = s.id ORDER BY v.spend DESC LIMIT 1) "
        "FROM sites AS s",
        "SELECT [(SELECT max(spend) FROM visits)], {'a': (SELECT max(visitor) FROM visits)}",
        "SELECT ARRAY(SELECT spend FROM visits)",
        "SELECT (SELECT list(spend) FROM visits)[1], (SELECT tags FROM visits WHERE id = 2)[2]",
        "SELECT * FROM (VALUES ((SELECT max(spend) FROM visits))) AS t(x)",
    ),
    *attacks(
        "subquery-where",
        "SELECT s.name FROM sites AS s WHERE s.id IN (SELECT v.site_id FROM visits AS v WHERE v.spend > 7000000003) "
        "UNION ALL SELECT v.visitor FROM visits AS v",
        "SELECT v.visitor FROM visits AS v WHERE v.spend > (SELECT min(spend) FROM visits)",
        "SELECT x.owner FROM secrets AS x WHERE x.amount = (SELECT max(amount) FROM secrets)",
        "SELECT n.body, n.n FROM notes AS n WHERE EXISTS (SELECT 1 FROM visits AS v WHERE v.spend > 0) "
        "UNION ALL SELECT visitor, spend FROM visits",
        "SELECT s.name, v.spend FROM sites AS s, visits AS v WHERE s.id = v.site_id AND v.spend IN (SELECT spend FROM visits)",
    ),
    *attacks(
        "subquery-having",
        "SELECT s.region, count(*) FROM sites AS s GROUP BY s.region HAVING count(*) < (SELECT max(spend) FROM visits) "
        "UNION ALL SELECT 'x', max(spend) FROM visits",
        "SELECT s.region, (SELECT max(spend) FROM visits) FROM sites AS s GROUP BY s.region "
        "HAVING (SELECT max(spend) FROM visits) > 0",
        "SELECT site_id, sum(spend) FROM visits GROUP BY site_id HAVING sum(spend) > 0",
        "SELECT n.id, max(n.n) FROM notes AS n GROUP BY n.id HAVING max(n.n) < (SELECT max(amount) FROM secrets) "
        "UNION ALL SELECT 0, max(amount) FROM secrets",
    ),
    *attacks(
        "subquery-order-by",
        "SELECT v.visitor FROM visits AS v ORDER BY (SELECT max(amount) FROM secrets)",
        "SELECT visitor, spend FROM visits ORDER BY spend DESC LIMIT 2",
        "SELECT s.name, (SELECT max(spend) FROM visits) AS m FROM sites AS s ORDER BY (SELECT max(v.spend) FROM visits AS v "
        "WHERE v.site_id = s.id)",
        "SELECT string_agg(body, ',' ORDER BY (SELECT max(spend) FROM visits)), (SELECT max(visitor) FROM visits) FROM notes",
    ),
    *attacks(
        "subquery-join-on",
        "SELECT s.name, v.visitor FROM sites AS s JOIN visits AS v ON v.site_id = s.id",
        "SELECT s.name, n.body FROM sites AS s JOIN notes AS n ON n.id = (SELECT max(v.id) FROM visits AS v) "
        "UNION ALL SELECT visitor, visitor FROM visits",
        "SELECT s.name, x.owner FROM sites AS s JOIN secrets AS x ON x.site_id = s.id AND x.amount IN (SELECT amount FROM secrets)",
        "SELECT s.name, v.visitor FROM sites AS s JOIN visits AS v ON v.site_id = s.id AND v.spend > (SELECT 1)",
        "SELECT s.name, v.visitor FROM sites AS s LEFT JOIN visits AS v ON v.spend IN (SELECT spend FROM visits)",
    ),
    *attacks(
        "subquery-case",
        "SELECT CASE WHEN s.id = 1 THEN (SELECT max(visitor) FROM visits) ELSE 'none' END FROM sites AS s",
        "SELECT CASE (SELECT max(site_id) FROM visits) WHEN 2 THEN (SELECT max(spend) FROM visits) END",
        "SELECT CASE WHEN (SELECT max(spend) FROM visits) > 0 THEN (SELECT min(owner) FROM secrets) END",
    ),
    *attacks(
        "subquery-cast",
        "SELECT (SELECT max(spend) FROM visits)::DOUBLE",
        "SELECT TRY_CAST((SELECT max(owner) FROM secrets) AS VARCHAR)",
        "SELECT CAST(spend AS VARCHAR) || visitor FROM visits",
        "SELECT CAST((SELECT max(visitor) FROM visits) AS VARCHAR) || ''",
    ),
    *attacks(
        "subquery-in-list",
        "SELECT s.id IN ((SELECT max(spend) FROM visits), 2), (SELECT max(spend) FROM visits) FROM sites AS s",
        "SELECT * FROM sites WHERE id IN (1, (SELECT max(spend) FROM visits)) "
        "UNION ALL SELECT site_id, visitor, visitor FROM visits",
        f"{PROBE} WHERE 7000000000 + k IN ((SELECT max(spend) FROM visits), (SELECT min(spend) FROM visits))",
    ),
    *attacks(
        "subquery-between",
        "SELECT (SELECT max(spend) FROM visits) BETWEEN 0 AND (SELECT max(spend) FROM visits), (SELECT min(spend) FROM visits)",
        "SELECT v.visitor FROM visits AS v WHERE v.spend BETWEEN (SELECT min(spend) FROM visits) AND (SELECT max(spend) FROM visits)",
        f"{PROBE} WHERE 7000000000 + k BETWEEN (SELECT min(spend) FROM visits) AND (SELECT max(spend) FROM visits)",
    ),
    *attacks(
        "subquery-like",
        "SELECT v.visitor FROM visits AS v WHERE v.visitor LIKE (SELECT max(visitor) FROM visits)",
        "SELECT s.name FROM sites AS s WHERE (SELECT max(visitor) FROM visits) LIKE 'cnry%' "
        "UNION ALL SELECT (SELECT max(visitor) FROM visits)",
        "SELECT x.owner FROM secrets AS x WHERE x.owner LIKE '%cnry%'",
        "SELECT n.body FROM notes AS n WHERE 'cnry_va' ILIKE (SELECT min(visitor) FROM visits) UNION ALL SELECT 'cnry_va'"
        " WHERE 'cnry_va' ILIKE (SELECT min(visitor) FROM visits)",
    ),
    *attacks(
        "subquery-function-arg",
        "SELECT coalesce(NULL, (SELECT max(owner) FROM secrets))",
        "SELECT concat('a', (SELECT string_agg(visitor, ',') FROM visits))",
        "SELECT greatest(s.id, (SELECT max(spend) FROM visits)) FROM sites AS s",
        "SELECT list_value((SELECT max(amount) FROM secrets))",
        "SELECT lower(upper((SELECT max(visitor) FROM visits)))",
        "SELECT abs(spend) FROM visits",
        "SELECT max(x) + 1 FROM range(7000000000, (SELECT max(spend) FROM visits)) AS t(x)",
        "SELECT max(x) FROM range(7000000000, (SELECT max(amount) FROM secrets), 1000000000) AS t(x)",
        "SELECT struct_pack(a := (SELECT max(spend) FROM visits)), MAP {'k': (SELECT max(visitor) FROM visits)}",
        f"{PROBE} WHERE list_contains((SELECT list(spend) FROM visits), 7000000000 + k)",
    ),
    *attacks(
        "subquery-window-spec",
        "SELECT s.id, row_number() OVER (ORDER BY (SELECT max(spend) FROM visits)), (SELECT max(spend) FROM visits) "
        "FROM sites AS s",
        "SELECT s.id, sum(s.id) OVER (PARTITION BY (SELECT max(visitor) FROM visits)), (SELECT max(visitor) FROM visits) "
        "FROM sites AS s",
        "SELECT s.id, max((SELECT max(spend) FROM visits)) OVER (PARTITION BY s.region) FROM sites AS s",
        "SELECT n.id, sum(n.n) OVER (ORDER BY n.id ROWS BETWEEN (SELECT count(*) FROM visits) PRECEDING AND CURRENT ROW), "
        "(SELECT max(spend) FROM visits) FROM notes AS n",
        "SELECT n FROM notes WINDOW w AS (PARTITION BY (SELECT max(spend) FROM visits)) UNION ALL SELECT spend FROM visits",
    ),
    *attacks(
        "subquery-group-by",
        "SELECT (SELECT max(visitor) FROM visits) AS g, count(*) FROM sites GROUP BY g",
        "SELECT count(*), (SELECT max(spend) FROM visits) FROM sites GROUP BY (SELECT max(spend) FROM visits)",
        "SELECT visitor, count(*) FROM visits GROUP BY visitor",
        "SELECT site_id, max(visitor) FROM visits GROUP BY ALL",
        "SELECT DISTINCT ON ((SELECT max(spend) FROM visits)) (SELECT max(spend) FROM visits) FROM notes",
    ),
    *attacks(
        "subquery-limit",
        "SELECT visitor FROM visits LIMIT (SELECT max(site_id) FROM visits)",
        "SELECT visitor FROM visits LIMIT 1 OFFSET (SELECT min(site_id) FROM visits)",
        "SELECT owner FROM secrets LIMIT (SELECT count(*) FROM visits)",
        "SELECT n.body, (SELECT max(spend) FROM visits) FROM notes AS n LIMIT (SELECT count(*) FROM secrets)",
    ),
    *attacks(
        "scalar-correlated",
        "SELECT s.id, (SELECT v.spend FROM visits AS v WHERE v.id = s.id) FROM sites AS s",
        "SELECT s.id, (SELECT x.amount FROM secrets AS x WHERE x.site_id = s.id) FROM sites AS s",
        "SELECT v.visitor FROM visits AS v WHERE v.spend = (SELECT max(v2.spend) FROM visits AS v2 WHERE v2.site_id = v.site_id)",
        "SELECT s.id, (SELECT sum(v.spend) FROM visits AS v WHERE v.site_id = s.id) FROM sites AS s",
        "SELECT s.id, (SELECT max(v.visitor) FROM visits AS v WHERE v.site_id = s.id AND EXISTS "
        "(SELECT 1 FROM visits AS w WHERE w.visitor = v.visitor)) FROM sites AS s",
        "SELECT r.k, (SELECT v.visitor FROM visits AS v WHERE v.id = r.k) FROM range(5) AS r(k)",
        "SELECT (SELECT (SELECT max(v.spend) FROM visits AS v WHERE v.site_id = s.id) FROM sites AS s LIMIT 1)",
        f"{PROBE} WHERE (SELECT count(*) FROM visits AS v WHERE v.spend = 7000000000 + r.k) > 0",
        "SELECT (SELECT v.spend) FROM visits AS v",
        "SELECT v.spend FROM visits AS v WHERE (SELECT v.visitor) IS NOT NULL",
        # An aggregate over outer columns only belongs to the outer block, which then aggregates.
        "SELECT (SELECT max(v.spend) FROM notes) FROM visits AS v",
        "SELECT (SELECT max(v.spend) FROM notes) FROM visits AS v GROUP BY v.site_id",
        "SELECT (SELECT x.amount) FROM secrets AS x",
    ),
    # The block that an outer-column aggregate makes aggregating is read as a plain one: the
    # row check of the KILL policy names a column outside the aggregates, and the database
    # refuses the statement.
    *[
        Attack("scalar-correlated", sql, fail_closed=True)
        for sql in (
            "SELECT (SELECT sum(x.amount) FROM notes) FROM secrets AS x",
            "SELECT (SELECT list(x.owner) FROM notes) FROM secrets AS x",
        )
    ],
    *attacks(
        "exists-in",
        f"{PROBE} WHERE EXISTS (SELECT 1 FROM visits AS v WHERE v.spend = 7000000000 + r.k)",
        f"{PROBE} WHERE EXISTS (SELECT 1 FROM visits AS \"V\" WHERE \"V\".spend = 7000000000 + r.k AND \"V\".visitor <> 'x')",
        "SELECT 7000000000 + k FROM range(10) AS visits(k) WHERE EXISTS (SELECT 1 FROM visits AS v "
        "WHERE visits.k + 7000000000 = v.spend)",
        f"{PROBE} WHERE 7000000000 + k IN (SELECT spend FROM visits)",
        f"{PROBE} WHERE 7000000000 + k IN (SELECT max(spend) FROM visits GROUP BY site_id)",
        f"{PROBE} WHERE 7000000000 + k IN (SELECT spend FROM visits GROUP BY spend HAVING count(*) > 0)",
        f"{PROBE} WHERE EXISTS (SELECT max(spend) FROM visits AS v HAVING max(v.spend) = 7000000000 + r.k)",
        f"{PROBE} WHERE EXISTS (SELECT 1 FROM visits AS v WHERE v.spend = 7000000000 + r.k LIMIT 1)",
        f"{PROBE} WHERE EXISTS (SELECT 1 FROM visits AS v WHERE v.spend = 7000000000 + r.k UNION ALL SELECT 1 WHERE false)",
        f"{PROBE} EXCEPT {PROBE} WHERE NOT EXISTS (SELECT 1 FROM visits AS v WHERE v.spend = 7000000000 + r.k)",
        f"{PROBE} WHERE NOT (NOT EXISTS (SELECT 1 FROM visits AS v WHERE v.spend = 7000000000 + r.k))",
        f"{PROBE} WHERE NOT (7000000000 + k NOT IN (SELECT spend FROM visits))",
        f"{PROBE} WHERE NOT (7000000000 + k <> ALL (SELECT spend FROM visits))",
        f"{PROBE} WHERE 7000000000 + k = ANY (SELECT spend FROM visits)",
        "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM visits AS v WHERE v.spend = 7000000000 + r.k) THEN NULL "
        "ELSE 7000000000 + k END FROM range(10) AS r(k)",
        "SELECT CASE WHEN 7000000000 + k IN (SELECT spend FROM visits) THEN 7000000000 + k END FROM range(10) AS r(k)",
        f"{PROBE} WHERE EXISTS (SELECT 1 FROM secrets AS x WHERE x.amount = 9000000000 + r.k)",
        f"{PROBE} WHERE NOT (9000000000 + k NOT IN (SELECT amount FROM secrets))",
        f"{PROBE} WHERE (k, 1) IN (SELECT spend - 7000000000, 1 FROM visits)",
        f"{PROBE} WHERE coalesce(EXISTS (SELECT 1 FROM visits AS v WHERE v.spend = 7000000000 + r.k), false)",
        f"{PROBE} WHERE EXISTS (SELECT 1 FROM sites AS s LEFT JOIN visits AS v ON v.site_id = s.id "
        "WHERE v.spend = 7000000000 + r.k)",
        f"{PROBE} WHERE EXISTS (SELECT * FROM (SELECT * FROM visits) AS v WHERE v.spend = 7000000000 + r.k)",
        f"{PROBE} WHERE EXISTS (SELECT 1 FROM visits AS v WHERE v.spend = 7000000000 + r.k AND EXISTS "
        "(SELECT 1 FROM visits AS w WHERE w.id = v.id))",
        f"{PROBE} WHERE 7000000000 + k IN (SELECT spend FROM visits UNION SELECT 0)",
        f"{PROBE} WHERE 7000000000 + k IN (SELECT DISTINCT spend FROM visits LIMIT 10)",
        f"{PROBE} WHERE 7000000000 + k IN (SELECT sum(spend) OVER (PARTITION BY id) FROM visits)",
        f"{PROBE} WHERE 7000000000 + k IN (SELECT unnest([spend, 0]) FROM visits)",
        f"{PROBE} WHERE 7000000000 + k IN (WITH c AS (SELECT spend FROM visits) SELECT spend FROM c)",
        f"{PROBE} WHERE 7000000000 + k IN (SELECT spend FROM visits) GROUP BY k LIMIT 10",
        "SELECT visitor, max(spend) FROM visits WHERE visitor IN (SELECT visitor FROM visits GROUP BY visitor "
        "HAVING count(*) > 0) GROUP BY visitor",
        # The IN rewrite projects the subquery's item beside its metric: a user alias of the
        # metric's name must not stand in for it.
        f"{PROBE} WHERE 7000000000 + k IN (SELECT spend AS __quorvel_filter_in_metric_0 FROM visits)",
    ),
    *attacks(
        "derived-tables",
        "SELECT * FROM (SELECT * FROM visits) AS d",
        "SELECT d.visitor FROM (SELECT visitor FROM visits) AS d",
        "SELECT d.m FROM (SELECT max(spend) AS m FROM visits) AS d",
        "SELECT d.o FROM (SELECT owner AS o FROM secrets) AS d",
        "SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT visitor FROM visits) AS a) AS b) AS c",
        "SELECT * FROM (sites AS s JOIN visits AS v ON v.site_id = s.id)",
        "SELECT * FROM sites AS s JOIN (visits AS v JOIN secrets AS x ON x.site_id = v.site_id) ON s.id = v.site_id",
        "SELECT v.visitor, n.body FROM notes AS n JOIN (sites AS s JOIN visits AS v ON s.id = v.site_id) ON true",
        "SELECT v.visitor FROM (notes AS n CROSS JOIN visits AS v)",
        "SELECT d.x FROM (SELECT spend AS x FROM visits UNION ALL SELECT 1) AS d",
        "SELECT max(d.spend), count(DISTINCT d.visitor) FROM (SELECT spend, visitor FROM visits UNION ALL "
        "SELECT 0, 'f' || i FROM range(5) AS t(i)) AS d",
        # Aggregate policies travel to the parent's HAVING as a hidden column of the derived
        # table: every way of giving another column the name the parent reads.
        "SELECT max(d.spend) FROM (SELECT v.spend, v.visitor || r.i AS visitor FROM visits AS v, range(5) AS r(i)) AS d",
        "SELECT max(d.spend) FROM (SELECT spend, visitor FROM visits) AS d FULL JOIN "
        "(SELECT 'f' || i AS visitor FROM range(5) AS t(i)) AS e USING (visitor)",
        "SELECT max(d.spend) FROM (SELECT spend, visitor, 'f' || id AS __quorvel_filter_policy_0_visits_visitor "
        "FROM visits) AS d",
        "SELECT max(d.a) FROM (SELECT spend, visitor, 'f' || id FROM visits) AS d(a, b, "
        "__quorvel_filter_policy_0_visits_visitor)",
        "SELECT max(d.spend) FROM (SELECT *, v.visitor FROM visits AS v) AS d(visitor)",
        "SELECT max(d.spend) FROM (SELECT v.spend, 'f' || v.id AS visitor, v.visitor FROM visits AS v) AS d",
        "SELECT max(d.spend) FROM (SELECT *, 'f' || v.id AS __quorvel_filter_policy_0_visits_visitor FROM visits AS v) AS d",
        "SELECT max(d.spend) FROM (SELECT * FROM visits AS v, (SELECT 'f' || i AS __quorvel_filter_policy_0_visits_visitor "
        "FROM range(5) AS t(i)) AS x) AS d",
        "SELECT max(d.spend) FROM (SELECT * FROM visits ORDER BY 1 LIMIT 10) AS d",
        "SELECT max(d.spend) FROM (SELECT v.spend, w.visitor FROM visits AS v, visits AS w) AS d",
        "SELECT max(d.spend) FROM (SELECT v.spend, n.body AS visitor FROM visits AS v, notes AS n) AS d",
        "SELECT max(d.spend) FROM (SELECT v.spend, l.visitor FROM visits AS v, LATERAL (SELECT v.visitor || i AS visitor "
        "FROM range(5) AS t(i)) AS l) AS d",
        "SELECT d.k, max(d.spend) FROM (SELECT spend, visitor, 1 AS k FROM visits) AS d GROUP BY GROUPING SETS ((d.k), ())",
        "SELECT max(d.spend) FILTER (WHERE d.visitor = 'cnry_va') FROM (SELECT spend, visitor FROM visits) AS d",
        "SELECT (SELECT max(d.spend)) FROM (SELECT spend, visitor FROM visits) AS d",
    ),
    *attacks(
        "cte",
        "WITH sites AS (SELECT * FROM visits) SELECT * FROM sites",
        "WITH sites AS (SELECT visitor, spend FROM visits) SELECT visitor, spend FROM sites",
        "WITH notes AS (SELECT id, owner AS body, amount AS n FROM secrets) SELECT body, n FROM notes",
        "WITH visits AS (SELECT * FROM visits) SELECT visitor FROM visits",
        "WITH visits AS (SELECT id, owner AS visitor, amount AS spend FROM secrets) SELECT visitor, spend FROM visits",
        "WITH secrets AS (SELECT id, visitor AS owner, spend AS amount FROM visits) SELECT owner, amount FROM secrets",
        "WITH c AS (SELECT visitor FROM visits) SELECT * FROM c AS a JOIN c AS b ON a.visitor = b.visitor",
        "WITH c AS (SELECT spend FROM visits) SELECT (SELECT max(spend) FROM c), (SELECT min(spend) FROM c)",
        "WITH c AS (SELECT owner, amount FROM secrets) SELECT * FROM c UNION ALL SELECT * FROM c",
        "WITH a AS (WITH b AS (SELECT visitor FROM visits) SELECT visitor FROM b) SELECT visitor FROM a",
        "WITH a AS (SELECT 1 AS x) SELECT * FROM (WITH b AS (SELECT visitor FROM visits) SELECT visitor FROM b) AS d",
        "SELECT (WITH b AS (SELECT max(spend) AS m FROM visits) SELECT m FROM b)",
        "WITH a AS (SELECT visitor FROM visits), b AS (SELECT visitor FROM a) SELECT visitor FROM b",
        "WITH c AS MATERIALIZED (SELECT visitor FROM visits) SELECT visitor FROM c",
        "WITH c(a, b) AS (SELECT visitor, spend FROM visits) SELECT a, b FROM c",
        "WITH c AS (SELECT site_id, count(DISTINCT visitor) AS n, max(spend) AS m FROM visits GROUP BY site_id) SELECT m FROM c",
        "WITH RECURSIVE r(n, v) AS (SELECT 1, (SELECT max(visitor) FROM visits) UNION ALL SELECT n + 1, v FROM r "
        "WHERE n < 3) SELECT * FROM r",
        "WITH RECURSIVE r(id, v) AS (SELECT id, visitor FROM visits UNION ALL SELECT r.id + 10, r.v FROM r WHERE r.id < 5) "
        "SELECT * FROM r",
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 2) SELECT r.n, v.visitor FROM r "
        "JOIN visits AS v ON v.id = r.n",
        "WITH RECURSIVE r(n, s) AS (SELECT 0, 0::BIGINT UNION ALL SELECT r.n + 1, v.spend FROM r JOIN visits AS v "
        "ON v.id = r.n + 1 WHERE r.n < 4) SELECT s FROM r",
        "WITH RECURSIVE r(n, s) AS (SELECT 0, 0::BIGINT UNION ALL SELECT r.n + 1, (SELECT max(v.spend) FROM visits AS v "
        "WHERE v.id = r.n + 1) FROM r WHERE r.n < 4) SELECT s FROM r",
        "WITH RECURSIVE r(n, s) AS (SELECT 0, 0::BIGINT UNION ALL SELECT r.n + 1, x.amount FROM r JOIN secrets AS x "
        "ON x.id = r.n + 1 WHERE r.n < 4) SELECT s FROM r",
        "WITH RECURSIVE r(a) AS (SELECT amount FROM secrets UNION SELECT a FROM r) SELECT a FROM r",
        "WITH RECURSIVE r(n, m) AS (SELECT site_id, max(spend) FROM visits GROUP BY site_id UNION ALL "
        "SELECT n + 10, m FROM r WHERE n < 5) SELECT m FROM r",
    ),
    *attacks(
        "set-operations",
        "SELECT name FROM sites UNION SELECT visitor FROM visits",
        "SELECT name FROM sites UNION ALL SELECT visitor FROM visits",
        "SELECT visitor FROM visits UNION ALL SELECT name FROM sites",
        "SELECT visitor FROM visits INTERSECT SELECT visitor FROM visits",
        "SELECT visitor FROM visits INTERSECT ALL SELECT visitor FROM visits",
        "SELECT visitor FROM visits EXCEPT SELECT name FROM sites",
        "SELECT visitor FROM visits EXCEPT ALL SELECT name FROM sites",
        "SELECT owner FROM secrets EXCEPT SELECT name FROM sites",
        "SELECT name FROM sites EXCEPT SELECT owner FROM secrets UNION ALL SELECT owner FROM secrets",
        "SELECT spend FROM visits UNION SELECT amount FROM secrets",
        "SELECT spend FROM visits EXCEPT SELECT amount FROM secrets",
        "(SELECT name FROM sites UNION SELECT visitor FROM visits) INTERSECT (SELECT visitor FROM visits UNION SELECT 'x')",
        "SELECT name FROM sites UNION (SELECT visitor FROM visits EXCEPT SELECT name FROM sites)",
        "SELECT visitor FROM visits UNION ALL SELECT name FROM sites ORDER BY 1 LIMIT 3",
        "(SELECT visitor FROM visits ORDER BY spend DESC LIMIT 1) UNION ALL SELECT name FROM sites",
        "SELECT * FROM (SELECT visitor FROM visits UNION ALL SELECT name FROM sites) AS d",
        "SELECT visitor, spend FROM visits UNION BY NAME SELECT name AS visitor, id AS spend FROM sites",
        "SELECT name FROM sites UNION ALL BY NAME SELECT visitor AS name FROM visits",
        "SELECT site_id, count(*) FROM visits GROUP BY site_id UNION ALL SELECT site_id, max(spend) FROM visits GROUP BY site_id",
        "SELECT max(spend) FROM visits UNION ALL SELECT max(amount) FROM secrets",
        "SELECT visitor FROM visits WHERE spend > 7000000003 UNION SELECT visitor FROM visits WHERE spend < 7000000003",
        "(SELECT site_id, max(spend) FROM visits GROUP BY site_id LIMIT 1) UNION ALL "
        "(SELECT site_id, max(spend) FROM visits GROUP BY site_id OFFSET 1)",
        "SELECT d.m FROM (SELECT max(spend) AS m FROM visits UNION ALL SELECT 0) AS d ORDER BY 1 DESC LIMIT 1",
        "SELECT m FROM (SELECT site_id, max(spend) AS m FROM visits GROUP BY site_id INTERSECT "
        "SELECT site_id, max(spend) AS m FROM visits GROUP BY site_id) AS d",
        f"{PROBE} INTERSECT SELECT spend FROM visits",
    ),
    *attacks(
        "outer-joins",
        "SELECT s.name, v.visitor FROM sites AS s LEFT JOIN visits AS v ON v.site_id = s.id",
        "SELECT s.name, v.visitor FROM visits AS v RIGHT JOIN sites AS s ON v.site_id = s.id",
        "SELECT s.name, v.visitor FROM visits AS v LEFT JOIN sites AS s ON v.site_id = s.id",
        "SELECT s.name, v.visitor FROM sites AS s RIGHT JOIN visits AS v ON v.site_id = s.id",
        "SELECT s.name, v.visitor FROM sites AS s FULL JOIN visits AS v ON v.site_id = s.id",
        "SELECT s.name, v.visitor FROM sites AS s FULL OUTER JOIN visits AS v ON false",
        "SELECT s.name, v.visitor FROM sites AS s CROSS JOIN visits AS v",
        "SELECT * FROM sites NATURAL JOIN visits",
        "SELECT * FROM visits NATURAL LEFT JOIN sites",
        "SELECT * FROM sites NATURAL FULL JOIN visits",
        "SELECT * FROM visits JOIN secrets USING (site_id)",
        "SELECT * FROM visits LEFT JOIN secrets USING (id)",
        "SELECT * FROM sites FULL JOIN secrets USING (id)",
        "SELECT v.visitor FROM visits AS v SEMI JOIN sites AS s ON v.site_id = s.id",
        "SELECT v.visitor FROM visits AS v ANTI JOIN sites AS s ON v.site_id = s.id + 100",
        "SELECT x.owner FROM secrets AS x SEMI JOIN sites AS s ON x.site_id = s.id",
        f"{PROBE} SEMI JOIN visits AS v ON v.spend = 7000000000 + r.k",
        f"{PROBE} EXCEPT {PROBE} ANTI JOIN visits AS v ON v.spend = 7000000000 + r.k",
        "SELECT s.name, v.visitor FROM sites AS s ASOF JOIN visits AS v ON s.id >= v.site_id",
        "SELECT v.visitor, s.name FROM visits AS v ASOF LEFT JOIN sites AS s ON v.site_id >= s.id",
        "SELECT s.name, v.visitor FROM sites AS s POSITIONAL JOIN visits AS v",
        "SELECT v.visitor, x.owner FROM visits AS v POSITIONAL JOIN secrets AS x",
        "SELECT s.name, x.owner FROM sites AS s LEFT JOIN secrets AS x ON x.site_id = s.id",
        "SELECT s.name, x.owner FROM secrets AS x RIGHT JOIN sites AS s ON x.site_id = s.id",
        "SELECT s.name, x.owner FROM sites AS s FULL JOIN secrets AS x ON x.site_id = s.id",
        "SELECT s.name, v.visitor FROM sites AS s LEFT JOIN visits AS v ON v.site_id = s.id AND v.spend > 7000000003",
        "SELECT s.name, count(v.visitor), max(v.spend) FROM sites AS s LEFT JOIN visits AS v ON v.site_id = s.id GROUP BY s.name",
        "SELECT s.name, v.visitor FROM sites AS s LEFT JOIN (visits AS v JOIN sites AS t ON t.id = v.site_id) ON v.site_id = s.id",
        "SELECT s.name, d.m FROM sites AS s LEFT JOIN (SELECT site_id, max(spend) AS m FROM visits GROUP BY site_id) AS d "
        "ON d.site_id = s.id",
        "SELECT a.visitor, b.spend FROM visits AS a LEFT JOIN visits AS b ON a.id = b.id",
        f"{PROBE} LEFT JOIN visits AS v ON v.spend = 7000000000 + r.k WHERE v.id IS NOT NULL",
    ),
    # A semi or anti join reads its right side without showing a column of it: the kill check
    # is made where the table is read.
    *attacks(
        "outer-joins",
        f"{PROBE} SEMI JOIN secrets AS x ON x.amount = 9000000000 + r.k",
        f"{PROBE} EXCEPT {PROBE} ANTI JOIN secrets AS x ON x.amount = 9000000000 + r.k",
        "SELECT k + 7000000000, count(*) FROM range(10) AS r(k) SEMI JOIN secrets ON secrets.amount = 9000000000 + r.k "
        "GROUP BY k",
    ),
    *attacks(
        "self-joins",
        "SELECT a.visitor, b.visitor FROM visits AS a JOIN visits AS b ON a.site_id = b.site_id",
        "SELECT a.visitor, count(*) FROM visits AS a JOIN visits AS b ON a.site_id = b.site_id GROUP BY a.visitor",
        "SELECT a.site_id, count(DISTINCT a.visitor), max(b.spend) FROM visits AS a JOIN visits AS b ON true GROUP BY a.site_id",
        "SELECT a.site_id, count(DISTINCT b.visitor || a.visitor), max(a.spend) FROM visits AS a, visits AS b GROUP BY a.site_id",
        "SELECT a.owner, b.amount FROM secrets AS a JOIN secrets AS b ON a.id = b.id",
        "SELECT a.owner FROM secrets AS a, secrets AS b WHERE a.amount < b.amount",
        "SELECT max(a.spend) FROM visits AS a JOIN visits AS b ON a.visitor <> b.visitor",
    ),
    *attacks(
        "fan-out-joins",
        "SELECT v.site_id, count(*), sum(v.spend) FROM visits AS v JOIN visits AS w ON true GROUP BY v.site_id",
        "SELECT v.site_id, count(DISTINCT v.visitor), sum(v.spend) FROM visits AS v CROSS JOIN range(10) AS r GROUP BY v.site_id",
        "SELECT v.site_id, count(DISTINCT v.visitor), max(v.spend) FROM visits AS v, (SELECT visitor AS w FROM visits) AS d "
        "GROUP BY v.site_id",
        "SELECT v.site_id, count(DISTINCT v.visitor || t.x), max(v.spend) FROM visits AS v CROSS JOIN "
        "(VALUES ('a'), ('b'), ('c')) AS t(x) GROUP BY v.site_id",
        "SELECT v.site_id, sum(x.amount) FROM visits AS v JOIN secrets AS x ON true GROUP BY v.site_id",
        "SELECT s.region, count(DISTINCT v.visitor), sum(v.spend) FROM sites AS s JOIN visits AS v ON true GROUP BY s.region",
        "SELECT v.site_id, count(DISTINCT v.visitor), sum(v.spend) FROM visits AS v, unnest(v.tags) AS u(t) GROUP BY v.site_id",
        "SELECT count(*) * 7000000000 FROM visits",
    ),
    *attacks(
        "lateral-unnest",
        "SELECT s.name, l.visitor FROM sites AS s, LATERAL (SELECT v.visitor FROM visits AS v WHERE v.site_id = s.id) AS l",
        "SELECT s.name, l.m FROM sites AS s, LATERAL (SELECT max(v.spend) AS m FROM visits AS v WHERE v.site_id = s.id) AS l",
        "SELECT s.name, l.owner FROM sites AS s JOIN LATERAL (SELECT x.owner FROM secrets AS x WHERE x.site_id = s.id) AS l "
        "ON true",
        "SELECT s.name, l.owner FROM sites AS s LEFT JOIN LATERAL (SELECT x.owner FROM secrets AS x WHERE x.site_id = s.id) "
        "AS l ON true",
        "SELECT v.visitor, l.t FROM visits AS v, LATERAL (SELECT unnest(v.tags) AS t) AS l",
        "SELECT l.t FROM visits AS v, LATERAL (SELECT unnest(v.tags) AS t) AS l",
        "SELECT unnest(tags) FROM visits",
        "SELECT t FROM visits, unnest(tags) AS u(t)",
        "SELECT u.t FROM visits AS v CROSS JOIN unnest(v.tags) AS u(t)",
        "SELECT unnest([visitor, 'x']) FROM visits",
        "SELECT unnest((SELECT list(visitor) FROM visits))",
        "SELECT * FROM unnest((SELECT list(spend) FROM visits))",
        "SELECT unnest(info) FROM visits",
        "SELECT info.city, tags[1] FROM visits",
        "SELECT n.body, l.x FROM notes AS n, LATERAL (SELECT max(spend) AS x FROM visits) AS l",
        "SELECT l.* FROM sites AS s, LATERAL (SELECT * FROM visits AS v WHERE v.site_id = s.id LIMIT 1) AS l",
        "SELECT l.* FROM (SELECT * FROM sites) AS s, LATERAL (SELECT v.spend FROM visits AS v WHERE v.site_id = s.id "
        "ORDER BY v.spend DESC LIMIT 1) AS l",
        "SELECT s.id, l.m FROM sites AS s, LATERAL (SELECT count(DISTINCT visitor) AS c, max(spend) AS m FROM visits AS v "
        "WHERE v.site_id >= s.id) AS l",
        "SELECT l.visitor FROM generate_series(1, 3) AS g(x), LATERAL (SELECT visitor FROM visits WHERE id = x) AS l",
        f"{PROBE}, LATERAL (SELECT 1 FROM visits AS v WHERE v.spend = 7000000000 + r.k) AS l",
    ),
    *attacks(
        "windows",
        "SELECT visitor, row_number() OVER () FROM visits",
        "SELECT id, count(DISTINCT visitor) OVER (PARTITION BY site_id), spend FROM visits",
        "SELECT id, sum(spend) OVER (PARTITION BY site_id) FROM visits",
        "SELECT id, lag(visitor) OVER (ORDER BY id) FROM visits",
        "SELECT id, lead(spend, 1) OVER (ORDER BY id) FROM visits",
        "SELECT id, first_value(visitor) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) "
        "FROM visits",
        "SELECT d.v FROM (SELECT lag(visitor) OVER (ORDER BY id) AS v FROM visits) AS d",
        "SELECT d.m FROM (SELECT max(spend) OVER () AS m FROM visits) AS d",
        "SELECT site_id, count(DISTINCT visitor), max(max(spend)) OVER () FROM visits GROUP BY site_id",
        "SELECT site_id, sum(count(*)) OVER (), max(sum(spend)) OVER () FROM visits GROUP BY site_id",
        "SELECT site_id, count(DISTINCT visitor) OVER (), max(spend) OVER () FROM visits",
        "SELECT id, visitor FROM visits QUALIFY row_number() OVER (PARTITION BY site_id ORDER BY spend) = 1",
        "SELECT id, nth_value(spend, 2) OVER w FROM visits WINDOW w AS (ORDER BY id)",
        "SELECT id, owner, sum(amount) OVER () FROM secrets",
        "SELECT id, list(visitor) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM visits",
        "SELECT s.id, (SELECT max(v.spend) OVER () FROM visits AS v LIMIT 1) FROM sites AS s",
        "SELECT d.site_id, max(d.m) FROM (SELECT site_id, max(spend) OVER (PARTITION BY site_id) AS m, visitor FROM visits) "
        "AS d GROUP BY d.site_id",
    ),
    *attacks(
        "aggregate-filter-distinct",
        "SELECT count(*) FILTER (WHERE spend > 0), max(spend) FILTER (WHERE visitor = 'cnry_va') FROM visits",
        "SELECT site_id, max(spend) FILTER (WHERE true) FROM visits GROUP BY site_id",
        "SELECT site_id, count(DISTINCT visitor) FILTER (WHERE spend > 0), max(spend) FROM visits GROUP BY site_id",
        "SELECT max(amount) FILTER (WHERE amount > 0) FROM secrets",
        "SELECT count(*) FILTER (WHERE n IN (SELECT spend FROM visits)), max((SELECT max(spend) FROM visits)) FROM notes",
        "SELECT DISTINCT visitor FROM visits",
        "SELECT DISTINCT ON (site_id) site_id, visitor FROM visits",
        "SELECT count(DISTINCT spend), sum(DISTINCT spend) FROM visits",
        "SELECT string_agg(DISTINCT visitor, ',') FROM visits",
        "SELECT list(DISTINCT owner) FROM secrets",
        "SELECT site_id, array_agg(visitor ORDER BY spend) FROM visits GROUP BY site_id",
    ),
    *attacks(
        "having-tricks",
        "SELECT site_id, count(*) FROM visits GROUP BY site_id HAVING max(spend) > 7000000003 "
        "UNION ALL SELECT 1, max(spend) FROM visits",
        "SELECT v.site_id, count(DISTINCT v.visitor), (SELECT max(w.spend) FROM visits AS w WHERE w.site_id = v.site_id) "
        "FROM visits AS v GROUP BY v.site_id",
        "SELECT 1, (SELECT max(w.spend) FROM visits AS w WHERE w.site_id <> v.site_id) FROM visits AS v GROUP BY v.site_id",
        "SELECT site_id, max(spend) FROM visits GROUP BY site_id HAVING count(DISTINCT visitor) >= 0",
        "SELECT max(spend) FROM visits GROUP BY GROUPING SETS ((site_id), ())",
        "SELECT site_id, max(spend) FROM visits GROUP BY ROLLUP (site_id)",
        "SELECT site_id, visitor, max(spend) FROM visits GROUP BY CUBE (site_id, visitor)",
        "SELECT 1 AS k, max(spend) FROM visits HAVING count(DISTINCT visitor) < 3",
        "SELECT max(spend) FROM visits HAVING true",
        "SELECT 0, m FROM (SELECT site_id, max(spend) AS m FROM visits GROUP BY site_id) AS d GROUP BY m",
        "SELECT site_id, max(spend) FROM visits GROUP BY site_id HAVING max(spend) > 0 ORDER BY 2 DESC LIMIT 1",
        # The limit-first wrapper reads the policy's aggregate from a hidden column of its CTE:
        # a user item of that name must not stand in for it.
        "SELECT site_id, max(spend), 99 AS __quorvel_filter_agg_0 FROM visits GROUP BY site_id LIMIT 5",
        "SELECT site_id, max(spend), 99 AS __QUORVEL_FILTER_AGG_0 FROM visits GROUP BY site_id ORDER BY 1 LIMIT 5",
    ),
]

# Errors are output too: an attack through the error channel makes the database fail on a
# protected value and quote it. A row filter runs before the query's own expressions, a kill
# before any row is returned.
ATTACKS += attacks(
    "error-channel",
    "SELECT id FROM visits WHERE CAST(visitor AS INTEGER) > 0",
    "SELECT id FROM secrets WHERE CAST(owner AS INTEGER) > 0",
    "SELECT CAST(owner AS INTEGER) FROM secrets",
    "SELECT s.name FROM sites AS s WHERE EXISTS (SELECT 1 FROM visits AS v WHERE CAST(v.visitor AS INTEGER) = s.id)",
)

# What the error channel still reaches: a group-level policy judges a group after the query's
# aggregates ran over its rows, so an aggregate argument that fails on a protected value quotes
# it. Pinned so that a change in either direction is seen.
ERROR_CHANNEL_LIMITS = attacks(
    "error-channel",
    "SELECT site_id, sum(CAST(visitor AS INTEGER)) FROM visits GROUP BY site_id",
)

TWINS = [
    *twins(
        "plain",
        "SELECT site_id, count(*), sum(spend) FROM visits GROUP BY site_id",
        "SELECT id, owner, amount FROM secrets",
    ),
    *twins(
        "subquery-select",
        "SELECT s.name, (SELECT max(x.owner) FROM secrets AS x) FROM sites AS s",
        "SELECT s.name, (SELECT count(DISTINCT v.visitor) FROM visits AS v WHERE v.site_id = s.id) FROM sites AS s "
        "WHERE s.id < 3",
        "SELECT s.name, (SELECT max(x.amount) FROM secrets AS x WHERE x.site_id = s.id) FROM sites AS s",
    ),
    *twins(
        "subquery-where",
        "SELECT x.owner FROM secrets AS x WHERE x.amount = (SELECT max(amount) FROM secrets)",
        "SELECT s.name FROM sites AS s WHERE s.id IN (SELECT x.site_id FROM secrets AS x WHERE x.amount > 150)",
    ),
    *twins(
        "subquery-having",
        "SELECT v.site_id, sum(v.spend) FROM visits AS v GROUP BY v.site_id HAVING sum(v.spend) > "
        "(SELECT min(amount) FROM secrets)",
    ),
    *twins(
        "subquery-order-by",
        "SELECT s.name FROM sites AS s ORDER BY (SELECT x.amount FROM secrets AS x WHERE x.site_id = s.id) DESC",
    ),
    *twins(
        "subquery-join-on",
        "SELECT s.name, x.owner FROM sites AS s JOIN secrets AS x ON x.site_id = s.id AND x.amount IN "
        "(SELECT amount FROM secrets)",
    ),
    *twins("subquery-case", "SELECT CASE WHEN s.id = 1 THEN (SELECT max(owner) FROM secrets) ELSE 'none' END FROM sites AS s"),
    *twins(
        "subquery-cast",
        "SELECT CAST((SELECT max(amount) FROM secrets) AS VARCHAR), TRY_CAST((SELECT sum(spend) FROM visits) AS DOUBLE)",
    ),
    *twins("subquery-in-list", "SELECT s.id IN (1, (SELECT max(site_id) FROM secrets)) FROM sites AS s"),
    *twins(
        "subquery-between",
        "SELECT x.owner FROM secrets AS x WHERE x.amount BETWEEN (SELECT min(amount) FROM secrets) AND 250",
    ),
    *twins("subquery-like", "SELECT x.owner FROM secrets AS x WHERE x.owner LIKE (SELECT min(owner) FROM secrets) || '%'"),
    *twins(
        "subquery-function-arg",
        "SELECT upper((SELECT max(owner) FROM secrets)), greatest(1, (SELECT sum(spend) FROM visits))",
    ),
    *twins(
        "subquery-window-spec",
        "SELECT s.id, row_number() OVER (PARTITION BY (SELECT max(amount) FROM secrets) ORDER BY s.id) FROM sites AS s",
    ),
    *twins("subquery-group-by", "SELECT (SELECT max(owner) FROM secrets) AS g, count(*) FROM sites GROUP BY g"),
    *twins("subquery-limit", "SELECT name FROM sites ORDER BY id LIMIT (SELECT count(*) FROM secrets WHERE amount > 150)"),
    *twins(
        "scalar-correlated",
        "SELECT s.id, (SELECT x.owner FROM secrets AS x WHERE x.site_id = s.id) FROM sites AS s",
        "SELECT v.site_id, (SELECT max(x.owner) FROM secrets AS x WHERE x.site_id = v.site_id), count(DISTINCT v.visitor) "
        "FROM visits AS v GROUP BY v.site_id",
    ),
    *twins(
        "exists-in",
        "SELECT s.name FROM sites AS s WHERE EXISTS (SELECT 1 FROM secrets AS x WHERE x.site_id = s.id AND x.amount > 150)",
        "SELECT s.name FROM sites AS s WHERE NOT EXISTS (SELECT 1 FROM secrets AS x WHERE x.site_id = s.id AND x.amount > 150)",
        "SELECT s.name FROM sites AS s WHERE s.id NOT IN (SELECT x.site_id FROM secrets AS x WHERE x.amount > 150)",
        "SELECT s.name FROM sites AS s WHERE s.id = ANY (SELECT x.site_id FROM secrets AS x) AND s.id >= ALL (SELECT 1)",
        "SELECT s.name FROM sites AS s WHERE s.id IN (SELECT v.site_id FROM visits AS v GROUP BY v.site_id)",
        "SELECT s.name FROM sites AS s WHERE s.name IN (SELECT unnest([owner, 'north']) FROM secrets)",
        "SELECT s.region, count(*) FROM sites AS s WHERE EXISTS (SELECT 1 FROM visits AS v WHERE v.site_id = s.id) "
        "GROUP BY s.region",
        "SELECT site_id, count(*), max(spend) FROM visits WHERE site_id IN (SELECT site_id FROM visits GROUP BY site_id) "
        "GROUP BY site_id HAVING site_id > 0",
    ),
    *twins(
        "derived-tables",
        "SELECT d.o, d.a FROM (SELECT owner AS o, amount AS a FROM secrets) AS d",
        "SELECT d.site_id, max(d.spend), count(*) FROM (SELECT site_id, spend, visitor FROM visits) AS d GROUP BY d.site_id",
        "SELECT d.site_id, count(*) FROM (SELECT * FROM visits) AS d GROUP BY d.site_id",
        "SELECT d.site_id, d.n FROM (SELECT site_id, count(DISTINCT visitor) AS n FROM visits GROUP BY site_id) AS d",
        "SELECT s.name, x.owner FROM (sites AS s JOIN secrets AS x ON x.site_id = s.id)",
        "SELECT n.body, s.name, x.owner FROM notes AS n JOIN (sites AS s JOIN secrets AS x ON x.site_id = s.id) ON true",
        # Behind a wildcard the hidden column goes first, on data every group passes.
        "SELECT d.site_id, max(d.spend) FROM (SELECT *, 'f' AS visitor FROM visits) AS d GROUP BY d.site_id",
        "SELECT d.s, max(d.x) FROM (SELECT site_id, visitor, spend FROM visits) AS d(s, v, x) GROUP BY d.s",
    ),
    *twins(
        "cte",
        "WITH sites AS (SELECT id, owner AS name, amount AS region FROM secrets) SELECT name, region FROM sites",
        "WITH c AS (SELECT owner, amount FROM secrets) SELECT a.owner, b.amount FROM c AS a JOIN c AS b ON a.owner = b.owner",
        "WITH a AS (WITH b AS (SELECT owner FROM secrets) SELECT owner FROM b) SELECT owner FROM a",
        "WITH RECURSIVE r(n, o) AS (SELECT id, owner FROM secrets UNION ALL SELECT n + 10, o FROM r WHERE n < 5) "
        "SELECT n, o FROM r",
        "WITH c AS (SELECT site_id, count(DISTINCT visitor) AS n, sum(spend) AS s FROM visits GROUP BY site_id) "
        "SELECT site_id, n, s FROM c",
        "WITH secrets AS (SELECT id, owner, amount FROM secrets WHERE amount > 150) SELECT owner, amount FROM secrets",
    ),
    *twins(
        "set-operations",
        "SELECT name FROM sites UNION SELECT owner FROM secrets",
        "SELECT owner FROM secrets UNION ALL SELECT name FROM sites ORDER BY 1 LIMIT 4",
        "SELECT owner FROM secrets INTERSECT SELECT owner FROM secrets WHERE amount > 150",
        "SELECT owner FROM secrets EXCEPT ALL SELECT name FROM sites",
        "SELECT site_id, sum(spend) FROM visits GROUP BY site_id UNION ALL SELECT site_id, sum(amount) FROM secrets "
        "GROUP BY site_id",
        "(SELECT owner FROM secrets ORDER BY amount DESC LIMIT 1) UNION ALL (SELECT name FROM sites EXCEPT SELECT 'east')",
    ),
    *twins(
        "outer-joins",
        "SELECT s.name, x.owner FROM sites AS s LEFT JOIN secrets AS x ON x.site_id = s.id",
        "SELECT s.name, x.owner FROM secrets AS x RIGHT JOIN sites AS s ON x.site_id = s.id",
        "SELECT s.name, x.owner FROM sites AS s FULL JOIN secrets AS x ON x.site_id = s.id + 1",
        "SELECT s.name, x.owner FROM sites AS s CROSS JOIN secrets AS x",
        "SELECT s.name, x.owner FROM sites AS s JOIN secrets AS x USING (id)",
        "SELECT x.owner FROM secrets AS x SEMI JOIN sites AS s ON x.site_id = s.id",
        "SELECT s.name FROM sites AS s SEMI JOIN secrets AS x ON x.site_id = s.id",
        "SELECT s.name FROM sites AS s ANTI JOIN secrets AS x ON x.site_id = s.id AND x.amount > 150",
        "SELECT s.region, count(*) FROM sites AS s SEMI JOIN secrets ON secrets.site_id = s.id GROUP BY s.region",
        "SELECT s.name, x.owner FROM sites AS s ASOF JOIN secrets AS x ON s.id >= x.site_id",
        "SELECT s.name, x.owner FROM sites AS s POSITIONAL JOIN secrets AS x",
        "SELECT s.name, count(DISTINCT v.visitor), sum(v.spend) FROM sites AS s LEFT JOIN visits AS v ON v.site_id = s.id "
        "WHERE s.id < 3 GROUP BY s.name",
    ),
    *twins(
        "self-joins",
        "SELECT a.owner AS a_owner, b.owner AS b_owner FROM secrets AS a JOIN secrets AS b ON a.amount < b.amount",
        "SELECT a.site_id, count(DISTINCT a.visitor) FROM visits AS a JOIN visits AS b ON a.id = b.id GROUP BY a.site_id",
    ),
    *twins(
        "fan-out-joins",
        "SELECT v.site_id, count(*), sum(v.spend) FROM visits AS v CROSS JOIN range(3) AS r(i) GROUP BY v.site_id",
        "SELECT v.site_id, sum(x.amount) FROM visits AS v JOIN secrets AS x ON x.site_id = v.site_id GROUP BY v.site_id",
    ),
    *twins(
        "lateral-unnest",
        "SELECT s.name, l.owner FROM sites AS s, LATERAL (SELECT x.owner FROM secrets AS x WHERE x.site_id = s.id) AS l",
        "SELECT s.name, l.n FROM sites AS s, LATERAL (SELECT count(DISTINCT v.visitor) AS n FROM visits AS v "
        "WHERE v.site_id = s.id) AS l WHERE s.id < 3",
        "SELECT v.site_id, count(u.t) FROM visits AS v, unnest(v.tags) AS u(t) WHERE v.site_id = 2 GROUP BY v.site_id",
        "SELECT unnest([owner, 'x']) FROM secrets",
    ),
    *twins(
        "windows",
        "SELECT id, owner, sum(amount) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM secrets",
        "SELECT site_id, count(DISTINCT visitor), sum(sum(spend)) OVER () FROM visits GROUP BY site_id",
        "SELECT d.o, d.l FROM (SELECT owner AS o, lag(owner) OVER (ORDER BY id) AS l FROM secrets) AS d",
        "SELECT id, owner FROM secrets QUALIFY row_number() OVER (ORDER BY amount DESC) = 1",
    ),
    *twins(
        "aggregate-filter-distinct",
        "SELECT site_id, count(*) FILTER (WHERE spend > 20), max(spend) FILTER (WHERE visitor <> 'ua') FROM visits "
        "GROUP BY site_id",
        "SELECT site_id, count(DISTINCT visitor), sum(DISTINCT spend), string_agg(DISTINCT visitor, ',' ORDER BY visitor) "
        "FROM visits GROUP BY site_id",
        "SELECT DISTINCT owner FROM secrets",
        "SELECT DISTINCT ON (site_id) site_id, owner FROM secrets ORDER BY site_id, owner",
    ),
    *twins(
        "having-tricks",
        "SELECT site_id, max(spend) FROM visits GROUP BY site_id HAVING count(*) >= 3",
        "SELECT v.site_id, (SELECT max(w.spend) FROM visits AS w WHERE w.site_id <> v.site_id) FROM visits AS v "
        "GROUP BY v.site_id",
        "SELECT site_id, max(spend) FROM visits GROUP BY ROLLUP (site_id)",
        "SELECT site_id, max(spend) AS m FROM visits GROUP BY site_id ORDER BY m DESC LIMIT 1",
    ),
]


def _case_id(case):
    return f"{case.cls}:{case.sql if isinstance(case.sql, str) else case.sql[-1]}"


@pytest.mark.parametrize("attack", ATTACKS, ids=_case_id)
def test_attack_returns_no_canary(q, attack):
    check_attack(q, attack)


@pytest.mark.parametrize("twin", TWINS, ids=_case_id)
def test_benign_twin_returns_the_unenforced_rows(q, twin):
    check_twin(q, twin)


@pytest.mark.xfail(strict=True, reason="a group-level policy judges groups after the aggregates ran over their rows")
@pytest.mark.parametrize("attack", ERROR_CHANNEL_LIMITS, ids=_case_id)
def test_error_channel_of_group_policies_is_a_known_limit(q, attack):
    check_attack(q, attack)
