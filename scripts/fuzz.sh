#!/usr/bin/env bash
# Builds the fuzz targets under fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into ${FUZZ_BUILD_DIR:-build-fuzz} and runs each
# one for the given number of seconds (default 10), starting from its seed
# corpus and every kept regression input. Exits non-zero when any target
# crashes, leaks or breaks one of its checks; the input is then kept under
# <build>/artifacts/<target>/.
#
#   scripts/fuzz.sh          short run, 10 s per target
#   scripts/fuzz.sh 600      long run
set -euo pipefail
seconds=${1:-10}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "$tool not found: install the packages in scripts/debian-packages.txt (scripts/setup.sh does)" >&2; exit 2; }
done

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$build" -j"$(nproc)" >&2

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
summary=()
for target in "$build"/bin/fuzz_*; do
  [[ -x "$target" ]] || continue
  name=$(basename "$target")
  seeds=$root/fuzz/corpus/$name
  regressions=$root/fuzz/regressions/$name
  # New inputs go to the build tree, never into the checked-in corpus.
  work=$build/corpus/$name
  artifacts=$build/artifacts/$name
  mkdir -p "$work" "$artifacts"
  dirs=("$work")
  [[ -d "$seeds" ]] && dirs+=("$seeds")
  [[ -d "$regressions" ]] && dirs+=("$regressions")
  dict=$root/fuzz/$name.dict
  [[ -f "$dict" ]] || dict=$root/fuzz/json.dict
  log=$build/$name.log
  echo "== $name: ${seconds}s" >&2
  # libFuzzer writes its own report to stderr; keep it in the log and show its
  # end when something went wrong.
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -use_value_profile=1 -dict="$dict" -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1; then
    runs=$(grep -Eo 'Done [0-9]+ runs' "$log" | tail -1 | grep -Eo '[0-9]+' || echo '?')
    summary+=("$name: $runs runs")
  else
    failed+=("$name")
    summary+=("$name: FAILED (log $log, input under $artifacts/)")
    tail -n 60 "$log" >&2
  fi
done

echo "Fuzzing, ${seconds}s per target:"
printf '  %s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi
