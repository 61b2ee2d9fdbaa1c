# Sourced by the tests that run the packaged server behind the packaged
# nginx site. Unpacks the .deb, makes a throwaway certificate, and starts
# both from the unpacked tree: the server on its fixed port 8080 and nginx
# with a top-level config of its own (pid, logs and temporary files in the
# test's directory, never /etc/nginx) that includes the shipped site with
# only its ports, paths and certificate rewritten.
#
# Needs: $deb (the package), $root (a fresh directory, removed by the
# caller's trap). Sets: kHttps, kHttp (URLs), kCa (the certificate to trust).

kHttpsPort=18443
kHttpPort=18080
kHttps="https://localhost:$kHttpsPort"
kHttp="http://localhost:$kHttpPort"
server_pid=
nginx_started=0

Fail() {
  echo "FAIL: $*" >&2
  exit 1
}

ShowLogs() {
  for log in "$root/server.err" "$root/server.out" "$root/nginx/error.log"; do
    if [ -s "$log" ]; then
      echo "--- $log (last lines):" >&2
      tail -n 20 "$log" >&2
    fi
  done
}

StopFront() {
  if [ "$nginx_started" = 1 ] && [ -s "$root/nginx/nginx.pid" ]; then
    kill -QUIT "$(cat "$root/nginx/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do
      [ -e "$root/nginx/nginx.pid" ] || break
      sleep 0.1
    done
  fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}

# WaitPort PORT: until something accepts on 127.0.0.1:PORT (at most 10 s).
WaitPort() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  ShowLogs
  Fail "nothing listens on port $1"
}

UnpackPackage() {
  dpkg-deb -x "$deb" "$root/pkg" || Fail "dpkg-deb -x $deb"
}

# The certificate is for localhost, made fresh for this run.
MakeCertificate() {
  kCa="$root/tls/cert.pem"
  mkdir -p "$root/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$root/tls/key.pem" -out "$kCa" 2>"$root/tls/openssl.err" ||
    { cat "$root/tls/openssl.err" >&2; Fail "openssl req"; }
}

StartServer() {
  mkdir -p "$root/work"
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && Fail "port 8080 is taken before the test starts"
  (cd "$root/work" && exec env MIRABEND_MODE=release MIRABEND_JWT_SECRET=front-test-key \
    "$root/pkg/usr/bin/mirabend" >"$root/server.out" 2>"$root/server.err") &
  server_pid=$!
  WaitPort 8080
}

# Replace FROM TO FILE: every line holding FROM, with FROM made TO; the
# shipped site must hold FROM, or the test would be running another site.
Replace() {
  grep -qF -- "$1" "$3" || Fail "the shipped site has no [$1]"
  FROM="$1" TO="$2" perl -pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g' "$3"
}

# StartFront: nginx with the shipped site.
StartFront() {
  local site="$root/nginx/site.conf"
  mkdir -p "$root/nginx"
  cp "$root/pkg/etc/nginx/sites-available/mirabend" "$site"
  Replace "listen 443 ssl http2;" "listen 127.0.0.1:$kHttpsPort ssl http2;" "$site"
  Replace "listen 80;" "listen 127.0.0.1:$kHttpPort;" "$site"
  # The namespace a test runs in may have no IPv6.
  Replace "listen [::]:443 ssl http2;" "" "$site"
  Replace "listen [::]:80;" "" "$site"
  Replace "/etc/letsencrypt/live/music.example.org/fullchain.pem" "$kCa" "$site"
  Replace "/etc/letsencrypt/live/music.example.org/privkey.pem" "$root/tls/key.pem" "$site"
  Replace "root /usr/share/mirabend/web;" "root $root/pkg/usr/share/mirabend/web;" "$site"
  Replace "include /usr/share/mirabend/nginx/log-format.conf;" \
    "include $root/pkg/usr/share/mirabend/nginx/log-format.conf;" "$site"
  Replace "/var/log/nginx/mirabend-access.log" "$root/nginx/access.log" "$site"
  Replace "/var/log/nginx/mirabend-error.log" "$root/nginx/error.log" "$site"
  Replace "include /usr/share/mirabend/nginx/locations.conf;" \
    "include $root/pkg/usr/share/mirabend/nginx/locations.conf;" "$site"
  # Enough open files for thousands of clients, as far as this process may go.
  local files
  files=$(ulimit -Hn)
  if [ "$files" = unlimited ] || [ "$files" -gt 30000 ]; then
    files=30000
  fi
  cat >"$root/nginx/nginx.conf" <<EOF
# Only what the stock /etc/nginx/nginx.conf gives a site, with every path in
# the test's directory; the stock file loads the enabled modules.
load_module /usr/lib/nginx/modules/ngx_http_brotli_static_module.so;
worker_processes 2;
worker_rlimit_nofile $files;
pid $root/nginx/nginx.pid;
error_log $root/nginx/error.log warn;
events {
    worker_connections 12000;
}
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    sendfile on;
    access_log $root/nginx/access.log;
    client_body_temp_path $root/nginx/body;
    proxy_temp_path $root/nginx/proxy;
    fastcgi_temp_path $root/nginx/fastcgi;
    uwsgi_temp_path $root/nginx/uwsgi;
    scgi_temp_path $root/nginx/scgi;
    include $site;
}
EOF
  # As root the workers would drop to nobody, who cannot read the test's
  # private directory.
  if [ "$(id -u)" -eq 0 ]; then
    sed -i '1i user root;' "$root/nginx/nginx.conf"
  fi
  nginx -t -q -e "$root/nginx/error.log" -c "$root/nginx/nginx.conf" -p "$root/nginx" 2>"$root/nginx/check.err" ||
    { cat "$root/nginx/check.err" >&2; Fail "nginx -t rejects the site"; }
  nginx -e "$root/nginx/error.log" -c "$root/nginx/nginx.conf" -p "$root/nginx" 2>"$root/nginx/start.err" ||
    { cat "$root/nginx/start.err" >&2; Fail "nginx does not start"; }
  nginx_started=1
  WaitPort "$kHttpsPort"
  WaitPort "$kHttpPort"
}
