#!/usr/bin/env bash
# Hash, byte-count and clear modes beside the peer tools on the same data:
#   hash_mode=md5 ... xxh3 (bs=1M) beside md5sum/sha*sum, `openssl dgst` and `xxhsum -H2`;
#   the parallel forms pmd5 ... pxxh3 beside zqdd's own serial forms;
#   bcount_mode=u8 beside a reference count (a plain C loop, cc -O2);
#   clear_mode=00 beside `dd if=/dev/zero` writing the same amount over the same file.
# Ratio = zqdd time / peer time (below 1.0 zqdd is faster; for the parallel rows it is the
# parallel time over the serial time).
#   bench/modes.sh            (BENCH_SIZE, BENCH_RUNS, ZQDD as for the other bench scripts)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq cc
size=${BENCH_SIZE:-1073741824}
data=$BENCH_DIR/modes_data.bin
out=$BENCH_DIR/modes_clear.bin
zqdd=$(bench_zqdd)
bench_data "$data" "$size"

echo "modes: $((size / 1048576)) MiB in the page cache, $(nproc) processors, $zqdd"
bench_header
for peer in "md5 md5sum" "md5 openssl dgst -md5" \
            "sha1 sha1sum" "sha1 openssl dgst -sha1" \
            "sha256 sha256sum" "sha256 openssl dgst -sha256" \
            "sha512 sha512sum" "sha512 openssl dgst -sha512" \
            "sm3 openssl dgst -sm3" "xxh3 xxhsum -H2"; do
  alg=${peer%% *}
  tool=${peer#* }
  bench_row "hash $alg / ${tool%% *}" "$zqdd if=$data hash_mode=$alg bs=1M" "$tool $data"
done

for alg in md5 sha1 sha256 sha512 sm3 xxh3; do
  bench_row "hash p$alg / $alg" "$zqdd if=$data hash_mode=p$alg bs=1M" "$zqdd if=$data hash_mode=$alg bs=1M"
done

ref=$BENCH_DIR/modes_count
if [ ! -x "$ref" ]; then
  cat >"$ref.c" <<'C'
#include <stdio.h>
int main(int argc, char** argv) {
  static unsigned long long c[256];
  static unsigned char b[1 << 20];
  FILE* f = argc > 1 ? fopen(argv[1], "rb") : NULL;
  size_t n;
  if (!f) return 1;
  while ((n = fread(b, 1, sizeof b, f)) > 0)
    for (size_t i = 0; i < n; i++) c[b[i]]++;
  for (int v = 0; v < 256; v++) printf("%02X\t%llu\n", v, c[v]);
  return 0;
}
C
  cc -O2 -o "$ref" "$ref.c"
fi
bench_row "bcount u8 / count" "$zqdd if=$data bcount_mode=u8 bs=1M" "$ref $data"
bench_row "bcount u8 one task / count" "$zqdd if=$data bcount_mode=u8 bs=1M conv=cal_one_task" "$ref $data"

cp "$data" "$out"
mib=$((size / 1048576))
bench_row "clear 00 / dd zero" "$zqdd of=$out clear_mode=00 bs=1M" \
  "dd if=/dev/zero of=$out bs=1M count=$mib conv=notrunc status=none"
bench_row "clear 100 (random) / dd zero" "$zqdd of=$out clear_mode=100 bs=1M" \
  "dd if=/dev/zero of=$out bs=1M count=$mib conv=notrunc status=none"
rm -f "$out"
