#!/usr/bin/env bash
# Pictures held back, from orbisk --headless with no display: a profile
# asking for LignesMin 90 and BruitMax 25 in Orbisk.xml gets, in its watched
# folder, a photograph, the same kind of picture received through noise
# alone and a photograph whose file was cut short. Only the photograph
# reaches the server's set; the other two are in the archive's "Refusées",
# each said once with its share. The pictures are made here from Debian's
# python3-skimage sample photographs. Real FTP server (pyftpdlib) on
# loopback; every wait is bounded and only processes started here are
# stopped, by PID.
set -euo pipefail
binary="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/support/headless_session.sh"   # fail, e2e_pids, wait_for_exit, the one-profile station

enter_scratch_home
watch="$e2e_scratch/watch"
mkdir -p "$watch" staged
/usr/bin/python3 - staged <<'PY' || fail "the pictures could not be made (python3-skimage, python3-pil)"
import io, sys
import numpy as np
from PIL import Image
from skimage import data
out = sys.argv[1]
Image.fromarray(data.astronaut()).resize((320, 256)).save(f"{out}/photo.jpg", quality=85)
noise = np.random.default_rng(7).integers(0, 256, (256, 320, 3), dtype=np.uint8)
Image.fromarray(noise).save(f"{out}/noise.jpg", quality=85)
whole = io.BytesIO()
Image.fromarray(data.coffee()).resize((320, 256)).save(whole, "JPEG", quality=85)
open(f"{out}/cut.jpg", "wb").write(whole.getvalue()[: len(whole.getvalue()) // 2])
PY

start_station_server 40850 40899
write_one_profile_config False "$watch"
cat >Orbisk.xml <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Orbisk>
  <FTP1>
    <LignesMin>90</LignesMin>
    <BruitMax>25</BruitMax>
  </FTP1>
</Orbisk>
XML
# Oldest first, as a receiving program saves them.
for name in photo.jpg noise.jpg cut.jpg; do
  mv "staged/$name" "$watch/$name"
  sleep 0.05
done

"$binary" --headless >stdout.log 2>stderr.log &
app=$!
e2e_pids+=($app)
said() { grep -qE "$1" stdout.log; }
poll_until 200 said 'FTP1: \[ACTION\] cut\.jpg écartée \([0-9]+ % des lignes vides\)$' ||
  fail "cut.jpg was not held back: $(cat stdout.log)"
said 'FTP1: \[ACTION\] noise\.jpg écartée \([0-9]+ % de bruit\)$' || fail "noise.jpg was not held back: $(cat stdout.log)"
said 'FTP1: \[SUCCÈS\] photo\.jpg envoyé\.$' || fail "photo.jpg was not sent: $(cat stdout.log)"
for name in noise.jpg cut.jpg; do
  [ "$(grep -c "$name écartée" stdout.log)" -eq 1 ] || fail "$name was said more than once: $(cat stdout.log)"
  [ -s "$watch/Archive/Refusées/$name" ] || fail "$name is not in Refusées: $(ls -R "$watch")"
done
archived="$(ls "$watch/Archive" | grep '_photo\.jpg$')" || fail "photo.jpg was not archived: $(ls -R "$watch")"
cmp "$e2e_scratch/server/image1.jpg" "$watch/Archive/$archived" || fail "the server's image1.jpg is not photo.jpg"
[ ! -e "$e2e_scratch/server/image2.jpg" ] || fail "more than one picture reached the set"
[ -z "$(ls "$watch" | grep -v '^Archive$')" ] || fail "left in the watched folder: $(ls "$watch")"

kill -TERM "$app"
wait_for_exit "$app" 3 || fail "still running 3 s after SIGTERM"
[ "$exit_status" -eq 0 ] || fail "exit status $exit_status after SIGTERM; stderr: $(cat stderr.log)"
echo "PASS"
