#!/usr/bin/env bash
# Runs fuzz targets in the fuzz build (preset "fuzz", Clang with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, build-fuzz/), at nice 19,
# FUZZ_JOBS at a time (default 2).
#
#   scripts/fuzz.sh [DURATION] [TARGET...]
#
# DURATION is per target: seconds ("90", "90s"), minutes ("30m") or hours
# ("2h"); default 60 s. Without targets, every target runs. Examples:
#   scripts/fuzz.sh 30m request_decoder_fuzz        one target for 30 minutes
#   FUZZ_JOBS=1 scripts/fuzz.sh 10m                 each target 10 minutes, in turn
#   nohup scripts/fuzz.sh 8h >fuzz.out 2>&1 &       overnight, every target
#
# Where things land:
#   build-fuzz/fuzz-corpus/<target>/   inputs that found new coverage; kept
#                                      between runs, so a run resumes where
#                                      the last one stopped. The committed
#                                      seeds in tests/fuzz/corpus/<target>/
#                                      are only read.
#   build-fuzz/fuzz-runs/<target>/     findings: crash-*, leak-*, timeout-*
#                                      and oom-* files, each the input that
#                                      failed
#   build-fuzz/fuzz-runs/<target>.log  libFuzzer's log with the report
# Reproduce a finding with build-fuzz/bin/<target> FILE; once mended, add the
# file to tests/fuzz/corpus/<target>/ so the smoke run in scripts/test.sh
# keeps trying it.
#
# Prints one line per target: duration, edges covered, runs, executions per
# second, and whether it found something. Exit status 1 when a target did.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-60}
shift || true
case $duration in
  *h) seconds=$((${duration%h} * 3600)) ;;
  *m) seconds=$((${duration%m} * 60)) ;;
  *s) seconds=${duration%s} ;;
  *) seconds=$duration ;;
esac
jobs=${FUZZ_JOBS:-2}
all=(answer_reader_fuzz unpack_stream_fuzz wire_decoding_fuzz request_decoder_fuzz
     server_config_fuzz launch_params_fuzz file_time_fuzz)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

cmake --preset fuzz >/dev/null
nice -n 19 cmake --build build-fuzz -j2 --target "${targets[@]}"
runs=build-fuzz/fuzz-runs
mkdir -p "$runs"

run_one() {
  local target=$1
  local scratch=build-fuzz/fuzz-corpus/$target
  mkdir -p "$scratch" "$runs/$target"
  local status=0
  nice -n 19 "build-fuzz/bin/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$runs/$target/" "$scratch" "tests/fuzz/corpus/$target" \
    >"$runs/$target.log" 2>&1 || status=$?
  local cov execs rate
  cov=$(grep -o 'cov: [0-9]*' "$runs/$target.log" | tail -1 | cut -d' ' -f2)
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$runs/$target.log" | grep -o '[0-9]*$')
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$runs/$target.log" | grep -o '[0-9]*$')
  local verdict="no crash"
  [ "$status" -ne 0 ] && verdict="FOUND (exit $status, see $runs/$target.log)"
  printf '%-22s %4ss  edges %-6s runs %-10s exec/s %-7s %s\n' \
    "$target" "$seconds" "${cov:-?}" "${execs:-?}" "${rate:-?}" "$verdict"
  [ "$status" -eq 0 ]
}

failed=0
pids=()
names=()
for target in "${targets[@]}"; do
  run_one "$target" &
  pids+=($!)
  names+=("$target")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
