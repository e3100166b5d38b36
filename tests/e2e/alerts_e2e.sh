#!/usr/bin/env bash
# Alerts from orbisk --headless, with the product's own timings (a minute
# is a minute): Orbisk.xml asks for a webhook after 1 minute of failure and
# a dead-man's switch. The watch is pinged once the profile is connected;
# the server goes, the pings stop ("Veille suspendue"), and one alert
# reaches the webhook after the minute, naming the profile, the reason and
# the captures waiting; the server comes back, the waiting capture goes out
# and the "rétabli" alert follows; orbisk-status.json at each step; SIGTERM
# still ends the program within 3 s. Real FTP server (pyftpdlib) and alert
# receiver on loopback; every wait is bounded and only processes started
# here are stopped, by PID.
set -euo pipefail
binary="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/headless_session.sh"   # fail, e2e_pids, wait_for_exit, the one-profile station
receiver_script="$here/../integration/support/alert_receiver.py"

enter_scratch_home
watch="$e2e_scratch/watch"
mkdir -p "$watch"
start_station_server 40800 40849
write_one_profile_config False "$watch"

echo ok >receiver.mode
/usr/bin/python3 "$receiver_script" --record received.jsonl --mode-file receiver.mode 2>receiver.log &
e2e_pids+=($!)
receiver_listens() { grep -q '>>> alert receiver listening on 127.0.0.1:[0-9]* <<<' receiver.log; }
poll_until 100 receiver_listens || fail "the alert receiver did not start: $(cat receiver.log)"
receiver="http://127.0.0.1:$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\) <<<.*/\1/p' receiver.log | head -1)"
cat >Orbisk.xml <<XML
<?xml version="1.0" encoding="utf-8"?>
<Orbisk>
  <General>
    <AlerteMinutes>1</AlerteMinutes>
    <AlerteWebhook>$receiver/hook/secret-token</AlerteWebhook>
    <UrlVeille>$receiver/ping/secret-uuid</UrlVeille>
  </General>
</Orbisk>
XML

# received PYTHON_CONDITION: how many requests (r) the receiver took that match.
received() {
  /usr/bin/python3 -c "
import json
n = 0
for line in open('received.jsonl', encoding='utf-8'):
    r = json.loads(line)
    n += bool($1)
print(n)" 2>/dev/null || echo 0
}
received_at_least() { [ "$(received "$1")" -ge "$2" ]; }
status() {
  /usr/bin/python3 -c "import json,sys; d=json.load(open('orbisk-status.json')); p=d['profiles'][0]; print($1)"
}
status_is() { [ "$(status "$1" 2>/dev/null)" = "$2" ]; }
said() { grep -qF -- "$1" stdout.log; }

"$binary" --headless >stdout.log 2>stderr.log &
app=$!
e2e_pids+=($app)

# --- healthy: connected, and the watch pinged ---
poll_until 100 status_is "p['state']" connected || fail "never connected: $(cat stdout.log)"
poll_until 100 received_at_least "r['method'] == 'GET' and r['target'] == '/ping/secret-uuid'" 1 ||
  fail "the watch was never pinged: $(cat stdout.log) $(cat receiver.log)"
poll_until 50 said "[SUCCÈS] Veille jointe (127.0.0.1)" || fail "the ping was not said: $(cat stdout.log)"

# --- the server goes; a capture waits ---
kill "$pyftpdlib_pid"
wait "$pyftpdlib_pid" 2>/dev/null || true
drop_magenta_capture "$watch"
poll_until 300 status_is "p['state']" failing || fail "never failing: $(cat orbisk-status.json)"
poll_until 50 said "[ACTION] Veille suspendue : un profil est en échec" || fail "pings not suspended: $(cat stdout.log)"
pings_when_failing="$(received "r['method'] == 'GET'")"
[ "$(received "r['method'] == 'POST'")" -eq 0 ] || fail "an alert before the minute: $(cat received.jsonl)"

# --- a minute later: one alert ---
poll_until 900 received_at_least "r['method'] == 'POST'" 1 || fail "no alert within 90 s: $(cat stdout.log)"
alert="$(/usr/bin/python3 -c "
import json
posts = [json.loads(l) for l in open('received.jsonl', encoding='utf-8') if json.loads(l)['method'] == 'POST']
print(json.loads(posts[0]['body'])['text'])")"
[[ "$alert" == *"« Archive » (FTP1) ne publie plus"* ]] || fail "the alert does not name the profile: $alert"
[[ "$alert" == *"Dernière raison : Serveur inaccessible"* ]] || fail "the alert gives no reason: $alert"
[[ "$alert" == *"Captures en attente : 1"* ]] || fail "the alert does not count the capture waiting: $alert"
poll_until 50 said "FTP1: [SUCCÈS] Alerte envoyée par webhook (127.0.0.1)" || fail "not said: $(cat stdout.log)"
status_is "p['state']" failing || fail "not failing at the alert: $(cat orbisk-status.json)"
[ "$(received "r['method'] == 'GET'")" -eq "$pings_when_failing" ] || fail "pinged while failing"

# --- back: the capture goes out, then "rétabli" ---
start_pyftpdlib "$e2e_scratch/server.log" --port "$station_port" --root "$e2e_scratch/server" --user station \
  --password "$station_password" --passive-low 40800 --passive-high 40849
e2e_pids+=("$pyftpdlib_pid")
poll_until 400 received_at_least "r['method'] == 'POST' and 'rétabli' in r['body']" 1 ||
  fail "no recovery alert within 40 s: $(cat stdout.log)"
wait_for_archived_capture "$watch" 10
check_capture_published "$watch" "$archived_capture"
status_is "p['state']" connected || fail "not connected at the recovery: $(cat orbisk-status.json)"
[ "$(received "r['method'] == 'POST'")" -eq 2 ] || fail "not exactly two alerts: $(cat received.jsonl)"
poll_until 50 received_at_least "r['method'] == 'GET'" $((pings_when_failing + 1)) || fail "the pings never resumed"
for secret in secret-token secret-uuid "$station_password"; do
  grep -qF -- "$secret" stdout.log && fail "$secret is in the journal"
done

kill -TERM "$app"
wait_for_exit "$app" 3 || fail "still running 3 s after SIGTERM"
[ "$exit_status" -eq 0 ] || fail "exit status $exit_status after SIGTERM; stderr: $(cat stderr.log)"
echo "PASS"
