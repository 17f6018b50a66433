#!/usr/bin/env bash
# Runs one benchmark group (bench/<group>/) or all of them; each prints lines of the form
#   bench: <name> <value> <unit> (target <op> <value>)
# A group has a native program (bench_<group>, from its C++ sources) and/or browser benchmarks
# (bench/<group>/*.bench.mjs, run by node against the built program in Chromium).
# A group that fails to build or run prints its error and the others still run; the exit status
# then names the failure.
set -uo pipefail
build=${1:-build}
group=${2:-}
groups=()
if [[ -n "$group" ]]; then
  groups=("$group")
else
  for dir in bench/*/; do [[ -d "$dir" ]] && groups+=("$(basename "$dir")"); done
fi
binary=$(cd "$build" && pwd)/uvo-rudi
failed=()
for g in "${groups[@]}"; do
  if compgen -G "bench/$g/*.cpp" >/dev/null; then
    if ! log=$(cmake --build "$build" --target "bench_$g" 2>&1); then
      printf '%s\n' "$log" | tail -n 40 >&2
      echo "bench group $g: the build failed" >&2
      failed+=("$g")
      continue
    fi
    if ! "$build/bench_$g"; then
      echo "bench group $g: bench_$g failed" >&2
      failed+=("$g")
    fi
  fi
  for script in bench/"$g"/*.bench.mjs; do
    [[ -f "$script" ]] || continue
    if ! UVO_BINARY="$binary" node "$script"; then
      echo "bench group $g: $script failed" >&2
      failed+=("$g")
    fi
  done
done
if ((${#failed[@]})); then
  echo "failed bench groups: ${failed[*]}" >&2
  exit 1
fi
