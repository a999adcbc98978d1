# shellcheck shell=bash
# One nginx of the test servers (tests/fixtures/content-server.sh, tests/fixtures/cdn.sh), each
# with its own folder for pid, logs and temporary files, over HTTPS on loopback. Sourced.

# port_free PORT: nothing listens on 127.0.0.1:PORT.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# readable_by_workers DIR: nginx's workers run as nobody while everything here runs as root, so
# DIR and the folders above it must be readable by others.
readable_by_workers() {
  local d="$1"
  chmod -R a+rX "$d"
  while [ "$d" != "/" ]; do
    chmod o+x "$d" 2>/dev/null || true
    d="$(dirname "$d")"
  done
}

# write_nginx_conf DIR PORT CERT KEY LOG_FIELDS HTTP_EXTRA SERVER_BODY: DIR/nginx.conf for one
# HTTPS server on 127.0.0.1:PORT. DIR/access.log has a line per request: path, range header,
# status, body bytes and LOG_FIELDS; HTTP_EXTRA and SERVER_BODY are the caller's directives.
write_nginx_conf() {
  local dir="$1" port="$2" cert="$3" key="$4" fields="$5" extra="$6" body="$7"
  mkdir -p "$dir/tmp"
  : >"$dir/access.log"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
user nobody nogroup;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  types { application/json json; }
  log_format kst '\$uri "\$http_range" \$status \$body_bytes_sent$fields';
  access_log $dir/access.log kst;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  sendfile on;
  keepalive_timeout 65s;
  gzip off;
  $extra
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    $body
  }
}
CONF
}

# wait_listening PORT: up to 5 s for a listener on PORT.
wait_listening() {
  local _
  for _ in $(seq 1 100); do
    port_free "$1" || return 0
    sleep 0.05
  done
  return 1
}

# stop_nginx DIR: asks the nginx of DIR to finish its requests and quit, kills it after 5 s.
stop_nginx() {
  local dir="$1" pid _
  [ -f "$dir/nginx.pid" ] || return 0
  pid="$(cat "$dir/nginx.pid")"
  kill -QUIT "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/nginx.pid"
}
