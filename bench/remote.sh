#!/usr/bin/env bash
# The remote link: round trips of command 10002 (the probe) per second through zqsd, on 1 and on
# 8 connections at once, beside a loopback TCP ping-pong of the same request and reply sizes.
# Ratio = zqsd round trips per second / ping-pong round trips per second (1.0: the protocol and
# the daemon add nothing to the network's own turn-around; the goal is at least 0.5).
# Then remote reads and writes through zqsd beside a raw TCP pipe of the same bytes (socat), and
# pack=lz4 against pack=none over a link throttled to 1 Gbit/s each way (socat and pv -L), and zqps
# beside zqp reading a 2 GiB in-cache file (TLS_SIZE bytes) from the daemon's TLS port.
# Pack transport: a remote file into a new ZQZ image with stored blocks as the server packs them,
# beside the same copy with disable_pack_transport=1, on loopback and on the throttled link
# (ratio = pack time / plain time; the goal on loopback is at most 0.667).
# Then work next to the data: hash_mode=sha256 and pxxh3 of a remote file on the server beside
# the same with conv=cal_force_local (the data read over the connection), and sync_mode=1 of a
# local file onto a remote copy with 1 % of its 64 KiB blocks changed, beside a full remote copy
# and rsync --inplace --no-whole-file to an rsync daemon, on loopback and on the 1 Gbit/s link.
#   bench/remote.sh   (REMOTE_SECS seconds per probe row, default 5; REMOTE_SIZE bytes, default
#                      1 GiB; SYNC_SIZE bytes, default 2 GiB; BENCH_RUNS rounds, default 3;
#                      REMOTE_ONLY=ctl runs the probe rows and the work next to the data only)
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

# ---- remote files: copies through zqsd beside a raw TCP pipe of the same bytes (socat) ----
bench_need socat pv
size=${REMOTE_SIZE:-1073741824}
froot=$BENCH_OUT_DIR/zqsd_root
mkdir -p "$froot"
bench_data "$froot/data.bin" "$size"
kill "$(cat "$work/pid")" 2>/dev/null || true
sleep 0.2
bench_zqsd_start "$zqsd" "$work" root="$froot" users="$work/users" level=warn
furl="zqp://bench:$pw@127.0.0.1:$BENCH_ZQSD_PORT"
zq=$(bench_zqdd)
free_port() {  # a loopback port nobody answers on
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
# wall_secs CMD...: wall time of one run of the command
wall_secs() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "bench: '$*' failed" >&2; exit 1; }
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
# best CMD...: the shortest of BENCH_RUNS runs
best_secs() {
  local b="" r i
  for ((i = 0; i < BENCH_RUNS; i++)); do
    r=$(wall_secs "$@")
    b=$(awk -v a="$b" -v r="$r" 'BEGIN { print (a == "" || r < a ? r : a) }')
  done
  echo "$b"
}
# The raw pipe: a socat listener writing to SINK, a socat sender reading SRC.
pipe_copy() {
  local src=$1 sink=$2 p
  p=$(free_port)
  socat -u TCP-LISTEN:"$p",reuseaddr OPEN:"$sink",creat,trunc &
  local l=$!
  sleep 0.1
  socat -u OPEN:"$src" TCP:127.0.0.1:"$p"
  wait "$l"
}
row() {  # row NAME ZQDD_SECS PIPE_SECS: ratio = zqdd time / pipe time (1.25 = 0.8 x the pipe's rate)
  awk -v n="$1" -v z="$2" -v p="$3" 'BEGIN { printf "%-28s %9.3f %9.3f %7.3f\n", n, z, p, z / p }'
}
if [ "${REMOTE_ONLY:-}" != ctl ]; then
echo
echo "remote files: $((size / 1048576)) MiB in tmpfs, best of $BENCH_RUNS; ratio = zqdd time / pipe time"
printf "%-28s %9s %9s %7s\n" "case" "zqdd_s" "pipe_s" "ratio"
pr=$(best_secs pipe_copy "$froot/data.bin" /dev/null)
pw_=$(best_secs pipe_copy "$froot/data.bin" "$froot/pipe_out.bin")
for bs in 1M 2M; do
  for pk in none lz4; do
    row "read bs=$bs pack=$pk" "$(best_secs "$zq" "if=$furl/data.bin?pack=$pk" of=/dev/null bs=$bs)" "$pr"
    row "write bs=$bs pack=$pk" "$(best_secs "$zq" if="$froot/data.bin" "of=$furl/out.bin?pack=$pk" bs=$bs)" "$pw_"
  done
done
rm -f "$froot/out.bin" "$froot/pipe_out.bin"

# ---- pack transport: remote file to a new ZQZ image, stored blocks passed on unchanged ----
zout=$BENCH_OUT_DIR/remote_pack.zqz
pack_copy() {  # pack_copy WORDS...: the copy into a fresh image
  rm -f "$zout" "${zout}_off"
  "$zq" "$@" of="$zout" bs=1M
}
echo
echo "pack transport, loopback: $((size / 1048576)) MiB into a new ZQZ image; ratio = pack time / plain time (goal: at most 0.667)"
printf "%-28s %9s %9s %7s\n" "case" "pack_s" "plain_s" "ratio"
row "remote to zqz" "$(best_secs pack_copy "if=$furl/data.bin")" \
  "$(best_secs pack_copy "if=$furl/data.bin" disable_pack_transport=1)"

# ---- a link of 1 Gbit/s each way: a socat relay through pv -L on both directions ----
rp=$(free_port)
cat >"$work/link.sh" <<'LINK'
exec 3<>/dev/tcp/127.0.0.1/$1
pv -q -L "$2" <&3 &
pv -q -L "$2" >&3
wait
LINK
socat TCP-LISTEN:"$rp",reuseaddr,fork EXEC:"bash $work/link.sh $BENCH_ZQSD_PORT 125m" &
relay=$!
sleep 0.2
slow="zqp://bench:$pw@127.0.0.1:$rp"
tsize=$((size < 536870912 ? size : 536870912))
echo
echo "1 Gbit/s link: $((tsize / 1048576)) MiB read; ratio = lz4 time / none time (goal: at most 0.667)"
printf "%-28s %9s %9s %7s\n" "case" "lz4_s" "none_s" "ratio"
cnt=$((tsize / 1048576))
tl=$(best_secs "$zq" "if=$slow/data.bin?pack=lz4" of=/dev/null bs=1M count=$cnt)
tn=$(best_secs "$zq" "if=$slow/data.bin?pack=none" of=/dev/null bs=1M count=$cnt)
row "read lz4 vs none" "$tl" "$tn"
tl=$(best_secs "$zq" if="$froot/data.bin" "of=$slow/out.bin?pack=lz4" bs=1M count=$cnt)
tn=$(best_secs "$zq" if="$froot/data.bin" "of=$slow/out.bin?pack=none" bs=1M count=$cnt)
row "write lz4 vs none" "$tl" "$tn"
echo
echo "pack transport, 1 Gbit/s link: $((tsize / 1048576)) MiB into a new ZQZ image; ratio = pack time / plain time"
printf "%-28s %9s %9s %7s\n" "case" "pack_s" "plain_s" "ratio"
row "remote to zqz" "$(best_secs pack_copy "if=$slow/data.bin" count=$cnt)" \
  "$(best_secs pack_copy "if=$slow/data.bin" count=$cnt disable_pack_transport=1)"
rm -f "$zout" "${zout}_off"
kill "$relay" 2>/dev/null || true
rm -f "$froot/out.bin"

# ---- TLS: zqps beside zqp, a 2 GiB in-cache file read from zqsd's TLS port ----
bench_need openssl
tls_size=${TLS_SIZE:-2147483648}
bench_data "$froot/tls_data.bin" "$tls_size"
pki=$work/pki
mkdir -p "$pki"
(
  cd "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=bench CA'
  openssl req -new -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1'
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >san.ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out srv.pem
  chmod 600 srv.key
) >/dev/null 2>&1 || { echo "bench: openssl could not make the test certificates" >&2; exit 1; }
kill "$(cat "$work/pid")" 2>/dev/null || true
sleep 0.2
bench_zqsd_start "$zqsd" "$work" root="$froot" users="$work/users" level=warn \
  cert="$pki/srv.pem" key="$pki/srv.key" tls_port=0
for ((i = 0; i < 50; i++)); do
  grep -q ' tls$' "$work/ready" && break
  sleep 0.1
done
tls_port=$(sed -n 's/^zqsd listening on .*:\([0-9]*\) tls$/\1/p' "$work/ready")
[ -n "$tls_port" ] || { echo "bench: zqsd has no TLS port: $(cat "$work/zqsd.log")" >&2; exit 1; }
echo
echo "TLS: $((tls_size / 1048576)) MiB read, bs=2M, best of $BENCH_RUNS;" \
  "ratio = zqp time / zqps time (zqps speed as a share of zqp's; goal: at least 0.7)"
printf "%-28s %9s %9s %7s\n" "case" "zqps_s" "zqp_s" "ratio"
tplain="zqp://bench:$pw@127.0.0.1:$BENCH_ZQSD_PORT/tls_data.bin"
ttls="zqps://bench:$pw@127.0.0.1:$tls_port/tls_data.bin"
for pk in none lz4; do
  ts=$(best_secs "$zq" "if=$ttls?pack=$pk&ssl_ca_file=$pki/ca.pem" of=/dev/null bs=2M)
  tp=$(best_secs "$zq" "if=$tplain?pack=$pk" of=/dev/null bs=2M)
  awk -v n="read bs=2M pack=$pk" -v s="$ts" -v p="$tp" \
    'BEGIN { printf "%-28s %9.3f %9.3f %7.3f\n", n, s, p, p / s }'
done
fi

# ---- work next to the data: remote hashing and sync, on loopback and on the 1 Gbit/s link ----
bench_need rsync
ssize=${SYNC_SIZE:-2147483648}
croot=$froot  # the daemon's root, with data.bin of the rows above
bench_data "$croot/src.bin" "$ssize"
# The remote copy: the source with 1 % of its 64 KiB blocks changed (seeded positions).
if [ ! -f "$croot/changed.bin" ] || [ "$(stat -c %s "$croot/changed.bin")" != "$ssize" ]; then
  cp "$croot/src.bin" "$croot/changed.bin"
  blocks=$((ssize / 65536))
  awk -v n="$blocks" 'BEGIN { srand(23); for (i = 0; i < n / 100; i++) print int(rand() * n) }' |
    while read -r b; do
      head -c 65536 /dev/urandom | dd of="$croot/changed.bin" bs=65536 seek="$b" conv=notrunc status=none
    done
fi
curl_="zqp://bench:$pw@127.0.0.1:$BENCH_ZQSD_PORT"  # the daemon may have been restarted above
# An rsync daemon of one module on the same root, on 127.0.0.1 and a free port.
rsp=$(free_port)
cat >"$work/rsyncd.conf" <<RSYNCD
pid file = $work/rsyncd.pid
use chroot = no
uid = $(id -u)
gid = $(id -g)
[bench]
  path = $croot
  read only = no
RSYNCD
rsync --daemon --no-detach --address=127.0.0.1 --port="$rsp" --config="$work/rsyncd.conf" &
rsd=$!
# The 1 Gbit/s link to the daemon and to rsync.
cat >"$work/link.sh" <<'LINK'
exec 3<>/dev/tcp/127.0.0.1/$1
pv -q -L "$2" <&3 &
pv -q -L "$2" >&3
wait
LINK
lp=$(free_port)
socat TCP-LISTEN:"$lp",reuseaddr,fork EXEC:"bash $work/link.sh $BENCH_ZQSD_PORT 125m" &
l1=$!
lr=$(free_port)
socat TCP-LISTEN:"$lr",reuseaddr,fork EXEC:"bash $work/link.sh $rsp 125m" &
l2=$!
trap 'kill "$(cat "$work/pid" 2>/dev/null)" "$rsd" "$l1" "$l2" 2>/dev/null; rm -rf "$work"' EXIT
sleep 0.3
cslow="zqp://bench:$pw@127.0.0.1:$lp"
# best_prep PREP CMD...: the shortest of BENCH_RUNS runs of CMD, PREP untimed before each.
best_prep() {
  local prep=$1 b="" r i
  shift
  for ((i = 0; i < BENCH_RUNS; i++)); do
    eval "$prep"
    r=$(wall_secs "$@")
    b=$(awk -v a="$b" -v r="$r" 'BEGIN { print (a == "" || r < a ? r : a) }')
  done
  echo "$b"
}
echo
echo "remote hash of $((size / 1048576)) MiB; ratio = time with cal_force_local / time on the server" \
  "(goal on the link: at least 5)"
printf "%-28s %9s %9s %7s
" "case" "server_s" "local_s" "ratio"
for link in loopback 1gbit; do
  u=$curl_
  [ "$link" = 1gbit ] && u=$cslow
  for h in sha256 pxxh3; do
    ts=$(best_secs "$zq" "if=$u/data.bin" hash_mode=$h bs=2M)
    tl=$(best_secs "$zq" "if=$u/data.bin" hash_mode=$h bs=2M conv=cal_force_local)
    awk -v n="hash $h $link" -v s="$ts" -v l="$tl" 'BEGIN { printf "%-28s %9.3f %9.3f %7.3f\n", n, s, l, l / s }'
  done
done
echo
echo "sync of $((ssize / 1048576)) MiB onto a remote copy with 1 % of its 64 KiB blocks changed;" \
  "ratio = other time / sync time (goals on the link: copy at least 5, rsync at least 2)"
printf "%-28s %9s %9s %9s %7s %7s
" "case" "sync_s" "copy_s" "rsync_s" "copy/s" "rsync/s"
for link in loopback 1gbit; do
  u=$curl_ rp_=$rsp
  [ "$link" = 1gbit ] && u=$cslow rp_=$lr
  prep='cp "$croot/changed.bin" "$croot/dst.bin"'
  tsy=$(best_prep "$prep" "$zq" if="$croot/src.bin" "of=$u/dst.bin" sync_mode=1)
  cmp -s "$croot/src.bin" "$croot/dst.bin" || { echo "bench: sync left the copy unequal" >&2; exit 1; }
  tcp=$(best_prep "$prep" "$zq" if="$croot/src.bin" "of=$u/dst.bin" bs=2M)
  trs=$(best_prep "$prep" rsync --inplace --no-whole-file "$croot/src.bin" "rsync://127.0.0.1:$rp_/bench/dst.bin")
  cmp -s "$croot/src.bin" "$croot/dst.bin" || { echo "bench: rsync left the copy unequal" >&2; exit 1; }
  awk -v n="sync $link" -v s="$tsy" -v c="$tcp" -v r="$trs" \
    'BEGIN { printf "%-28s %9.3f %9.3f %9.3f %7.3f %7.3f\n", n, s, c, r, c / s, r / s }'
done
rm -f "$croot/dst.bin"
