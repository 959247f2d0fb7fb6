#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (default 60), two at a time, at
# nice 19, in the fuzz build (preset "fuzz", Clang, build-fuzz/). New inputs
# go to build-fuzz/fuzz-corpus/<target>/; the committed seeds in
# tests/fuzz/corpus/<target>/ are only read. Crash inputs and logs land in
# build-fuzz/fuzz-runs/. Prints one line per target: edges covered, runs,
# executions per second, and whether it found a crash. Exit status 1 when a
# target crashed.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
all=(answer_reader_fuzz unpack_stream_fuzz wire_decoding_fuzz request_decoder_fuzz
     launch_params_fuzz file_time_fuzz)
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
  [ "$status" -ne 0 ] && verdict="CRASH (exit $status, see $runs/$target.log)"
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
  if [ ${#pids[@]} -eq 2 ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
