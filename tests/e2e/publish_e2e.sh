#!/usr/bin/env bash
# A capture dropped into a watched folder reaches the FTP server as
# image1.jpg and shows in its card of the images tab within a second of being
# archived (the moment its "envoyé" line is sent). Real program under Xvfb,
# real FTP server (pyftpdlib) on loopback. The status pictures are FIFOs,
# which an ordinary open would wait on for ever: they count as missing, and
# a window-manager close still ends the program at once. The watched folder's
# name holds "&" and "<", which Config.xml must carry escaped.
set -euo pipefail
binary="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/x11_session.sh"

source "$here/support/one_profile_station.sh"

enter_scratch_home
watch="$e2e_scratch/watch & <copy>"
mkdir -p "$watch"
start_station_server 40200 40249
write_one_profile_config False "$watch"

mkdir -p Status
mkfifo Status/OnAir.gif Status/OffAir.gif

start_display
"$binary" & app=$!
e2e_pids+=($app)
window="$(wait_for_window "Orbisk v1.1.8")" || fail "no window"
sleep 1
xdotool mousemove --window "$window" 230 15 click 1   # "🖼️ IMAGES"
sleep 1

drop_magenta_capture "$watch"
wait_for_archived_capture "$watch" 30   # connection and publication
archived="$archived_capture"
# The card's picture area starts below the first card's title.
shown_ms="$(wait_for_pixel 200 150 ff00ff 5)" || true
import -window root -crop 460x820+0+0 "$artifacts/published.png"
[ -n "$shown_ms" ] || fail "the picture did not appear in its card within 5 s"
[ "$shown_ms" -le 1000 ] || fail "the picture appeared ${shown_ms} ms after the archive move"
echo "picture shown ${shown_ms} ms after the archive move"

check_capture_published "$watch" "$archived"
[ ! -e "$e2e_scratch/server/Status.gif" ] || fail "a FIFO was uploaded as the status picture"

close_like_window_manager "$window"
wait_for_exit "$app" 3 || fail "the program was still running 3 s after a window-manager close"
[ "$exit_status" -eq 0 ] || fail "exit status $exit_status after the close"
echo "PASS"
