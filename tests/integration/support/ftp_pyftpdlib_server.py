"""pyftpdlib server for Orbisk's integration tests and benchmarks.

One user with one root folder, bound to 127.0.0.1 on the given port, with
its own passive port range. With --cert/--key it speaks explicit TLS and
requires it on the control and the data connections. With --refuse-store
the user lacks only the permission to store files, so STOR is answered 550
while CWD, DELE, RNFR/RNTO and NOOP still work.

Run with Debian's /usr/bin/python3 (python3-pyftpdlib, python3-openssl).
"""

import argparse
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--passive-low", type=int, required=True)
    parser.add_argument("--passive-high", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--refuse-store", action="store_true")
    args = parser.parse_args()

    logging.basicConfig(stream=sys.stderr, level=logging.INFO)

    # e: CWD, l: LIST, r: RETR, a: APPE, d: DELE, f: RNFR/RNTO, m: MKD,
    # w: STOR, M: SITE CHMOD, T: MDTM
    permissions = "elradfmMT" if args.refuse_store else "elradfmwMT"
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm=permissions)

    handler = TLS_FTPHandler if args.cert else FTPHandler
    if args.cert:
        handler.certfile = args.cert
        handler.keyfile = args.key
        handler.tls_control_required = True
        handler.tls_data_required = True
    handler.authorizer = authorizer
    handler.passive_ports = range(args.passive_low, args.passive_high + 1)
    handler.permit_foreign_addresses = False
    handler.auth_failed_timeout = 0  # a refused login in a test answers at once

    server = FTPServer(("127.0.0.1", args.port), handler)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
