#!/usr/bin/env python3
"""The differential oracle over fuzz inputs: every input file under the given directories goes
through each grammar's round trip (build/bin/sql-roundtrip) and through its database's own
parser (DuckDB, libpg_query, SQLite), classified as tests/python/test_sql_differential.py does.

Prints, per grammar, how many inputs both accept, both refuse, we refuse (coverage gaps) and
we accept while the database refuses or reads otherwise (dangers, each listed with the reason),
leaving out the leniencies that test lists. Exits 1 when a danger or an unstable print is found.

Inputs are single statements or short scripts as the fuzzer makes them: line breaks become
spaces (an input with a `--` comment, which a line break ends, is left out), and inputs that are
not UTF-8 or hold NUL bytes are left out, as are the lines libFuzzer cannot make readable.
"""

import argparse
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))

import test_sql_differential as differential  # noqa: E402


def read_inputs(directories, max_bytes):
    seen = set()
    for directory in directories:
        for path in sorted(pathlib.Path(directory).rglob("*")):
            if not path.is_file():
                continue
            data = path.read_bytes()
            if not data or len(data) > max_bytes or b"\0" in data:
                continue
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                continue
            if "--" in text:
                continue
            line = " ".join(text.replace("\r", " ").split("\n")).strip()
            if line and line not in seen:
                seen.add(line)
                yield line


def shorten(text, limit=160):
    return text if len(text) <= limit else text[:limit] + "..."


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("directories", nargs="+", help="directories of fuzz inputs (one input per file)")
    parser.add_argument("--max-bytes", type=int, default=4096)
    args = parser.parse_args()
    inputs = list(read_inputs(args.directories, args.max_bytes))
    print(f"{len(inputs)} inputs")
    oracles = [("duckdb", differential.DuckDbParser()), ("sqlite", differential.SqliteParser())]
    lib = differential.load_pg_query()
    if lib is None:
        print("postgres: libpg_query is missing (Debian package libpg-query-dev): not checked")
    else:
        oracles.append(("postgres", differential.PostgresParser(lib)))
    failed = False
    for dialect, oracle in oracles:
        report = differential.classify(oracle, dialect, inputs)
        dangers = [(sql, why) for sql, why in report["danger"] if (dialect, sql) not in differential.LENIENCIES]
        print(
            f"{dialect}: {len(report['both_accept'])} both accept, {len(report['both_refuse'])} both refuse, "
            f"{len(report['gap'])} gaps, {len(dangers)} dangers, {len(report['unstable'])} unstable"
        )
        for sql, why in dangers:
            print(f"  danger: {shorten(sql)!r}: {shorten(why)}")
        for sql, first, second in report["unstable"]:
            print(f"  unstable: {shorten(sql)!r}: {shorten(first)!r} then {shorten(second)!r}")
        failed = failed or bool(dangers) or bool(report["unstable"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
