#!/usr/bin/env bash
# URL sources: bs=1M reads of the in-cache file over http, https (nginx), ftp (pyftpdlib) and
# sftp (sshd) beside `curl -o /dev/null` of the same URL. Servers run on 127.0.0.1 for the run.
# Usage: bench/url.sh   (env: BENCH_DIR, BENCH_SIZE (default 1 GiB), BENCH_RUNS, ZQDD)
. "$(dirname "$0")/lib.sh"

bench_need hyperfine jq curl openssl /usr/sbin/nginx ssh-keygen /usr/sbin/sshd
ZQ=$(bench_zqdd)
SIZE=${BENCH_SIZE:-$((1024 * 1024 * 1024))}
W="$BENCH_DIR/url"
mkdir -p "$W/www"
DATA="$W/www/data.bin"
bench_data "$DATA" "$SIZE"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A CA and a server certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/ca.key" -out "$W/ca.pem" -days 2 -subj /CN=bench-ca 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout "$W/srv.key" -out "$W/srv.csr" -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$W/ext"
openssl x509 -req -in "$W/srv.csr" -CA "$W/ca.pem" -CAkey "$W/ca.key" -CAcreateserial -days 2 \
  -extfile "$W/ext" -out "$W/srv.pem" 2>/dev/null

HP=$(port); SP=$(port)
cat >"$W/nginx.conf" <<C
master_process off; daemon off; worker_processes 1;
pid $W/nginx.pid; error_log $W/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on;
  client_body_temp_path $W/cb; proxy_temp_path $W/px; fastcgi_temp_path $W/fc; uwsgi_temp_path $W/uw; scgi_temp_path $W/sc;
  server { listen 127.0.0.1:$HP; root $W/www; }
  server { listen 127.0.0.1:$SP ssl; ssl_certificate $W/srv.pem; ssl_certificate_key $W/srv.key; root $W/www; } }
C
/usr/sbin/nginx -p "$W" -c "$W/nginx.conf" -g 'user root;' &
PIDS+=($!)

FP=$(port)
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$FP" -u u -P p -d "$W/www" >/dev/null 2>&1 &
PIDS+=($!)

KP=$(port)
rm -f "$W/hk" "$W/hk.pub" "$W/id" "$W/id.pub"
ssh-keygen -q -t ecdsa -m PEM -N '' -f "$W/hk"; ssh-keygen -q -t ecdsa -m PEM -N '' -f "$W/id"
cp "$W/id.pub" "$W/ak"; chmod 600 "$W/ak"
printf '[127.0.0.1]:%s %s\n' "$KP" "$(cut -d' ' -f1,2 "$W/hk.pub")" >"$W/kh"
printf 'Port %s\nListenAddress 127.0.0.1\nHostKey %s/hk\nAuthorizedKeysFile %s/ak\nUsePAM no\nStrictModes no\nPidFile %s/sshd.pid\nSubsystem sftp internal-sftp\n' \
  "$KP" "$W" "$W" "$W" >"$W/sshd_config"
mkdir -p /run/sshd
/usr/sbin/sshd -D -e -f "$W/sshd_config" 2>/dev/null &
PIDS+=($!)
sleep 1
ME=$(id -un)

bench_header
bench_row "http bs=1M" "$ZQ if=http://127.0.0.1:$HP/data.bin of=/dev/null bs=1M status=none" \
  "curl -s -o /dev/null http://127.0.0.1:$HP/data.bin"
bench_row "https bs=1M" "$ZQ if=https://127.0.0.1:$SP/data.bin?ssl_ca_file=$W/ca.pem of=/dev/null bs=1M status=none" \
  "curl -s --cacert $W/ca.pem -o /dev/null https://127.0.0.1:$SP/data.bin"
bench_row "ftp bs=1M" "$ZQ if=ftp://u:p@127.0.0.1:$FP/data.bin of=/dev/null bs=1M status=none" \
  "curl -s -o /dev/null ftp://u:p@127.0.0.1:$FP/data.bin"
bench_row "sftp bs=1M" \
  "$ZQ if=sftp://$ME@127.0.0.1:$KP$DATA?known_hosts=$W/kh&ssh_key=$W/id of=/dev/null bs=1M status=none" \
  "curl -s -k --key $W/id --pubkey '' -o /dev/null sftp://$ME@127.0.0.1:$KP$DATA"
