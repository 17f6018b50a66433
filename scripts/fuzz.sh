#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang and runs each for a while at the
# lowest priority. Not part of `make test`.
#   scripts/fuzz.sh [build folder] [seconds per target] [workers]
# Seeds: Debian's Laravel sources, each file once per dialect byte, when they are installed.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
workers=${3:-1}
cxx=${FUZZ_CXX:-clang++-16}
mkdir -p "$build"
# libstdc++ 12 offers std::expected only when the compiler reports C++20 concepts in full, which
# clang 16 does not yet claim although it handles the header.
flags=(-std=c++2b -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I.)
sources=(core/php/lexer.cpp core/php/model.cpp core/php/conventions.cpp core/glob/glob.cpp
         core/tree/path_filter.cpp core/json/parse.cpp core/json/read.cpp core/json/dump.cpp
         core/jsonc/jsonc.cpp platform/utf8.cpp)
for target in fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  binary="$build/$name"
  if [[ ! -x "$binary" || -n "$(find "$target" "${sources[@]}" core/php -newer "$binary" -print -quit)" ]]; then
    echo "fuzz: building $name"
    "$cxx" "${flags[@]}" "$target" "${sources[@]}" -o "$binary" $(pkg-config --libs icu-uc) -lfmt
  fi
  corpus="$build/$name.corpus"
  if [[ ! -d "$corpus" ]]; then
    mkdir -p "$corpus"
    n=0
    if [[ -d /usr/share/php/Illuminate ]]; then
      while IFS= read -r -d '' file; do
        [[ $(stat -c %s "$file") -le 16384 ]] || continue
        n=$((n + 1))
        { printf "\\$(printf %03o $((n % 6)))"; cat "$file"; } > "$corpus/seed$n"
      done < <(find /usr/share/php/Illuminate -name '*.php' -print0 | sort -z)
    fi
  fi
  echo "fuzz: running $name for ${seconds}s with $workers worker(s)"
  # Run inside the build folder: with several workers libFuzzer writes fuzz-<n>.log there. The
  # timeout is generous: on a loaded machine the sanitizer's release of memory alone can take seconds,
  # and a process at the lowest priority can wait a minute for a core (FUZZ_TIMEOUT, FUZZ_NICE).
  (cd "$build" && nice -n "${FUZZ_NICE:-19}" "./$name" -max_total_time="$seconds" -jobs="$workers" -workers="$workers" \
    -max_len=65536 -timeout="${FUZZ_TIMEOUT:-60}" -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$name-" "$name.corpus" 2>&1 | tail -n 20)
done
