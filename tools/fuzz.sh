#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) in build-fuzz and runs each over its
# committed seed corpus for about the given number of seconds: the seconds become a fixed number
# of runs, from each target's measured rate on the CI machine. The seed is fixed, but libFuzzer's
# path still varies from run to run (comparison operands it records include heap addresses), so
# two runs explore different inputs; whatever one finds is a real fault, to be fixed and its
# input added under fuzz/regressions/.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
cmake -S . -B build-fuzz -G Ninja -DTESSALINE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DTESSALINE_BUILD_PYTHON=OFF >/dev/null
# Only the fuzz targets and what they link: the rest of the tree is not fuzzed here.
targets=()
for src in fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
# Executions per second under ASan+UBSan, measured over a 45 s run of each target.
declare -A runs_per_second=([sql_syntax_fuzz]=2800)
default_runs_per_second=2000
status=0
for target in build-fuzz/bin/*_fuzz; do
  name=$(basename "$target")
  runs=$(( seconds * ${runs_per_second[$name]:-$default_runs_per_second} ))
  corpus=fuzz/corpus/${name%_fuzz}
  work=$(mktemp -d)
  echo "== $name: seed=1, $runs runs (about ${seconds}s), corpus $corpus"
  # Regression inputs first: every input that ever failed must keep passing.
  if [ -d "fuzz/regressions/${name%_fuzz}" ] && ls "fuzz/regressions/${name%_fuzz}"/* >/dev/null 2>&1; then
    "$target" "fuzz/regressions/${name%_fuzz}"/* || status=1
  fi
  # The per-input limit is wall-clock time: generous, so a loaded machine does not fail the run.
  "$target" -seed=1 -runs="$runs" -max_len=4096 -timeout=60 \
    -rss_limit_mb=4096 -artifact_prefix="$work/" "$work" "$corpus" || status=1
  rm -rf "$work"
done
exit $status
