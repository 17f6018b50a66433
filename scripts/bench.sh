#!/usr/bin/env bash
# Runs one benchmark group (bench/<group>/) or all of them; each prints lines of the form
#   bench: <name> <value> <unit> (target <op> <value>)
# A group has a native program (bench_<group>, from its C++ sources) and/or browser benchmarks
# (bench/<group>/*.bench.mjs, run by node against the built program in Chromium).
set -euo pipefail
build=${1:-build}
group=${2:-}
groups=()
if [[ -n "$group" ]]; then
  groups=("$group")
else
  for dir in bench/*/; do [[ -d "$dir" ]] && groups+=("$(basename "$dir")"); done
fi
binary=$(cd "$build" && pwd)/uvo-rudi
for g in "${groups[@]}"; do
  if compgen -G "bench/$g/*.cpp" >/dev/null; then
    cmake --build "$build" --target "bench_$g" >/dev/null
    "$build/bench_$g"
  fi
  for script in bench/"$g"/*.bench.mjs; do
    [[ -f "$script" ]] || continue
    UVO_BINARY="$binary" node "$script"
  done
done
