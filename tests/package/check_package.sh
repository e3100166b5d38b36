#!/usr/bin/env bash
# A built Debian package of Orbisk, read with dpkg-deb (-I, -c, -x) without
# installing it: its control fields, that its Depends name the package of
# every shared library the program loads (for the package's architecture,
# as this machine's dpkg database knows them), its exact list of files with
# their owners and modes, the program built for the right machine, stripped
# and hardened, and the menu entry's command starting the installed program.
#
# Usage: check_package.sh DEB ARCH VERSION
set -euo pipefail
deb="$(realpath "$1")"
arch="$2"
version="$3"
fail() { echo "FAIL: $(basename "$deb"): $*" >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orbisk ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
[ "$(field Section)" = hamradio ] || fail "Section is '$(field Section)'"
dpkg-deb -I "$deb" >"$scratch/info"
grep -qE ' md5sums *$' "$scratch/info" || fail "no md5sums control file"

# The files, their owners and modes (dpkg-deb -c prints "mode owner/group
# size date time ./path"); folders only need to be root's and 0755.
appstream_id=org.example.orbisk
expected_files=(
  "-rwxr-xr-x ./usr/bin/orbisk"
  "-rw-r--r-- ./usr/lib/systemd/user/orbisk.service"
  "-rwxr-xr-x ./usr/libexec/orbisk/orbisk-station"
  "-rw-r--r-- ./usr/share/applications/orbisk.desktop"
  "-rw-r--r-- ./usr/share/doc/orbisk/changelog.gz"
  "-rw-r--r-- ./usr/share/doc/orbisk/copyright"
  "-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/orbisk.svg"
  "-rw-r--r-- ./usr/share/man/man1/orbisk.1.gz"
  "-rw-r--r-- ./usr/share/metainfo/$appstream_id.metainfo.xml"
)
for size in 16 22 24 32 48 64 128 256; do
  expected_files+=("-rw-r--r-- ./usr/share/icons/hicolor/${size}x${size}/apps/orbisk.png")
done
dpkg-deb -c "$deb" >"$scratch/contents"
awk '$1 !~ /^d/ { print $1, $6 }' "$scratch/contents" | LC_ALL=C sort >"$scratch/files"
printf '%s\n' "${expected_files[@]}" | LC_ALL=C sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/files" >&2 || fail "the files or their modes differ from the expected ones (above)"
awk '$2 != "root/root" { bad = 1; print } END { exit bad }' "$scratch/contents" >&2 || fail "entries not owned by root/root"
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { bad = 1; print } END { exit bad }' "$scratch/contents" >&2 ||
  fail "folders not 0755"

dpkg-deb -x "$deb" "$scratch/tree"
program="$scratch/tree/usr/bin/orbisk"

# Built for the package's machine, stripped, and with Debian's hardening:
# position-independent, read-only relocations bound at start, the stack
# protector and fortified C library calls.
case "$arch" in
  amd64) machine="Advanced Micro Devices X86-64"; triplet=x86_64-linux-gnu ;;
  arm64) machine="AArch64"; triplet=aarch64-linux-gnu ;;
  *) fail "unknown architecture $arch" ;;
esac
readelf -h "$program" >"$scratch/header"
grep -q "Machine: *$machine\$" "$scratch/header" || fail "the program is not built for $machine: $(grep Machine: "$scratch/header")"
grep -q 'Type: *DYN' "$scratch/header" || fail "the program is not position-independent"
readelf -S "$program" | grep -q ' \.symtab ' && fail "the program is not stripped"
readelf -S "$program" | grep -qE ' \.(comment|note) ' && fail "the program keeps its .comment or .note section"
readelf -lW "$program" | grep -q GNU_RELRO || fail "no read-only relocations (RELRO)"
readelf -dW "$program" | grep -qE 'FLAGS.*\bNOW\b' || fail "relocations are not bound at start (BIND_NOW)"
readelf --dyn-syms -W "$program" >"$scratch/symbols"
grep -q ' __stack_chk_fail' "$scratch/symbols" || fail "no stack protector"
grep -qE ' __[a-z_]+_chk(@|$)' "$scratch/symbols" || fail "no fortified C library call"

# Every library the program loads comes from a package its Depends names:
# the package that holds that library for this
# architecture, asked of dpkg's database (the arm64 ones are installed here
# for the cross build).
depends="$(field Depends)"
[ -n "$depends" ] || fail "no Depends"
depended="$(tr ',' '\n' <<<"$depends" | sed -E 's/^ *//; s/ *\(.*//; s/ *\|.*//' | sort -u)"
while read -r soname; do
  # dpkg knows a library by the folder its package put it in, /lib or /usr/lib.
  owner=""
  for library in "/usr/lib/$triplet/$soname" "/lib/$triplet/$soname"; do
    owner="$(dpkg -S "$library" 2>/dev/null | head -n 1 | cut -d: -f1 || true)"
    [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "$soname, which the program loads, belongs to no package installed here for $arch"
  grep -qx "$owner" <<<"$depended" || fail "$soname comes from $owner, which Depends does not name: $depends"
done < <(readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

# The menu starts the launcher, which starts the installed program.
desktop="$scratch/tree/usr/share/applications/orbisk.desktop"
grep -qx 'Exec=/usr/libexec/orbisk/orbisk-station' "$desktop" || fail "the desktop entry's Exec is $(grep '^Exec=' "$desktop")"
grep -qx 'Icon=orbisk' "$desktop" || fail "the desktop entry's icon is not the hicolor 'orbisk'"
grep -q '^Categories=.*\bHamRadio;' "$desktop" || fail "the desktop entry is not in HamRadio"
grep -qx "exec '/usr/bin/orbisk'" "$scratch/tree/usr/libexec/orbisk/orbisk-station" ||
  fail "the launcher does not start /usr/bin/orbisk"
unit="$scratch/tree/usr/lib/systemd/user/orbisk.service"
grep -qx 'ExecStart=/usr/bin/orbisk --headless' "$unit" || fail "the user unit's ExecStart is $(grep '^ExecStart=' "$unit")"
grep -qx 'Type=notify' "$unit" || fail "the user unit is not Type=notify"
metainfo="$scratch/tree/usr/share/metainfo/$appstream_id.metainfo.xml"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the AppStream metadata has no release $version"
grep -q '<launchable type="desktop-id">orbisk.desktop</launchable>' "$metainfo" || fail "the AppStream metadata launches no orbisk.desktop"
for size in 16 256; do
  identify -format '%wx%h' "$scratch/tree/usr/share/icons/hicolor/${size}x${size}/apps/orbisk.png" | grep -qx "${size}x${size}" ||
    fail "the ${size}-pixel icon is not ${size}x${size}"
done
echo "$(basename "$deb"): $arch, version $version, $(wc -l <"$scratch/files") files; Depends: $depends"
