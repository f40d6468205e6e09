#!/bin/sh
# Runs the libFuzzer targets of a fuzz build for a time budget each and fails when one finds a
# crash, a leak or a time-out. New inputs go to BUILD/fuzz-corpus/<name>/ (the seed corpus in
# fuzz/corpus/<name>/ is read, never written); a crashing input is written to
# BUILD/fuzz-crashes/<name>/ and named on the output: copy it into fuzz/corpus/<name>/, where the
# test suite replays it, and fix the fault.
#
#   scripts/fuzz.sh BUILD SECONDS [NAME...]      e.g. scripts/fuzz.sh build-fuzz 600 lsr7x
#
# BUILD is configured with -DTB_FUZZ=ON and clang (see the README); without NAMEs every target
# that fuzz/corpus/ has a corpus for is run.
set -eu
cd "$(dirname "$0")/.."
build=$1
seconds=$2
shift 2
if [ $# -eq 0 ]; then
  set -- $(ls fuzz/corpus)
fi
status=0
for name in "$@"; do
  exe=$build/fuzz/fuzz_$name
  if [ ! -x "$exe" ]; then
    echo "fuzz.sh: $exe is missing (cmake --build $build --target fuzz_all)" >&2
    exit 1
  fi
  work=$build/fuzz-corpus/$name
  crashes=$build/fuzz-crashes/$name
  mkdir -p "$work" "$crashes"
  log=$build/fuzz-$name.log
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz.sh: $name: ${seconds}s, ${runs:-?} runs, no crash"
  else
    echo "fuzz.sh: $name FAILED, see $log:" >&2
    grep -E 'ERROR|SUMMARY|Test unit written|fuzz_' "$log" | head -20 >&2
    status=1
  fi
done
exit $status
