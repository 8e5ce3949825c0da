"""A real SMTP server (aiosmtpd) on 127.0.0.1 that records every mail and
takes only what a strict mailbox provider takes.

Run inside a private network namespace, on port 25 or the port given after
the case folder. Writes `ready` into the case folder once it listens, and
`mail-N` when it accepts its N-th mail; on SIGTERM it writes `server.json`:
every connection's raw client bytes, and for every mail accepted the HELO
name, the envelope, the exact DATA bytes and the queue ID it was given, every
mail refused with the reason, and every transfer answered with a temporary
refusal.

The case's `sink` settings (case.json) make it a relay with bad minutes:
  greylist  seconds from its start during which every RCPT gets 450
  reject    recipients that get 550 at RCPT
  dot451    transfers whose dot line gets 451 before it accepts any
  late      seconds that it started after the program (the case's
            server_delay): a Date may be that much older than its start
  listen    the addresses it listens on (default ["127.0.0.1"]; "::1" too)
  tls       "starttls": offers STARTTLS and takes no mail before it;
            "implicit": speaks TLS from the first byte; "offered": offers
            STARTTLS and takes mail without it too; with `cert` and `key`, the
            PEM files of its certificate and key
  auth      {"user": ..., "password": ...}: takes mail only after AUTH PLAIN
            or LOGIN with them (`mechanisms` may name fewer), and only over TLS;
            {"xoauth2": {...}}: only after AUTH XOAUTH2 (Google's and
            Microsoft's form) in two steps, for the mailbox `user`, with a
            token that the identity endpoint issued (the case folder's
            `tokens`) or one of `tokens`; a bad one gets 535, or with
            `error_challenge` first a 334 with Google's error JSON. Every
            exchange is recorded in `xoauth2`

The strict checks, as such a provider makes them (RFC 5322 sections 3.3,
3.6 and 3.6.4): exactly one Date, which parses and lies within the time this
server has run (or since the program started, for a server started late); exactly one Message-ID of the form <dot-atom-text@dot-atom-text>,
(or with an address literal on the right), which no earlier mail of the case folder carried (the IDs seen are kept in
`message-ids.json`, so every run of one test counts); exactly one From. A mail
that fails one is answered `550 5.7.1`.
"""
import asyncio
import email.utils
import json
import re
import signal
import ssl
import sys
import time
from pathlib import Path

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

ATEXT = r"[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+"
DOT_ATOM = ATEXT + r"(?:\." + ATEXT + r")*"
NO_FOLD_LITERAL = r"\[[\x21-\x5a\x5e-\x7e]*\]"  # dtext: printable but [ ] \\
MESSAGE_ID = re.compile(r"<" + DOT_ATOM + "@(?:" + DOT_ATOM + "|" + NO_FOLD_LITERAL + r")>")
DATE = re.compile(r"(?:(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), )?\d{1,2} (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
                  r" \d{4} \d{2}:\d{2}(?::\d{2})? [+-]\d{4}")
CLOCK_SLACK = 1.0  # the Date has whole seconds


def header_fields(data):
    """The header's fields as (name, value) pairs, folded lines joined."""
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    fields = []
    for line in head.split("\r\n"):
        if line[:1] in (" ", "\t") and fields:
            fields[-1] = (fields[-1][0], fields[-1][1] + line)
        elif ":" in line:
            name, value = line.split(":", 1)
            fields.append((name, value.strip()))
    return fields


class Recorder:
    def __init__(self, folder, settings):
        self.settings = settings
        self.folder = folder
        self.started = time.time()
        self.mails = []
        self.refused = []
        self.deferred = []
        self.connections = []
        self.greylist = settings.get("greylist", 0)
        self.reject = set(settings.get("reject", []))
        self.dot451 = settings.get("dot451", 0)
        self.late = settings.get("late", 0)
        self.xoauth2 = []
        ids_file = folder / "message-ids.json"
        self.ids = set(json.loads(ids_file.read_text())) if ids_file.exists() else set()

    def check(self, data):
        """Why a strict provider refuses the mail, or None."""
        fields = header_fields(data)
        values = {}
        for name, value in fields:
            values.setdefault(name.lower(), []).append(value)
        for name in ("date", "message-id", "from"):
            if len(values.get(name, [])) != 1:
                return f"{len(values.get(name, []))} {name} fields, not one"
        date = values["date"][0]
        if not DATE.fullmatch(date):
            return "Date not in the form of RFC 5322: " + date
        try:
            when = email.utils.parsedate_to_datetime(date).timestamp()
        except (TypeError, ValueError):
            return "Date does not parse: " + date
        if not self.started - self.late - CLOCK_SLACK <= when <= time.time() + CLOCK_SLACK:
            return "Date outside the run: " + date
        mid = values["message-id"][0]
        if not MESSAGE_ID.fullmatch(mid):
            return "Message-ID not valid: " + mid
        if mid in self.ids:
            return "Message-ID seen before: " + mid
        self.ids.add(mid)
        return None

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.reject:
            return "550 5.1.1 <" + address + ">: Recipient address rejected: User unknown"
        if time.time() < self.started + self.greylist:
            return "450 4.2.0 <" + address + ">: Recipient address rejected: Greylisted"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if len(self.deferred) < self.dot451:
            self.deferred.append({"rcpt_tos": envelope.rcpt_tos, "data": envelope.original_content.decode("latin-1")})
            return "451 4.3.0 Error: queue file write error"
        why = self.check(envelope.original_content)
        if why is not None:
            self.refused.append({"rcpt_tos": envelope.rcpt_tos, "why": why})
            return "550 5.7.1 " + why
        queue_id = f"E2E{len(self.mails) + 1:04d}"
        self.mails.append({
            "helo": session.host_name,
            "tls": session.ssl is not None or self.settings.get("tls") == "implicit",
            "auth": getattr(session, "e2e_mechanism", None),
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.original_content.decode("latin-1"),
            "queue_id": queue_id,
        })
        (self.folder / f"mail-{len(self.mails)}").write_text(queue_id + "\n")
        return "250 2.0.0 Ok: queued as " + queue_id


    async def auth_XOAUTH2(self, server, args):
        """XOAUTH2 as Microsoft's and Google's relays take it."""
        wanted = (self.settings.get("auth") or {}).get("xoauth2") or {}
        entry = {"initial": len(args) > 1}
        self.xoauth2.append(entry)
        if len(args) > 1:  # an initial response: Microsoft refuses it
            return AuthResult(success=False, handled=False, message="504 5.7.4 Unrecognized authentication type")
        blob = await server.challenge_auth("", encode_to_b64=False)
        if blob is MISSING:
            return AuthResult(success=False, handled=True)
        match = re.fullmatch(rb"user=([^\x01]*)\x01auth=Bearer ([^\x01]*)\x01\x01", blob)
        issued_file = self.folder / "tokens"
        issued = set(issued_file.read_text().split()) if issued_file.exists() else set()
        issued |= set(wanted.get("tokens", []))
        user, token = (match.group(1).decode(), match.group(2).decode()) if match else (None, "")
        entry.update(user=user, token_length=len(token), well_formed=match is not None,
                     issued=token in issued)
        server.session.e2e_mechanism = "XOAUTH2"
        if match and user == wanted.get("user") and token in issued:
            return AuthResult(success=True, auth_data=user)
        if wanted.get("error_challenge"):
            error = json.dumps({"status": "401", "schemes": "bearer", "scope": "https://mail.google.com/"})
            answer = await server.challenge_auth(error)
            entry["after_challenge"] = answer.decode() if isinstance(answer, bytes) else None
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 Username and Password not accepted. For more information, go to")


class RawSMTP(SMTP):
    """aiosmtpd's server, keeping the client's bytes exactly as they came
    (as far as they came in clear: after STARTTLS, the plain text)."""

    def __init__(self, handler, **kwargs):
        if ((handler.settings.get("auth") or {}).get("xoauth2")):
            self.line_length_limit = 32768  # an XOAUTH2 line carries a token of kilobytes
        super().__init__(handler, hostname="sink.e2e.example", **kwargs)
        self.raw = bytearray()
        handler.connections.append(self.raw)

    def data_received(self, data):
        self.raw.extend(data)
        super().data_received(data)


def tls_context(settings):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    if settings.get("weak"):  # a key that the system's own level refuses to serve: the client must refuse it
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.load_cert_chain(settings["cert"], settings["key"])
    return context


def server_options(settings):
    """aiosmtpd's options for the case's TLS and AUTH settings."""
    options = {}
    tls = settings.get("tls")
    if tls in ("starttls", "offered"):
        options["tls_context"] = tls_context(settings)
        options["require_starttls"] = tls == "starttls"
    auth = settings.get("auth")
    if auth:
        def authenticator(server, session, envelope, mechanism, data):
            ok = isinstance(data, LoginPassword) and data.login == auth["user"].encode() and \
                data.password == auth["password"].encode()
            session.e2e_mechanism = mechanism
            return AuthResult(success=ok, handled=False)  # handled=True would leave a failure unanswered
        options.update(authenticator=authenticator, auth_required=True, auth_require_tls=True)
        offered = ["XOAUTH2"] if "xoauth2" in auth else auth.get("mechanisms", ["PLAIN", "LOGIN"])
        # The others are not offered.
        options["auth_exclude_mechanism"] = [m for m in ("PLAIN", "LOGIN", "XOAUTH2") if m not in offered]
    else:
        options["auth_exclude_mechanism"] = ["XOAUTH2"]
    return options


def main():
    folder = Path(sys.argv[1])
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    case = json.loads((folder / "case.json").read_text())
    settings = case.get("sink") or {}
    handler = Recorder(folder, settings)
    loop = asyncio.new_event_loop()
    options = server_options(settings)
    implicit = tls_context(settings) if settings.get("tls") == "implicit" else None
    servers = [loop.run_until_complete(loop.create_server(lambda: RawSMTP(handler, **options), host, port,
                                                          backlog=128, ssl=implicit))
               for host in settings.get("listen", ["127.0.0.1"])]

    def stop():
        record = {
            "connections": [bytes(c).decode("latin-1") for c in handler.connections],
            "mails": handler.mails,
            "refused": handler.refused,
            "deferred": handler.deferred,
            "xoauth2": handler.xoauth2,
        }
        (folder / "server.json").write_text(json.dumps(record))
        (folder / "message-ids.json").write_text(json.dumps(sorted(handler.ids)))
        for server in servers:
            server.close()
        loop.stop()

    loop.add_signal_handler(signal.SIGTERM, stop)
    (folder / "ready").write_text("ready\n")
    loop.run_forever()


if __name__ == "__main__":
    main()
