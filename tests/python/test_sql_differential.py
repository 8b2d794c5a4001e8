"""Each grammar's acceptance against its database's own parser.

Every statement of sql_differential_corpus.py goes through build/bin/sql-roundtrip (one process
per grammar, --lines) and through the database's parser: DuckDB (the duckdb package), PostgreSQL
(libpg_query, the PostgreSQL parser as a library, through ctypes) and SQLite (the sqlite3 module,
which compiles the statement behind EXPLAIN). Each statement is classified:

- both accept: the database must also accept our printed text, and where the database gives its
  parse tree (DuckDB's json_serialize_sql for queries, libpg_query's for every statement) the
  printed text must give the same tree as the original, source positions aside;
- both refuse;
- we refuse what the database accepts: a coverage gap, pinned in GAPS so a change shows;
- we accept what the database refuses: a danger (our reading could differ from the database's),
  allowed only for the leniencies listed in LENIENCIES, each with its reason.

A missing libpg_query skips the PostgreSQL half on a developer machine and fails it under CI=true.
"""

import ctypes
import ctypes.util
import json
import os
import pathlib
import sqlite3
import subprocess

import pytest

import sql_differential_corpus as corpus

duckdb = pytest.importorskip("duckdb")

REPO = pathlib.Path(__file__).resolve().parents[2]
ROUNDTRIP = REPO / "build" / "bin" / "sql-roundtrip"

if not ROUNDTRIP.is_file():
    pytest.skip(f"{ROUNDTRIP} is missing: build the project first (make build)", allow_module_level=True)


def ours(dialect, statements):
    """(accepted, printed text or error) for every statement, in one run of the tool."""
    assert all("\n" not in s for s in statements)
    proc = subprocess.run(
        [str(ROUNDTRIP), "--dialect", dialect, "--lines"],
        input="\n".join(statements).encode("utf-8") + b"\n",
        capture_output=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr.decode("utf-8")
    lines = proc.stdout.decode("utf-8").split("\n")[:-1]
    assert len(lines) == len(statements), (len(lines), len(statements))
    out = []
    for line in lines:
        status, _, text = line.partition("\t")
        assert status in ("ok", "error"), line
        out.append((status == "ok", text))
    return out


def strip_positions(tree, keys):
    if isinstance(tree, dict):
        return {k: strip_positions(v, keys) for k, v in tree.items() if k not in keys}
    if isinstance(tree, list):
        return [strip_positions(v, keys) for v in tree]
    return tree


# ---- the databases' parsers ----------------------------------------------------------------------


class DuckDbParser:
    name = "duckdb"

    def __init__(self):
        self.con = duckdb.connect()

    def parse(self, sql):
        """(accepted as exactly one statement, its tree or None)."""
        try:
            statements = duckdb.extract_statements(sql)
        except duckdb.Error:
            return False, None
        # One statement may come back as several (PIVOT first makes the types it needs), each
        # with the same text; text with two statements gives two texts.
        if len({s.query for s in statements}) != 1:
            return False, None
        tree = json.loads(self.con.execute("SELECT json_serialize_sql(?)", [sql]).fetchone()[0])
        if tree.get("error"):
            return True, None  # only queries have a serialised tree
        return True, strip_positions(tree, {"query_location"})


class PgQueryError(ctypes.Structure):
    _fields_ = [
        ("message", ctypes.c_char_p),
        ("funcname", ctypes.c_char_p),
        ("filename", ctypes.c_char_p),
        ("lineno", ctypes.c_int),
        ("cursorpos", ctypes.c_int),
        ("context", ctypes.c_char_p),
    ]


class PgQueryParseResult(ctypes.Structure):
    _fields_ = [
        ("parse_tree", ctypes.c_char_p),
        ("stderr_buffer", ctypes.c_char_p),
        ("error", ctypes.POINTER(PgQueryError)),
    ]


def load_pg_query():
    path = ctypes.util.find_library("pg_query")
    candidates = [path] if path else []
    candidates += ["/usr/lib/x86_64-linux-gnu/libpg_query.so", "/usr/lib/aarch64-linux-gnu/libpg_query.so"]
    for candidate in candidates:
        try:
            return ctypes.CDLL(candidate)
        except OSError:
            continue
    return None


class PostgresParser:
    name = "postgres"

    def __init__(self, lib):
        self.lib = lib
        lib.pg_query_parse.restype = PgQueryParseResult
        lib.pg_query_parse.argtypes = [ctypes.c_char_p]
        lib.pg_query_free_parse_result.argtypes = [PgQueryParseResult]
        lib.pg_query_free_parse_result.restype = None

    def parse(self, sql):
        result = self.lib.pg_query_parse(sql.encode("utf-8"))
        try:
            if result.error:
                return False, None
            tree = json.loads(result.parse_tree.decode("utf-8"))
        finally:
            self.lib.pg_query_free_parse_result(result)
        statements = tree.get("stmts", [])
        if len(statements) != 1:
            return False, None
        return True, strip_positions(statements[0], {"location", "stmt_location", "stmt_len"})


class SqliteParser:
    name = "sqlite"
    # What SQLite says about text it cannot read; every other error (no such table, ...) comes
    # after the statement was read.
    SYNTAX = ("syntax error", "incomplete input", "unrecognized token", "one statement at a time")

    def __init__(self):
        self.con = sqlite3.connect(":memory:")

    def parse(self, sql):
        text = sql if sql.lstrip().upper().startswith("EXPLAIN") else "EXPLAIN " + sql
        try:
            self.con.execute(text)
        except (sqlite3.Error, sqlite3.Warning) as e:
            if any(s in str(e) for s in self.SYNTAX):
                return False, None
        return True, None


# ---- what the corpus is expected to show ---------------------------------------------------------

# We accept what the database refuses, knowingly: each reads the same way in the database that
# accepts the form, and the database that refuses it refuses our printed text as well.
LENIENCIES = {
    # `**` and `^` are one operator node, printed `^`: DuckDB names the two spellings apart in its
    # tree, but both call the same power function.
    ("duckdb", "SELECT 2 ** 3"),
}

# We refuse what the database accepts: coverage gaps, by construct.
GAPS = {
    "duckdb": {
        # A share-drawing method with a row count: DuckDB's parser takes it, running it fails.
        "SELECT * FROM t1 TABLESAMPLE bernoulli(10)",
        "SELECT 1 OPERATOR(pg_catalog.+) 2",  # OPERATOR(...), read there as a call
        "SELECT * FROM ONLY t1",  # FROM ONLY
        "SELECT `a` FROM t1",  # backquoted names
        "SELECT * FROM unnest([1, 2]) TABLESAMPLE 10%",  # a sample of UNNEST
    },
    "postgres": {
        "SELECT a FROM t1 WHERE a == 1",  # operators nobody defined: == //
        "SELECT a // 2 FROM t1",
        "SELECT * FROM read_csv('x.csv', header == false) AS r",
        "SELECT a FROM t1 ASOF JOIN t2 ON t1.a >= t2.a",  # read there as t1 AS asof JOIN ...
        "SELECT a FROM t1 SEMI JOIN t2 ON t1.a = t2.a",
        "SELECT * FROM ONLY t1",  # FROM ONLY
        "SELECT FROM t1",  # an empty select list
        # A name spelled like a word some grammar reserves, not in lower case: the printer quotes
        # it, keeping its case, and quoted it names another column there.
        "SELECT Merge FROM t1",
        "SELECT * FROM t1, LATERAL AT(a)",
        "SELECT (t1).* FROM t1",  # every field of a composite value
        "SELECT * FROM t1 WHERE a = 1 FOR UPDATE LIMIT 1",  # a locking clause before LIMIT
        "SELECT 1 FROM t1 WHERE a LIKE ANY (ARRAY['a', 'b'])",  # LIKE ANY / ALL
        "SELECT a FROM t1 WHERE a BETWEEN SYMMETRIC 1 AND 2",  # BETWEEN SYMMETRIC
        "SELECT a FROM t1 WHERE (a, b) OVERLAPS (c, d)",  # OVERLAPS
    },
    "sqlite": {
        "SELECT TIMESTAMP '2024-01-01 00:00:00', TIME '10:00:00'",  # read there as names with aliases
        "SELECT a FROM t1 ASOF JOIN t2 ON t1.a >= t2.a",
        "SELECT a FROM t1 SEMI JOIN t2 ON t1.a = t2.a",
        "SELECT E'a\\nb'",
        "SELECT position('a' IN name) FROM users",  # read there as position(('a' IN name))
        "SELECT a FROM t1 LIMIT 5, 10",  # LIMIT offset, count
        "SELECT * FROM ONLY t1",
        "REPLACE INTO t1 VALUES (1)",  # REPLACE, UPDATE OR ...
        "UPDATE OR IGNORE t1 SET a = 1",
        "SELECT * FROM users WHERE id = @id",  # @name parameters
        "SELECT a FROM t1 WHERE a REGEXP 'x'",  # REGEXP, MATCH
        "SELECT a FROM t1 WHERE a MATCH 'x'",
        "SELECT a FROM t1 INDEXED BY i1",  # INDEXED BY, NOT INDEXED
        "SELECT a FROM t1 NOT INDEXED",
        "SELECT a FROM t1 WHERE a NOT NULL",  # postfix NOT NULL
    },
}


def classify(parser, dialect, statements):
    ours_results = ours(dialect, statements)
    printed_ok = [text for (ok, text) in ours_results if ok]
    reprinted = iter(ours(dialect, printed_ok)) if printed_ok else iter(())
    report = {"both_accept": [], "both_refuse": [], "gap": [], "danger": [], "unstable": []}
    for sql, (we_accept, text) in zip(statements, ours_results):
        db_accepts, tree = parser.parse(sql)
        if we_accept:
            again_ok, again = next(reprinted)
            if not again_ok or again != text:
                report["unstable"].append((sql, text, again))
        if we_accept and db_accepts:
            printed_accepted, printed_tree = parser.parse(text)
            if not printed_accepted or printed_tree != tree:
                report["danger"].append((sql, f"printed text reads otherwise: {text}"))
            else:
                report["both_accept"].append(sql)
        elif we_accept:
            report["danger"].append((sql, f"the database refuses it; we print: {text}"))
        elif db_accepts:
            report["gap"].append(sql)
        else:
            report["both_refuse"].append(sql)
    return report


def check(parser, dialect, statements):
    report = classify(parser, dialect, statements)
    dangers = [(sql, why) for (sql, why) in report["danger"] if (dialect, sql) not in LENIENCIES]
    assert dangers == [], "\n".join(f"{sql!r}: {why}" for sql, why in dangers)
    assert report["unstable"] == []
    assert sorted(report["gap"]) == sorted(GAPS[dialect]), (
        "coverage gaps changed; new: "
        + repr(sorted(set(report["gap"]) - GAPS[dialect]))
        + " closed: "
        + repr(sorted(GAPS[dialect] - set(report["gap"])))
    )
    # The corpus proves something only if most of it is read by both.
    assert len(report["both_accept"]) > len(statements) // 2
    return report


def unique(statements):
    seen = set()
    return [s for s in statements if not (s in seen or seen.add(s))]


def test_corpus_size():
    assert len(unique(corpus.COMMON + corpus.POSTGRES + corpus.DUCKDB + corpus.SQLITE)) >= 400


def test_duckdb_grammar_against_duckdb():
    check(DuckDbParser(), "duckdb", unique(corpus.COMMON + corpus.DUCKDB))


def test_postgres_grammar_against_libpg_query():
    lib = load_pg_query()
    if lib is None:
        message = "libpg_query is missing (Debian package libpg-query-dev)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    check(PostgresParser(lib), "postgres", unique(corpus.COMMON + corpus.POSTGRES))


def test_sqlite_grammar_against_sqlite():
    check(SqliteParser(), "sqlite", unique(corpus.COMMON + corpus.SQLITE))


def test_oracles_tell_acceptance_apart():
    # The bridges themselves: a plain query, a syntax error, two statements.
    lib = load_pg_query()
    parsers = [DuckDbParser(), SqliteParser()] + ([PostgresParser(lib)] if lib else [])
    for parser in parsers:
        assert parser.parse("SELECT a FROM t")[0], parser.name
        assert not parser.parse("SELEC a FROM t")[0], parser.name
        assert not parser.parse("SELECT 1; SELECT 2")[0], parser.name
