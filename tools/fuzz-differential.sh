#!/usr/bin/env bash
# The longer differential job (not in CI): the syntax fuzz target, built as tools/fuzz.sh builds
# it, explores from the committed seeds for about the given number of seconds, and every input it
# keeps, with the seeds and the regressions, goes through the differential oracle
# (tools/fuzz_differential.py): our reading of each grammar against its database's own parser.
set -euo pipefail
seconds=${1:-600}
cd "$(dirname "$0")/.."
cmake -S . -B build-fuzz -G Ninja -DTESSALINE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DTESSALINE_BUILD_PYTHON=OFF >/dev/null
cmake --build build-fuzz -j "${JOBS:-$(nproc)}" --target sql_syntax_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/found"
# The runs from the rate tools/fuzz.sh measured; the inputs libFuzzer keeps land in found/.
build-fuzz/bin/sql_syntax_fuzz -seed=1 -runs=$(( seconds * 2800 )) -max_len=4096 -timeout=60 \
  -rss_limit_mb=4096 -artifact_prefix="$work/" "$work/found" fuzz/corpus/sql_syntax
.venv/bin/python tools/fuzz_differential.py "$work/found" fuzz/corpus/sql_syntax fuzz/regressions/sql_syntax
