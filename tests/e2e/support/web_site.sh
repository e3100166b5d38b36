# Shared by the end-to-end scripts that look at a station's web site, on
# Linux and under Wine: nginx serving one folder over plain HTTP on
# loopback, with a configuration of the script's own (one process in the
# foreground; its logs, temporary files and PID in a folder of its own).
# Sourced after x11_session.sh (for fail, e2e_pids, $e2e_scratch and
# poll_until). Every wait is bounded.

web_site_nginx=/var/cache/orbisk/ftp-servers/nginx/usr/sbin/nginx
[ -x "$web_site_nginx" ] || web_site_nginx=/usr/sbin/nginx

# have_web_server: true when there is an nginx to run.
have_web_server() { [ -x "$web_site_nginx" ]; }

# start_web_site ROOT: serves ROOT at http://127.0.0.1:$web_port/; its
# access log is $web_access_log.
start_web_site() {
  local root="$1" folder="$e2e_scratch/nginx"
  web_port=$(free_port)
  web_access_log="$folder/access.log"
  mkdir -p "$folder/temp"
  cat >"$folder/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $folder/nginx.pid;
error_log $folder/error.log info;
events { worker_connections 64; }
http {
  types { text/plain txt; image/jpeg jpg; image/gif gif; text/html html; }
  default_type application/octet-stream;
  access_log $web_access_log;
  client_body_temp_path $folder/temp/body;
  proxy_temp_path $folder/temp/proxy;
  fastcgi_temp_path $folder/temp/fastcgi;
  uwsgi_temp_path $folder/temp/uwsgi;
  scgi_temp_path $folder/temp/scgi;
  server {
    listen 127.0.0.1:$web_port;
    root $root;
  }
}
CONF
  "$web_site_nginx" -p "$folder" -c "$folder/nginx.conf" >"$folder/output.log" 2>&1 &
  e2e_pids+=($!)
  poll_until 100 web_site_answers || fail "nginx did not start: $(cat "$folder/output.log" "$folder/error.log" 2>/dev/null)"
}
web_site_answers() { curl -s -o /dev/null "http://127.0.0.1:$web_port/"; }
