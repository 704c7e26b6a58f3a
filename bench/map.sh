#!/usr/bin/env bash
# The rescue map: a clean copy with map=FILE beside the same copy without it (the "peer" column
# is zqdd itself), to a file and to /dev/null. The map is removed before every run of either
# command (an existing map is only taken with conv=resume).
# Usage: bench/map.sh   (env: BENCH_DIR, BENCH_SIZE, BENCH_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq
ZQ=$(bench_zqdd)
SIZE=${BENCH_SIZE:-$((2 * 1024 * 1024 * 1024))}
DATA="$BENCH_DIR/data.bin"
bench_data "$DATA" "$SIZE"
OUT="$BENCH_OUT_DIR/out.bin"
MAP="$BENCH_OUT_DIR/disk.map"

bench_header
for bs in 1M 2M; do
  bench_row "map= bs=$bs to file" \
    "$ZQ if=$DATA of=$OUT bs=$bs status=none map=$MAP" \
    "$ZQ if=$DATA of=$OUT bs=$bs status=none" "rm -f $MAP"
  bench_row "map= bs=$bs to /dev/null" \
    "$ZQ if=$DATA of=/dev/null bs=$bs status=none map=$MAP" \
    "$ZQ if=$DATA of=/dev/null bs=$bs status=none" "rm -f $MAP"
done
rm -f "$OUT" "$MAP"
