#!/usr/bin/env bash
# diff and sync beside the peer tools, on in-cache data:
#   diff_mode=bs and diff_mode=bin of two equal files beside cmp;
#   sync onto a copy in which 1% of the 64 KiB blocks differ, beside rsync --inplace
#   --no-whole-file and a full dd conv=notrunc copy.
# Usage: bench/diff.sh [SIZE_BYTES]   (default 2 GiB; ZQDD=path picks the binary)
. "$(dirname "$0")/lib.sh"
bench_need hyperfine jq cmp rsync dd
size=${1:-$((2 * 1024 * 1024 * 1024))}
zq=$(bench_zqdd)
a=$BENCH_DIR/diff_a.bin
b=$BENCH_DIR/diff_b.bin
bench_data "$a" "$size"
[ -f "$b" ] && [ "$(stat -c %s "$b")" = "$size" ] || cp "$a" "$b"
cat "$b" >/dev/null

# A copy with 1% of its 64 KiB blocks changed, restored before every sync run.
blocks=$((size / 65536))
changed=$BENCH_DIR/diff_changed.bin
cp "$a" "$changed"
step=100
for ((k = 7; k < blocks; k += step)); do
  printf 'changed block %d' "$k" | dd of="$changed" bs=1 seek=$((k * 65536 + 100)) conv=notrunc status=none
done
t=$BENCH_DIR/diff_target.bin
prep="cp $changed $t"

bench_header
bench_row "diff_mode=bs equal" "$zq if=$a of=$b diff_mode=bs status=none" "cmp $a $b"
bench_row "diff_mode=bin equal" "$zq if=$a of=$b diff_mode=bin status=none" "cmp $a $b"
json=$(mktemp)
hyperfine -N --warmup 1 --runs "$BENCH_RUNS" --prepare "$prep" --export-json "$json" \
  "$zq if=$a of=$t sync_mode=1 status=none" \
  "rsync --inplace --no-whole-file $a $t" \
  "dd if=$a of=$t bs=1M conv=notrunc status=none" >/dev/null
jq -r '.results | "\(.[0].mean) \(.[1].mean) \(.[2].mean)"' "$json" | awk '{
  printf "%-28s %9.3f %9.3f %7.3f\n", "sync 1% vs rsync", $1, $2, $1 / $2;
  printf "%-28s %9.3f %9.3f %7.3f\n", "sync 1% vs dd notrunc", $1, $3, $1 / $3 }'
rm -f "$json"
