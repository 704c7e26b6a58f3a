#!/usr/bin/env bash
# Shared helpers of the bench scripts: test data in the page cache, hyperfine runs, ratio rows.
# Source it: . "$(dirname "$0")/lib.sh"

set -euo pipefail

BENCH_DIR=${BENCH_DIR:-/tmp/zq_bench}
# Outputs go to memory (tmpfs) when there is room, so that file rows time the copy itself and
# not the disk's writeback of earlier runs.
if [ -z "${BENCH_OUT_DIR:-}" ]; then
  if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR==2 { print $4 }')" -gt $((5 * 1024 * 1024)) ]; then
    BENCH_OUT_DIR=/dev/shm/zq_bench
  else
    BENCH_OUT_DIR=$BENCH_DIR
  fi
fi
mkdir -p "$BENCH_OUT_DIR"
BENCH_RUNS=${BENCH_RUNS:-5}
BENCH_WARMUP=${BENCH_WARMUP:-1}
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZQDD=${ZQDD:-}

bench_need() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || { echo "bench: '$t' is missing (apt-get install -y $t)" >&2; exit 1; }
  done
}

# The zqdd binary: $ZQDD, else a release build in build/bench (made when missing or stale).
bench_zqdd() {
  if [ -n "$ZQDD" ]; then echo "$ZQDD"; return; fi
  local b="$BENCH_ROOT/build/bench"
  if [ ! -f "$b/build.ninja" ]; then
    cmake -S "$BENCH_ROOT" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$b" --target zqdd -j"${BENCH_JOBS:-8}" >/dev/null
  echo "$b/src/opt/zqdd/zqdd"
}

# bench_data FILE BYTES: half random, half compressible data (text-like runs and repeated
# records), made once, then read so that it sits in the page cache.
bench_data() {
  local f=$1 size=$2
  mkdir -p "$(dirname "$f")"
  if [ ! -f "$f" ] || [ "$(stat -c %s "$f")" != "$size" ]; then
    local half=$((size / 2)) mib=$((1024 * 1024))
    echo "bench: making $f ($size bytes)" >&2
    head -c "$half" /dev/urandom >"$f.tmp"
    # Compressible half: a 1 MiB block of repeated records with a counter, and zero runs.
    local blk="$f.blk"
    : >"$blk"
    local i
    # 8192 records of 64 bytes: 512 KiB.
    for ((i = 0; i < 8192; i++)); do
      printf 'record %08d aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n' "$i"
    done >>"$blk"
    head -c $((mib / 2)) /dev/zero >>"$blk"
    local left=$((size - half))
    while [ "$left" -ge "$mib" ]; do cat "$blk"; left=$((left - mib)); done >>"$f.tmp"
    head -c "$left" "$blk" >>"$f.tmp"
    rm -f "$blk"
    mv "$f.tmp" "$f"
  fi
  cat "$f" >/dev/null
}

# bench_hf JSON PREPARE CMD1 CMD2: one hyperfine run of two commands, exported to JSON.
bench_hf() {
  local json=$1 prep=$2
  shift 2
  hyperfine -N --warmup "$BENCH_WARMUP" --runs "$BENCH_RUNS" --prepare "$prep" \
    --export-json "$json" "$@" >/dev/null 2>&1 ||
    hyperfine --warmup "$BENCH_WARMUP" --runs "$BENCH_RUNS" --prepare "$prep" \
      --export-json "$json" "$@" >/dev/null
}

# bench_row NAME CMD_ZQDD CMD_PEER [PREPARE]: times both commands and prints
# "NAME  zqdd_s  peer_s  ratio" (ratio = zqdd time / peer time; below 1.0 zqdd is faster).
# The pair is run twice, once in each order, and the means of both runs are taken: whichever
# command runs right after a heavy one otherwise pays for the memory and writeback state it left.
# PREPARE (default "sync") runs untimed before every timed run, so that a run does not start
# with the dirty pages of the one before.
bench_row() {
  local name=$1 zq=$2 peer=$3 prep=${4:-sync} j1 j2 a b a2 b2
  j1=$(mktemp)
  j2=$(mktemp)
  bench_hf "$j1" "$prep" "$zq" "$peer"
  bench_hf "$j2" "$prep" "$peer" "$zq"
  a=$(jq -r '.results[0].mean' "$j1")
  b=$(jq -r '.results[1].mean' "$j1")
  a2=$(jq -r '.results[1].mean' "$j2")
  b2=$(jq -r '.results[0].mean' "$j2")
  rm -f "$j1" "$j2"
  awk -v n="$name" -v a="$a" -v b="$b" -v a2="$a2" -v b2="$b2" \
    'BEGIN { z = (a + a2) / 2; p = (b + b2) / 2; printf "%-28s %9.3f %9.3f %7.3f\n", n, z, p, z / p }'
}

# bench_means JSON: the mean seconds of each command of a hyperfine export, one per line.
bench_means() {
  jq -r '.results[].mean' "$1"
}

bench_header() {
  printf "%-28s %9s %9s %7s\n" "case" "zqdd_s" "peer_s" "ratio"
}

# bench_target TARGET PATH: builds one target of the release build in build/bench and prints its
# path (PATH relative to the build folder).
bench_target() {
  local b="$BENCH_ROOT/build/bench"
  if [ ! -f "$b/build.ninja" ]; then
    cmake -S "$BENCH_ROOT" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$b" --target "$1" -j"${BENCH_JOBS:-8}" >/dev/null
  echo "$b/$2"
}

# The zqsd binary: $ZQSD, else the release build in build/bench.
bench_zqsd() {
  if [ -n "${ZQSD:-}" ]; then echo "$ZQSD"; return; fi
  bench_target zqsd src/opt/zqsd/zqsd
}

# bench_zqsd_start ZQSD DIR WORDS...: starts the daemon on 127.0.0.1 with a free port, its pid
# in DIR/pid and its log in DIR/zqsd.log; sets BENCH_ZQSD_PORT from its ready line.
bench_zqsd_start() {
  local bin=$1 dir=$2 i
  shift 2
  "$bin" port=0 "$@" >"$dir/ready" 2>"$dir/zqsd.log" &
  echo $! >"$dir/pid"
  for ((i = 0; i < 100; i++)); do
    grep -q '^zqsd listening on ' "$dir/ready" 2>/dev/null && break
    sleep 0.1
  done
  BENCH_ZQSD_PORT=$(sed -n 's/^zqsd listening on .*:\([0-9]*\)$/\1/p' "$dir/ready")
  [ -n "$BENCH_ZQSD_PORT" ] || { echo "bench: zqsd did not start: $(cat "$dir/zqsd.log")" >&2; exit 1; }
}
