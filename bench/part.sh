#!/usr/bin/env bash
# Volumes: reading a 1 GiB volume of a 2 GiB in-cache image with vol_idx beside GNU dd reading
# the same range (skip=/count=, the same block size), and opening a volume of a 128-entry GPT
# (the listing and the open) beside sfdisk --json listing the same image.
# Usage: bench/part.sh   (env: BENCH_DIR, BENCH_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq dd sfdisk sgdisk
ZQ=$(bench_zqdd)
SIZE=$((2 * 1024 * 1024 * 1024))
DATA="$BENCH_DIR/data.bin"
bench_data "$DATA" "$SIZE"
MIB=$((1024 * 1024))

# The image: a copy of the data with an MBR; volume 1 is the GiB from 1 MiB on.
IMG="$BENCH_DIR/part_mbr.img"
if [ ! -f "$IMG" ] || [ "$(stat -c %s "$IMG")" != "$SIZE" ]; then
  cp --reflink=auto "$DATA" "$IMG"
  printf 'label: dos\nstart=2048, size=2097152, type=83\nstart=2099200, size=1048576, type=7\n' |
    sfdisk --no-reread --no-tell-kernel -q "$IMG"
fi
cat "$IMG" >/dev/null

# A 128-entry GPT, each entry one 4 KiB volume.
GPT="$BENCH_DIR/part_gpt128.img"
if [ ! -f "$GPT" ]; then
  truncate -s 64M "$GPT"
  args=()
  for ((i = 1; i <= 128; i++)); do args+=(-n "$i:$((2048 + (i - 1) * 8)):$((2048 + i * 8 - 1))"); done
  sgdisk -a 8 "${args[@]}" "$GPT" >/dev/null
fi

bench_header
bench_row "read 1 GiB volume bs=1M" \
  "$ZQ if=$IMG?vol_idx=1 of=/dev/null bs=1M status=none" \
  "dd if=$IMG of=/dev/null bs=1M skip=1 count=1024 status=none"
bench_row "open vol 128 of a 128 GPT" \
  "$ZQ if=$GPT?vol_idx=128 of=/dev/null bs=4k status=none" \
  "sfdisk --json $GPT" true
