#!/usr/bin/env bash
# Debian's and freedesktop.org's checkers on a built package of Orbisk:
# lintian finds no error (its warnings and other tags are printed, and kept
# in ARTIFACTS/lintian-<package>.txt), and the AppStream metadata and the
# desktop entry it holds pass appstreamcli validate and desktop-file-validate.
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
