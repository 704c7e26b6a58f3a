#!/usr/bin/env bash
# Log outputs: a copy of the in-cache file (bs=64k, level=verb) with the log file and UDP syslog
# on, beside the same copy without them. The settings come from a zqdd.ini beside a copy of the
# program in the bench folder (zqdd reads the INI file next to itself).
# Usage: bench/log.sh   (env: BENCH_DIR, BENCH_SIZE, BENCH_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq
ZQ=$(bench_zqdd)
SIZE=${BENCH_SIZE:-$((2 * 1024 * 1024 * 1024))}
DATA="$BENCH_DIR/data.bin"
bench_data "$DATA" "$SIZE"
W="$BENCH_DIR/log"
mkdir -p "$W"
cp "$ZQ" "$W/zqdd"
PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[log]\nfile=%s/zqdd.log\nfile_mode=a\nsyslog=udp://127.0.0.1:%s\n' "$W" "$PORT" >"$W/zqdd.ini"

bench_header
bench_row "copy bs=64k verb, file+syslog" \
  "$W/zqdd if=$DATA of=/dev/null bs=64k level=verb status=none" \
  "$ZQ if=$DATA of=/dev/null bs=64k level=verb status=none"
rm -f "$W/zqdd.log"
