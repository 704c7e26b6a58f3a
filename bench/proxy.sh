#!/usr/bin/env bash
# zqp reads of the in-cache file from zqsd through proxies (tinyproxy HTTP CONNECT, dante SOCKS5,
# microsocks SOCKS5 with a password) beside the same read made directly.
# Ratio = time through the proxy / time direct (goal at most 1.25: 0.8 x the direct speed).
# Usage: bench/proxy.sh   (env: BENCH_SIZE (default 1 GiB), BENCH_RUNS, ZQDD, ZQSD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq tinyproxy danted microsocks
ZQ=$(bench_zqdd)
zqsd=$(bench_zqsd)
SIZE=${BENCH_SIZE:-$((1024 * 1024 * 1024))}
work=$(mktemp -d)
PIDS=()
trap 'kill "$(cat "$work/pid" 2>/dev/null)" "${PIDS[@]}" 2>/dev/null; rm -rf "$work"' EXIT
root=$BENCH_OUT_DIR/zqsd_root
mkdir -p "$root"
bench_data "$root/data.bin" "$SIZE"
pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf 'bench:rw:%s\n' "$pw" >"$work/users"
chmod 600 "$work/users"
bench_zqsd_start "$zqsd" "$work" root="$root" users="$work/users" level=warn
url="zqp://bench:$pw@127.0.0.1:$BENCH_ZQSD_PORT/data.bin"
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

TP=$(port); DP=$(port); MP=$(port)
printf 'Port %s\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\nLogLevel Critical\n' "$TP" >"$work/tiny.conf"
tinyproxy -d -c "$work/tiny.conf" >/dev/null 2>&1 &
PIDS+=($!)
u=$(id -un)
printf 'logoutput: /dev/null\ninternal: 127.0.0.1 port = %s\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\nuser.privileged: %s\nuser.unprivileged: %s\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n' \
  "$DP" "$u" "$u" >"$work/danted.conf"
danted -f "$work/danted.conf" -N 1 >/dev/null 2>&1 &
PIDS+=($!)
microsocks -i 127.0.0.1 -p "$MP" -u zq -P bench >/dev/null 2>&1 &
PIDS+=($!)
sleep 1

direct="$ZQ if=$url of=/dev/null bs=2M status=none"
bench_header
bench_row "zqp via tinyproxy / direct" "$ZQ if=$url?proxy_url=http://127.0.0.1:$TP of=/dev/null bs=2M status=none" "$direct"
bench_row "zqp via dante / direct" "$ZQ if=$url?proxy_url=socks5://127.0.0.1:$DP of=/dev/null bs=2M status=none" "$direct"
bench_row "zqp via microsocks / direct" "$ZQ if=$url?proxy_url=socks5://zq:bench@127.0.0.1:$MP of=/dev/null bs=2M status=none" "$direct"
