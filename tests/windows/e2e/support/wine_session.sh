# Shared by the end-to-end scripts under Wine, on top of the Linux ones'
# helpers (tests/e2e/support/x11_session.sh: Xvfb, scratch folder, waits).
# WINEPREFIX names the prefix scripts/test-windows made for this run; every
# Windows program runs through scripts/wine-run (bounded), and only processes
# started here are stopped, by PID.

here_wine="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here_wine/../../../e2e/support/x11_session.sh"
wine_run="$(cd "$here_wine/../../../../scripts" && pwd)/wine-run"
[ -n "${WINEPREFIX:-}" ] || { echo "FAIL: WINEPREFIX is not set (scripts/test-windows sets it)" >&2; exit 1; }
export WINEDEBUG=-all
# Wine's menu builder would turn Start-menu shortcuts into desktop entries
# in the Linux user's home: not wanted from a test.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

# Wine's desktop process keeps the display it started with: before a
# program is started on a new display, the prefix's server (and that process
# with it) must have ended, which it does a few seconds after its last
# program. Bounded; ends it only if it lingers.
wine_idle() {
  timeout 30 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null || true
}

# The Windows name of a Linux path (Wine's Z: drive is the Linux root).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# Waits up to $2 seconds for a window titled exactly $1; prints its id.
wait_for_wine_window() { poll_until $(( $2 * 10 )) window_named "$1"; }

# Without a window manager, Wine would hand each window to one anyway and,
# when the window is hidden or destroyed, wait 2 s for that manager's
# answer. Told there is none, it draws the frame itself (caption, icon, close
# box), as Windows does, and the window goes at once. Set in the run's prefix.
wine_draws_frames() {
  "$wine_run" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 ||
    fail "could not set Wine's X11 driver to unmanaged windows"
}

# The window's inside: with Wine drawing the frame, the top-level X window is
# the whole window and its one child the client area. Prints "id X Y W H",
# X and Y on the root window.
# Waits up to 10 s for that child, which comes a moment after the window.
first_child() {
  child="$(xwininfo -children -id "$1" | awk '/^ +0x[0-9a-f]+ /{print $1; exit}')"
  [ -n "$child" ]
}
client_area() {
  local child=""
  poll_until 100 first_child "$1" || return 1
  xwininfo -id "$child" | awk -v id="$child" '/Absolute upper-left X:/{x=$4} /Absolute upper-left Y:/{y=$4}
    /Width:/{w=$2} /Height:/{h=$2} END{print id, x, y, w, h}'
}
