#!/usr/bin/env bash
# The Windows program under Wine beside the Linux program, on the same kind
# of display (Xvfb, Mesa llvmpipe), in one run: the time from launch to the
# first drawn frame, CPU used over an idle period, and peak resident memory.
# Wine is measured cold (its server and desktop process start with the
# program, as on a first start after login) and warm (started again at once).
# Besides the program's own process, Wine runs a server that every Windows
# call into the system goes through: its CPU over the idle period is shown
# on its own line. Last, Wine's own start with no program of ours.
#
# Usage: bench/windows_window_bench.sh <linux-build> <windows-build> [idle-seconds]
# Goal: first frame under 1 s, idle CPU at most 2x the Linux program's.
set -euo pipefail
linux_build="$(realpath "${1:-build-test}")"
windows_build="$(realpath "${2:-build-windows}")"
idle="${3:-30}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../tests/e2e/support/x11_session.sh"
e2e_scratch="$(mktemp -d)"
export HOME="$e2e_scratch/home" XDG_CONFIG_HOME="$e2e_scratch/config"
mkdir -p "$HOME" "$e2e_scratch/station"
export WINEPREFIX="$e2e_scratch/wine" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
finish() {
  timeout 30 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null || true
  e2e_cleanup
}
trap finish EXIT
cd "$e2e_scratch/station"

echo "== Wine prefix for this run"
timeout 300 wineboot -i >/dev/null 2>&1
# Wine draws the windows' frames itself, as Windows does (see
# tests/windows/e2e/support/wine_session.sh): without a window manager it would
# otherwise wait for one.
timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
timeout 30 wineserver -w 2>/dev/null || true

# Launches the command, prints "PID SECONDS": seconds from launch until the
# screen pixel (30,80) is no longer black, inside both programs' window bodies
# (the Linux window at the origin, Wine's below its own 23-pixel caption).
first_frame_probe() { /usr/bin/python3 "$here/support/first_frame_probe.py" 30 80 30 "$@"; }

# The prefix's server: the wineserver whose folder is named after the
# prefix's device and inode (how Wine finds it).
wineserver_pid() {
  local key pid
  key="$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")"
  for pid in $(pgrep -x 'wineserver|wineserver64' || true); do
    case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in */"$key") echo "$pid"; return ;; esac
  done
}

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
percent() { awk -v a="$1" -v b="$2" -v t="$ticks" -v s="$idle" 'BEGIN{printf "%.2f", (b-a)/t/s*100}'; }

measure() {  # name command...
  local name="$1" pid first program cpu0 cpu1 peak server="" server0=0 server1=0
  shift
  read -r pid first < <(first_frame_probe "$@")
  # With `timeout` in front, the program is its child.
  program="$pid"
  for _ in $(seq 1 50); do
    local child
    child="$(pgrep -P "$pid" | head -n 1 || true)"
    [ -n "$child" ] && { program="$child"; break; }
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = timeout ] || break
    sleep 0.1
  done
  sleep 2  # start-up work done before the idle period opens
  server="$(wineserver_pid)"
  cpu0=$(cpu_ticks "$program")
  [ -n "$server" ] && server0=$(cpu_ticks "$server")
  sleep "$idle"
  cpu1=$(cpu_ticks "$program")
  [ -n "$server" ] && server1=$(cpu_ticks "$server")
  peak=$(awk '/VmHWM/{print $2}' "/proc/$program/status")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf '%-13s first frame %6s s   idle CPU %5s %% of one core   peak RSS %7d KiB\n' "$name" "$first" \
    "$(percent "$cpu0" "$cpu1")" "$peak"
  if [[ "$name" == wine* ]] && [ -n "$server" ]; then
    printf '%-13s wineserver idle CPU %5s %% of one core\n' "" "$(percent "$server0" "$server1")"
  fi
  eval "${name//-/_}_cpu=$(percent "$cpu0" "$cpu1") ${name//-/_}_rss=$peak ${name//-/_}_first=$first"
  sleep 1
}

start_display
measure linux timeout -k 5 $(( idle + 60 )) "$linux_build/orbisk"
timeout 30 wineserver -w 2>/dev/null || true
measure wine-cold timeout -k 5 $(( idle + 90 )) wine "$windows_build/orbisk.exe"
measure wine-warm timeout -k 5 $(( idle + 90 )) wine "$windows_build/orbisk.exe"
# Wine's own start, with no program of ours: a console command that ends at
# once, cold (server and services starting) and warm.
timeout 30 wineserver -w 2>/dev/null || true
for state in cold warm; do
  started=$(date +%s%N)
  timeout 60 wine cmd /c exit
  printf '%-13s wine cmd /c exit %6d ms (Wine alone, %s)\n' "wine-floor" $(( ($(date +%s%N) - started) / 1000000 )) \
    "$state"
done
awk -v l="$linux_cpu" -v w="$wine_warm_cpu" -v lr="$linux_rss" -v wr="$wine_warm_rss" -v f="$wine_cold_first" 'BEGIN{
  printf "wine/linux   idle CPU %.2fx (goal at most 2x)   peak RSS %.2fx   first frame cold %s s (goal under 1 s)\n",
    (l > 0 ? w / l : 0), wr / lr, f }'
