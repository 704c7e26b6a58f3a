#!/usr/bin/env bash
# The remote link: round trips of command 10002 (the probe) per second through zqsd, on 1 and on
# 8 connections at once, beside a loopback TCP ping-pong of the same request and reply sizes.
# Ratio = zqsd round trips per second / ping-pong round trips per second (1.0: the protocol and
# the daemon add nothing to the network's own turn-around; the goal is at least 0.5).
#   bench/remote.sh   (REMOTE_SECS seconds per row, default 5; BENCH_RUNS rounds, default 3)
BENCH_RUNS=${BENCH_RUNS:-3}
. "$(dirname "$0")/lib.sh"

secs=${REMOTE_SECS:-5}
rb=$(bench_target remote_bench src/lib/libzqsd/remote_bench)
zqsd=$(bench_zqsd)

work=$(mktemp -d)
trap 'kill "$(cat "$work/pid" 2>/dev/null)" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/root"
printf 'bench:rw:%s\n' "$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$work/users"
chmod 600 "$work/users"
pw=$(cut -d: -f3 "$work/users")
bench_zqsd_start "$zqsd" "$work" root="$work/root" users="$work/users" level=warn
url="zqp://bench:$pw@127.0.0.1:$BENCH_ZQSD_PORT/"

read -r req rep < <("$rb" sizes)
echo "remote: probe frames of $req and $rep bytes, $secs s per row, best of $BENCH_RUNS, $(nproc) processors," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-28s %11s %11s %7s\n" "case" "zqsd_rt/s" "tcp_rt/s" "ratio"
best() {  # best rate of BENCH_RUNS runs of a command
  local b=0 r i
  for ((i = 0; i < BENCH_RUNS; i++)); do
    r=$("$@" | awk '{print $1}')
    [ -n "$r" ] || { echo "bench: '$*' failed" >&2; exit 1; }
    b=$(awk -v a="$b" -v r="$r" 'BEGIN { print (r > a ? r : a) }')
  done
  echo "$b"
}
for n in 1 8; do
  z=$(best "$rb" zqsd "$url" "$n" "$secs")
  p=$(best "$rb" pingpong "$n" "$secs")
  awk -v n="probe, $n connection(s)" -v z="$z" -v p="$p" \
    'BEGIN { printf "%-28s %11.0f %11.0f %7.3f\n", n, z, p, z / p }'
done
