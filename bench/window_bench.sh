#!/usr/bin/env bash
# Idle cost of the window beside the toolkit's floor, under Xvfb, one run:
# CPU time used over an idle period, peak resident memory, and the time from
# launch to the first drawn frame (first non-black pixel of the window).
# Orbisk runs twice: with no Config.xml (the atlas holds Latin letters only),
# and with profiles named in Greek, Cyrillic and Hebrew and a symbol, whose
# glyphs are found and added before its first frame is shown.
# Usage: bench/window_bench.sh <build-dir> [idle-seconds]   (build with -DORBISK_BENCH=ON)
set -euo pipefail
build="$(realpath "${1:-build}")"
idle="${2:-30}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../tests/e2e/support/x11_session.sh"
e2e_scratch="$(mktemp -d)"
export HOME="$e2e_scratch" XDG_CONFIG_HOME="$e2e_scratch/config"
cd "$e2e_scratch"
start_display

# Seconds from launch until the pixel at (20,60) of the screen is not black.
first_frame_probe() { /usr/bin/python3 "$here/support/first_frame_probe.py" 20 60 10 "$@"; }

ticks=$(getconf CLK_TCK)
measure() {
  local name="$1" binary="$2" pid first cpu0 cpu1 peak
  read -r pid first < <(first_frame_probe "$binary")
  sleep 2  # let start-up work finish before the idle window opens
  cpu0=$(awk '{print $14+$15}' "/proc/$pid/stat")
  sleep "$idle"
  cpu1=$(awk '{print $14+$15}' "/proc/$pid/stat")
  peak=$(awk '/VmHWM/{print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  local cpu_pct
  cpu_pct=$(awk -v a="$cpu0" -v b="$cpu1" -v t="$ticks" -v s="$idle" 'BEGIN{printf "%.2f", (b-a)/t/s*100}')
  printf '%-8s first frame %6s s   idle CPU %5s %% of one core   peak RSS %6d KiB\n' "$name" "$first" "$cpu_pct" "$peak"
  eval "${name}_cpu=$cpu_pct ${name}_rss=$peak"
  # X resets between clients only without -noreset; make sure the screen is black again.
  xdotool search --name . >/dev/null 2>&1 || true
  sleep 1
}

# Fresh display for each program, so the first-frame probe starts from black.
measure floor "$build/bench/floor_window"
kill "${e2e_pids[0]}"; wait "${e2e_pids[0]}" 2>/dev/null || true; e2e_pids=()
start_display
measure orbisk "$build/orbisk"
kill "${e2e_pids[0]}"; wait "${e2e_pids[0]}" 2>/dev/null || true; e2e_pids=()
cat > Config.xml <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Config>
  <FTP1><FtpNom>Ωμέγα Москва ✓</FtpNom><FtpDossier>/загрузка</FtpDossier></FTP1>
  <FTP2><FtpNom>תחנה</FtpNom></FTP2>
</Config>
XML
start_display
measure scripts "$build/orbisk"
awk -v fc="$floor_cpu" -v oc="$orbisk_cpu" -v fr="$floor_rss" -v or="$orbisk_rss" 'BEGIN{
  printf "ratio    idle CPU %.2fx   peak RSS %.2fx   (goal: both at most 1.2x)\n", (fc>0?oc/fc:0), or/fr }'
awk -v o="$orbisk_rss" -v s="$scripts_rss" 'BEGIN{
  printf "scripts  peak RSS %+.1f %% beside orbisk with Latin only\n", (s-o)/o*100 }'
