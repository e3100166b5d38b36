#!/usr/bin/env bash
# How many of ten TLS uploads on one control connection lftp and curl get
# stored intact by each of the integration tests' FTP servers, under TLS 1.3
# and under TLS 1.2: the peers for the FTP client's own ten-store test.
# Per server and version it prints the files stored intact out of ten, the
# control connections each client opened (a refused data connection may
# make a client reconnect), and for ProFTPD its TLS log's verdicts on the
# data connections. Loopback only; every step has a time limit.
# Usage (as root): bench/ftp_clients_tls_series.sh <build-dir>   (built with the tests)
set -euo pipefail
build="$(realpath "${1:-build-test}")"
hold="$build/tests/tools/test_server_hold"
[ -x "$hold" ] || { echo "no $hold: build the tests (-DORBISK_TESTS=ON)" >&2; exit 2; }
command -v lftp >/dev/null && command -v curl >/dev/null || { echo "needs lftp and curl" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for i in $(seq 1 10); do head -c $((40000 + i * 1531)) /dev/urandom > "$work/picture$i.jpg"; done

# Files <prefix>1.jpg ... <prefix>10.jpg in <root> identical to what was sent.
intact() {
  local root="$1" prefix="$2" n=0
  for i in $(seq 1 10); do
    if cmp -s "$work/picture$i.jpg" "$root/$prefix$i.jpg"; then n=$((n + 1)); fi
  done
  echo "$n"
}

printf '%-10s %-6s %-22s %-22s %s\n' server tls lftp curl "ProFTPD TLS log (data connections)"
for kind in vsftpd pyftpdlib pure_ftpd proftpd; do
  for mode in tls13 tls12; do
    coproc HOLD { exec "$hold" "$kind" "$mode" 180 2>"$work/server.log"; }
    line=""
    read -r -t 30 line <&"${HOLD[0]}" || true
    if [ -z "$line" ]; then
      echo "$kind $mode: the server did not start: $(head -c 400 "$work/server.log")"
      continue
    fi
    port="" user="" password="" root="" ca=""
    for field in $line; do
      case "$field" in
        port=*) port="${field#port=}" ;;
        user=*) user="${field#user=}" ;;
        password=*) password="${field#password=}" ;;
        root=*) root="${field#root=}" ;;
        ca=*) ca="${field#ca=}" ;;
      esac
    done

    # lftp: no retries, so a refused store is counted, not redone.
    commands="set dns:order inet; set ssl:ca-file $ca; set ssl:check-hostname yes; set ftp:ssl-force true;"
    commands+=" set ftp:ssl-protect-data true; set ftp:passive-mode true; set net:max-retries 1;"
    commands+=" set net:timeout 10; set cmd:fail-exit no; debug -o $work/lftp.debug 5;"
    for i in $(seq 1 10); do commands+=" put $work/picture$i.jpg -o lftp$i.jpg;"; done
    commands+=" quit"
    rm -f "$work/lftp.debug"
    timeout 90 lftp -u "$user,$password" -e "$commands" "ftp://localhost:$port" >/dev/null 2>&1 || true
    lftp_connections=$(grep -c -- "---- Connecting to" "$work/lftp.debug" 2>/dev/null || true)

    uploads=()
    for i in $(seq 1 10); do uploads+=(-T "$work/picture$i.jpg" "ftp://localhost:$port/curl$i.jpg"); done
    timeout 90 curl -4 -sS -v --ssl-reqd --cacert "$ca" -u "$user:$password" --connect-timeout 10 --max-time 60 \
      "${uploads[@]}" >/dev/null 2>"$work/curl.log" || true
    # Control connections only ("Connected to" is printed for data ones too).
    curl_connections=$(grep -c "Trying 127.0.0.1:$port\.\.\." "$work/curl.log" || true)
    # Counted before the stop, which removes the server's folder.
    lftp_intact=$(intact "$root" lftp)
    curl_intact=$(intact "$root" curl)

    eval "exec ${HOLD[1]}>&-"  # end of input: the server stops
    wait "$HOLD_PID" || true
    verdicts=""
    if [ "$kind" = proftpd ]; then
      reused=$(grep -c "client reused TLS session for data connection" "$work/server.log" || true)
      refused=$(grep -c "client did not reuse TLS session" "$work/server.log" || true)
      verdicts="reused $reused, refused $refused"
    fi
    printf '%-10s %-6s %-22s %-22s %s\n' "$kind" "$mode" \
      "$lftp_intact/10 ($lftp_connections conn)" "$curl_intact/10 ($curl_connections conn)" "$verdicts"
  done
done
