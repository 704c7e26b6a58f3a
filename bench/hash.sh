#!/usr/bin/env bash
# The hash engine (file_hash, through the hash_bench program) beside the peer tools on the same
# in-cache data:
#   md5 ... sm3 beside `openssl dgst` (single-threaded), md5/sha1/sha256/sha512 also beside the
#   coreutils *sum tools, xxh3 beside `xxhsum -H2`;
#   the parallel forms pmd5 ... pxxh3 (one pool worker per processor) beside the engine's own
#   serial forms.
# Ratio = engine time / peer time (below 1.0 the engine is faster; for the parallel rows it is
# the parallel time over the serial time, so 1/ratio is the speed-up).
#   bench/hash.sh     (BENCH_SIZE (default 512 MiB here), BENCH_RUNS (default 3 here),
#                      BENCH_DIR as for the other bench scripts; HASH_BS and HASH_CALL set the
#                      engine's hash block and call sizes, 1 MiB and 64 MiB by default)
BENCH_RUNS=${BENCH_RUNS:-3}
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq openssl xxhsum md5sum
size=${BENCH_SIZE:-536870912}  # 512 MiB keeps a run near three minutes
hbs=${HASH_BS:-1048576}
call=${HASH_CALL:-67108864}
data=$BENCH_DIR/hash_data.bin

# The benchmark program, from the same release build as bench_zqdd.
bench_hash_bench() {
  local b="$BENCH_ROOT/build/bench"
  if [ ! -f "$b/build.ninja" ]; then
    cmake -S "$BENCH_ROOT" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$b" --target hash_bench -j"${BENCH_JOBS:-8}" >/dev/null
  echo "$b/src/lib/libpal/hash/bench/hash_bench"
}
hb=$(bench_hash_bench)
bench_data "$data" "$size"

# The engine must agree with the peers before its speed means anything.
check() {
  local alg=$1 want=$2 got
  got=$("$hb" "$data" "$alg" "$hbs" "$call" | awk '{print $2}')
  [ "$got" = "$want" ] || { echo "bench: $alg digest $got differs from the peer's $want" >&2; exit 1; }
}
for alg in md5 sha1 sha256 sha512 sm3; do
  check "$alg" "$(openssl dgst -"$alg" -r "$data" | awk '{print $1}')"
done
check xxh3 "$(xxhsum -H2 "$data" | awk '{print $1}')"

echo "hash: $((size / 1048576)) MiB in the page cache, hash_bs=$hbs call=$call, $(nproc) processors," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
bench_header
for peer in "md5 openssl dgst -md5" "md5 md5sum" \
            "sha1 openssl dgst -sha1" "sha1 sha1sum" \
            "sha256 openssl dgst -sha256" "sha256 sha256sum" \
            "sha512 openssl dgst -sha512" "sha512 sha512sum" \
            "sm3 openssl dgst -sm3" "xxh3 xxhsum -H2"; do
  alg=${peer%% *}
  tool=${peer#* }
  bench_row "engine $alg / ${tool%% *}" "$hb $data $alg $hbs $call" "$tool $data" true
done
for alg in md5 sha1 sha256 sha512 sm3 xxh3; do
  bench_row "engine p$alg / $alg" "$hb $data p$alg $hbs $call" "$hb $data $alg $hbs $call" true
done
# What one thread reads from the page cache: the ceiling of the parallel rows, whose blocks are
# all read by the calling thread.
bench_row "read: dd bs=2M / cat" "dd if=$data of=/dev/null bs=2M" "cat $data" true
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
