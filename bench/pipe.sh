#!/usr/bin/env bash
# The copy that reads ahead, writes behind and digests beside the write, each row beside its
# peer in the same run (medians of hyperfine; data in the page cache, outputs in memory):
#   a copy with status=md5 beside md5sum alone on the same file (the digest is the only cost);
#   hash_mode=md5,sha1,sha256 beside hash_mode=md5 (each digest on its own thread), without an
#   output and as a copy;
#   a throttled pair, the fault shim pacing the reads of the source and the writes of the output
#   to 200 MB/s each, beside GNU dd bs=1M on the same pair (reading and writing overlap);
#   a file-to-file copy inside one file system in memory (copy_file_range) beside GNU dd bs=1M.
# Usage: bench/pipe.sh   (env: BENCH_DIR, BENCH_SIZE (default 1 GiB), BENCH_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq md5sum dd
ZQ=$(bench_zqdd)
SHIM=$(bench_target zq_fault_shim tests/libzq_fault_shim.so)
SIZE=${BENCH_SIZE:-$((1024 * 1024 * 1024))}
DATA="$BENCH_DIR/pipe.bin"
bench_data "$DATA" "$SIZE"
OUT="$BENCH_OUT_DIR/pipe"
mkdir -p "$OUT"

# pipe_row NAME CMD_ZQDD CMD_PEER [PREPARE]: like bench_row, with the medians of both orders.
pipe_row() {
  local name=$1 zq=$2 peer=$3 prep=${4:-sync} j1 j2
  j1=$(mktemp)
  j2=$(mktemp)
  bench_hf "$j1" "$prep" "$zq" "$peer"
  bench_hf "$j2" "$prep" "$peer" "$zq"
  jq -r -s --arg n "$name" '
    ((.[0].results[0].median + .[1].results[1].median) / 2) as $z |
    ((.[0].results[1].median + .[1].results[0].median) / 2) as $p |
    "\($n)\t\($z)\t\($p)\t\($z / $p)"' "$j1" "$j2" |
    awk -F'\t' '{ printf "%-34s %9.3f %9.3f %7.3f\n", $1, $2, $3, $4 }'
  rm -f "$j1" "$j2"
}

printf "%-34s %9s %9s %7s\n" "case" "zqdd_s" "peer_s" "ratio"
pipe_row "copy status=md5 / md5sum" \
  "$ZQ if=$DATA of=$OUT/md5.bin status=md5" \
  "md5sum $DATA"
pipe_row "hash md5,sha1,sha256 / md5" \
  "$ZQ if=$DATA hash_mode=md5,sha1,sha256" \
  "$ZQ if=$DATA hash_mode=md5"
pipe_row "copy md5,sha1,sha256 / md5" \
  "$ZQ if=$DATA of=$OUT/h.bin hash_mode=md5,sha1,sha256" \
  "$ZQ if=$DATA of=$OUT/h.bin hash_mode=md5"

# The throttled pair: 256 MiB at 200 MB/s each way.
SLOW="$BENCH_DIR/pipe_slow.bin"
head -c $((256 * 1024 * 1024)) "$DATA" >"$SLOW"
THROTTLE="env LD_PRELOAD=$SHIM ZQ_FAULT_FILE=$SLOW ZQ_FAULT_WFILE=$OUT/slow.out ZQ_FAULT_RATE=200000000"
pipe_row "throttled 200 MB/s pair / dd" \
  "$THROTTLE $ZQ if=$SLOW of=$OUT/slow.out bs=1M status=none" \
  "$THROTTLE dd if=$SLOW of=$OUT/slow.out bs=1M status=none"

# File to file inside one file system in memory.
SRC="$OUT/src.bin"
cp "$DATA" "$SRC"
pipe_row "file to file (in memory) / dd bs=1M" \
  "$ZQ if=$SRC of=$OUT/copy.bin status=none" \
  "dd if=$SRC of=$OUT/copy.bin bs=1M status=none" \
  "rm -f $OUT/copy.bin"
rm -rf "$OUT" "$SLOW"
