#!/usr/bin/env bash
# orbisk-status.json from orbisk --headless with no display: written at the
# start (every profile, the one active one connected), after a publication
# (its name and time, nothing waiting), after the server is stopped (failing
# since a time, the journal's words), and at the quit (every profile off);
# never a password in it. Real FTP server (pyftpdlib) on loopback; every
# wait is bounded and only processes started here are stopped, by PID.
set -euo pipefail
binary="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/headless_session.sh"   # fail, e2e_pids, wait_for_exit, the one-profile station

enter_scratch_home
watch="$e2e_scratch/watch"
mkdir -p "$watch"
start_station_server 40300 40349
write_one_profile_config False "$watch"
iso='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}$'

# status EXPRESSION: the Python value of EXPRESSION over the file's document
# `d` (its first profile `p`); fails when the file is not whole JSON.
status() {
  /usr/bin/python3 -c "import json,sys; d=json.load(open('orbisk-status.json')); p=d['profiles'][0]; print($1)"
}
status_is() { [ "$(status "$1" 2>/dev/null)" = "$2" ]; }

"$binary" --headless >stdout.log 2>stderr.log &
app=$!
e2e_pids+=($app)

# --- the start: four profiles, the first one connected ---
poll_until 100 status_is "p['state']" connected || fail "never connected in the file: $(cat orbisk-status.json)"
[ "$(status "d['version']")" = "v1.1.8" ] || fail "version: $(status "d['version']")"
status "d['started']" | grep -qE "$iso" || fail "started is not ISO 8601 with an offset: $(status "d['started']")"
[ "$(status "[q['profile'] for q in d['profiles']]")" = "[1, 2, 3, 4]" ] || fail "profiles: $(cat orbisk-status.json)"
[ "$(status "(p['name'], p['active'], p['failing_since'], p['last_publication'], p['waiting'])")" = \
  "('Archive', True, None, None, 0)" ] || fail "profile 1 at start: $(cat orbisk-status.json)"
[ "$(status "[q['state'] for q in d['profiles'][1:]]")" = "['off', 'off', 'off']" ] ||
  fail "the inactive profiles are not off: $(cat orbisk-status.json)"
[ "$(status "p['web']")" = "{'state': 'unknown', 'reason': None}" ] || fail "web: $(status "p['web']")"

# --- a publication ---
drop_magenta_capture "$watch"
wait_for_archived_capture "$watch" 30
poll_until 50 status_is "(p['last_publication'] or {}).get('name')" capture.jpg ||
  fail "the publication is not in the file: $(cat orbisk-status.json)"
status "p['last_publication']['time']" | grep -qE "$iso" || fail "publication time: $(cat orbisk-status.json)"
[ "$(status "(p['state'], p['waiting'])")" = "('connected', 0)" ] || fail "after it: $(cat orbisk-status.json)"

# --- the server stopped: the next capture finds it gone, and the profile fails ---
kill "$pyftpdlib_pid"
wait "$pyftpdlib_pid" 2>/dev/null || true
drop_capture "$watch" later.jpg -size 64x48 xc:'#00ff00'
poll_until 150 status_is "p['state']" failing || fail "never failing in the file: $(cat orbisk-status.json)"
status "p['failing_since']" | grep -qE "$iso" || fail "failing_since: $(cat orbisk-status.json)"
error="$(status "p['last_error']")"
[[ "$error" == "FTP1:[ERREUR] Serveur inaccessible ("* ]] || fail "last_error: $error"
grep -qF -- "$error" stdout.log || fail "last_error is not the journal's line: $error"
grep -qF -- "$station_password" orbisk-status.json && fail "the password is in the status file"

# --- the quit: every profile off ---
kill -TERM "$app"
wait_for_exit "$app" 3 || fail "still running 3 s after SIGTERM"
[ "$exit_status" -eq 0 ] || fail "exit status $exit_status after SIGTERM; stderr: $(cat stderr.log)"
[ "$(status "sorted({q['state'] for q in d['profiles']})")" = "['off']" ] ||
  fail "not every profile off after the quit: $(cat orbisk-status.json)"
[ "$(status "p['last_error']")" = "$error" ] || fail "the last error was lost at the quit"
ls orbisk-status.json.* 2>/dev/null && fail "a temporary file was left beside the status file"
echo "PASS"
