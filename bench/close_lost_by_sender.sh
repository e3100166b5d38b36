#!/usr/bin/env bash
# Why a window-manager close sent by a one-shot X client can be lost, shown
# deterministically: the X server is paused while the client sends
# WM_DELETE_WINDOW and exits. Once resumed, the server finds the client gone
# and closes its connection without reading the request, so the window never
# hears of it. A client that waits for the server's answer (XSync) before
# exiting cannot lose it. The window here is the bare toolkit window
# (floor_window), so the program's own code plays no part.
#
#   bash bench/close_lost_by_sender.sh [build folder, default build-test]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build-test}" && pwd)"
# shellcheck source=../tests/e2e/support/x11_session.sh
source "$root/tests/e2e/support/x11_session.sh"
enter_scratch_home

one_close() {  # $1: flush (send and exit) or sync (send, wait for the server, exit)
  local mode="$1" xvfb window app sender i
  start_display
  xvfb=${e2e_pids[-1]}
  "$build/bench/floor_window" >/dev/null 2>&1 &
  app=$!
  e2e_pids+=($app)
  window="$(wait_for_window "floor window")" || fail "no window"
  rm -f go ready
  mkfifo go
  /usr/bin/python3 - "$window" "$mode" <<'PY' >ready &
import sys
from Xlib import display, X, protocol
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1]))
protocols = d.intern_atom('WM_PROTOCOLS')
delete = d.intern_atom('WM_DELETE_WINDOW')
print('ready', flush=True)
open('go').read()
w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0])), event_mask=X.NoEventMask)
d.sync() if sys.argv[2] == 'sync' else d.flush()
PY
  sender=$!
  poll_until 50 grep -q ready ready || true
  kill -STOP "$xvfb"
  echo go >go
  sleep 1
  kill -CONT "$xvfb"
  wait "$sender" || true
  if wait_for_exit "$app" 3; then echo "$mode: the window closed"; else echo "$mode: the close was lost"; fi
  kill "$app" "$xvfb" 2>/dev/null || true
  wait "$app" "$xvfb" 2>/dev/null || true
}
one_close flush
one_close sync
