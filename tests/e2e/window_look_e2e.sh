#!/usr/bin/env bash
# The window as a user sees it under Xvfb, driven from the keyboard alone:
# a profile named in Greek, Cyrillic and a symbol shows its card title with
# the right letters in bold (compared with a render of the same text in
# DejaVu Sans Bold, at 100 % and 150 %); the header's title is bold too; the header at three window widths keeps its labels and puts the
# buttons at the right edge without covering them; the light theme frames
# its fields and checkboxes; Tab and Enter reach the quit button. Screenshots
# are kept as artefacts.
set -euo pipefail
binary="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/x11_session.sh"
source "$here/../support/station.sh"
check() { /usr/bin/python3 "$here/support/screen_check.py" "$@" || fail "screen check $1 on $2"; }

enter_scratch_home
name="Ωμέγα Москва ✓"
# Port 9 on loopback refuses at once: the worker only writes journal lines.
write_station_config Config.xml "$(station_profile 1 FtpNom="$name" FtpActif=True FtpAdress=127.0.0.1:9)"

keys() { xdotool key --window "$window" --delay 120 "$@"; sleep 0.5; }
shot() { import -window root -crop "$1+0+0" "$artifacts/$2.png"; }
start_window() {
  "$binary" & app=$!
  e2e_pids+=($app)
  window="$(wait_for_window "Orbisk v1.1.8")" || fail "no window"
  wait_for_drawn "$window" 10
  xdotool mousemove --window "$window" 20 "$1"  # away from every control
  sleep 0.5
}
stop_window() { kill "$app"; wait "$app" 2>/dev/null || true; }

# 150 %: the card title, then the display goes.
start_display 144
start_window 1200
keys Tab Tab Return  # "🖼️ IMAGES"
shot 690x1230 look-images-150
check text-matches "$artifacts/look-images-150.png" 45 110 00c800 "● $name" "DejaVu Sans:bold"
stop_window
kill "${e2e_pids[0]}"; wait "${e2e_pids[0]}" 2>/dev/null || true
e2e_pids=()

start_display
start_window 800
keys Tab Tab Return
shot 460x820 look-images
check text-matches "$artifacts/look-images.png" 30 75 00c800 "● $name" "DejaVu Sans:bold"

# The header at three widths (rows 1-28 hold the row, 30 is its separator).
shot 460x40 look-header-460
for width in 440 400; do
  xdotool windowsize "$window" "$width" 820
  sleep 1
  [ "$(inner_size "$window")" = "${width}x820" ] || fail "the window did not take the width $width"
  shot "${width}x40" "look-header-$width"
  check header-row "$artifacts/look-header-460.png" "$artifacts/look-header-$width.png" 1 28 8 8
done
xdotool windowsize "$window" 460 820
sleep 1

keys Tab Return  # "⚙️ RÉGLAGES"
keys Tab Return  # "☀️": the light preset
shot 460x820 look-settings-light
check field-frames "$artifacts/look-settings-light.png" 40 12 4

keys Tab Return  # "❌"
wait_for_exit "$app" 10 || fail "Tab and Enter on the quit button did not end the process"
[ "$exit_status" -eq 0 ] || fail "quit from the keyboard ended with status $exit_status"
echo "PASS"
