#!/usr/bin/env bash
# Plain copies: zqdd beside GNU dd with the same block size, to a file and to /dev/null.
# Usage: bench/copy.sh   (env: BENCH_DIR, BENCH_SIZE, BENCH_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq dd
ZQ=$(bench_zqdd)
SIZE=${BENCH_SIZE:-$((2 * 1024 * 1024 * 1024))}
DATA="$BENCH_DIR/data.bin"
bench_data "$DATA" "$SIZE"
OUT="$BENCH_OUT_DIR/out.bin"

bench_header
for bs in 64k 1M 2M; do
  bench_row "copy bs=$bs to /dev/null" \
    "$ZQ if=$DATA of=/dev/null bs=$bs status=none" \
    "dd if=$DATA of=/dev/null bs=$bs status=none"
  bench_row "copy bs=$bs to file" \
    "$ZQ if=$DATA of=$OUT bs=$bs status=none" \
    "dd if=$DATA of=$OUT bs=$bs status=none"
done
rm -f "$OUT"
