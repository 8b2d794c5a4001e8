#!/usr/bin/env bash
# Installs the system packages the C++ build needs, and the PostgreSQL 15 server programs the
# end-to-end tests start a throw-away cluster with. Idempotent: apt runs only
# when something is missing, and then `apt-get update` runs once first.
set -euo pipefail
pkgs=(ninja-build nlohmann-json3-dev libroaring-dev libabsl-dev
      libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
      libpg-query-dev  # PostgreSQL's parser: the differential test's oracle for that grammar
                       # and the syntax benchmark's anchor (bench/sql_syntax_anchor_bench.cc)
      postgresql-15)   # server programs for the end-to-end tests' throw-away cluster
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
