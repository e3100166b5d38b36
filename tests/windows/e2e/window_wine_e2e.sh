#!/usr/bin/env bash
# The Windows program's window under Wine and Xvfb: "Error: ..." and status 1
# when no window can be made (a graphical-subsystem program still reports to
# whoever started it); the exact title, the inner size at 100 %, the icon of
# its resources on the window, a screenshot (kept) whose header holds emoji in
# colour, "❌" ending the process with status 0 about 2 s later, and the
# window's own close ending it at once with status 0; the light theme when
# Windows's app mode is light. Also the version its file properties show.
#
# Usage: window_wine_e2e.sh BUILD_DIR ARTIFACTS_DIR (the Windows build).
set -euo pipefail
build="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/wine_session.sh"
program="$build/orbisk.exe"
screen_check="$here/../../e2e/support/screen_check.py"
title="Orbisk v1.1.8"

enter_scratch_home

# File properties: the version resource holds "Orbisk" and 1.1.8.
version_text="$(wrestool -x --raw --type=16 "$program" | iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr -c '[:print:]' ' ' |
  tr -s ' ')"
for field in "FileDescription Orbisk" "ProductName Orbisk" "FileVersion 1.1.8" "ProductVersion 1.1.8"; do
  grep -q "$field" <<<"$version_text" || fail "the version resource lacks '$field': $version_text"
done
echo "version resource: Orbisk 1.1.8"

# No display: nothing to draw on, status 1 and the error on standard error.
wine_idle
status=0
env -u DISPLAY "$wine_run" "$program" >"$e2e_scratch/stdout" 2>"$e2e_scratch/stderr" || status=$?
[ "$status" -eq 1 ] || fail "without a display the status was $status"
grep -q '^Error: ' "$e2e_scratch/stderr" || fail "no 'Error: ' line: $(cat "$e2e_scratch/stderr")"
echo "no display: status 1, $(grep '^Error: ' "$e2e_scratch/stderr" | tr -d '\r')"
# The same from a command prompt on a terminal (script(1) gives it one, so
# Wine gives cmd a console): the line shows in that console.
wine_idle
env -u DISPLAY WINE_RUN_SECONDS=120 script -q -e -c \
  "\"$wine_run\" cmd /c \"$(windows_path "$program")\"; echo \"status=\$?\"" /dev/null >"$e2e_scratch/console" 2>&1 || true
tr -d '\r' <"$e2e_scratch/console" | grep -q 'Error: ' || fail "no 'Error: ' in the prompt's console: $(cat -v "$e2e_scratch/console")"
tr -d '\r' <"$e2e_scratch/console" | grep -q 'status=1' || fail "from the prompt the status was not 1: $(cat -v "$e2e_scratch/console")"
echo "no display, from a command prompt: 'Error: ...' in its console, status 1"

wine_draws_frames
start_display
wine_idle
WINE_RUN_SECONDS=120 "$wine_run" "$program" >"$e2e_scratch/output.txt" 2>&1 & app=$!
e2e_pids+=($app)
window="$(wait_for_wine_window "$title" 60)" || fail "no window titled '$title'; output: $(cat "$e2e_scratch/output.txt")"
[ "$(xdotool getwindowname "$window")" = "$title" ] || fail "title is '$(xdotool getwindowname "$window")'"
read -r client x y width height < <(client_area "$window") || fail "the window has no client area"
[ "${width}x${height}" = "460x820" ] || fail "inner size is ${width}x${height}"
echo "title '$title', inner size 460x820"
/usr/bin/python3 "$here/support/window_icon.py" "$window" "$build/icon"

sleep 1
read -r frame_x frame_y frame_width frame_height < <(xwininfo -id "$window" |
  awk '/Absolute upper-left X:/{x=$4} /Absolute upper-left Y:/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}')
import -window root -crop "${frame_width}x${frame_height}+${frame_x}+${frame_y}" +repage "$artifacts/windows-window.png"
import -window root -crop "460x820+$x+$y" +repage "$e2e_scratch/client.png"
/usr/bin/python3 "$screen_check" colour-emoji "$e2e_scratch/client.png" 0 30
# No app mode set in the prefix: dark.
wait_for_pixel $(( x + 230 )) $(( y + 400 )) 101010 2 >/dev/null || fail "with no app mode set the window is not dark"

# The quit button sits at the far right of the header bar.
started=$(date +%s%N)
xdotool mousemove --window "$client" 440 15 click 1
wait_for_exit "$app" 15 || fail "the quit button did not end the process within 15 s"
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
[ "$exit_status" -eq 0 ] || fail "quit ended with status $exit_status"
[ "$elapsed_ms" -ge 1500 ] && [ "$elapsed_ms" -le 6000 ] || fail "quit took ${elapsed_ms} ms, expected about 2 s"
echo "quit button: status 0 after ${elapsed_ms} ms"

# The close box of the window's own frame (drawn by Wine, as by Windows: the
# last button of the caption) ends it at once.
WINE_RUN_SECONDS=120 "$wine_run" "$program" >"$e2e_scratch/output.txt" 2>&1 & app=$!
e2e_pids+=($app)
window="$(wait_for_wine_window "$title" 60)" || fail "no window on the second start"
sleep 1
read -r client x y width height < <(client_area "$window")
started=$(date +%s%N)
# The caption's buttons are about (y - 4) px square, flush with its right end.
border=$(( x - frame_x )) caption=$(( y - frame_y - (x - frame_x) ))
xdotool mousemove --window "$window" $(( frame_width - border - caption / 2 )) $(( border + caption / 2 )) click 1
wait_for_exit "$app" 10 || fail "closing the window did not end the process within 10 s"
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
[ "$exit_status" -eq 0 ] || fail "closing the window ended with status $exit_status"
echo "window close: status 0 after ${elapsed_ms} ms"

# The theme at start follows Windows's app mode: light when the user's
# AppsUseLightTheme is 1 (the runs above had none: dark).
personalize='HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize'
"$wine_run" reg add "$personalize" /v AppsUseLightTheme /t REG_DWORD /d 1 /f >/dev/null 2>&1 ||
  fail "could not set AppsUseLightTheme"
WINE_RUN_SECONDS=120 "$wine_run" "$program" >"$e2e_scratch/output.txt" 2>&1 & app=$!
e2e_pids+=($app)
window="$(wait_for_wine_window "$title" 60)" || fail "no window with the light app mode"
read -r client x y width height < <(client_area "$window")
# The body, below the journal's first line: light background, not dark.
wait_for_pixel $(( x + 230 )) $(( y + 400 )) f0f0f0 10 >/dev/null ||
  fail "the window did not start light with AppsUseLightTheme set to 1"
import -window root -crop "460x820+$x+$y" +repage "$artifacts/windows-window-light.png"
"$wine_run" reg delete "$personalize" /v AppsUseLightTheme /f >/dev/null 2>&1 || true
xdotool mousemove --window "$client" 440 15 click 1
wait_for_exit "$app" 15 || fail "the light window did not end within 15 s of the quit button"
echo "light app mode: the window starts light"
echo "PASS"
