#!/usr/bin/env bash
# Times `make test` the way CI runs it: a fresh clone of this checkout's HEAD in another folder,
# pinned to two cores, first with an empty compiler cache, then in a second clone (another folder
# again) with the cache the first run filled. Prints
#   bench: ci_cold_2core_min <minutes> min (target <= 40)
#   bench: ci_warm_2core_min <minutes> min (target <= 10)
# Both runs use temporary compiler and npm caches: the user's own are neither read nor touched.
# UVO_CI_CORES picks the cores (default 0,1); UVO_CI_KEEP=1 keeps the clones and logs.
# UVO_CI_WARM_FROM=<folder kept by an earlier run> measures only a warm run, with that run's caches
# (and keeps the folder); UVO_CI_REV=<commit> measures that commit instead of HEAD, e.g. the one
# whose cold run filled the cache.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cores=${UVO_CI_CORES:-0,1}
keep=${UVO_CI_KEEP:-}
warm_from=${UVO_CI_WARM_FROM:-}
if [[ -n "$warm_from" ]]; then
  [[ -d "$warm_from/ccache" ]] || { echo "ci-time: $warm_from holds no compiler cache" >&2; exit 2; }
  rm -rf "$warm_from/warm" "$warm_from/warm.log"
  work=$(cd "$warm_from" && pwd)
  keep=1
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/uvo-ci.XXXXXX")
fi
cleanup() { [[ -n "$keep" ]] && echo "ci-time: clones and logs kept in $work" || rm -rf "$work"; }
trap cleanup EXIT

# Both clones hold the same commit, whatever happens to the checkout meanwhile.
rev=$(git -C "$top" rev-parse "${UVO_CI_REV:-HEAD}")
if [[ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]]; then
  echo "ci-time: note: uncommitted changes are not measured; the clones hold ${rev:0:12} only"
fi

export CCACHE_DIR=$work/ccache
export CCACHE_MAXSIZE=20G
mkdir -p "$CCACHE_DIR"
# npm's download cache likewise: the cold run fetches the front end's packages from the registry.
export npm_config_cache=$work/npm

stat_of() { ccache --print-stats | awk -v k="$1" '$1 == k { print $2 }'; }

# The busy and idle clock ticks of the pinned cores, from /proc/stat: unlike `times`, this counts
# the work of processes that left the run's tree (servers that detach, a browser's helpers).
core_ticks() {
  awk -v list="$cores" '
    BEGIN { n = split(list, parts, ","); for (i = 1; i <= n; i++) {
      if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) want["cpu" c] = 1 } else want["cpu" parts[i]] = 1 } }
    $1 in want { busy += $2 + $3 + $4 + $7 + $8; idle += $5 + $6 }
    END { print busy, idle }' /proc/stat
}

# run <label> <target minutes>
run() {
  local label=$1 target=$2 dir=$work/$1 log=$work/$1.log
  git clone -q --no-checkout "$top" "$dir"
  git -C "$dir" checkout -q --detach "$rev"
  ccache -z >/dev/null
  echo "ci-time: $label run starts; load $(uptime | sed 's/.*load average: //')"
  local start end cpu ticks_before ticks_after
  ticks_before=$(core_ticks)
  start=$(date +%s.%N)
  # The CPU seconds of the run, from the shell's `times`: on a machine shared with other work, CPU
  # time over the core count estimates the run's time on two free cores.
  if ! cpu=$(cd "$dir" && taskset -c "$cores" make test JOBS=2 >"$log" 2>&1 && times); then
    keep=1
    echo "ci-time: make test failed in the $label run; the end of $log:"
    tail -n 40 "$log"
    exit 1
  fi
  end=$(date +%s.%N)
  ticks_after=$(core_ticks)
  local hits misses
  hits=$(( $(stat_of direct_cache_hit) + $(stat_of preprocessed_cache_hit) ))
  misses=$(stat_of cache_miss)
  echo "ci-time: $label run ends; load $(uptime | sed 's/.*load average: //');" \
       "compiler cache hits $hits of $((hits + misses))"
  # The warm run is a clone in another folder: nearly every compile must come from the cache.
  if [[ $label == warm ]] && (( (hits + misses) > 0 && hits * 100 < (hits + misses) * 95 )); then
    echo "ci-time: warning: the warm run took under 95% of its compiles from the cache;" \
         "objects of one folder are not serving a clone in another"
  fi
  echo "$cpu" | awk -v n="$(taskset -c "$cores" nproc)" '
    function sec(t,  m) { m = index(t, "m"); return substr(t, 1, m - 1) * 60 + substr(t, m + 1, length(t) - m - 1) }
    NR == 2 { printf "ci-time: CPU time %.1f min, over %d cores %.1f min\n", (sec($1) + sec($2)) / 60, n, (sec($1) + sec($2)) / 60 / n }'
  # Another program on the same cores counts as busy too: on cores kept for the run this is how
  # much of the wall time the cores worked.
  echo "$ticks_before $ticks_after" | awk '{ b = $3 - $1; i = $4 - $2; if (b + i > 0) printf "ci-time: the pinned cores were busy %.0f%% of the run\n", 100 * b / (b + i) }'
  awk -v s="$start" -v e="$end" -v l="$label" -v t="$target" \
    'BEGIN { printf "bench: ci_%s_2core_min %.1f min (target <= %s)\n", l, (e - s) / 60, t }'
}

[[ -n "$warm_from" ]] || run cold 40
run warm 10
