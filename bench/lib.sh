#!/usr/bin/env bash
# Shared helpers of the bench scripts: test data in the page cache, hyperfine runs, ratio rows.
# Source it: . "$(dirname "$0")/lib.sh"

set -euo pipefail

BENCH_DIR=${BENCH_DIR:-/tmp/zq_bench}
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

# bench_mean JSON: mean time of the first and second command of a hyperfine export.
bench_means() {
  jq -r '.results[0].mean, .results[1].mean' "$1"
}

# bench_row NAME CMD_ZQDD CMD_PEER [PREPARE]: runs both side by side in one hyperfine run and
# prints "NAME  zqdd_s  peer_s  ratio" (ratio = zqdd time / peer time; below 1.0 zqdd is
# faster). PREPARE (default "sync") runs before every timed run, untimed, for rows that write files,
# so that each run starts without the dirty pages of the one before (writeback of an earlier
# run otherwise lands on whichever command comes next).
bench_row() {
  local name=$1 zq=$2 peer=$3 prep=${4:-sync} json
  json=$(mktemp)
  hyperfine -N --warmup "$BENCH_WARMUP" --runs "$BENCH_RUNS" --prepare "$prep" \
    --export-json "$json" "$zq" "$peer" >/dev/null 2>&1 ||
    hyperfine --warmup "$BENCH_WARMUP" --runs "$BENCH_RUNS" --prepare "$prep" \
      --export-json "$json" "$zq" "$peer" >/dev/null
  local m
  m=($(bench_means "$json"))
  rm -f "$json"
  awk -v n="$name" -v a="${m[0]}" -v b="${m[1]}" \
    'BEGIN { printf "%-28s %9.3f %9.3f %7.3f\n", n, a, b, a / b }'
}

bench_header() {
  printf "%-28s %9s %9s %7s\n" "case" "zqdd_s" "peer_s" "ratio"
}
