#!/usr/bin/env bash
# Hash engine beside the peers on the same in-cache data: zqdd's engine (hash_bench, serial and
# parallel variants) against `openssl dgst`, md5sum/sha1sum/sha256sum/sha512sum and
# `xxhsum -H2`. Prints the best of RUNS wall times as MiB/s and the ratios.
#
#   bench/hash.sh [BUILD_DIR]        (default: build/release; the hash_bench target is built)
#   HASH_BENCH_MIB=1024 RUNS=3 HASH_BS=1048576 CALL=67108864 THREADS=0 bench/hash.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
mib=${HASH_BENCH_MIB:-1024}
runs=${RUNS:-3}
hbs=${HASH_BS:-1048576}
call=${CALL:-67108864}
threads=${THREADS:-0}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target hash_bench -- -j8 >/dev/null
hb=$(find "$build" -name hash_bench -type f -perm -u+x | head -1)
[ -x "$hb" ] || { echo "hash_bench not built" >&2; exit 1; }

dir=$(mktemp -d /tmp/zq_hash_bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
data=$dir/data.bin
head -c $((mib * 1048576)) /dev/urandom >"$data"
cat "$data" >/dev/null  # into the page cache

now_ns() { date +%s%N; }
# best_ms CMD...: best wall time of $runs runs in milliseconds; the command's output is kept
# in $dir/out.
best_ms() {
  local best=0 t0 t1 ms
  for _ in $(seq "$runs"); do
    t0=$(now_ns)
    "$@" >"$dir/out" 2>/dev/null
    t1=$(now_ns)
    ms=$(((t1 - t0) / 1000000))
    if [ "$best" = 0 ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  [ "$best" -gt 0 ] || best=1
  echo "$best"
}
rate() { awk -v m="$mib" -v ms="$1" 'BEGIN { printf "%.0f", m * 1000 / ms }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }  # time a / time b, inverted

echo "hash bench: ${mib} MiB in cache, best of ${runs}, hash_bs=${hbs} call=${call}"
echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-7s %9s %9s %9s %9s %10s %9s %9s\n' alg zq_MiB/s ossl_MiB/s peer_MiB/s zq/ossl zq/peer p_MiB/s p/serial
for alg in md5 sha1 sha256 sha512 sm3 xxh3; do
  zq_ms=$(best_ms "$hb" "$data" "$alg" "$hbs" "$call")
  zq_digest=$(cut -d' ' -f2 "$dir/out")
  ossl="-"; ossl_ms=0
  if [ "$alg" != xxh3 ]; then
    ossl_ms=$(best_ms openssl dgst -"$alg" -r "$data")
    ossl_digest=$(cut -d' ' -f1 "$dir/out")
    [ "$ossl_digest" = "$zq_digest" ] || echo "DIGEST MISMATCH $alg: $zq_digest vs openssl $ossl_digest"
    ossl=$(rate "$ossl_ms")
  fi
  case $alg in
    md5 | sha1 | sha256 | sha512) peer=("${alg}sum") ;;
    xxh3) peer=(xxhsum -H2) ;;
    *) peer=() ;;
  esac
  peer_rate="-"; peer_ratio="-"
  if [ ${#peer[@]} -gt 0 ]; then
    peer_ms=$(best_ms "${peer[@]}" "$data")
    peer_digest=$(awk '{print $1}' "$dir/out")
    [ "$peer_digest" = "$zq_digest" ] || echo "DIGEST MISMATCH $alg: $zq_digest vs ${peer[0]} $peer_digest"
    peer_rate=$(rate "$peer_ms")
    peer_ratio=$(ratio "$zq_ms" "$peer_ms")
  fi
  p_ms=$(best_ms "$hb" "$data" "p$alg" "$hbs" "$call" "$threads")
  ossl_ratio="-"
  [ "$ossl_ms" -gt 0 ] && ossl_ratio=$(ratio "$zq_ms" "$ossl_ms")
  printf '%-7s %9s %9s %9s %9s %10s %9s %9s\n' "$alg" "$(rate "$zq_ms")" "$ossl" "$peer_rate" \
    "$ossl_ratio" "$peer_ratio" "$(rate "$p_ms")" "$(ratio "$p_ms" "$zq_ms")"
done
# What one thread can read from the page cache (the parallel variants' upper bound).
rd_ms=$(best_ms dd if="$data" of=/dev/null bs=2M)
echo "read limit: dd bs=2M from cache $(rate "$rd_ms") MiB/s"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
