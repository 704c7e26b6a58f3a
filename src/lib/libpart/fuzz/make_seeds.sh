#!/usr/bin/env bash
# Seed inputs for part_fuzz: small images whose tables the real tools made (first byte: the
# sector size choice, 0 = 512). Usage: make_seeds.sh DIR
set -euo pipefail
PATH="$PATH:/usr/sbin:/sbin"
out=${1:?usage: make_seeds.sh DIR}
mkdir -p "$out"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mk() { truncate -s "$2" "$t/$1"; }
mk mbr 256K
printf 'label: dos\nstart=4, size=40, type=83\nstart=60, size=300, type=5\nstart=400, size=50, type=82\nstart=70, size=20, type=c\nstart=100, size=20, type=7\n' |
  sfdisk --no-reread --no-tell-kernel -q "$t/mbr"
mk gpt 256K
sgdisk -a 1 -n 1:40:99 -c 1:one -n 3:100:199 -c 3:three "$t/gpt" >/dev/null
for l in mac amiga dvh; do
  mk "$l" 4M
  parted -s "$t/$l" mklabel "$l" mkpart primary 2MiB 3MiB >/dev/null 2>&1 || true
done
for f in "$t"/*; do
  n=$(basename "$f")
  # The tables sit in the first 64 KiB (and a GPT's backup at the end of its 256 KiB).
  { printf '\0'; head -c 65536 "$f"; } >"$out/$n.head"
  if [ "$n" = gpt ]; then { printf '\0'; cat "$f"; } >"$out/$n.whole"; fi
done
ls "$out"
