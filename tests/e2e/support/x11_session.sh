# Shared by the end-to-end scripts: a private Xvfb display and small X11 helpers.
# Every wait is bounded (poll_until, from tests/support/station.sh); only
# processes started here are stopped, by PID.

source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../support" && pwd)/station.sh"

e2e_pids=()
e2e_cleanup() {
  local pid
  for pid in "${e2e_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${e2e_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${e2e_scratch:-}" ] && rm -rf "$e2e_scratch"
}
trap e2e_cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Makes the scratch folder $e2e_scratch (removed on exit), points HOME and
# XDG_CONFIG_HOME into it so the program never touches the user's own files,
# and makes it the working directory, where the program looks for Config.xml.
enter_scratch_home() {
  e2e_scratch="$(mktemp -d)"
  export HOME="$e2e_scratch/home" XDG_CONFIG_HOME="$e2e_scratch/config"
  mkdir -p "$HOME"
  cd "$e2e_scratch"
}

# Starts Xvfb on a free display number, which it picks itself and tells
# once it takes connections (-displayfd): scripts started side by side never
# race for a number. Optional extra Xft.dpi.
display_number_told() { [ -s "$1" ]; }
start_display() {
  local dpi="${1:-}" told
  told="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1280x1280x24 -nolisten tcp -noreset 3>"$told" >/dev/null 2>&1 &
  e2e_pids+=($!)
  poll_until 100 display_number_told "$told" || { rm -f "$told"; fail "Xvfb did not start"; }
  export DISPLAY=":$(head -n 1 "$told")"
  rm -f "$told"
  poll_until 50 display_answers || fail "Xvfb does not answer on $DISPLAY"
  if [ -n "$dpi" ]; then echo "Xft.dpi: $dpi" | xrdb -nocpp -merge; fi
}

display_answers() { xdpyinfo >/dev/null 2>&1; }

# window_named NAME [XDOTOOL_OPTION...]: prints the id of a window with
# exactly this name, if there is one now.
window_named() {
  local name="$1" id
  shift
  id="$(xdotool search "$@" --name "^${name}\$" 2>/dev/null | head -n 1 || true)"
  [ -n "$id" ] && echo "$id"
}

# Waits up to 10 s for a window with exactly this name; prints its id.
wait_for_window() { poll_until 100 window_named "$1"; }

# As wait_for_window, for the window that is shown: a program that first
# tries and drops windows (GLFW makes a window before its OpenGL context,
# and drops it when the context is refused) leaves short-lived, never shown
# windows of the same name behind it.
wait_for_shown_window() { poll_until 100 window_named "$1" --onlyvisible; }

# Waits up to $2 seconds for our child PID $1 to end and sets exit_status.
# Not to be called in a subshell: only this shell can reap its children.
exit_status=""
process_ended() { ! kill -0 "$1" 2>/dev/null; }
wait_for_exit() {
  local pid="$1"
  poll_until $(( $2 * 10 )) process_ended "$pid" || return 1
  exit_status=0
  wait "$pid" || exit_status=$?
}

# Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
close_like_window_manager() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
from Xlib import display, X, protocol
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1]))
protocols = d.intern_atom('WM_PROTOCOLS')
delete = d.intern_atom('WM_DELETE_WINDOW')
event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
w.send_event(event, event_mask=X.NoEventMask)
# sync, not flush: an X server that wakes to find this client already gone
# closes it without reading what it sent, and the close would be lost.
d.sync()
PY
}

inner_size() { xwininfo -id "$1" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w"x"h}'; }

# Waits up to $4 seconds for the screen pixel at ($1,$2) to be near the
# colour $3 (rrggbb, each channel within 24); prints the milliseconds waited.
wait_for_pixel() {
  /usr/bin/python3 - "$@" <<'PY'
import sys, time
from Xlib import display, X
x, y, colour, limit = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
want = [int(colour[i:i + 2], 16) for i in (0, 2, 4)]
root = display.Display().screen().root
start = time.monotonic()
while time.monotonic() - start < limit:
    b, g, r = root.get_image(x, y, 1, 1, X.ZPixmap, 0xffffffff).data[:3]
    if all(abs(a - w) <= 24 for a, w in zip((r, g, b), want)):
        print(int((time.monotonic() - start) * 1000))
        sys.exit(0)
    time.sleep(0.01)
sys.exit(1)
PY
}

# Waits up to $2 seconds for window $1 to show anything but black (its first
# frame); fails otherwise.
wait_for_drawn() {
  /usr/bin/python3 - "$1" "$2" <<'PY' || fail "window $1 drew nothing within $2 s"
import sys, time
from Xlib import display, X
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1]))
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    g = w.get_geometry()
    if any(w.get_image(0, 0, g.width, min(g.height, 64), X.ZPixmap, 0xffffffff).data):
        sys.exit(0)
    time.sleep(0.05)
sys.exit(1)
PY
}
