#!/usr/bin/env bash
# The whole job with the Windows program under Wine: a Config.xml with one
# profile to a Linux FTP server on loopback over explicit TLS (pyftpdlib,
# certificate from a CA made for this run and trusted in the run's Wine
# prefix), a capture dropped into a watched folder whose name has an accent,
# published as image1.jpg byte for byte, archived under the profile's name,
# copied to LastImage/Ftp1.jpg, and its card shown in the images tab
# (screenshot kept).
#
# Usage: publish_wine_e2e.sh BUILD_DIR ARTIFACTS_DIR (the Windows build).
set -euo pipefail
build="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/wine_session.sh"
source "$here/../../e2e/support/one_profile_station.sh"
program="$build/orbisk.exe"

enter_scratch_home
watch="$e2e_scratch/Réception SSTV"
mkdir -p "$watch" "$e2e_scratch/tls"

# A CA of this run, and the server's certificate for 127.0.0.1 from it. RSA
# keys: Windows's own chain engine checks the signatures.
tls="$e2e_scratch/tls"
make_test_ca "$tls" rsa "Orbisk Wine test CA" 127.0.0.1 IP:127.0.0.1
"$wine_run" "$build/tests/orbisk_trust_ca.exe" "$(windows_path "$tls/ca.pem")" || fail "the run's CA was not trusted"

start_station_server 40250 40299 --cert "$tls/server.pem" --key "$tls/server.key"
# Config.xml is UTF-8; the watched folder is given as Windows names it.
write_one_profile_config True "$(windows_path "$watch")"

wine_draws_frames
start_display
wine_idle
WINE_RUN_SECONDS=180 "$wine_run" "$program" >"$e2e_scratch/output.txt" 2>&1 & app=$!
e2e_pids+=($app)
window="$(wait_for_wine_window "Orbisk v1.1.8" 60)" || fail "no window; output: $(cat "$e2e_scratch/output.txt")"
read -r client x y width height < <(client_area "$window") || fail "the window has no client area"
sleep 1
xdotool mousemove --window "$client" 230 15 click 1   # "🖼️ IMAGES"
sleep 1

drop_magenta_capture "$watch"
wait_for_archived_capture "$watch" 60   # connection and publication
archived="$archived_capture"
shown_ms="$(wait_for_pixel $(( x + 200 )) $(( y + 150 )) ff00ff 5)" || true
import -window root -crop "460x820+$x+$y" +repage "$artifacts/windows-published.png"
[ -n "$shown_ms" ] || fail "the picture did not appear in its card within 5 s of being archived"
echo "archived as $archived; picture shown ${shown_ms} ms after the archive move"

check_capture_published "$watch" "$archived"
echo "image1.jpg on the server (TLS required on control and data) is the capture byte for byte"

xdotool mousemove --window "$client" 440 15 click 1   # "❌"
wait_for_exit "$app" 15 || fail "the program did not end within 15 s of the quit button"
[ "$exit_status" -eq 0 ] || fail "exit status $exit_status after the quit button"
echo "PASS"
