"""PyPlanner.transform_query timed through Python against the C++ rewrite of the same statement.

Runs build/bin/rewrite_bench for BM_RewriteQ5 (JSON output, several repetitions, medians), then
times the Python call over the same inputs from bench/data, and prints per statement the C++
time, the Python time and their ratio. Targets:
  (a) TPC-H Q5 under the TPC-H policies: Python <= 1.2 x C++ (exit status 1 above it);
  (b) no policy: a 100 KB statement costs within 2 x of Q5 (nothing is parsed or copied).
"""

import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
DATA = REPO / "bench" / "data"
sys.path.insert(0, str(REPO / "python"))

from tessaline import _quorvel as quorvel  # noqa: E402

REPETITIONS = 7
TARGET_Q5 = 1.2
TARGET_ZERO = 2.0


def cpp_median_ns(bench):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(
            [str(bench), "--benchmark_filter=^BM_RewriteQ5/", f"--benchmark_out={out.name}",
             "--benchmark_out_format=json"],
            check=True, stdout=subprocess.DEVNULL,
        )
        report = json.load(open(out.name))
    for run in report["benchmarks"]:
        if run.get("aggregate_name") == "median":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
            return run["cpu_time"] * scale
    raise SystemExit("rewrite_bench reported no median for BM_RewriteQ5")


def python_median_ns(call, arg):
    # Calibrate a batch of about 50 ms, then take the median of REPETITIONS batches.
    n = 1
    while True:
        start = time.process_time_ns()
        for _ in range(n):
            call(arg)
        if time.process_time_ns() - start > 50_000_000 or n >= 1 << 22:
            break
        n *= 2
    samples = []
    for _ in range(REPETITIONS):
        start = time.process_time_ns()
        for _ in range(n):
            call(arg)
        samples.append((time.process_time_ns() - start) / n)
    return statistics.median(samples)


def main():
    bench = REPO / "build" / "bin" / "rewrite_bench"
    q5 = (DATA / "tpch_q5.sql").read_text().strip()
    planner = quorvel.PyPlanner()
    planner.sync_catalog((DATA / "tpch_catalog.json").read_text())
    planner.register_policy_specs((DATA / "tpch_policies.json").read_text())
    empty = quorvel.PyPlanner()
    big = "SELECT " + ", ".join(f"t.column_{i:06d}" for i in range(5900)) + " FROM t"  # about 100 KB

    cpp = cpp_median_ns(bench)
    py_q5 = python_median_ns(planner.transform_query, q5)
    zero_q5 = python_median_ns(empty.transform_query, q5)
    zero_big = python_median_ns(empty.transform_query, big)

    print(f"{'statement':<34}{'C++ ns':>12}{'Python ns':>12}{'ratio':>8}  target")
    ratio_q5 = py_q5 / cpp
    print(f"{'(a) Q5, TPC-H policies':<34}{cpp:>12.0f}{py_q5:>12.0f}{ratio_q5:>8.3f}  <= {TARGET_Q5}")
    ratio_zero = zero_big / zero_q5
    print(f"{'(b) no policy, Q5 (510 B)':<34}{'-':>12}{zero_q5:>12.0f}")
    print(f"{f'(b) no policy, {len(big) // 1000} KB':<34}{'-':>12}{zero_big:>12.0f}{ratio_zero:>8.3f}  "
          f"<= {TARGET_ZERO} x the Q5 call")
    failed = ratio_q5 > TARGET_Q5 or ratio_zero > TARGET_ZERO
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
