"""A service manager's notification socket for a test: binds a unix datagram
socket at argv[1] and appends each datagram it receives to argv[2], one per
line, for argv[3] seconds at most, then ends by itself."""
import os
import socket
import sys
import time

path, record, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
listener.bind(path)
deadline = time.monotonic() + seconds
with open(record, "ab", buffering=0) as out:
    while (left := deadline - time.monotonic()) > 0:
        listener.settimeout(min(left, 1.0))
        try:
            datagram = listener.recv(4096)
        except socket.timeout:
            continue
        out.write(datagram.replace(b"\n", b" ") + b"\n")
os.unlink(path)
