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
print("check-install: imported", q.__name__, "from", os.path.basename(q.__file__), "and parsed a policy")
PY
echo "check-install: ok"
