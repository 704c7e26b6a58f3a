#!/usr/bin/env bash
# Writing stream-optimized VMDK images: zqdd with pack_level=6 beside
# `qemu-img convert -O vmdk -o subformat=streamOptimized` (zlib's default level per grain), and
# the default pack_level=0 beside the same; the image sizes of both.
# Usage: bench/vmdk.sh   (env: BENCH_DIR, BENCH_SIZE, BENCH_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq qemu-img
ZQ=$(bench_zqdd)
SIZE=${BENCH_SIZE:-$((2 * 1024 * 1024 * 1024))}
DATA="$BENCH_DIR/data.bin"
bench_data "$DATA" "$SIZE"
OUT="$BENCH_OUT_DIR/vmdk"
mkdir -p "$OUT"
QEMU="qemu-img convert -f raw -O vmdk -o subformat=streamOptimized $DATA $OUT/q.vmdk"

bench_header
bench_row "pack_level=6 vs qemu-img" "$ZQ if=$DATA of=$OUT/z6.vmdk?pack_level=6 bs=1M status=none" "$QEMU" \
  "rm -f $OUT/z6.vmdk $OUT/q.vmdk; sync"
bench_row "pack_level=0 vs qemu-img" "$ZQ if=$DATA of=$OUT/z0.vmdk bs=1M status=none" "$QEMU" \
  "rm -f $OUT/z0.vmdk $OUT/q.vmdk; sync"
# The sizes: one more run of each.
rm -f "$OUT"/*.vmdk
$ZQ if="$DATA" of="$OUT/z6.vmdk?pack_level=6" bs=1M status=none
$ZQ if="$DATA" of="$OUT/z0.vmdk" bs=1M status=none
$QEMU
echo
printf "%-16s %14s\n" "image" "size_bytes"
for f in z6 z0 q; do printf "%-16s %14s\n" "$f.vmdk" "$(stat -c %s "$OUT/$f.vmdk")"; done
awk -v a="$(stat -c %s "$OUT/z6.vmdk")" -v b="$(stat -c %s "$OUT/q.vmdk")" \
  'BEGIN { printf "pack_level=6 size / qemu-img size: %.4f (goal <= 1.01)\n", a / b }'
rm -rf "$OUT"
