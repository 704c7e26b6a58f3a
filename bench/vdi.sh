#!/usr/bin/env bash
# VDI images: reading a dynamic and a static image of the test data into a raw file, beside
# qemu-img converting the same image to raw, and beside zqdd copying the raw data itself.
# Usage: bench/vdi.sh   (env: BENCH_DIR, BENCH_OUT_DIR, BENCH_SIZE, BENCH_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq qemu-img
ZQ=$(bench_zqdd)
SIZE=${BENCH_SIZE:-$((2 * 1024 * 1024 * 1024))}
DATA="$BENCH_DIR/data.bin"
bench_data "$DATA" "$SIZE"
OUT="$BENCH_OUT_DIR/out.raw"

# The two images, made once from the data (remade when the data is newer), then cached.
for kind in dynamic static; do
  img="$BENCH_DIR/data_$kind.vdi"
  if [ ! -f "$img" ] || [ "$img" -ot "$DATA" ]; then
    echo "bench: making $img" >&2
    opt=""
    [ "$kind" = static ] && opt="-o static=on"
    # shellcheck disable=SC2086
    qemu-img convert -f raw -O vdi $opt "$DATA" "$img.tmp"
    mv "$img.tmp" "$img"
  fi
  cat "$img" >/dev/null
done

bench_header
for kind in dynamic static; do
  img="$BENCH_DIR/data_$kind.vdi"
  bench_row "$kind vdi to raw" \
    "$ZQ if=$img of=$OUT status=none" \
    "qemu-img convert -f vdi -O raw $img $OUT"
  # Goal: at most 1.11 (0.9 x the speed of the raw copy).
  bench_row "$kind vdi vs raw copy" \
    "$ZQ if=$img of=$OUT status=none" \
    "$ZQ if=$DATA of=$OUT status=none"
done
rm -f "$OUT"
