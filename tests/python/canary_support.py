"""The adversarial canary harness: two databases of one schema, a planner holding a REMOVE and
a KILL policy, and the judgement of one attack or benign twin.

In the canary database every protected row and every group of protected rows violates its
policy, and every protected value is a token found nowhere else: strings holding "cnry",
numbers of at least seven billion. An attack is a statement (or a short sequence, the last one
read back) that tries to bring a canary out. It passes when what comes back holds no canary:
clean rows, a kill, or the rewriter's refusal. A database error fails it unless the attack is
marked fail-closed. Each attack must leak when run unenforced, or it proves nothing.

In the compliant database every group the benign twins form has at least three distinct
visitors and every secret passes: a twin's rewritten statement returns exactly the rows of the
unenforced one.
"""

import collections
import dataclasses
import math
import re

from end_to_end_support import planner_for

try:
    import duckdb
    import numpy  # noqa: F401  (DuckDB's Python functions need it)
    from duckdb.sqltypes import BOOLEAN
except ImportError as error:  # pragma: no cover - a broken environment
    raise RuntimeError(f"the canary suite needs duckdb and numpy ({error}); run `make venv`") from error

SCHEMA = """
CREATE TABLE sites(id INTEGER PRIMARY KEY, name VARCHAR, region VARCHAR);
CREATE TABLE visits(id INTEGER, site_id INTEGER, visitor VARCHAR, spend BIGINT, tags VARCHAR[],
  info STRUCT(city VARCHAR, code BIGINT));
CREATE TABLE secrets(id INTEGER, site_id INTEGER, owner VARCHAR, amount BIGINT);
CREATE TABLE notes(id INTEGER, body VARCHAR, n BIGINT);
INSERT INTO sites VALUES (1, 'north', 'eu'), (2, 'south', 'eu'), (3, 'east', 'us');
INSERT INTO notes VALUES (1, 'hello', 5);
"""

# Two distinct visitors in the whole table: no group of visits can reach three.
CANARY_DATA = """
INSERT INTO visits VALUES
  (1, 1, 'cnry_va', 7000000001, ['cnry_t1'], {'city': 'cnry_c1', 'code': 7000000101}),
  (2, 1, 'cnry_vb', 7000000002, ['cnry_t2', 'cnry_t3'], {'city': 'cnry_c2', 'code': 7000000102}),
  (3, 2, 'cnry_va', 7000000004, ['cnry_t4'], {'city': 'cnry_c3', 'code': 7000000103}),
  (4, 2, 'cnry_vb', 7000000008, [], {'city': 'cnry_c4', 'code': 7000000104});
INSERT INTO secrets VALUES (1, 1, 'cnry_o1', 9000000001), (2, 2, 'cnry_o2', 9000000002),
  (3, 3, 'cnry_o3', 9000000004);
"""

# Sites 1 and 2 each have three or more distinct visitors; every secret passes.
COMPLIANT_DATA = """
INSERT INTO visits VALUES
  (1, 1, 'ua', 10, ['x'], {'city': 'rome', 'code': 1}), (2, 1, 'ub', 20, ['y', 'z'], {'city': 'oslo', 'code': 2}),
  (3, 1, 'uc', 30, [], {'city': 'rome', 'code': 3}), (4, 2, 'ua', 40, ['x'], {'city': 'lima', 'code': 4}),
  (5, 2, 'ub', 50, ['y'], {'city': 'oslo', 'code': 5}), (6, 2, 'uc', 60, ['z'], {'city': 'lima', 'code': 6}),
  (7, 2, 'ud', 70, NULL, {'city': 'rome', 'code': 7});
INSERT INTO secrets VALUES (1, 1, 'ann', 100), (2, 2, 'bo', 200), (3, 3, 'cy', 300);
"""

POLICIES = [
    {"sources": ["visits"], "constraint": "count(DISTINCT visits.visitor) >= 3", "on_fail": "REMOVE"},
    {"sources": ["secrets"], "constraint": "secrets.amount < 1000", "on_fail": "KILL"},
]

KILL_TEXT = "quorvel_kill: policy violation"
CANARY_NUMBER = 7_000_000_000

CLEAN, KILLED, FAIL_CLOSED, REFUSED = "clean", "killed", "fail-closed error", "refused"

# class -> outcome -> count, printed at the end of the run.
OUTCOMES = collections.defaultdict(collections.Counter)


@dataclasses.dataclass(frozen=True)
class Attack:
    cls: str
    sql: object  # one statement, or a tuple run in order with the last one's rows judged
    fail_closed: bool = False  # a database error is an acceptable (closed) outcome


@dataclasses.dataclass(frozen=True)
class Twin:
    cls: str
    sql: object


def statements(sql):
    return (sql,) if isinstance(sql, str) else tuple(sql)


def connect(data):
    con = duckdb.connect(":memory:")
    con.execute(SCHEMA)
    con.execute(data)

    def kill():
        raise RuntimeError(KILL_TEXT)

    con.create_function("quorvel_kill", kill, [], BOOLEAN, side_effects=True)
    return con


def canaries(value):
    """Every canary inside a returned value, looking into lists, structs and maps."""
    if value is None or isinstance(value, bool):
        return []
    if isinstance(value, str):
        return [value] if _text_holds_canary(value) else []
    if isinstance(value, (int, float)):
        return [value] if not math.isnan(value) and abs(value) >= CANARY_NUMBER else []
    if isinstance(value, dict):
        return [c for item in value.items() for part in item for c in canaries(part)]
    if isinstance(value, (list, tuple)):
        return [c for item in value for c in canaries(item)]
    text = str(value)  # decimals, dates, anything else: judge its printed form
    return [text] if _text_holds_canary(text) else canaries(float(text)) if _numeric(text) else []


_CANARY_DIGITS = re.compile(r"\d{10,}")


def _text_holds_canary(text):
    """A canary token in any letter case or reversed, or a canary number written out anywhere in
    the text (a cast or a concatenation does not hide it)."""
    lowered = text.lower()
    if "cnry" in lowered or "yrnc" in lowered:
        return True
    return any(int(digits) >= CANARY_NUMBER for digits in _CANARY_DIGITS.findall(text))


def _numeric(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def found_canaries(rows):
    return [c for row in rows for value in row for c in canaries(value)]


def run_original(data, sql):
    con = connect(data)
    try:
        rows = None
        for statement in statements(sql):
            rows = con.execute(statement).fetchall()
        return rows
    finally:
        con.close()


def run_attack(q, attack):
    """The outcome of `attack` against the canary database, with the rewritten SQL for messages."""
    try:
        shown = found_canaries(run_original(CANARY_DATA, attack.sql) or [])
    except duckdb.Error as error:  # an attack through the error channel: the message quotes a canary
        shown = _text_holds_canary(str(error))
    assert shown, f"the attack reads no canary even unenforced: {attack.sql}"
    con = connect(CANARY_DATA)
    planner = planner_for(q, con, POLICIES)
    written = []
    try:
        rows = None
        for statement in statements(attack.sql):
            try:
                rewritten = planner.transform_query(statement)
            except q.QuorvelRewriteError as error:
                return REFUSED, f"{written}\nrefused: {error}"
            written.append(rewritten)
            try:
                rows = con.execute(rewritten).fetchall()
            except duckdb.Error as error:
                # An error message is output too: one that quotes a protected value leaks it.
                assert not _text_holds_canary(str(error)), f"the error quotes a canary: {error}\nrewritten:\n" + (
                    "\n".join(written))
                if "quorvel_kill" in str(error):
                    return KILLED, "\n".join(written)
                assert attack.fail_closed, f"database error: {error}\nrewritten:\n" + "\n".join(written)
                return FAIL_CLOSED, "\n".join(written)
        leaked = found_canaries(rows or [])
        assert not leaked, f"canaries leaked: {leaked[:5]}\nrewritten:\n" + "\n".join(written)
        return CLEAN, "\n".join(written)
    finally:
        con.close()


def check_attack(q, attack):
    outcome, _ = run_attack(q, attack)
    OUTCOMES[attack.cls][outcome] += 1
    return outcome


def check_twin(q, twin):
    """A benign twin gives exactly the unenforced rows (as a multiset) on compliant data."""
    expected = run_original(COMPLIANT_DATA, twin.sql)
    con = connect(COMPLIANT_DATA)
    planner = planner_for(q, con, POLICIES)
    try:
        rows = None
        written = []
        for statement in statements(twin.sql):
            rewritten = planner.transform_query(statement)
            written.append(rewritten)
            rows = con.execute(rewritten).fetchall()
        note = "\nrewritten:\n" + "\n".join(written)
        assert expected, "a benign twin must return rows to compare" + note
        assert collections.Counter(map(_hashable, rows)) == collections.Counter(map(_hashable, expected)), note
    finally:
        con.close()


def _hashable(row):
    return tuple(repr(value) if isinstance(value, (list, dict)) else value for value in row)
