#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer (under ASan and UBSan) and runs
# each for a bounded time, all at once, starting from its seed corpus. A crash
# leaves its input in build-fuzz/crashes/<target>/ and fails the run.
# Usage: tools/fuzz.sh [seconds per target, default 30]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
dir="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DQUENBRY_FUZZ=ON -DQUENBRY_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(cd "$top/tests/fuzz" && ls *_fuzz.cpp 2>/dev/null | sed 's/\.cpp$//')
[ -n "$targets" ] || { echo "fuzz: no targets"; exit 0; }
cmake --build "$dir" -j "$(nproc)" --target $targets

pids=()
for t in $targets; do
  name=${t%_fuzz}
  work="$dir/corpus/$name"; crashes="$dir/crashes/$name"
  mkdir -p "$work" "$crashes"
  seeds="$top/tests/fuzz/corpus/$name"
  ( "$dir/tests/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$crashes/" "$work" ${seeds:+$( [ -d "$seeds" ] && echo "$seeds")} \
      >"$dir/$t.log" 2>&1 ) &
  pids+=("$!:$t")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; t=${entry#*:}
  if wait "$pid"; then
    echo "fuzz: $t ok ($(grep -o "Done [0-9]* runs" "$dir/$t.log" | tail -1))"
  else
    echo "fuzz: $t FAILED; see $dir/$t.log and $dir/crashes/${t%_fuzz}/"
    tail -30 "$dir/$t.log"
    failed=1
  fi
done
exit $failed
