"""Launches a program and prints "PID SECONDS": the seconds from launch until
the screen pixel X,Y (on $DISPLAY) is no longer black, or "PID timeout" after
LIMIT seconds. The program is left running; the caller ends it by its PID.

Usage: first_frame_probe.py X Y LIMIT COMMAND [ARGUMENTS...]
"""
import subprocess
import sys
import time

from Xlib import X, display

x, y, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
root = display.Display().screen().root
start = time.monotonic()
program = subprocess.Popen(sys.argv[4:])
deadline = start + limit
while time.monotonic() < deadline:
    if any(root.get_image(x, y, 1, 1, X.ZPixmap, 0xffffffff).data[:3]):
        print(f"{program.pid} {time.monotonic() - start:.3f}")
        break
    time.sleep(0.002)
else:
    print(f"{program.pid} timeout")
