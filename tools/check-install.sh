#!/usr/bin/env bash
# Installs the package the way a user does (`pip install .`) into a scratch virtual environment
# outside the repository, then checks that the installed module imports and answers. Leaves
# nothing behind; safe to run any number of times.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-python3}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tessaline-install.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

echo "check-install: pip install . into a scratch venv (builds the C++ core, takes a few minutes)"
"$python" -m venv "$scratch/venv"
# In-tree build products are gitignored and scikit-build-core leaves them out of the wheel; the
# build itself runs in a temporary folder, so the working tree is not touched.
"$scratch/venv/bin/python" -m pip install -q --disable-pip-version-check "$repo" \
  >"$scratch/pip.log" 2>&1 || { cat "$scratch/pip.log"; exit 1; }

# Run from the scratch folder so the repository's own python/ cannot shadow the installed package.
cd "$scratch"
"$scratch/venv/bin/python" - <<'PY'
import json
import os

import tessaline
import tessaline._quorvel as q

site = os.path.dirname(os.path.dirname(q.__file__))
assert "site-packages" in site, q.__file__
policy = json.loads(q.parse_policy_to_json("SOURCES orders CONSTRAINT count(*) > 5 ON FAIL REMOVE"))
assert policy["Zvk"]["sources"] == ["orders"], policy
assert issubclass(tessaline.InvariantViolation, BaseException)

names = [n for n in vars(q) if not (n.startswith("__") and n.endswith("__"))]
assert names == [
    "PyPlanner", "PyRewriteStatsTimings", "PyRewriteStats", "PyStatementRewriteSummary",
    "QuorvelRewriteError", "parse_policy_to_json", "validate_constraint_expression_py",
    "normalize_policy_sources_py", "normalize_policy_source_aliases_py",
    "normalize_policy_dimensions_py", "normalize_policy_dimension_aliases_py",
    "normalize_policy_dimension_queries_py", "resolution_to_python_py",
], names
planner = q.PyPlanner()
planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": ["id", "status"]}}}))
planner.register_policy_specs(json.dumps(
    [{"sources": ["orders"], "constraint": "orders.status = 'closed'", "on_fail": "REMOVE"}]))
query = "SELECT o.id FROM orders AS o"
rewritten = planner.transform_query(query)
assert rewritten != query and "'closed'" in rewritten, rewritten
assert planner.last_rewrite_stats().total_policies >= 0
print("check-install: imported", q.__name__, "from", os.path.basename(q.__file__), "parsed a policy and rewrote a query")
PY
echo "check-install: ok"
