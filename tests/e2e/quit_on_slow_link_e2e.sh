#!/usr/bin/env bash
# The quit button pressed while captures go out over FTPS to servers far
# away: two profiles, one on vsftpd and one on ProFTPD, each reached through
# a link that delays every byte by 100 ms each way and carries 2 MB/s (the
# program runs in a network namespace of its own, whose only way to the
# servers is that link). Once the program has exited, each server must hold
# the off-air Status.gif, whole; each capture must still be queued; each
# rolling set must be whole. Twenty trials; at least nineteen must pass.
#
# Needs root (network namespaces, vsftpd). Every wait is bounded.
set -euo pipefail
binary="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
here="$(cd "$(dirname "$0")" && pwd)"
tools="$(dirname "$binary")/tests/tools"
source "$here/support/x11_session.sh"
source "$here/../support/station.sh"

trials=20
needed=19
one_way_ms=100
rate=$((2 * 1024 * 1024))
capture_bytes=$((8 * 1024 * 1024))

[ "$(id -u)" -eq 0 ] || fail "needs root: network namespaces and vsftpd"
for tool in test_server_hold slow_link_bridge; do
  [ -x "$tools/$tool" ] || fail "$tools/$tool is missing: build the tests"
done

enter_scratch_home
namespace="orbisk-slow-$$"
held_inputs=()
slow_link_cleanup() {
  local fd
  for fd in "${held_inputs[@]}"; do eval "exec $fd>&-"; done
  # The TERM of e2e_cleanup ends the held tools as the end of their input
  # does: each stops what it started (a server's whole process tree) first.
  e2e_cleanup
  ip netns del "$namespace" 2>/dev/null || true
}
trap slow_link_cleanup EXIT

# hold NAME COMMAND...: runs COMMAND with its input held open by this shell
# (it ends when the input closes, or at its own limit); its output in
# $e2e_scratch/NAME.out. COMMAND gets none of the inputs held for the others:
# one it kept open would keep another from ever seeing its end. The subshell
# execs COMMAND, so the PID is COMMAND's own.
hold() {
  local name="$1" fd
  shift
  mkfifo "$e2e_scratch/$name.in"
  (
    for fd in "${held_inputs[@]}"; do eval "exec $fd>&-"; done
    exec "$@"
  ) <"$e2e_scratch/$name.in" >"$e2e_scratch/$name.out" 2>"$e2e_scratch/$name.err" &
  e2e_pids+=($!)
  exec {fd}>"$e2e_scratch/$name.in"
  held_inputs+=("$fd")
}

# wait_for_line NAME PATTERN SECONDS: the first line of NAME's output that matches.
line_in() { grep -m1 "$2" "$e2e_scratch/$1.out" 2>/dev/null; }
wait_for_line() {
  poll_until $(($3 * 10)) line_in "$1" "$2" || fail "$1 did not start: $(cat "$e2e_scratch/$1.err")"
}

field() {
  local f
  for f in $1; do
    if [ "${f%%=*}" = "$2" ]; then echo "${f#*=}"; fi
  done
}

kinds=(vsftpd proftpd)
declare -A port root user password passive
bundle="$e2e_scratch/trusted.pem"
: >"$bundle"
for kind in "${kinds[@]}"; do
  hold "$kind" "$tools/test_server_hold" "$kind" tls 600
  line="$(wait_for_line "$kind" '^port=' 30)"
  port[$kind]="$(field "$line" port)"
  root[$kind]="$(field "$line" root)"
  user[$kind]="$(field "$line" user)"
  password[$kind]="$(field "$line" password)"
  passive[$kind]="$(field "$line" passive)"
  cat "$(field "$line" ca)" >>"$bundle"
done

ip netns add "$namespace"
ip -n "$namespace" link set lo up
hold bridge "$tools/slow_link_bridge" "/run/netns/$namespace" "$one_way_ms" "$rate" \
  "${port[vsftpd]}" "${passive[vsftpd]}" "${port[proftpd]}" "${passive[proftpd]}"
wait_for_line bridge '^ready' 10 >/dev/null

mkdir -p Status
printf 'GIF89a on air' >Status/OnAir.gif
printf 'GIF89a off air' >Status/OffAir.gif
profiles=()
n=0
for kind in "${kinds[@]}"; do
  n=$((n + 1))
  profiles+=("$(station_profile "$n" FtpNom=Archive FtpActif=True FtpSecure=True FtpAdress="127.0.0.1:${port[$kind]}" \
    FtpUser="${user[$kind]}" FtpPassw="${password[$kind]}" FtpDossier=pics DossierLocal="$e2e_scratch/watched-$kind")")
done
write_station_config Config.xml "${profiles[@]}"
mkdir -p "$e2e_scratch/no-roots"

start_display
title="Orbisk v1.1.8"

# One trial: a fresh set and capture on each side, the program started in
# the namespace, the quit button once both stores are under way. Prints why
# it failed, if it did.
trial() {
  local kind i
  for kind in "${kinds[@]}"; do
    local pics="${root[$kind]}/pics"
    rm -rf "$pics" "${root[$kind]}/Status.gif" "$e2e_scratch/watched-$kind"
    mkdir -p "$pics" "$e2e_scratch/watched-$kind"
    for i in 1 2 3; do printf 'old%s' "$i" >"$pics/image$i.jpg"; done
    chown -R --reference="${root[$kind]}" "$pics"
    printf '\xff\xd8\xff' >"$e2e_scratch/watched-$kind/capture.jpg"
    truncate -s "$capture_bytes" "$e2e_scratch/watched-$kind/capture.jpg"
    touch -d '-5 seconds' "$e2e_scratch/watched-$kind/capture.jpg"
  done

  ip netns exec "$namespace" env SSL_CERT_FILE="$bundle" SSL_CERT_DIR="$e2e_scratch/no-roots" "$binary" \
    >"$e2e_scratch/app.log" 2>&1 &
  local app=$!
  e2e_pids+=($app)
  local window
  window="$(wait_for_window "$title")" || { echo "no window"; kill "$app"; wait_for_exit "$app" 5 || true; return; }

  local under_way=0
  for i in $(seq 1 300); do
    under_way=0
    for kind in "${kinds[@]}"; do
      local size
      size="$(stat -c %s "${root[$kind]}/pics/orbisk-ftp"*-upload.tmp 2>/dev/null || echo 0)"
      [ "${size:-0}" -gt 0 ] && under_way=$((under_way + 1))
    done
    [ "$under_way" -eq "${#kinds[@]}" ] && break
    sleep 0.05
  done
  if [ "$under_way" -ne "${#kinds[@]}" ]; then
    echo "the stores never began"
    kill "$app"; wait_for_exit "$app" 5 || true
    return
  fi
  local clicked=$(date +%s%N)
  xdotool mousemove --window "$window" 440 15 click 1
  wait_for_exit "$app" 10 || { echo "no exit within 10 s"; kill "$app"; wait_for_exit "$app" 5 || true; return; }
  local elapsed_ms=$(( ($(date +%s%N) - clicked) / 1000000 ))
  [ "$exit_status" -eq 0 ] || echo "exit status $exit_status"

  for kind in "${kinds[@]}"; do
    [ "$(cat "${root[$kind]}/Status.gif" 2>/dev/null)" = "GIF89a off air" ] ||
      echo "$kind: Status.gif is '$(cat "${root[$kind]}/Status.gif" 2>/dev/null || echo missing)'"
    [ -e "$e2e_scratch/watched-$kind/capture.jpg" ] || echo "$kind: the capture left the queue"
    for i in 1 2 3; do
      [ "$(cat "${root[$kind]}/pics/image$i.jpg" 2>/dev/null)" = "old$i" ] || echo "$kind: image$i.jpg changed"
    done
    [ ! -e "${root[$kind]}/pics/image4.jpg" ] || echo "$kind: the set shifted"
  done
  echo "quit after ${elapsed_ms} ms" >"$e2e_scratch/last-quit"
}

passed=0
for t in $(seq 1 "$trials"); do
  outcome="$(trial)"
  quit="$(cat "$e2e_scratch/last-quit" 2>/dev/null || true)"
  rm -f "$e2e_scratch/last-quit"
  if [ -z "$outcome" ]; then
    passed=$((passed + 1))
    echo "trial $t: pass ($quit)"
  else
    echo "trial $t: FAIL ($quit): $(echo "$outcome" | tr '\n' ';')"
    cp "$e2e_scratch/app.log" "$artifacts/quit-on-slow-link-trial-$t.log" 2>/dev/null || true
  fi
done
echo "off-air picture up after the quit: $passed of $trials trials"
[ "$passed" -ge "$needed" ] || fail "only $passed of $trials trials passed (at least $needed needed)"
echo "PASS"
