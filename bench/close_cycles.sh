#!/usr/bin/env bash
# Close requests under load: the real window under Xvfb with four profiles
# publishing to local servers (two plain, two FTPS) while captures keep
# arriving, closed by a window-manager close (WM_DELETE_WINDOW) at a random
# moment, N times over. Every close must end the process with status 0
# within the bound. Not part of the test run (it takes minutes).
#
#   bash bench/close_cycles.sh [build folder, default build-test] [cycles, default 50]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build-test}" && pwd)"
cycles="${2:-50}"
bound_seconds=4
# shellcheck source=../tests/e2e/support/x11_session.sh
source "$root/tests/e2e/support/x11_session.sh"
# shellcheck source=support/station.sh
source "$root/bench/support/station.sh"

enter_scratch_home
start_display
station_servers
station_config

failures=0
slowest_ms=0
index=0
for cycle in $(seq 1 "$cycles"); do
  # A few captures waiting in each folder, more arriving while it runs.
  for n in 1 2 3 4; do index=$((index + 1)); station_drop "$n" "$index"; done
  "$build/orbisk" >"orbisk-$cycle.log" 2>&1 &
  app=$!
  e2e_pids+=($app)
  window="$(wait_for_window "Orbisk v1.1.8")" || fail "cycle $cycle: no window"
  # A random moment: 0.3 to 4 s in, with captures dropped meanwhile.
  wait_tenths=$((3 + RANDOM % 38))
  for t in $(seq 1 "$wait_tenths"); do
    if [ $((t % 5)) -eq 0 ]; then index=$((index + 1)); station_drop $((1 + RANDOM % 4)) "$index"; fi
    sleep 0.1
  done
  started=$(date +%s%N)
  close_like_window_manager "$window"
  if wait_for_exit "$app" "$bound_seconds"; then
    ms=$(( ($(date +%s%N) - started) / 1000000 ))
    [ "$ms" -gt "$slowest_ms" ] && slowest_ms=$ms
    if [ "$exit_status" -ne 0 ]; then
      failures=$((failures + 1))
      echo "cycle $cycle: closed after ${wait_tenths}00 ms, exit status $exit_status"
    fi
  else
    failures=$((failures + 1))
    report="/tmp/orbisk-close-cycle-$cycle"
    echo "cycle $cycle: closed after ${wait_tenths}00 ms, still running ${bound_seconds} s later (see $report.*)"
    {
      echo "window $window; windows named so now: $(xdotool search --name '^Orbisk v1.1.8$' 2>/dev/null | tr '\n' ' ')"
      xprop -id "$window" WM_PROTOCOLS WM_NAME _NET_WM_PID 2>&1
      xwininfo -id "$window" 2>&1 | grep -E "Map State|geometry"
    } >"$report.x11"
    cp "orbisk-$cycle.log" "$report.log" 2>/dev/null || true
    gdb -p "$app" -batch -ex "thread apply all bt 20" >"$report.stack" 2>&1 || true
    # A second close, as the station would try.
    close_like_window_manager "$window"
    if wait_for_exit "$app" "$bound_seconds"; then echo "cycle $cycle: a second close ended it"; else
      echo "cycle $cycle: a second close did nothing either"; kill "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true; fi
  fi
done
published=$(find "$PWD"/watch*/Archives -name '*.jpg' 2>/dev/null | wc -l)
echo "close_cycles: $cycles cycles, $failures failed, slowest exit ${slowest_ms} ms after the close (bound ${bound_seconds} s); $published captures published meanwhile"
[ "$failures" -eq 0 ]
