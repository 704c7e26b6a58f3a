#!/usr/bin/env bash
# ZQZ images: acquisition beside `lz4 --fast=17 --no-frame-crc` and beside ewfacquire with fast
# compression (time and output size of each), reading the image back to /dev/null, and image to
# image with and without pack transport (and beside dd copying the image file, the I/O floor).
# Usage: bench/zqz.sh   (env: BENCH_DIR, BENCH_SIZE, BENCH_RUNS, BENCH_EWF_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq lz4 ewfacquire
ZQ=$(bench_zqdd)
SIZE=${BENCH_SIZE:-$((2 * 1024 * 1024 * 1024))}
EWF_RUNS=${BENCH_EWF_RUNS:-1}  # ewfacquire takes half a minute per run on 2 GiB
DATA="$BENCH_DIR/data.bin"
bench_data "$DATA" "$SIZE"
OUT="$BENCH_DIR/zqz"
mkdir -p "$OUT"
IMG="$OUT/a.zqz"

# bench_pair NAME RUNS PREP_A CMD_A PREP_B CMD_B: one hyperfine run of both commands (each with
# its own preparation, untimed), printed like bench_row. Sets PAIR_A and PAIR_B (mean seconds).
bench_pair() {
  local name=$1 runs=$2 json
  json=$(mktemp)
  hyperfine --warmup 0 --runs "$runs" --export-json "$json" \
    --prepare "$3" "$4" --prepare "$5" "$6" >/dev/null
  local m
  m=($(bench_means "$json"))
  rm -f "$json"
  PAIR_A=${m[0]}
  PAIR_B=${m[1]}
  awk -v n="$name" -v a="$PAIR_A" -v b="$PAIR_B" \
    'BEGIN { printf "%-28s %9.3f %9.3f %7.3f\n", n, a, b, a / b }'
}

size_of() { stat -c %s "$1"; }
mbps() { awk -v s="$SIZE" -v t="$1" 'BEGIN { printf "%.0f MB/s", s / t / 1e6 }'; }

bench_header
# 1. Acquisition: zqdd into ZQZ beside lz4 compressing the same data to a file.
bench_pair "acquire zqz vs lz4 --fast=17" "$BENCH_RUNS" \
  "rm -f $IMG ${IMG}_off" "$ZQ if=$DATA of=$IMG bs=1M status=none" \
  "rm -f $OUT/a.lz4" "lz4 -q -f --fast=17 --no-frame-crc $DATA $OUT/a.lz4"
ZQZ_ACQ=$PAIR_A
LZ4_ACQ=$PAIR_B
# 2. Acquisition beside ewfacquire writing an E01 with fast compression (unattended, one segment).
bench_pair "acquire zqz vs ewfacquire" "$EWF_RUNS" \
  "rm -f $IMG ${IMG}_off" "$ZQ if=$DATA of=$IMG bs=1M status=none" \
  "rm -f $OUT/e.E01 $OUT/e.E02" \
  "ewfacquire -u -q -c fast -f encase6 -S 8589934592 -t $OUT/e $DATA"
EWF_ACQ=$PAIR_B
# 3. Reading back: the image to /dev/null beside lz4 decompressing to /dev/null.
bench_pair "read zqz vs lz4 -d" "$BENCH_RUNS" \
  "true" "$ZQ if=$IMG of=/dev/null bs=1M status=none" \
  "true" "lz4 -q -d -f $OUT/a.lz4 /dev/null"
# 4. Image to image: pack transport (stored blocks unchanged) beside decoding and compressing.
bench_pair "zqz->zqz pack vs no pack" "$BENCH_RUNS" \
  "rm -f $OUT/b.zqz $OUT/b.zqz_off" "$ZQ if=$IMG of=$OUT/b.zqz bs=1M status=none" \
  "rm -f $OUT/b.zqz $OUT/b.zqz_off" "$ZQ if=$IMG of=$OUT/b.zqz bs=1M status=none disable_pack_transport=1"
# 5. The floor of row 4: GNU dd copying the image file itself (the same bytes read and written).
bench_pair "zqz->zqz pack vs dd of file" "$BENCH_RUNS" \
  "rm -f $OUT/b.zqz $OUT/b.zqz_off" "$ZQ if=$IMG of=$OUT/b.zqz bs=1M status=none" \
  "rm -f $OUT/b.raw" "dd if=$IMG of=$OUT/b.raw bs=1M status=none"

echo
printf "%-12s %9s %14s %12s\n" "output" "time_s" "size_bytes" "rate"
printf "%-12s %9.3f %14s %12s\n" "zqz" "$ZQZ_ACQ" "$(size_of "$IMG")" "$(mbps "$ZQZ_ACQ")"
printf "%-12s %9.3f %14s %12s\n" "lz4" "$LZ4_ACQ" "$(size_of "$OUT/a.lz4")" "$(mbps "$LZ4_ACQ")"
printf "%-12s %9.3f %14s %12s\n" "E01" "$EWF_ACQ" "$(size_of "$OUT/e.E01")" "$(mbps "$EWF_ACQ")"
awk -v z="$ZQZ_ACQ" -v l="$LZ4_ACQ" -v e="$EWF_ACQ" 'BEGIN {
  printf "zqz speed / lz4 speed: %.2f (goal >= 0.8)\n", l / z
  printf "zqz speed / ewfacquire speed: %.1f (goal >= 10)\n", e / z }'
rm -rf "$OUT"
