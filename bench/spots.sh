#!/usr/bin/env bash
# Stages of an acquisition and the spots where zqdd was slower than its peers, each beside the
# peer in the same run (in-cache data, outputs in memory):
#   ZQZ acquisition with status=md5 beside md5sum alone on the same file;
#   ZQZ acquisition with the compressing threads beside ZQ_ZQZ_THREADS=1 (one thread);
#   hash_mode=xxh3 bs=64k beside xxhsum -H2;
#   diff_mode=bin of files in which 1% of the 64 KiB blocks differ beside cmp -l (both listing
#   into a file: cmp writing to /dev/null stops at the first difference);
#   start-up (an empty copy, a copy of a 3 KB file) beside GNU dd's, medians of many runs.
# Usage: bench/spots.sh   (env: BENCH_DIR, BENCH_SIZE (default 1 GiB), BENCH_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq md5sum xxhsum cmp dd
ZQ=$(bench_zqdd)
SIZE=${BENCH_SIZE:-$((1024 * 1024 * 1024))}
DATA="$BENCH_DIR/spots.bin"
bench_data "$DATA" "$SIZE"
OUT="$BENCH_OUT_DIR/spots"
mkdir -p "$OUT"
IMG="$OUT/a.zqz"

# A copy with 1% of its 64 KiB blocks changed (16 bytes each).
CHANGED="$BENCH_DIR/spots_changed.bin"
if [ ! -f "$CHANGED" ] || [ "$(stat -c %s "$CHANGED")" != "$SIZE" ]; then
  cp "$DATA" "$CHANGED"
  blocks=$((SIZE / 65536))
  for ((k = 7; k < blocks; k += 100)); do
    printf 'changed block %d' "$k" | dd of="$CHANGED" bs=1 seek=$((k * 65536 + 100)) conv=notrunc status=none
  done
fi
cat "$CHANGED" >/dev/null

echo "spots: $((SIZE / 1048576)) MiB in the page cache, $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
bench_header
bench_row "zqz acquire md5 / md5sum" "$ZQ if=$DATA of=$IMG status=md5" "md5sum $DATA" \
  "rm -f $IMG ${IMG}_off"
bench_row "zqz acquire threads / one" "$ZQ if=$DATA of=$IMG status=none" \
  "env ZQ_ZQZ_THREADS=1 $ZQ if=$DATA of=$IMG status=none" "rm -f $IMG ${IMG}_off"
bench_row "xxh3 bs=64k / xxhsum -H2" "$ZQ if=$DATA hash_mode=xxh3 bs=64k status=none" "xxhsum -H2 $DATA" true
bench_row "diff_mode=bin 1% / cmp -l" "sh -c '$ZQ if=$DATA of=$CHANGED diff_mode=bin diff_max_count=100000 >$OUT/zq.txt; true'" \
  "sh -c 'cmp -l $DATA $CHANGED >$OUT/cmp.txt; true'" true

# Start-up: medians of many runs of an empty copy, and of a copy of a 3 KB file.
SMALL="$OUT/small.bin"
head -c 3000 "$DATA" >"$SMALL"
json=$(mktemp)
hyperfine -N --warmup 20 --runs "${BENCH_START_RUNS:-300}" --export-json "$json" \
  "$ZQ if=/dev/null of=/dev/null status=none" "dd if=/dev/null of=/dev/null status=none" \
  "$ZQ if=$SMALL of=/dev/null status=none" "dd if=$SMALL of=/dev/null status=none" >/dev/null
jq -r '.results | "\(.[0].median) \(.[1].median) \(.[2].median) \(.[3].median)"' "$json" |
  awk '{ printf "%-28s %9.4f %9.4f %7.3f\n", "start-up (median) / dd", $1, $2, $1 / $2
         printf "%-28s %9.4f %9.4f %7.3f\n", "3 KB file (median) / dd", $3, $4, $3 / $4 }'
rm -f "$json"
rm -rf "$OUT"
