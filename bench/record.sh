#!/usr/bin/env bash
# The job record: a clean copy with record=FILE (and with map= and record= together) beside the
# same copy without it (the "peer" column is zqdd itself), to a file and to /dev/null.
# Usage: bench/record.sh   (env: BENCH_DIR, BENCH_SIZE, BENCH_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq
ZQ=$(bench_zqdd)
SIZE=${BENCH_SIZE:-$((2 * 1024 * 1024 * 1024))}
DATA="$BENCH_DIR/data.bin"
bench_data "$DATA" "$SIZE"
OUT="$BENCH_OUT_DIR/out.bin"
REC="$BENCH_OUT_DIR/rec.json"

bench_header
for bs in 1M 2M; do
  bench_row "record= bs=$bs to file" \
    "$ZQ if=$DATA of=$OUT bs=$bs status=none record=$REC" \
    "$ZQ if=$DATA of=$OUT bs=$bs status=none"
  bench_row "record= bs=$bs to /dev/null" \
    "$ZQ if=$DATA of=/dev/null bs=$bs status=none record=$REC" \
    "$ZQ if=$DATA of=/dev/null bs=$bs status=none"
done
MAP="$BENCH_OUT_DIR/map"
bench_row "map= record= bs=2M to file" \
  "$ZQ if=$DATA of=$OUT bs=2M status=none map=$MAP record=$REC" \
  "$ZQ if=$DATA of=$OUT bs=2M status=none" "sync; rm -f $MAP"
rm -f "$OUT" "$REC" "$MAP"
