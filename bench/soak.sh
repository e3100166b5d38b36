#!/usr/bin/env bash
# A long run of the real program: four profiles publishing a few hundred
# captures to local servers (two plain, two FTPS), with one server killed
# and restarted in the middle. Reports resident memory and open descriptors
# at the start and at the end, captures lost (must be 0), pictures that
# appear twice in a server's set, and the time it took. Not part of the test
# run (it takes minutes).
#
#   bash bench/soak.sh [build folder, default build-test] [captures, default 300]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build-test}" && pwd)"
total="${2:-300}"
# shellcheck source=../tests/e2e/support/x11_session.sh
source "$root/tests/e2e/support/x11_session.sh"
# shellcheck source=support/station.sh
source "$root/bench/support/station.sh"

enter_scratch_home
start_display
station_servers
station_config

resident_kib() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
descriptors() { ls "/proc/$1/fd" | wc -l; }
archived() { find "$PWD"/watch*/Archives -name '*.jpg' 2>/dev/null | wc -l; }
waiting() { find "$PWD"/watch[1-4] -maxdepth 1 -name '*.jpg' 2>/dev/null | wc -l; }

began=$(date +%s)
"$build/orbisk" >orbisk.log 2>&1 &
app=$!
e2e_pids+=($app)
window="$(wait_for_window "Orbisk v1.1.8")" || fail "no window"

dropped=0
killed_at=$((total / 3))
restart_at=$((total / 2))
start_rss="" start_fds=""
while [ "$dropped" -lt "$total" ]; do
  n=$((dropped % 4 + 1))
  dropped=$((dropped + 1))
  station_drop "$n" "$dropped"
  if [ "$dropped" -eq 8 ]; then sleep 3; start_rss=$(resident_kib "$app"); start_fds=$(descriptors "$app"); fi
  if [ "$dropped" -eq "$killed_at" ]; then echo "soak: server 2 killed after $dropped captures"; station_stop_server 2; fi
  if [ "$dropped" -eq "$restart_at" ]; then echo "soak: server 2 back after $dropped captures"; station_start_server 2; fi
  sleep 0.45
  kill -0 "$app" 2>/dev/null || fail "orbisk ended by itself"
done
# Bounded: every profile drains one capture per pass.
for i in $(seq 1 600); do [ "$(waiting)" -eq 0 ] && break; sleep 1; done
sleep 3
end_rss=$(resident_kib "$app")
end_fds=$(descriptors "$app")
close_like_window_manager "$window"
wait_for_exit "$app" 10 || fail "orbisk did not end after the close"
took=$(( $(date +%s) - began ))

lost=$((total - $(archived)))
duplicates=0
for n in 1 2 3 4; do
  d=$(find "server$n" -maxdepth 1 -name 'image*.jpg' -exec md5sum {} + | awk '{print $1}' | sort | uniq -d | wc -l)
  duplicates=$((duplicates + d))
done
leftovers=$(find server1 server2 server3 server4 -maxdepth 1 -name '*.tmp' | wc -l)
find server1 server2 server3 server4 -maxdepth 1 -name '*.tmp' -printf 'soak: left on a server: %p (%s bytes)\n' 
echo "soak: $total captures in ${took} s (one server down for a third of the run)"
echo "soak: resident memory ${start_rss} KiB at the start, ${end_rss} KiB at the end"
echo "soak: open descriptors ${start_fds} at the start, ${end_fds} at the end"
echo "soak: captures lost $lost (still waiting $(waiting)), pictures twice in a set $duplicates, temporaries left $leftovers, exit status $exit_status"
[ "$lost" -eq 0 ] && [ "$duplicates" -eq 0 ]
