#!/usr/bin/env bash
# Installs the system packages the C++ build needs. Idempotent: apt runs only
# when something is missing, and then `apt-get update` runs once first.
set -euo pipefail
pkgs=(ninja-build nlohmann-json3-dev libroaring-dev libabsl-dev
      libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
      libpg-query-dev)  # PostgreSQL's parser, the differential test's oracle for that grammar
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
