"""An SMTP server that receives Orbisk's alert mails in the integration tests.

Listens on 127.0.0.1 at the given port (0: one the kernel picks), in one of
three modes:
  starttls  plain SMTP that offers STARTTLS and refuses every command but
            EHLO/HELO/NOOP/RSET/QUIT/STARTTLS before it (530)
  smtps     TLS from the first byte
  plain     plain SMTP with no STARTTLS at all, AUTH taken in clear: the
            server a client must refuse rather than log in to
  silent    takes connections and never says a word (no greeting)
In the first two, a message is taken only after AUTH PLAIN or LOGIN with
--user and --password (anything else: 535), and AUTH only over TLS. Every
message taken is appended to --record as one JSON object on a line of its
own, flushed before the 250 goes out:
  {"from": envelope sender, "recipients": [...], "text": the raw message,
   "tls": whether the session was encrypted, "user": who authenticated}

Logs each command and each reply on stderr. Says it is ready there, as
pyftpdlib does, with the port it listens on:
  >>> smtp receiver listening on 127.0.0.1:<port> <<<
and ends by itself once the process that started it is gone.

Run with Debian's /usr/bin/python3 with python3-aiosmtpd.
"""

import argparse
import asyncio
import json
import logging
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    """Keeps each accepted message, as the handler aiosmtpd calls."""

    def __init__(self, path: str):
        self._file = open(path, "a", encoding="utf-8")

    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data.login if isinstance(session.auth_data, LoginPassword) else None
        entry = {
            "from": envelope.mail_from,
            "recipients": list(envelope.rcpt_tos),
            "text": envelope.original_content.decode("utf-8", errors="replace"),
            # The transport after STARTTLS, or the implicit TLS one.
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "user": login.decode("utf-8", errors="replace") if login is not None else None,
        }
        # One loop thread: nothing else writes meanwhile.
        self._file.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self._file.flush()
        return "250 OK"


class Account:
    """The one user and password this server takes."""

    def __init__(self, user: str, password: str):
        self._user = user.encode("utf-8")
        self._password = password.encode("utf-8")

    def __call__(self, server, session, envelope, mechanism, auth_data):
        accepted = (isinstance(auth_data, LoginPassword) and auth_data.login == self._user
                    and auth_data.password == self._password)
        # handled=False lets aiosmtpd answer a refusal with its 535.
        return AuthResult(success=accepted, handled=False, auth_data=auth_data if accepted else None)


class Silent(asyncio.Protocol):
    """Takes the connection and whatever it sends, and answers nothing."""


def server_tls_context(cert: str, key: str) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def smtp_factory(args, loop):
    if args.mode == "silent":
        return Silent, None
    if not (args.cert and args.key and args.user and args.password):
        sys.exit("--cert, --key, --user and --password are needed in mode " + args.mode)
    recorder = Recorder(args.record)
    context = server_tls_context(args.cert, args.key)
    common = dict(hostname="orbisk-test-smtp", auth_required=True, authenticator=Account(args.user, args.password),
                  loop=loop)
    if args.mode == "plain":
        warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
        return (lambda: SMTP(recorder, auth_require_tls=False, **common)), None
    if args.mode == "starttls":
        return (lambda: SMTP(recorder, tls_context=context, require_starttls=True, auth_require_tls=True,
                             **common)), None
    # aiosmtpd counts only STARTTLS as TLS: with auth_require_tls it would
    # refuse AUTH on a connection encrypted from its first byte. Here every
    # byte is, so AUTH needs nothing more; aiosmtpd's warning about a
    # cleartext AUTH (its log still says it once a connection) does not apply.
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
    return (lambda: SMTP(recorder, auth_require_tls=False, **common)), context


async def end_with_parent(parent: int) -> None:
    """Ends the process once its parent (the test) is gone, so a test that
    crashed leaves no server behind."""
    while os.getppid() == parent:
        await asyncio.sleep(1)
    os._exit(0)


async def serve(args) -> None:
    loop = asyncio.get_running_loop()
    factory, implicit_tls = smtp_factory(args, loop)
    server = await loop.create_server(factory, host=args.host, port=args.port, ssl=implicit_tls)
    host, port = server.sockets[0].getsockname()[:2]
    logging.info(">>> smtp receiver listening on %s:%d <<<", host, port)
    await end_with_parent(os.getppid())


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", choices=["starttls", "smtps", "plain", "silent"], required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()

    logging.basicConfig(stream=sys.stderr, level=logging.INFO)
    # aiosmtpd logs each reply at debug level: with them the output shows
    # both sides of every dialogue.
    logging.getLogger("mail.log").setLevel(logging.DEBUG)
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
