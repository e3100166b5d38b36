#!/usr/bin/env bash
# Idle cost of orbisk --headless: four connected profiles (four FTP servers,
# pyftpdlib on loopback), no capture, over an idle period: CPU time of one
# core used (utime + stime of /proc/<pid>/stat) and resident memory (VmRSS,
# and the peak VmHWM). Goal: at most 0.2 % of one core and 25 MB resident.
# With ALERTS=1 the station also watches for alerts (Orbisk.xml: a webhook
# and a dead-man's switch, answered by a web server on loopback): the alert
# thread then sleeps beside the workers.
# Usage: [ALERTS=1] bench/headless_idle.sh <build-dir> [idle-seconds]   (default 60)
set -euo pipefail
build="$(realpath "${1:-build}")"
idle="${2:-60}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../tests/e2e/support/x11_session.sh"   # fail, e2e_pids, the scratch home
source "$here/../tests/support/station.sh"
unset DISPLAY WAYLAND_DISPLAY NOTIFY_SOCKET WATCHDOG_USEC JOURNAL_STREAM
enter_scratch_home

profiles=()
for n in 1 2 3 4; do
  port=$(free_port)
  mkdir -p "server$n" "watch$n"
  start_pyftpdlib "server$n.log" --port "$port" --root "$e2e_scratch/server$n" --user station --password secret \
    --passive-low $((40300 + n * 20)) --passive-high $((40319 + n * 20))
  e2e_pids+=("$pyftpdlib_pid")
  poll_until 50 ftp_welcomes "$port" || fail "server $n never answered"
  profiles+=("$(station_profile "$n" FtpNom="Idle$n" FtpActif=True FtpSecure=False FtpAdress="127.0.0.1:$port" \
    FtpUser=station FtpPassw=secret FtpDossier= DossierLocal="$e2e_scratch/watch$n")")
done
write_station_config Config.xml "${profiles[@]}"
mode="no alerts"
if [ "${ALERTS:-0}" = 1 ]; then
  web_port=$(free_port)
  mkdir -p web/ping
  /usr/bin/python3 -m http.server --bind 127.0.0.1 --directory web "$web_port" >web.log 2>&1 &
  e2e_pids+=($!)
  printf '<?xml version="1.0" encoding="utf-8"?>\n<Orbisk>\n  <General>\n    <AlerteWebhook>http://127.0.0.1:%s/hook</AlerteWebhook>\n    <UrlVeille>http://127.0.0.1:%s/ping/</UrlVeille>\n  </General>\n</Orbisk>\n' \
    "$web_port" "$web_port" >Orbisk.xml
  mode="alerts and pings on"
fi

"$build/orbisk" --headless >journal.log 2>&1 &
pid=$!
e2e_pids+=($pid)
connected() { [ "$(grep -c 'Connecté' journal.log)" -ge 4 ]; }
poll_until 100 connected || fail "not all four profiles connected: $(cat journal.log)"
sleep 2  # let the connections' own start-up settle before the idle window opens

ticks=$(getconf CLK_TCK)
cpu0=$(awk '{print $14+$15}' "/proc/$pid/stat")
sleep "$idle"
cpu1=$(awk '{print $14+$15}' "/proc/$pid/stat")
rss=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
peak=$(awk '/VmHWM/{print $2}' "/proc/$pid/status")
threads=$(awk '/Threads/{print $2}' "/proc/$pid/status")
kill -TERM "$pid"
wait_for_exit "$pid" 5 || fail "still running 5 s after SIGTERM"

awk -v m="$mode" -v a="$cpu0" -v b="$cpu1" -v t="$ticks" -v s="$idle" -v r="$rss" -v p="$peak" -v th="$threads" 'BEGIN{
  cpu = (b - a) / t / s * 100
  printf "headless idle, 4 connected profiles (%s), %d s: CPU %.3f %% of one core (%d ticks)   RSS %.1f MiB   peak %.1f MiB   %d threads\n",
    m, s, cpu, b - a, r / 1024, p / 1024, th
  printf "goal: CPU at most 0.2 %% (%s), RSS at most 25 MiB (%s)\n", (cpu <= 0.2 ? "met" : "missed"), (r / 1024 <= 25 ? "met" : "missed") }'
