#!/usr/bin/env bash
# Debian's and freedesktop.org's checkers on a built package of Orbisk:
# lintian finds no error (its warnings and other tags are printed, and kept
# in ARTIFACTS/lintian-<package>.txt), and the AppStream metadata and the
# desktop entry it holds pass appstreamcli validate and desktop-file-validate,
# and systemd-analyze verify finds nothing to say about its user unit.
#
# Usage: lint_package.sh DEB ARTIFACTS
set -euo pipefail
deb="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
name="$(basename "$deb" .deb)"
fail() { echo "FAIL: $name: $*" >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Every tag lintian has (--display-level takes the info and pedantic ones
# too), so the kept list is complete; --fail-on error alone sets the status.
status=0
lintian --fail-on error --display-level '>=pedantic' --no-cfg "$deb" >"$artifacts/lintian-$name.txt" 2>&1 || status=$?
cat "$artifacts/lintian-$name.txt"
[ "$status" -eq 0 ] || fail "lintian reports errors (status $status)"
grep -q '^E: ' "$artifacts/lintian-$name.txt" && fail "lintian reports errors"
echo "lintian: no error, $(grep -c '^W: ' "$artifacts/lintian-$name.txt" || true) warnings"

dpkg-deb -x "$deb" "$scratch"
metainfo=("$scratch"/usr/share/metainfo/*.metainfo.xml)
[ -f "${metainfo[0]}" ] || fail "no AppStream metadata"
appstreamcli validate --no-net --pedantic "${metainfo[@]}" || fail "appstreamcli validate"
desktop-file-validate "$scratch/usr/share/applications/orbisk.desktop" || fail "desktop-file-validate"
echo "appstreamcli validate and desktop-file-validate: passed"

# systemd-analyze verify wants the commands a unit names to exist: the
# unit's copy names the unpacked program in place of /usr/bin/orbisk (whose
# exact ExecStart check_package.sh makes); the manual page is lintian's.
unit="$scratch/usr/lib/systemd/user/orbisk.service"
[ -f "$unit" ] || fail "no systemd user unit"
sed "s|^ExecStart=/usr/bin/orbisk |ExecStart=$scratch/usr/bin/orbisk |" "$unit" >"$scratch/orbisk.service"
grep -q "^ExecStart=$scratch/usr/bin/orbisk --headless\$" "$scratch/orbisk.service" || fail "the unit's ExecStart: $(grep '^ExecStart=' "$unit")"
verified="$(systemd-analyze verify --man=no "$scratch/orbisk.service" 2>&1)" || fail "systemd-analyze verify: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify has something to say: $verified"
echo "systemd-analyze verify: nothing to say about orbisk.service"
