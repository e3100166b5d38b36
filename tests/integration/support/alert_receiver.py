"""An HTTP(S) receiver of alerts for Orbisk's integration tests.

Listens on 127.0.0.1 at the given port (0: one the kernel picks), in plain
HTTP or, with --cert/--key, in HTTPS. Every request (a webhook's POST, a
dead man's switch's GET, anything else) is appended to --record as one JSON
object on a line of its own, flushed before the answer goes out:
  {"method": ..., "target": path with query, "headers": [[name, value], ...],
   "body": the body as UTF-8 text}
The answer follows the mode read from --mode-file at each request, so a test
can change it while the server runs (write the file anew, then rename it
over the old one):
  ok             200 with a short body
  status:<code>  that status, with a short body
  silent         read the request, never answer: the connection is held
                 until the process ends (or --silent-limit has passed)
Each connection has a thread of its own, so a silent one holds up no other.

Says it is ready on stderr, as pyftpdlib does, with the port it listens on:
  >>> alert receiver listening on 127.0.0.1:<port> <<<
and ends by itself once the process that started it is gone.

Run with Debian's /usr/bin/python3 (standard library only).
"""

import argparse
import json
import logging
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# A TLS handshake or an idle keep-alive connection is given up after this,
# so a client that went away costs a thread for a bounded time only.
CONNECTION_TIMEOUT_S = 30


class Recorder:
    """Appends one JSON line per request; threads take turns."""

    def __init__(self, path: str):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def record(self, entry: dict) -> None:
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()


def read_mode(path: str) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError as error:
        return f"unreadable mode file: {error}"


def answer_of(mode: str):
    """(status, body) for the mode, or None to stay silent."""
    if mode == "silent":
        return None
    if mode == "ok":
        return 200, "ok\n"
    if mode.startswith("status:"):
        code = mode[len("status:"):]
        if code.isdigit() and 100 <= int(code) <= 599:
            return int(code), f"answering {code} as told\n"
    return 500, f"the receiver has no such mode: {mode!r}\n"


class AlertHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as real webhook services offer
    timeout = CONNECTION_TIMEOUT_S

    def do_GET(self):
        self.receive()

    def do_POST(self):
        self.receive()

    def do_PUT(self):
        self.receive()

    def do_DELETE(self):
        self.receive()

    def do_PATCH(self):
        self.receive()

    def read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    # The trailer section ends with an empty line.
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def receive(self):
        body = self.read_body()
        self.server.recorder.record({
            "method": self.command,
            "target": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
        })
        answer = answer_of(read_mode(self.server.mode_file))
        if answer is None:
            # Hold the connection without a byte of answer; the process's
            # end closes it.
            time.sleep(self.server.silent_limit)
            self.close_connection = True
            return
        status, text = answer
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def log_message(self, format, *args):
        logging.info("%s %s", self.address_string(), format % args)


class AlertServer(ThreadingHTTPServer):
    daemon_threads = True  # a held connection never delays the process's end

    def __init__(self, address, recorder, mode_file, silent_limit, tls_context):
        super().__init__(address, AlertHandler)
        self.recorder = recorder
        self.mode_file = mode_file
        self.silent_limit = silent_limit
        self.tls_context = tls_context

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread: done
        # on the listening socket it would run in the accepting thread, and
        # one client that never finishes it would hold up every other.
        if self.tls_context is not None:
            request.settimeout(CONNECTION_TIMEOUT_S)
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                logging.info("TLS handshake with %s failed: %s", client_address, error)
                return
        super().finish_request(request, client_address)


def end_with_parent(parent: int) -> None:
    """Ends the process once its parent (the test) is gone, so a test that
    crashed leaves no server behind."""
    while os.getppid() == parent:
        time.sleep(1)
    os._exit(0)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", required=True)
    parser.add_argument("--mode-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--silent-limit", type=float, default=600)
    args = parser.parse_args()

    logging.basicConfig(stream=sys.stderr, level=logging.INFO)

    tls_context = None
    if args.cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.cert, args.key)

    server = AlertServer((args.host, args.port), Recorder(args.record), args.mode_file, args.silent_limit,
                         tls_context)
    threading.Thread(target=end_with_parent, args=(os.getppid(),), daemon=True).start()
    host, port = server.server_address[:2]
    logging.info(">>> alert receiver listening on %s:%d <<<", host, port)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
