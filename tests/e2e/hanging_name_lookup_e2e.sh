#!/usr/bin/env bash
# A name server that never answers (getaddrinfo held for any name ending in
# ".hang.invalid", tests/tools/hanging_lookup.c) for profile 1: profile 2
# still publishes its capture to its server on loopback, and the window's
# close box still ends the process at once, with status 0.
set -euo pipefail
binary="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
here="$(cd "$(dirname "$0")" && pwd)"
hanging="$(dirname "$binary")/tests/tools/libhanging_lookup.so"
source "$here/support/x11_session.sh"
source "$here/support/one_profile_station.sh"

[ -f "$hanging" ] || fail "$hanging is missing: build the tests"
enter_scratch_home
start_display
low=$(free_port)
start_station_server "$low" "$low"
watched="$e2e_scratch/watched"
mkdir -p "$watched" "$e2e_scratch/nowhere"
# Profile 1 names a server whose name is never answered; profile 2 is the
# station's own.
write_station_config Config.xml \
  "$(station_profile 1 FtpNom=Archive FtpActif=True FtpSecure=False FtpAdress=station.hang.invalid:21 \
    FtpUser=station FtpPassw=x FtpDossier= DossierLocal="$e2e_scratch/nowhere")" \
  "$(archive_profile 2 False "127.0.0.1:$station_port" "$watched")"

LD_PRELOAD="$hanging" "$binary" 2>"$e2e_scratch/stderr" & app=$!
e2e_pids+=($app)
window="$(wait_for_window "Orbisk v1.1.8")" || fail "no window"
# Profile 1 is held in its lookup by now.
sleep 1
drop_magenta_capture "$watched"
wait_for_archived_capture "$watched" 20
cmp "$e2e_scratch/server/image1.jpg" "$watched/Archive/$archived_capture" || fail "the server's image1.jpg differs"
echo "profile 2 published while profile 1's lookup hung"

started=$(date +%s%N)
close_like_window_manager "$window"
wait_for_exit "$app" 5 || fail "the close box did not end the process within 5 s"
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
[ "$exit_status" -eq 0 ] || fail "the close ended with status $exit_status: $(cat "$e2e_scratch/stderr")"
echo "close box: status 0 after ${elapsed_ms} ms"
echo "PASS"
