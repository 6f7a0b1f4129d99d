# Sourced by the self-update tests and the demo: a local update server made
# with nginx on loopback, and the test certificate authorities behind its
# HTTPS ports. Nothing here touches the machine's own trust store.
#
#   velkora_update_server_start WORK TREE [HTTP_PORT]
#     WORK: a scratch folder for keys, configuration and logs;
#     TREE: the folder served (as written by velkora-publish).
#   Sets UPDATE_HTTP (http://127.0.0.1:PORT), UPDATE_HTTPS (https://localhost:PORT,
#   certificate from the authority in $WORK/ca.pem), UPDATE_UNTRUSTED (HTTPS
#   from an authority no one trusts), UPDATE_REFUSED (a port nothing listens
#   on) and UPDATE_NGINX_PID.
#   Files whose names start with "cut-" answer, on the HTTP port, with a head
#   that promises more than the body that follows, then close: a download cut
#   short.
#   Files whose names start with "slow-" are sent at 64 KB/s, so that a
#   download is still running when a test acts on the window.
#   Every request on the HTTP port is logged in $WORK/access.log.
#   /redirect/NAME on any port redirects to /NAME on the same port;
#   /to-http/NAME on the HTTPS port redirects to /NAME on the HTTP port.
#   UPDATE_PROXY (127.0.0.1:PORT) is a forward proxy, as a school's or an
#   office's: it sends every request, whatever host it names, to the HTTP port,
#   and logs it in $WORK/proxy.log.
#   VELKORA_UPDATE_SERVER_DELAY=SECONDS holds every answer on the HTTP port
#   until that long after the start (a slow first answer, as from a far or
#   busy server); answers after that go at once.
#   velkora_update_server_stop

velkora_free_port() {
  velkora_free_ports 1
}

# COUNT different TCP ports on loopback, free a moment ago, one a line. All
# are held until all are chosen: a port just closed is often the next one
# handed out, so picks one at a time can name the same port twice.
velkora_free_ports() {
  python3 -c '
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(("127.0.0.1", 0))
print("\n".join(str(s.getsockname()[1]) for s in held))' "$1"
}

velkora_make_cert() { # work name cn_of_authority
  local w=$1 n=$2
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$w/$n-ca.key" -out "$w/$n-ca.pem" \
    -subj "/CN=$3" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$w/$n.key" -out "$w/$n.csr" -subj "/CN=localhost" \
    2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
    >"$w/$n.ext"
  openssl x509 -req -in "$w/$n.csr" -CA "$w/$n-ca.pem" -CAkey "$w/$n-ca.key" -CAcreateserial \
    -days 2 -out "$w/$n.pem" -extfile "$w/$n.ext" 2>/dev/null
  # The authority's key is of no further use; nothing can sign with it later.
  rm -f "$w/$n-ca.key" "$w/$n.csr"
}

velkora_update_server_start() {
  local work=$1 tree=$2
  local http https untrusted cut refused proxy served ports
  # Seven ports at once; an HTTP port given is the one the program is built for.
  mapfile -t ports < <(velkora_free_ports 7)
  http=${3:-${ports[0]}}
  https=${ports[1]}
  proxy=${ports[2]}
  untrusted=${ports[3]}
  cut=${ports[4]}
  refused=${ports[5]}
  # With a delay, nginx serves the HTTP files on a port of its own behind
  # the delaying front.
  served=$http
  if [ -n "${VELKORA_UPDATE_SERVER_DELAY:-}" ]; then
    served=${ports[6]}
  fi
  local p
  for p in "${ports[@]:1}"; do
    if [ "$p" = "$http" ]; then
      echo "velkora_update_server_start: port $http was also picked as a free one" >&2
      return 1
    fi
  done
  mkdir -p "$work/nginx-temp"
  velkora_make_cert "$work" trusted "Velkora Test Authority"
  velkora_make_cert "$work" untrusted "Velkora Untrusted Test Authority"
  cp "$work/trusted-ca.pem" "$work/ca.pem"
  local modules=/usr/lib/nginx/modules
  cat >"$work/nginx.conf" <<CONF
load_module $modules/ngx_stream_module.so;
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
stream {
  # Promises 100000 bytes and sends a few: the connection ends mid-body.
  server {
    listen 127.0.0.1:$cut;
    return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\npartial";
  }
}
http {
  access_log off;
  client_body_temp_path $work/nginx-temp/body;
  proxy_temp_path $work/nginx-temp/proxy;
  fastcgi_temp_path $work/nginx-temp/fastcgi;
  uwsgi_temp_path $work/nginx-temp/uwsgi;
  scgi_temp_path $work/nginx-temp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$served;
    root $tree;
    access_log $work/access.log;
    location ~ "/cut-[^/]*\$" { proxy_pass http://127.0.0.1:$cut; proxy_buffering off; }
    location ~ "/slow-[^/]*\$" { limit_rate 64k; }
    location /redirect/ { rewrite ^/redirect/(.*)\$ /\$1 redirect; }
  }
  server {
    listen 127.0.0.1:$https ssl;
    ssl_certificate $work/trusted.pem;
    ssl_certificate_key $work/trusted.key;
    root $tree;
    location /redirect/ { rewrite ^/redirect/(.*)\$ /\$1 redirect; }
    location /to-http/ { rewrite ^/to-http/(.*)\$ http://127.0.0.1:$http/\$1 redirect; }
  }
  server {
    listen 127.0.0.1:$proxy;
    access_log $work/proxy.log;
    location / { proxy_pass http://127.0.0.1:$served; }
  }
  server {
    listen 127.0.0.1:$untrusted ssl;
    ssl_certificate $work/untrusted.pem;
    ssl_certificate_key $work/untrusted.key;
    root $tree;
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" -e "$work/error.log" &
  UPDATE_NGINX_PID=$!
  UPDATE_DELAY_PID=""
  if [ "$served" != "$http" ]; then
    velkora_delay_front "$http" "$served" "$VELKORA_UPDATE_SERVER_DELAY" 2>>"$work/error.log" &
    UPDATE_DELAY_PID=$!
  fi
  local i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$http") 2>/dev/null &&
      (exec 3<>"/dev/tcp/127.0.0.1/$https") 2>/dev/null; then
      break
    fi
    if ! kill -0 "$UPDATE_NGINX_PID" 2>/dev/null; then
      cat "$work/error.log" >&2
      return 1
    fi
    sleep 0.1
  done
  UPDATE_HTTP=http://127.0.0.1:$http
  UPDATE_HTTPS=https://localhost:$https
  UPDATE_UNTRUSTED=https://localhost:$untrusted
  UPDATE_REFUSED=http://127.0.0.1:$refused
  UPDATE_PROXY=127.0.0.1:$proxy
  export UPDATE_HTTP UPDATE_HTTPS UPDATE_UNTRUSTED UPDATE_REFUSED UPDATE_PROXY UPDATE_NGINX_PID
}

# Listens on loopback port FROM and passes each connection on to port TO,
# holding those that come before SECONDS after its start until then.
velkora_delay_front() { # from to seconds
  # exec: the background job's pid is the front's own, for the stop to end it.
  exec python3 -c '
import asyncio, sys, time
listen, target, delay = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
opened = time.monotonic() + delay
async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    finally:
        writer.close()
async def serve(reader, writer):
    await asyncio.sleep(max(0.0, opened - time.monotonic()))
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        writer.close()
        return
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer), return_exceptions=True)
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", listen)
    async with server:
        await server.serve_forever()
asyncio.run(main())' "$@"
}

velkora_update_server_stop() {
  if [ -n "${UPDATE_DELAY_PID:-}" ]; then
    kill "$UPDATE_DELAY_PID" 2>/dev/null || true
    wait "$UPDATE_DELAY_PID" 2>/dev/null || true
    UPDATE_DELAY_PID=""
  fi
  if [ -n "${UPDATE_NGINX_PID:-}" ]; then
    kill "$UPDATE_NGINX_PID" 2>/dev/null || true
    wait "$UPDATE_NGINX_PID" 2>/dev/null || true
    UPDATE_NGINX_PID=""
  fi
}
