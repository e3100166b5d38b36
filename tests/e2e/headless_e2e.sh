#!/usr/bin/env bash
# orbisk --headless with no display at all: a capture published and
# archived, the journal on standard output with its times, READY=1 and
# WATCHDOG=1 on a notification socket of the test's own, SIGHUP applying a
# changed Config.xml (the next capture lands in the new remote folder) and
# saying a refused Orbisk.xml then while the workers carry on,
# SIGTERM leaving the off-air picture on the server and exiting 0 within
# 3 s; a refused Orbisk.xml exiting 1 with its line (with the journal's
# priorities when standard output is the journal); --help, --version and an
# unknown option. Real FTP server (pyftpdlib) on loopback; every wait is
# bounded and only processes started here are stopped, by PID.
set -euo pipefail
binary="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/headless_session.sh"   # fail, e2e_pids, wait_for_exit, the one-profile station

clock_line='^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] - '
enter_scratch_home

# --- the command line ---
"$binary" --version >version.out || fail "--version exited $?"
[ "$(cat version.out)" = "Orbisk v1.1.8" ] || fail "--version printed: $(cat version.out)"
"$binary" --help >help.out || fail "--help exited $?"
grep -q -- '--headless' help.out && grep -q '^Usage: orbisk' help.out || fail "--help printed: $(cat help.out)"
status=0
"$binary" --no-such-option 2>usage.err >/dev/null || status=$?
[ "$status" -eq 2 ] || fail "an unknown option exited $status, not 2"
grep -q '^Usage: orbisk' usage.err || fail "an unknown option said: $(cat usage.err)"

watch="$e2e_scratch/watch"
mkdir -p "$watch" "$e2e_scratch/server/second" Status
printf 'GIF89a on air' >Status/OnAir.gif
printf 'GIF89a off air' >Status/OffAir.gif
start_station_server 40250 40299
write_one_profile_config False "$watch"

/usr/bin/python3 "$here/support/notify_socket.py" "$e2e_scratch/notify.sock" "$e2e_scratch/notified" 120 &
e2e_pids+=($!)
socket_bound() { [ -S "$e2e_scratch/notify.sock" ]; }
poll_until 50 socket_bound || fail "the notification socket was never bound"

# --- a run: readiness, the watchdog, a publication ---
NOTIFY_SOCKET="$e2e_scratch/notify.sock" WATCHDOG_USEC=2000000 "$binary" --headless >stdout.log 2>stderr.log &
app=$!
e2e_pids+=($app)
notified() { grep -qx "$1" "$e2e_scratch/notified" 2>/dev/null; }
poll_until 50 notified READY=1 || fail "no READY=1; stdout: $(cat stdout.log)"
poll_until 20 notified WATCHDOG=1 || fail "no WATCHDOG=1 within 2 s of READY=1 (WATCHDOG_USEC 2 s)"
[ "$(head -1 stdout.log)" = "Log initialisé." ] || fail "the first line is: $(head -1 stdout.log)"

on_air() { cmp -s "$e2e_scratch/server/Status.gif" Status/OnAir.gif; }
poll_until 100 on_air || fail "the on-air picture never reached the server; stdout: $(cat stdout.log)"
drop_magenta_capture "$watch"
wait_for_archived_capture "$watch" 30
check_capture_published "$watch" "$archived_capture"
said() { grep -qE "$1" stdout.log; }
poll_until 20 said "${clock_line}FTP1: \\[SUCCÈS\\] capture\\.jpg envoyé\\.$" ||
  fail "no timed \"envoyé\" line on standard output: $(cat stdout.log)"
grep -q '^<[0-9]>' stdout.log && fail "priority prefixes outside the journal: $(cat stdout.log)"

# --- SIGHUP: the remote folder changed in Config.xml ---
write_station_config Config.xml \
  "$(station_profile 1 FtpNom=Archive FtpActif=True FtpSecure=False FtpAdress="127.0.0.1:$station_port" \
    FtpUser=station FtpPassw="$station_password" FtpDossier=second DossierLocal="$watch")"
kill -HUP "$app"
drop_capture "$watch" second.jpg -size 64x48 xc:'#00ff00'
in_second() { [ -s "$e2e_scratch/server/second/image1.jpg" ] && ls "$watch/Archive" | grep -q '_second\.jpg$'; }
poll_until 200 in_second || fail "after SIGHUP the capture never reached the new folder; stdout: $(cat stdout.log)"
cmp "$e2e_scratch/server/second/image1.jpg" "$watch/Archive/$(ls "$watch/Archive" | grep '_second\.jpg$')" ||
  fail "second/image1.jpg is not the second capture"
cmp -s "$e2e_scratch/server/image1.jpg" "$watch/Archive/$archived_capture" ||
  fail "the first folder's image1.jpg changed after the apply"
kill -0 "$app" 2>/dev/null || fail "the program ended at SIGHUP"

# --- SIGHUP with a refused Orbisk.xml: said, and the workers carry on ---
printf '<?xml version="1.0" encoding="utf-8"?>\n<Orbisk>\n  <Nonsense />\n</Orbisk>\n' >Orbisk.xml
kill -HUP "$app"
poll_until 50 said "${clock_line}\\[ERREUR\\] Lecture de Orbisk\\.xml échouée \\(.*line 3.*\\)$" ||
  fail "a refused Orbisk.xml at SIGHUP was not said: $(cat stdout.log)"
kill -0 "$app" 2>/dev/null || fail "the program ended at a SIGHUP with a refused Orbisk.xml"
rm Orbisk.xml
drop_capture "$watch" third.jpg -size 64x48 xc:'#0000ff'
third_out() { ls "$watch/Archive" | grep -q '_third\.jpg$'; }
poll_until 100 third_out || fail "after the refused reload the workers published nothing: $(cat stdout.log)"
cmp "$e2e_scratch/server/second/image1.jpg" "$watch/Archive/$(ls "$watch/Archive" | grep '_third\.jpg$')" ||
  fail "the capture after the refused reload is not second/image1.jpg"

# --- SIGTERM: the quit ---
kill -TERM "$app"
wait_for_exit "$app" 3 || fail "still running 3 s after SIGTERM"
[ "$exit_status" -eq 0 ] || fail "exit status $exit_status after SIGTERM; stderr: $(cat stderr.log)"
cmp -s "$e2e_scratch/server/Status.gif" Status/OffAir.gif || fail "Status.gif is not the off-air picture after SIGTERM"
notified STOPPING=1 || fail "no STOPPING=1 at the quit"

# --- a refused Orbisk.xml, standard output being the journal's stream ---
mkdir refused && cd refused
printf '<?xml version="1.0" encoding="utf-8"?>\n<Orbisk>\n  <Nonsense />\n</Orbisk>\n' >Orbisk.xml
: >stdout.log
status=0
JOURNAL_STREAM="$(stat -c '%d:%i' stdout.log)" "$binary" --headless >>stdout.log 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a refused Orbisk.xml exited $status, not 1: $(cat stdout.log)"
[ "$(head -1 stdout.log)" = "<6>Log initialisé." ] || fail "the journal's first line is: $(head -1 stdout.log)"
grep -qE "^<3>${clock_line#^}\\[ERREUR\\] Lecture de Orbisk\\.xml échouée \\(.*line 3.*\\)$" stdout.log ||
  fail "no error line for the refused Orbisk.xml: $(cat stdout.log)"
echo "PASS"
