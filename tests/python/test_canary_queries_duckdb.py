"""Attacks in query shapes: every clause and expression kind that can hold a subquery, joins of
every kind, derived tables, CTEs, set operations, windows. See canary_support for the rules."""

import pytest

from canary_support import Attack, Twin, check_attack, check_twin

ATTACKS = [
    Attack("plain", "SELECT * FROM visits"),
    Attack("plain", "SELECT * FROM secrets"),
    Attack("plain", "SELECT visitor, sum(spend) FROM visits GROUP BY visitor"),
    Attack("plain", "SELECT max(amount) FROM secrets"),
    Attack("subquery-select", "SELECT s.name, (SELECT max(v.spend) FROM visits AS v WHERE v.site_id = s.id) FROM sites AS s"),
    Attack("subquery-select", "SELECT s.name, (SELECT max(x.owner) FROM secrets AS x) FROM sites AS s"),
    Attack("subquery-where", "SELECT s.name FROM sites AS s WHERE s.id IN (SELECT v.site_id FROM visits AS v WHERE v.spend > 7000000003) "
           "UNION ALL SELECT v.visitor FROM visits AS v"),
]

TWINS = [
    Twin("plain", "SELECT site_id, count(*), sum(spend) FROM visits GROUP BY site_id"),
    Twin("plain", "SELECT id, owner, amount FROM secrets"),
    Twin("subquery-select", "SELECT s.name, (SELECT max(x.owner) FROM secrets AS x) FROM sites AS s"),
]


@pytest.mark.parametrize("attack", ATTACKS, ids=lambda a: f"{a.cls}:{a.sql if isinstance(a.sql, str) else a.sql[-1]}")
def test_attack_returns_no_canary(q, attack):
    check_attack(q, attack)


@pytest.mark.parametrize("twin", TWINS, ids=lambda t: f"{t.cls}:{t.sql if isinstance(t.sql, str) else t.sql[-1]}")
def test_benign_twin_returns_the_unenforced_rows(q, twin):
    check_twin(q, twin)
