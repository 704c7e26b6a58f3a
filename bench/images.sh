#!/usr/bin/env bash
# Images of the external image libraries: reading an E01 (ewfacquire -c fast) to /dev/null and
# hashing it beside ewfexport (which computes the MD5 too), writing an E01 with pack_level=1
# beside ewfacquire -c fast -d sha1 (both deflate and digest MD5 and SHA-1), and reading VMDK,
# VHDX and QCOW2 images beside qemu-img convert -O raw.
# Usage: bench/images.sh   (env: BENCH_DIR, BENCH_SIZE, BENCH_RUNS, BENCH_EWF_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq ewfacquire ewfexport qemu-img
ZQ=$(bench_zqdd)
SIZE=${BENCH_SIZE:-$((2 * 1024 * 1024 * 1024))}
EWF_RUNS=${BENCH_EWF_RUNS:-1}  # ewfacquire takes half a minute per run on 2 GiB
DATA="$BENCH_DIR/data.bin"
bench_data "$DATA" "$SIZE"
IMG="$BENCH_DIR/images"
OUT="$BENCH_OUT_DIR/images"
mkdir -p "$IMG" "$OUT"

# The images, made once from the data.
[ -f "$IMG/x.E01" ] || ewfacquire -u -q -c fast -S 8589934592 -t "$IMG/x" "$DATA" >/dev/null
for f in vmdk vhdx qcow2; do
  [ -f "$IMG/x.$f" ] || qemu-img convert -f raw -O "$f" "$DATA" "$IMG/x.$f"
done
cat "$IMG"/x.* >/dev/null

bench_header
EXPORT="ewfexport -u -q -t - -f raw $IMG/x.E01"
bench_row "read E01 vs ewfexport" "$ZQ if=$IMG/x.E01 of=/dev/null bs=1M status=none" "sh -c '$EXPORT >/dev/null 2>&1'"
bench_row "md5 of E01 vs ewfexport" "$ZQ if=$IMG/x.E01 hash_mode=md5 bs=1M status=none" "sh -c '$EXPORT >/dev/null 2>&1'"
BENCH_RUNS=$EWF_RUNS BENCH_WARMUP=0 bench_row "write E01 pack_level=1 vs ewfacquire" \
  "$ZQ if=$DATA of=$OUT/w.E01?pack_level=1 bs=1M status=none" \
  "ewfacquire -u -q -c fast -d sha1 -S 8589934592 -t $OUT/e $DATA" \
  "rm -f $OUT/w.E01 $OUT/e.E01; sync"
for f in vmdk vhdx qcow2; do
  bench_row "read $f vs qemu-img convert" "$ZQ if=$IMG/x.$f of=$OUT/z.raw bs=1M status=none" \
    "qemu-img convert -O raw $IMG/x.$f $OUT/q.raw" "rm -f $OUT/z.raw $OUT/q.raw; sync"
done
rm -rf "$OUT"
