#!/usr/bin/env bash
# Hash, byte-count and clear modes beside the peer tools on the same file.
#   bench/modes.sh [ZQDD] [SIZE_MIB]
# ZQDD defaults to build/release/src/opt/zqdd/zqdd (or $ZQDD); SIZE_MIB to 1024. Each command
# runs three times on a file in the page cache; the best time counts. Prints one row per
# comparison: the two rates and the ratio zqdd / peer (for parallel forms: parallel / serial).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
[ -f "$here/lib.sh" ] && . "$here/lib.sh"

zqdd=${1:-${ZQDD:-$top/build/release/src/opt/zqdd/zqdd}}
mib=${2:-1024}
[ -x "$zqdd" ] || { echo "zqdd not found: $zqdd (build it or pass its path)" >&2; exit 1; }

work=$(mktemp -d /tmp/zq_bench_modes_XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/in.bin
bytes=$((mib * 1048576))

openssl rand -out "$src" "$bytes"
cat "$src" > /dev/null

# Best wall time of three runs, in seconds.
best() {
  local b="" t0 t1 t
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
    t1=$(date +%s.%N)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
rate() { echo "scale=1; $bytes / $1 / 1000000" | bc -l; }  # MB/s
row() {  # label, zqdd time, peer label, peer time
  printf '%-22s %9s MB/s   %-26s %9s MB/s   ratio %s\n' "$1" "$(rate "$2")" "$3" "$(rate "$4")" \
    "$(echo "scale=2; $4 / $2" | bc -l)"
}

echo "file: $mib MiB, $(nproc) processors, zqdd: $zqdd"
echo "--- hash_mode (bs=1M) beside the fastest peer"
declare -A tz
for alg in md5 sha1 sha256 sha512 sm3 xxh3; do
  tz[$alg]=$(best "$zqdd" if="$src" hash_mode=$alg bs=1M)
  case $alg in
    md5) peers=("md5sum" "openssl dgst -md5") ;;
    sha1) peers=("sha1sum" "openssl dgst -sha1") ;;
    sha256) peers=("sha256sum" "openssl dgst -sha256") ;;
    sha512) peers=("sha512sum" "openssl dgst -sha512") ;;
    sm3) peers=("openssl dgst -sm3") ;;
    xxh3) peers=("xxhsum -H2") ;;
  esac
  bp="" bn=""
  for p in "${peers[@]}"; do
    # shellcheck disable=SC2086
    t=$(best $p "$src")
    if [ -z "$bp" ] || [ "$(echo "$t < $bp" | bc -l)" = 1 ]; then bp=$t; bn=$p; fi
  done
  row "hash_mode=$alg" "${tz[$alg]}" "$bn" "$bp"
done

echo "--- parallel forms beside their serial forms"
for alg in md5 sha1 sha256 sha512 sm3 xxh3; do
  t=$(best "$zqdd" if="$src" hash_mode=p$alg bs=1M)
  row "hash_mode=p$alg" "$t" "hash_mode=$alg" "${tz[$alg]}"
done

echo "--- bcount_mode beside a reference count"
cat > "$work/count.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  static unsigned long long c[256];
  static unsigned char b[1 << 20];
  FILE* f = fopen(argv[1], "rb");
  size_t n;
  if (!f) return 1;
  while ((n = fread(b, 1, sizeof b, f)) > 0)
    for (size_t i = 0; i < n; i++) c[b[i]]++;
  for (int v = 0; v < 256; v++) printf("%d %llu\n", v, c[v]);
  return 0;
}
C
cc -O2 -o "$work/count" "$work/count.c"
tb=$(best "$zqdd" if="$src" bcount_mode=u8 bs=1M)
tr=$(best "$work/count" "$src")
row "bcount_mode=u8" "$tb" "reference count (cc -O2)" "$tr"
t1=$(best "$zqdd" if="$src" bcount_mode=u8 bs=1M conv=cal_one_task)
row "bcount cal_one_task" "$t1" "reference count (cc -O2)" "$tr"

echo "--- clear_mode=00 beside dd if=/dev/zero (same file, same amount, bs=1M)"
tc=$(best "$zqdd" of="$src" clear_mode=00 bs=1M)
td=$(best dd if=/dev/zero of="$src" bs=1M count="$mib" conv=notrunc)
row "clear_mode=00" "$tc" "dd if=/dev/zero" "$td"
tr2=$(best "$zqdd" of="$src" clear_mode=100 bs=1M)
row "clear_mode=100" "$tr2" "dd if=/dev/zero" "$td"
