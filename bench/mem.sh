#!/usr/bin/env bash
# Memory disks: copying the in-cache file into a mem disk beside GNU dd writing it to tmpfs,
# reading a mem disk beside dd reading /dev/zero, and the resident size a mem disk costs.
# Usage: bench/mem.sh   (env: BENCH_DIR, BENCH_OUT_DIR, BENCH_SIZE, BENCH_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq dd /usr/bin/time
ZQ=$(bench_zqdd)
SIZE=${BENCH_SIZE:-$((2 * 1024 * 1024 * 1024))}
DATA="$BENCH_DIR/data.bin"
bench_data "$DATA" "$SIZE"
OUT="$BENCH_OUT_DIR/out.bin"
MIB=$((1024 * 1024))

bench_header
bench_row "copy into mem disk bs=1M" \
  "$ZQ if=$DATA of=dev://umem_disk/?size=$SIZE bs=1M status=none" \
  "dd if=$DATA of=$OUT bs=1M status=none"
rm -f "$OUT"
bench_row "read mem disk bs=1M" \
  "$ZQ if=dev://umem_disk/?size=$SIZE of=/dev/null bs=1M status=none" \
  "dd if=/dev/zero of=/dev/null bs=1M count=$((SIZE / MIB)) status=none"

# Resident size: the same copy into /dev/null and into a mem disk; the growth is compared with
# its bound, 1.05 x the bytes written + 16 MiB (ratio below 1.0: within the bound).
base=$(/usr/bin/time -f %M "$ZQ" if="$DATA" of=/dev/null bs=1M status=none 2>&1 >/dev/null | tail -1)
mem=$(/usr/bin/time -f %M "$ZQ" if="$DATA" "of=dev://umem_disk/?size=$SIZE" bs=1M status=none 2>&1 >/dev/null | tail -1)
awk -v b="$base" -v m="$mem" -v s="$SIZE" 'BEGIN {
  g = (m - b) * 1024; bound = 1.05 * s + 16 * 1048576
  printf "%-28s %8.1fM %8.1fM %7.3f\n", "resident growth (bound)", g / 1048576, bound / 1048576, g / bound }'
