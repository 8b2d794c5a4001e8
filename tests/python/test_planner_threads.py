"""Planners under threads and on small thread stacks. Each scenario runs in a fresh interpreter
with faulthandler on, so a crash fails the test instead of killing pytest."""

import os
import pathlib
import subprocess
import sys
import textwrap

REPO = pathlib.Path(__file__).resolve().parents[2]

PRELUDE = textwrap.dedent(
    """
    import json, sys, threading, time
    import tessaline._quorvel as q

    CATALOG = json.dumps({"tables": {"orders": {"columns": ["id", "customer_id", "region", "status", "amount"]}}})
    CLOSED = {"sources": ["orders"], "constraint": "orders.status = 'closed'", "on_fail": "REMOVE"}
    SMALL = {"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "KILL"}

    def planner_with(*policies):
        planner = q.PyPlanner()
        planner.sync_catalog(CATALOG)
        planner.register_policy_specs(json.dumps(list(policies)))
        return planner
    """
)


def run(script, timeout=300):
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
    done = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", PRELUDE + textwrap.dedent(script)],
        capture_output=True, text=True, timeout=timeout, env=env,
    )
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_deterministic_conflict_between_threads():
    out = run(
        """
        planner = planner_with(CLOSED)
        entered, release = threading.Event(), threading.Event()
        results = {}

        class Waiting:
            def __len__(self):
                return 1
            def __getitem__(self, index):
                entered.set()
                release.wait(30)
                return "customers"

        def holder():
            results["deleted"] = planner.delete_policy(sources=Waiting())

        a = threading.Thread(target=holder)
        a.start()
        assert entered.wait(30)
        for name, call in [("transform", lambda: planner.transform_query("SELECT o.id FROM orders AS o")),
                           ("register", lambda: planner.register_policy_specs("[]"))]:
            try:
                call()
                results[name] = "no error"
            except RuntimeError as error:
                results[name] = str(error)
        release.set()
        a.join(30)
        print(results)
        assert results == {"transform": "Already mutably borrowed", "register": "Already borrowed", "deleted": False}
        assert planner.has_registered_policies()
        """
    )
    assert "Already mutably borrowed" in out


def test_stress_mixed_calls_leave_the_planner_as_it_was():
    run(
        """
        sys.setswitchinterval(1e-6)
        planner = planner_with(CLOSED, SMALL)
        REFERENCE = "SELECT o.id, o.amount FROM orders AS o WHERE o.region = 'eu'"
        before = planner.transform_query(REFERENCE)
        starting = planner.policies_json()
        EXTRA = json.dumps([{"sources": ["orders"], "constraint": "orders.id > 0", "on_fail": "REMOVE"}])
        unexpected = []

        class Yielding:
            def __len__(self):
                return 1
            def __getitem__(self, index):
                time.sleep(0)
                return "orders"

        def retry(call):
            for _ in range(10000):
                try:
                    return call()
                except RuntimeError as error:
                    if str(error) not in ("Already borrowed", "Already mutably borrowed"):
                        raise
                    time.sleep(0)
            raise AssertionError("never got the planner")

        def worker(n):
            try:
                for i in range(60):
                    retry(lambda: planner.transform_registered(REFERENCE, collect_stats=True))
                    retry(lambda: planner.transform_query(REFERENCE))
                    stats = retry(planner.last_rewrite_stats)
                    [getattr(stats, a) for a in dir(stats) if not a.startswith("_")]
                    [getattr(stats.timings, a) for a in dir(stats.timings) if not a.startswith("_")]
                    summary = retry(planner.last_statement_rewrite_summary)
                    [getattr(summary, a) for a in dir(summary) if not a.startswith("_")]
                    retry(planner.last_ui_followup_sql)
                    retry(lambda: planner.explain_rewrite_registered(REFERENCE))
                    retry(planner.policies_json)
                    if n % 2 == 0:
                        retry(lambda: planner.register_policy_specs(EXTRA))
                        assert retry(lambda: planner.delete_policy(sources=Yielding(), constraint="orders.id > 0"))
            except BaseException as error:
                unexpected.append(repr(error))

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert unexpected == [], unexpected
        assert planner.policies_json() == starting
        assert planner.transform_query(REFERENCE) == before
        """,
        timeout=600,
    )


def test_deep_statements_on_one_mebibyte_thread_stacks():
    # At the parser's limits each statement either rewrites or is refused with an error; just
    # inside them (long chains, the deepest nesting it accepts) the rewrite must succeed.
    out = run(
        """
        planner = planner_with(CLOSED)

        def chain(op, n):
            return "SELECT o.id FROM orders AS o WHERE " + op.join(["o.id = 1"] * n)

        def nested(depth):
            sql = "SELECT o.id FROM orders AS o"
            for _ in range(depth):
                sql = f"SELECT d.id FROM ({sql}) AS d"
            return sql

        at_limits = [chain(" AND ", 100000), chain(" OR ", 100000), nested(50)]
        inside = [chain(" AND ", 49000), chain(" OR ", 49000), nested(20)]
        outcomes = []

        def attempt(sql):
            try:
                rewritten = planner.transform_registered(sql)
                outcomes.append("sql" if "'closed'" in rewritten else "unenforced")
            except q.QuorvelRewriteError as error:
                outcomes.append("error")

        threading.stack_size(1 << 20)
        for sql in at_limits + inside:
            t = threading.Thread(target=attempt, args=(sql,))
            t.start()
            t.join()
        print(outcomes)
        assert len(outcomes) == 6 and "unenforced" not in outcomes
        assert outcomes[3:] == ["sql", "sql", "sql"]
        """,
        timeout=600,
    )
    assert "sql" in out
