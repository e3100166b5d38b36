"""pyftpdlib server for Orbisk's integration tests and benchmarks.

One user with one root folder, bound to 127.0.0.1 on the given port, with
its own passive port range. With --cert/--key it speaks explicit TLS and
requires it on the control and the data connections; --tls-version 1.2 or
1.3 accepts that protocol version only. With --refuse-store
the user lacks only the permission to store files, so STOR is answered 550
while CWD, DELE, RNFR/RNTO and NOOP still work; with --refuse-delete only
the permission to remove them, so DELE is answered 550.

Run with Debian's /usr/bin/python3 (python3-pyftpdlib, python3-openssl).
"""

import argparse
import logging
import sys

from OpenSSL import SSL
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


TLS_VERSIONS = {
    "any": (0, 0),  # 0: no bound of our own, the library's defaults
    "1.2": (SSL.TLS1_2_VERSION, SSL.TLS1_2_VERSION),
    "1.3": (SSL.TLS1_3_VERSION, SSL.TLS1_3_VERSION),
}


def tls_context(cert: str, key: str, version: str) -> SSL.Context:
    """pyftpdlib's own context (TLS_FTPHandler.get_ssl_context) with the
    protocol versions bounded."""
    context = SSL.Context(SSL.TLS_SERVER_METHOD)
    context.use_certificate_chain_file(cert)
    context.use_privatekey_file(key)
    context.set_options(SSL.OP_NO_SSLv2 | SSL.OP_NO_SSLv3 | SSL.OP_NO_COMPRESSION)
    lowest, highest = TLS_VERSIONS[version]
    context.set_min_proto_version(lowest)
    context.set_max_proto_version(highest)
    return context


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--passive-low", type=int, required=True)
    parser.add_argument("--passive-high", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls-version", choices=sorted(TLS_VERSIONS), default="any")
    parser.add_argument("--refuse-store", action="store_true")
    parser.add_argument("--refuse-delete", action="store_true")
    args = parser.parse_args()

    logging.basicConfig(stream=sys.stderr, level=logging.INFO)

    # e: CWD, l: LIST, r: RETR, a: APPE, d: DELE, f: RNFR/RNTO, m: MKD,
    # w: STOR, M: SITE CHMOD, T: MDTM
    permissions = "elradfmwMT"
    if args.refuse_store:
        permissions = permissions.replace("w", "")
    if args.refuse_delete:
        permissions = permissions.replace("d", "")
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm=permissions)

    handler = TLS_FTPHandler if args.cert else FTPHandler
    if args.cert:
        handler.certfile = args.cert
        handler.keyfile = args.key
        handler.ssl_context = tls_context(args.cert, args.key, args.tls_version)
        handler.tls_control_required = True
        handler.tls_data_required = True
    handler.authorizer = authorizer
    handler.passive_ports = range(args.passive_low, args.passive_high + 1)
    handler.permit_foreign_addresses = False
    handler.auth_failed_timeout = 0  # a refused login in a test answers at once

    server = FTPServer((args.host, args.port), handler)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
