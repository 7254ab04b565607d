#!/usr/bin/env bash
# The program's main job as far as it is built: a real download of a content set,
# verified piece by piece, from local HTTP reliable sources that this script starts.
#
# The skin and its windows are not built yet, so the download runs headless (the
# engine alone, driven by tests/tools/headless_download). The script makes a content
# set of three files, serves it from nginx on 127.0.0.1 under two source folders,
# writes a metainfo naming both as reliable sources, downloads it into a fresh
# folder and compares every file with the original.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target headless_download

work=$(mktemp -d "${TMPDIR:-/tmp}/quenbry-demo.XXXXXX")
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "demo: making a content set in $work"
mkdir -p "$work/www/one/set/data" "$work/www/two" "$work/tmp" "$work/out"
head -c 12000000 /dev/urandom > "$work/www/one/set/data/level.pak"
head -c 3456789 /dev/urandom > "$work/www/one/set/data/music.pak"
printf 'Quenbry demo content\n' > "$work/www/one/set/readme.txt"
cp -r "$work/www/one/set" "$work/www/two/set"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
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
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
echo "demo: nginx serves the set on 127.0.0.1:$port (sources /one/ and /two/)"

python3 - "$work" "$port" <<'PY'
import hashlib, os, sys
work, port = sys.argv[1], sys.argv[2]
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
meta = {"info": info, "reliable-list": [["http://127.0.0.1:%s/one/set/" % port, "http://127.0.0.1:%s/two/set/" % port]]}
open(os.path.join(work, "set.torrent"), "wb").write(enc(meta))
print("demo: metainfo with %d files, %d pieces of %d KiB" % (len(files), len(pieces) // 20, piece // 1024))
PY

echo "demo: downloading (headless engine)"
"$top/build/tests/headless_download" --seconds 120 --metainfo "$work/set.torrent" "$work/out" | grep -v "^progress: 0.0%"

echo "demo: comparing the downloaded files with the originals"
(cd "$work/www/one/set" && find . -type f -exec sha1sum {} +) | sort -k2 > "$work/expected.sha1"
(cd "$work/out" && sha1sum -c --quiet "$work/expected.sha1")
echo "demo: every file identical; ranges served by source one: $(grep -c '^/one/.* 206' "$work/access.log" || true), by source two: $(grep -c '^/two/.* 206' "$work/access.log" || true)"
