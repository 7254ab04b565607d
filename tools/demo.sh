#!/usr/bin/env bash
# The program's main job: `quenbry` with the demo skin (skins/demo) downloads a content
# set from a local swarm that this script starts, verifying every piece, and the
# result is compared with the originals.
#
#   tools/demo.sh            the program in a window: on the desktop when DISPLAY is
#                            set, else on a virtual X server (Xvfb with xcompmgr),
#                            with screenshots of the dialog during and after the run
#   tools/demo.sh headless   the engine alone (tests/tools/headless_download)
#
# The swarm: nginx on 127.0.0.1 serving the set under two folders (the metainfo's
# reliable sources), opentracker, and a python3-libtorrent seed announced to it.
set -euo pipefail
mode=${1:-app}
case "$mode" in app | headless) ;; *) echo "usage: $0 [headless]" >&2; exit 2 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
shots=${QUENBRY_DEMO_SHOTS:-$top/build/demo-shots}
"$top/tools/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target headless_download quenbry

work=$(mktemp -d "${TMPDIR:-/tmp}/quenbry-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for_port() {
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

echo "demo: making a content set in $work"
mkdir -p "$work/www/one/set/data" "$work/www/two" "$work/tmp" "$work/out" "$work/seed" "$work/tracker"
head -c 12000000 /dev/urandom > "$work/www/one/set/data/level.pak"
head -c 3456789 /dev/urandom > "$work/www/one/set/data/music.pak"
printf 'Quenbry demo content\n' > "$work/www/one/set/readme.txt"
cp -r "$work/www/one/set" "$work/www/two/set"
cp -r "$work/www/one/set" "$work/seed/set"

# The sources are slowed a little (1 MB/s per connection, the seed's upload alike),
# so the dialog shows a download in progress for a few seconds and every source,
# the seed included, has time to contribute.
rate="limit_rate 1m;"
port=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  log_format source '\$uri \$status';
  access_log $work/access.log source;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $work/www; location /one/ { $rate } location /two/ { $rate } }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_for_port "$port"
echo "demo: nginx serves the set on 127.0.0.1:$port (sources /one/ and /two/)"

tracker=$(free_port)
/usr/bin/python3 - "$work" "$port" "$tracker" <<'PY'
import hashlib, os, sys
work, port, tracker = sys.argv[1], sys.argv[2], sys.argv[3]
root = os.path.join(work, "www", "one", "set")
files = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)
def enc(v):
    if isinstance(v, int): return b"i%de" % v
    if isinstance(v, str): v = v.encode()
    if isinstance(v, bytes): return b"%d:%s" % (len(v), v)
    if isinstance(v, list): return b"l" + b"".join(enc(x) for x in v) + b"e"
    return b"d" + b"".join(enc(k) + enc(v[k]) for k in sorted(v)) + b"e"
piece = 256 * 1024
stream = b"".join(open(os.path.join(root, f), "rb").read() for f in files)
pieces = b"".join(hashlib.sha1(stream[i:i + piece]).digest() for i in range(0, len(stream), piece))
info = {"name": "set", "piece length": piece, "pieces": pieces,
        "files": [{"length": os.path.getsize(os.path.join(root, f)), "path": f.split("/")} for f in files]}
meta = {"announce": "http://127.0.0.1:%s/announce" % tracker, "info": info,
        "reliable-list": [["http://127.0.0.1:%s/one/set/" % port, "http://127.0.0.1:%s/two/set/" % port]]}
open(os.path.join(work, "set.torrent"), "wb").write(enc(meta))
open(os.path.join(work, "www", "set.torrent"), "wb").write(enc(meta))
open(os.path.join(work, "tracker", "whitelist"), "w").write(hashlib.sha1(enc(info)).hexdigest() + "\n")
print("demo: metainfo with %d files, %d pieces of %d KiB, tracker and two reliable sources"
      % (len(files), len(pieces) // 20, piece // 1024))
PY

# opentracker reads its whitelist after giving up root.
chmod 755 "$work" "$work/tracker"
chmod 644 "$work/tracker/whitelist"
opentracker -i 127.0.0.1 -p "$tracker" -P "$tracker" -d "$work/tracker" -w whitelist >"$work/tracker.log" 2>&1 &
pids+=($!)
wait_for_port "$tracker"
echo "demo: opentracker on 127.0.0.1:$tracker"

# The seed speaks plain BitTorrent: our own obfuscated handshake comes first, and a
# peer that accepts stream encryption holds it until its handshake time-out (10 s
# for libtorrent) before we try the standard one, longer than the whole download
# takes; with encryption off it refuses that handshake at once. Its upload is
# limited per torrent, since libtorrent exempts loopback peers from session limits.
/usr/bin/python3 - "$work" <<'PY' >"$work/seed.log" 2>&1 &
import os, sys, time
import libtorrent as lt
work = sys.argv[1]
ses = lt.session({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                  "enable_upnp": False, "enable_natpmp": False, "allow_multiple_connections_per_ip": True,
                  "in_enc_policy": lt.enc_policy.disabled, "out_enc_policy": lt.enc_policy.disabled})
h = ses.add_torrent({"ti": lt.torrent_info(os.path.join(work, "set.torrent")), "save_path": os.path.join(work, "seed"),
                     "flags": lt.torrent_flags.seed_mode})
h.set_upload_limit(1024 * 1024)
while True:
    s = h.status()
    with open(os.path.join(work, "seed.status.new"), "w") as out:
        out.write("%d %d\n" % (ses.listen_port(), s.total_payload_upload))
    os.replace(os.path.join(work, "seed.status.new"), os.path.join(work, "seed.status"))
    time.sleep(0.5)
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$work/seed.status" ] && break; sleep 0.1; done
echo "demo: python3-libtorrent seed on 127.0.0.1:$(cut -d' ' -f1 "$work/seed.status"), announced to the tracker"

if [ "$mode" = headless ]; then
  echo "demo: downloading (headless engine)"
  "$top/build/tests/headless_download" --seconds 120 --metainfo "$work/set.torrent" "$work/out" | grep -v "^progress: 0.0%"
else
  mkdir -p "$work/run"
  cp "$top/build/quenbry" "$work/run/quenbry"
  cp -r "$top/skins/demo" "$work/run/demo"
  # Nothing listens (no port to map, nothing leaves loopback): the program dials
  # the seed the tracker names, over TCP since uTP has no socket without listening.
  cat > "$work/run/demo/dynamic.xml" <<XML
<?xml version="1.0"?>
<Application><Options>
  <UniqueName>QuenbryDemo-$$</UniqueName>
  <Torrent>http://127.0.0.1:$port/set.torrent</Torrent>
  <OutputPath>$work/out/</OutputPath>
  <ListenActive>FALSE</ListenActive>
</Options></Application>
XML
  display=${DISPLAY:-}
  if [ -z "$display" ]; then
    Xvfb -displayfd 3 -nolisten tcp -screen 0 640x440x24 3>"$work/display" 2>"$work/xvfb.log" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    display=":$(cat "$work/display")"
    xcompmgr -d "$display" 2>/dev/null &
    pids+=($!)
    mkdir -p "$shots"
    echo "demo: no desktop: the window shows on a virtual X server ($display)"
  fi
  echo "demo: running quenbry -skin demo (it ends by itself when the download is complete)"
  (cd "$work/run" && DISPLAY=$display XDG_CACHE_HOME="$work/cache" QUENBRY_DISPLAY=x11 exec ./quenbry -debug -skin demo) &
  program=$!
  pids+=("$program")
  shot() { DISPLAY=$display /usr/bin/import -window root "$shots/$1" && echo "demo: screenshot $2: $shots/$1"; }
  during="" after="" started=$((SECONDS + 3))
  while kill -0 "$program" 2>/dev/null; do
    if [ -z "${DISPLAY:-}" ]; then
      if [ -z "$during" ] && [ "$SECONDS" -ge "$started" ] && ! grep -q "Demo download" "$work/run/debug.log" 2>/dev/null; then
        shot during.png "during the download"; during=1
      fi
      if [ -z "$after" ] && grep -q "Demo download finished" "$work/run/debug.log" 2>/dev/null; then
        shot after.png "after the download"; after=1
      fi
    fi
    sleep 0.2
  done
  wait "$program" && status=0 || status=$?
  [ -z "${DISPLAY:-}" ] && cp "$work/run/debug.log" "$shots/debug.log"
  echo "demo: quenbry exited with $status: $(grep -o 'Demo download [a-z]*:.*' "$work/run/debug.log" | head -1)"
fi

echo "demo: comparing the downloaded files with the originals"
(cd "$work/www/one/set" && find . -type f -exec sha1sum {} +) | sort -k2 > "$work/expected.sha1"
(cd "$work/out" && sha1sum -c --quiet "$work/expected.sha1")
total=$(find "$work/www/one/set" -type f -exec cat {} + | wc -c)
seeded=$(cut -d' ' -f2 "$work/seed.status")
echo "demo: every file identical; ranges served by source one: $(grep -c '^/one/.* 206' "$work/access.log" || true), by source two: $(grep -c '^/two/.* 206' "$work/access.log" || true); bytes sent by the libtorrent seed: $seeded ($((seeded * 100 / total))% of the $total bytes)"
