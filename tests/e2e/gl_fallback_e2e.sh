#!/usr/bin/env bash
# The window on graphics drivers that offer less than OpenGL 3.0, under Xvfb
# with Mesa made to refuse what such a driver refuses
# (MESA_GL_VERSION_OVERRIDE, MESA_GLES_VERSION_OVERRIDE): offered only
# OpenGL ES 3.0, the window draws with it; offered only OpenGL 2.1 (and
# GLSL 1.20), with that. Each draws the header and the journal, and a
# picture in the images tab, exactly as the OpenGL 3.0 window does
# (screenshots compared). A driver that offers none of the three gives an
# "Error: ..." line naming each in the order they are tried, and status 1.
set -euo pipefail
binary="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
mkdir -p "$artifacts"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/x11_session.sh"
check() { /usr/bin/python3 "$here/support/screen_check.py" "$@" || fail "screen check $1 on $2"; }

enter_scratch_home
title="Orbisk v1.1.8"
# A picture in the first card: a texture the program uploads itself, with
# corners that differ, so that a flipped or misplaced one shows.
mkdir -p LastImage
convert -size 320x240 gradient:'#ff0000-#0000ff' -fill '#00ff00' -draw 'rectangle 0,0 80,60' LastImage/Ftp1.jpg
start_display

# shot NAME [ENV...]: starts the program with these Mesa settings; takes
# NAME-journal.png at start and NAME-images.png on the images tab; closes
# it with the close box (status 0).
shot() {
  local name="$1"
  shift
  env "$@" "$binary" 2>"$e2e_scratch/$name.stderr" & app=$!
  e2e_pids+=($app)
  window="$(wait_for_shown_window "$title")" || fail "$name: no window; stderr: $(cat "$e2e_scratch/$name.stderr")"
  wait_for_drawn "$window" 10
  xdotool mousemove --window "$window" 20 700  # away from every control
  sleep 1
  import -window root -crop 460x820+0+0 "$artifacts/gl-$name-journal.png"
  xdotool mousemove --window "$window" 230 15 click 1 mousemove --window "$window" 20 700  # "🖼️ IMAGES"
  sleep 1
  import -window root -crop 460x820+0+0 "$artifacts/gl-$name-images.png"
  close_like_window_manager "$window"
  wait_for_exit "$app" 5 || fail "$name: the close box did not end the program"
  [ "$exit_status" -eq 0 ] || fail "$name: status $exit_status after the close box"
}

# same_as_opengl3 NAME: both screenshots differ from the OpenGL 3.0 ones in
# no pixel by more than a rounding step.
same_as_opengl3() {
  local view differing
  for view in journal images; do
    differing="$(compare -metric AE -fuzz 3% "$artifacts/gl-opengl-3.0-$view.png" "$artifacts/gl-$1-$view.png" null: 2>&1 || true)"
    [ "$differing" = 0 ] ||
      fail "$1: $differing pixels of the $view differ from the OpenGL 3.0 window (gl-$1-$view.png beside gl-opengl-3.0-$view.png)"
  done
  echo "$1: the same header, journal and images tab as with OpenGL 3.0"
}

shot opengl-3.0
# The OpenGL 3.0 shots are the window: header emoji in colour, the picture
# in its card (its red-to-blue gradient and green corner).
check colour-emoji "$artifacts/gl-opengl-3.0-journal.png" 1 28
for pixel in "60 100 00ff00" "400 70 ff0000" "230 360 0000ff"; do
  read -r x y colour <<<"$pixel"
  shown="$(convert "$artifacts/gl-opengl-3.0-images.png" -format "%[fx:int(255*p{$x,$y}.r)] %[fx:int(255*p{$x,$y}.g)] %[fx:int(255*p{$x,$y}.b)]" info:)"
  /usr/bin/python3 -c 'import sys; a = [int(v) for v in sys.argv[1].split()]; w = bytes.fromhex(sys.argv[2])
sys.exit(0 if all(abs(x - y) <= 40 for x, y in zip(a, w)) else 1)' "$shown" "$colour" ||
    fail "the picture's #$colour is not at ($x,$y) of its card: $shown"
done

# Offered only OpenGL ES 3.0: desktop OpenGL is refused below 2.1.
shot opengl-es-3.0 MESA_GL_VERSION_OVERRIDE=2.0 MESA_GLSL_VERSION_OVERRIDE=110
same_as_opengl3 opengl-es-3.0

# Offered only OpenGL 2.1, as an old desktop driver.
shot opengl-2.1 MESA_GL_VERSION_OVERRIDE=2.1 MESA_GLSL_VERSION_OVERRIDE=120 MESA_GLES_VERSION_OVERRIDE=2.0
same_as_opengl3 opengl-2.1

# Nothing the window can draw with: no window, the error, status 1.
status=0
MESA_GL_VERSION_OVERRIDE=2.0 MESA_GLSL_VERSION_OVERRIDE=110 MESA_GLES_VERSION_OVERRIDE=2.0 "$binary" \
  2>"$e2e_scratch/refused.stderr" || status=$?
[ "$status" -eq 1 ] || fail "with every context refused the status was $status"
grep -q '^Error: .*OpenGL 3\.0: .*; OpenGL ES 3\.0: .*; OpenGL 2\.1: ' "$e2e_scratch/refused.stderr" ||
  fail "no 'Error: ' line naming the three contexts in order: $(cat "$e2e_scratch/refused.stderr")"
echo "every context refused: $(cat "$e2e_scratch/refused.stderr")"
echo "PASS"
