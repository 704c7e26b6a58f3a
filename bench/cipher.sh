#!/usr/bin/env bash
# The block cipher engine and encrypted copies beside their references, on in-cache data:
#   engine, one thread, 16 KiB buffers      beside `openssl speed -evp aes-256-xts -bytes 16384`
#   engine, N callers (one engine each)     beside `openssl speed -multi N` (N = processors)
#   engine, one caller, 1 MiB over the pool beside the same `openssl speed -multi N`
#   copy with alg=aes on the output         beside the same copy without (bs=1M and bs=64k)
#   copy with the job's cipher (ZQ_CRYPT_*) beside the same copy without (bs=1M)
# Every row prints a speed ratio: the row's throughput over its reference's (above 1.0 it is
# faster). Goals: at least 0.9 for the one-thread engine row, at least 0.7 for the bs=1M
# alg=aes copy.
#   bench/cipher.sh   (BENCH_SIZE (default 2 GiB), BENCH_RUNS, BENCH_DIR, BENCH_OUT_DIR as for the
#                      other bench scripts; CIPHER_SECONDS per engine measurement, default 3)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq openssl awk
size=${BENCH_SIZE:-2147483648}
secs=${CIPHER_SECONDS:-3}
n=$(nproc)
data=$BENCH_DIR/data.bin  # the data file of bench/copy.sh
out=$BENCH_OUT_DIR/cipher_out.raw
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f

bench_cipher_bench() {
  local b="$BENCH_ROOT/build/bench"
  if [ ! -f "$b/build.ninja" ]; then
    cmake -S "$BENCH_ROOT" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$b" --target cipher_bench zqdd -j"${BENCH_JOBS:-8}" >/dev/null
  echo "$b/src/lib/libcrypt/bench/cipher_bench"
}
cb=$(bench_cipher_bench)
zq=$(bench_zqdd)

# openssl speed's last line: "AES-256-XTS  <k/s for each size>"; the value is in 1000s of bytes/s.
ossl() { openssl speed -seconds "$secs" "$@" -evp aes-256-xts -bytes 16384 2>/dev/null | awk 'END { sub("k$", "", $NF); print $NF }'; }
eng() { "$cb" "$@" 2>/dev/null | sed 's/k$//'; }
row() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-44s %12.0f %12.0f %7.3f\n", n, a / 1000, b / 1000, a / b }'; }

echo "cipher: $n processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-44s %12s %12s %7s\n" "case" "MB/s" "ref MB/s" "speed"
row "engine 1 thread 16k / openssl xts" "$(eng 16384 "$secs")" "$(ossl)"
row "engine 1 thread 16k decrypt / openssl xts" "$(eng 16384 "$secs" 0 dec)" "$(ossl)"
multi=$(ossl -multi "$n")
row "engine $n callers 16k / openssl -multi $n" "$(eng 16384 "$secs" "$n")" "$multi"
row "engine pool 1M / openssl -multi $n" "$(eng 1048576 "$secs" -1)" "$multi"

# Copies: the time of the plain copy over the time of the encrypted one.
bench_data "$data" "$size"
copy_row() {
  local name=$1 enc=$2 plain=$3 j a b
  j=$(mktemp)
  bench_hf "$j" "rm -f $out" "$enc" "$plain"
  a=$(jq -r '.results[0].mean' "$j")
  b=$(jq -r '.results[1].mean' "$j")
  rm -f "$j"
  awk -v n="$name" -v a="$a" -v b="$b" -v s="$size" \
    'BEGIN { printf "%-44s %12.0f %12.0f %7.3f\n", n, s / a / 1e6, s / b / 1e6, b / a }'
}
for bs in 1M 64k; do
  copy_row "copy bs=$bs alg=aes / plain copy" \
    "$zq if=$data of=$out?alg=aes&key=$key bs=$bs status=none" "$zq if=$data of=$out bs=$bs status=none"
done
copy_row "copy bs=1M ZQ_CRYPT_NAME=aes / plain copy" \
  "env ZQ_CRYPT_NAME=aes ZQ_CRYPT_KEY=bench-key-bench-key-bench-key-32 $zq if=$data of=$out bs=1M status=none" \
  "$zq if=$data of=$out bs=1M status=none"
rm -f "$out"
