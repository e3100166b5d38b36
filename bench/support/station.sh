# Shared by the whole-program benchmarks: a scratch station folder with its
# own Config.xml for four active profiles against local pyftpdlib servers on
# loopback (two plain, two FTPS with a CA made for the run), status pictures,
# and a feeder dropping captures into the watched folders. Sourced after
# tests/e2e/support/x11_session.sh (for fail, e2e_pids and the cleanup).
# Every loop is bounded; only processes started here are stopped, by PID.

source "$root/tests/support/station.sh"

# station_servers: starts the four servers; sets server_port[1..4] and server_pid[1..4].
declare -a server_port server_pid server_secure server_args
station_servers() {
  make_test_ca "$PWD" ec "bench CA" localhost DNS:localhost,IP:127.0.0.1
  local n low
  for n in 1 2 3 4; do
    mkdir -p "server$n"
    server_port[$n]=$(free_port)
    low=$((41000 + n * 40))
    server_secure[$n]=$([ $n -gt 2 ] && echo True || echo False)
    server_args[$n]="--port ${server_port[$n]} --root $PWD/server$n --user bench --password bench-pass --passive-low $low --passive-high $((low + 39))"
    [ "${server_secure[$n]}" = True ] && server_args[$n]+=" --cert server.pem --key server.key"
    station_start_server "$n"
  done
}

station_start_server() {
  local n="$1"
  # shellcheck disable=SC2086
  start_pyftpdlib "server$n.log" ${server_args[$n]}
  server_pid[$n]=$pyftpdlib_pid
  e2e_pids+=(${server_pid[$n]})
  poll_until 100 ftp_welcomes "${server_port[$n]}" || fail "server $n did not start"
}

station_stop_server() { kill "${server_pid[$1]}" 2>/dev/null || true; wait "${server_pid[$1]}" 2>/dev/null || true; }

# station_config: Config.xml with the four profiles, status pictures.
station_config() {
  mkdir -p Status watch1 watch2 watch3 watch4
  convert -size 160x120 xc:'#1e9e3a' GIF:Status/OnAir.gif
  convert -size 160x120 xc:'#9e1e1e' GIF:Status/OffAir.gif
  local n host profiles=()
  for n in 1 2 3 4; do
    host=$([ "${server_secure[$n]}" = True ] && echo localhost || echo 127.0.0.1)
    profiles+=("$(station_profile "$n" --marked FtpNom=Archives FtpActif=True FtpSecure="${server_secure[$n]}" \
      FtpAdress="$host:${server_port[$n]}" FtpUser=bench FtpPassw=bench-pass FtpDossier=/ \
      DossierLocal="$PWD/watch$n" ImageLocale= LastImage=)")
  done
  write_station_config Config.xml --no-final-newline "${profiles[@]}"
  export SSL_CERT_FILE="$PWD/ca.pem" SSL_CERT_DIR="$PWD"
}

# station_drop N INDEX: one distinct capture (about 30 KB) into watch N,
# moved in whole as a receiver's finished picture.
station_drop() {
  local n="$1" index="$2"
  drop_capture "watch$n" "capture-$index.jpg" -seed "$((index * 4 + n))" -size 320x256 plasma:fractal -quality 85 2>/dev/null
}
