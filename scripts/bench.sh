#!/usr/bin/env bash
# Runs one benchmark group (bench/<group>/) or all of them; each prints lines of the form
#   bench: <name> <value> <unit> (target <op> <value>)
set -euo pipefail
build=${1:-build}
group=${2:-}
groups=()
if [[ -n "$group" ]]; then
  groups=("$group")
else
  for dir in bench/*/; do [[ -d "$dir" ]] && groups+=("$(basename "$dir")"); done
fi
for g in "${groups[@]}"; do
  cmake --build "$build" --target "bench_$g" >/dev/null
  "$build/bench_$g"
done
