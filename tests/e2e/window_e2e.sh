#!/usr/bin/env bash
# The real window under Xvfb: title, inner size (also at 150 % scale), a
# screenshot, the quit button ending the process with status 0 about 2 s
# later, a window-manager close ending it at once with status 0, and
# "Error: ..." with status 1 when there is no display.
set -euo pipefail
binary="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/x11_session.sh"

enter_scratch_home
title="Orbisk v1.1.8"

# No display: the shell's error, status 1.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$binary" 2>"$e2e_scratch/stderr" || status=$?
[ "$status" -eq 1 ] || fail "without a display the status was $status"
grep -q '^Error: ' "$e2e_scratch/stderr" || fail "no 'Error: ' line: $(cat "$e2e_scratch/stderr")"

start_display
"$binary" & app=$!
e2e_pids+=($app)
window="$(wait_for_window "$title")" || fail "no window titled '$title'"
[ "$(xdotool getwindowname "$window")" = "$title" ] || fail "title is '$(xdotool getwindowname "$window")'"
[ "$(inner_size "$window")" = "460x820" ] || fail "inner size is $(inner_size "$window")"
sleep 1
import -window root -crop 460x820+0+0 "$artifacts/window.png"

# The quit button sits at the far right of the header bar.
started=$(date +%s%N)
xdotool mousemove --window "$window" 440 15 click 1
wait_for_exit "$app" 10 || fail "the quit button did not end the process within 10 s"
status=$exit_status
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
[ "$status" -eq 0 ] || fail "quit ended with status $status"
[ "$elapsed_ms" -ge 1500 ] && [ "$elapsed_ms" -le 6000 ] || fail "quit took ${elapsed_ms} ms, expected about 2 s"
echo "quit button: status 0 after ${elapsed_ms} ms"

# A window-manager close ends the process at once.
"$binary" & app=$!
e2e_pids+=($app)
window="$(wait_for_window "$title")" || fail "no window on the second start"
close_like_window_manager "$window"
wait_for_exit "$app" 5 || fail "a window-manager close did not end the process within 5 s"
status=$exit_status
[ "$status" -eq 0 ] || fail "window-manager close ended with status $status"
echo "window-manager close: status 0"

# At 150 % the inner size and the drawing scale with the display.
kill "${e2e_pids[0]}"; wait "${e2e_pids[0]}" 2>/dev/null || true
e2e_pids=()
start_display 144
"$binary" & app=$!
e2e_pids+=($app)
window="$(wait_for_window "$title")" || fail "no window at 150 %"
[ "$(inner_size "$window")" = "690x1230" ] || fail "inner size at 150 % is $(inner_size "$window")"
sleep 1
import -window root -crop 690x1230+0+0 "$artifacts/window-150.png"
echo "150 %: 690x1230"
echo "PASS"
