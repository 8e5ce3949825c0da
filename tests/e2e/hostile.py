"""Broken and hostile SMTP servers on 127.0.0.1:25, one scenario per run.

The first `bad` connections (default 2: both attempts of the first
recipient) get the scenario's misbehaviour; every later one gets a plain good
dialogue, so a test also sees whether the next recipient still gets its mail.
Some scenarios misbehave on every connection. Writes `ready` once it listens;
on SIGTERM writes `server.json` with every connection's raw client bytes and
the recipients of the mails it accepted.
"""
import base64
import json
import signal
import socket
import ssl
import sys
import time
from pathlib import Path

STEP_TIMEOUT = 10.0  # a client that stalls this long is dropped
TLS_CONTEXT = None  # the tls_ scenarios': the case's sink cert and key (case.json)
FOLDER = None  # the case folder


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.raw = bytearray()
        self.sock.settimeout(STEP_TIMEOUT)

    def say(self, data, dribble=False):
        data = data.encode("latin-1") if isinstance(data, str) else data
        try:
            if dribble:
                for i in range(len(data)):
                    self.sock.sendall(data[i:i + 1])
                    time.sleep(0.002)
            else:
                self.sock.sendall(data)
        except OSError:
            pass

    def hear(self):
        """One line from the client, up to its LF; '' at the end."""
        line = bytearray()
        try:
            while not line.endswith(b"\n"):
                b = self.sock.recv(1)
                if not b:
                    break
                line += b
        except OSError:
            pass
        self.raw += line
        return line.decode("latin-1")

    def hear_data(self):
        data = bytearray()
        while not data.endswith(b"\r\n.\r\n"):
            line = self.hear()
            if not line:
                break
            data += line.encode("latin-1")
        return data.decode("latin-1")

    def secure(self):
        """The server's side of the TLS handshake; False when it fails."""
        try:
            self.sock = TLS_CONTEXT.wrap_socket(self.sock, server_side=True)
            return True
        except (OSError, ssl.SSLError):
            return False

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.sock.close()

    def drain(self):
        try:
            while True:
                b = self.sock.recv(4096)
                if not b:
                    break
                self.raw += b
        except OSError:
            pass


def good(c, accepted, greeting="220 hostile.e2e.example ready\r\n", dribble=False, multiline=False,
         quit_close=False):
    """A whole good dialogue; appends the recipient to `accepted`."""
    c.say(greeting, dribble)
    rcpt = None
    while True:
        line = c.hear()
        if not line:
            return
        verb = line[:4].lower()
        if verb == "helo":
            c.say("250-hostile.e2e.example\r\n250-PIPELINING\r\n250 8BITMIME\r\n" if multiline
                  else "250 hostile.e2e.example\r\n", dribble)
        elif verb in ("mail", "rcpt", "rset"):
            if verb == "rcpt":
                rcpt = line[line.find("<") + 1:line.rfind(">")]
            c.say("250-ok\r\n250 ok\r\n" if multiline else "250 ok\r\n", dribble)
        elif verb == "data":
            c.say("354 go ahead\r\n", dribble)
            c.hear_data()
            c.say("250 queued\r\n", dribble)
            accepted.append(rcpt)
        elif verb == "quit":
            if quit_close:
                c.sock.close()  # no reply at all: the connection just ends
                return
            c.say("221 bye\r\n", dribble)
            return
        else:
            c.say("500 what\r\n", dribble)


def nonmail_limit(c, accepted):
    """A good dialogue that counts the commands which send no mail, as Exim's smtp_accept_max_nonmail
    (10) does, and answers the 11th and later with 554."""
    c.say("220 hostile.e2e.example ESMTP\r\n")
    nonmail = 0
    while True:
        line = c.hear()
        if not line:
            return
        verb = line[:4].lower()
        if verb in ("rset", "noop", "vrfy", "expn", "help", "ehlo", "helo"):
            nonmail += verb in ("rset", "noop", "vrfy", "expn", "help")
            if nonmail > 10:
                c.say("554 Too many nonmail commands\r\n")
            else:
                c.say("250-hostile.e2e.example\r\n250 8BITMIME\r\n" if verb == "ehlo" else "250 ok\r\n")
        elif verb in ("mail", "rcpt"):
            c.say("250 ok\r\n")
        elif verb == "quit":
            c.say("221 bye\r\n")
            return
        else:
            c.say("500 what\r\n")


def greet421(c, accepted):
    c.say("421 hostile.e2e.example busy\r\n")


def reset_after_greeting(c, accepted):
    c.say("220 hostile.e2e.example ready\r\n")
    c.hear()
    c.reset()


def close_after_354(c, accepted):
    c.say("220 ready\r\n")
    for reply in ("250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"):
        c.hear()
        c.say(reply)
    c.reset()


def drop_after_dot(c, accepted):
    """Takes the whole mail, then ends the connection before the reply to
    its dot line: the client cannot know whether the mail was queued."""
    c.say("220 ready\r\n")
    for reply in ("250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"):
        c.hear()
        c.say(reply)
    c.hear_data()
    c.sock.close()


def stall(c, accepted, folder):
    """Accepts and says nothing, as a relay whose listen queue overflowed;
    writes the file `stalled` so the harness knows when the client waits."""
    (folder / "stalled").write_text("stalled\n")
    c.sock.settimeout(60)
    c.hear()  # until the client gives up and closes


def hold(c, accepted):
    """Accepts and says nothing for as long as the client waits."""
    c.sock.settimeout(None)
    c.hear()


def garbage(c, accepted):
    c.say(b"\xff\x1b[2J garbage \x00\xfe\r\n")  # the NUL ends the line as the client sees it


def long_line(c, accepted):
    good(c, accepted, greeting="220-" + "x" * 6000 + "\r\n220 ready\r\n")


AUTH_REFUSED = "535 5.7.8 Authentication credentials invalid\r\n"


def echoed(form, line, c):
    """A 535 that echoes the password the client's AUTH line carried, in `form`."""
    coded = line.split()[-1]
    if line.lower().startswith("auth login"):
        c.say("334 VXNlcm5hbWU6\r\n")
        c.hear()
        c.say("334 UGFzc3dvcmQ6\r\n")
        coded = c.hear().strip()
        password = base64.b64decode(coded).decode("latin-1")
    else:
        password = base64.b64decode(coded).split(b"\0")[2].decode("latin-1")
    if form == "raw":
        return f"535 5.7.8 bad password {password}\r\n"
    if form == "base64":  # what the client sent: PLAIN's whole message, or LOGIN's password
        return f"535 5.7.8 cannot decode {coded}\r\n"
    if form == "split":
        half = len(password) // 2
        return f"535-5.7.8 {password[:half]}\r\n535 {password[half:]}\r\n"
    return f"535 5.7.8 {' ' * 180}{password}\r\n"  # "cut": past the client's line buffer


def tls_session(c, accepted, implicit=False, close_at=None, ehlo_reply=None, auth=None, dot_reply=None, inject=""):
    """A dialogue over STARTTLS (or TLS from the first byte) that ends the
    connection, without a close_notify, right after the event `close_at`:
    "hello" (before the ClientHello is read), "starttls" (after the 220 to
    STARTTLS), "ehlo" (after the EHLO reply over TLS), "mail", "354" or
    "dot" (after the reply to the dot line); "handshake" holds the
    connection after the 220 to STARTTLS, the ClientHello unanswered. `ehlo_reply` replaces the EHLO
    reply over TLS, `auth` the reply to AUTH (a text, or a function of the
    AUTH line and the connection), `dot_reply` the reply to the dot line;
    `inject` follows the 220 to STARTTLS in the same segment, in clear."""
    if implicit:
        if close_at == "hello":
            c.sock.close()
            return
        if not c.secure():
            return
    c.say("220 hostile.e2e.example ready\r\n")
    secured = implicit
    rcpt = None
    while True:
        line = c.hear()
        if not line:
            return
        verb = line[:4].lower()
        event = None
        if verb in ("ehlo", "helo"):
            if secured:
                c.say(ehlo_reply or "250-hostile.e2e.example\r\n250 AUTH PLAIN LOGIN\r\n")
                event = "ehlo"
            else:
                c.say("250-hostile.e2e.example\r\n250 STARTTLS\r\n")
        elif verb == "star":
            c.say("220 go ahead\r\n" + inject)
            if close_at == "starttls":
                c.sock.close()
                return
            if close_at == "handshake":  # the ClientHello read, and never answered
                c.sock.settimeout(None)
                c.drain()
                return
            if not c.secure():
                return
            secured = True
        elif verb == "auth":
            c.say(auth(line, c) if callable(auth) else auth or "235 2.7.0 ok\r\n")
            if close_at == "stall":  # logged in: the client holds the password while it waits
                (FOLDER / "stalled").write_text("stalled\n")
                c.sock.settimeout(60)
                c.hear()
                return
        elif verb == "mail":
            c.say("250 ok\r\n")
            event = "mail"
        elif verb == "rcpt":
            rcpt = line[line.find("<") + 1:line.rfind(">")]
            c.say("250 ok\r\n")
        elif verb == "data":
            c.say("354 go ahead\r\n")
            if close_at == "354":
                c.sock.close()
                return
            c.hear_data()
            c.say(dot_reply or "250 queued\r\n")
            accepted.append(rcpt)
            event = "dot"
        elif verb == "quit":
            c.say("221 bye\r\n")
            c.sock.close()
            return
        else:
            c.say("500 what\r\n")
        if event is not None and event == close_at:
            c.sock.close()
            return


def tls_scenario(**how):
    return lambda c, a: tls_session(c, a, **how)


SIXTY_LINE_EHLO = "".join(f"250-X-OFFER-{i}\r\n" for i in range(59)) + "250 AUTH PLAIN LOGIN\r\n"

# name: (misbehaviour, connections that get it; None for all)
SCENARIOS = {
    "greet421": (greet421, 2),
    "always421": (greet421, None),
    "multiline": (lambda c, a: good(c, a, greeting="220-hostile.e2e.example\r\n220-no spam\r\n220 ready\r\n",
                                    multiline=True), None),
    "dribble": (lambda c, a: good(c, a, dribble=True), None),
    "long_line": (long_line, None),
    "reset_after_greeting": (reset_after_greeting, 2),
    "close_after_354": (close_after_354, 2),
    "quit_close": (lambda c, a: good(c, a, quit_close=True), None),
    "garbage": (garbage, 2),
    "drop_after_dot": (drop_after_dot, None),
    "stall": (None, None),
    "nonmail_limit": (nonmail_limit, None),
    "pipe_banner": (lambda c, a: good(c, a, greeting="220-hostile.e2e.example | evil=1;2;3\r\n220 ready | x=0\r\n"),
                    None),
    "hold": (hold, None),  # never a greeting, the connection held until the client leaves
    "busy_then_stall": (greet421, 2),  # and every later connection stalls
    # TLS relays (the case's sink cert and key); every later connection gets a good TLS dialogue.
    "tls_close_after_starttls": (tls_scenario(close_at="starttls"), 2),
    "tls_close_after_ehlo": (tls_scenario(close_at="ehlo"), 2),
    "tls_stall_in_handshake": (tls_scenario(close_at="handshake"), None),
    "tls_close_after_mail": (tls_scenario(close_at="mail"), 2),
    "tls_close_after_354": (tls_scenario(close_at="354"), 2),
    "tls_close_after_dot": (tls_scenario(close_at="dot"), 2),
    "tls_close_before_hello": (tls_scenario(implicit=True, close_at="hello"), 2),
    "tls_inject_after_starttls": (tls_scenario(inject="250-injected\r\n"), 2),
    "tls_ehlo_cut": (tls_scenario(ehlo_reply="250-relay.test hello again\r\n", close_at="ehlo"), 2),
    "tls_ehlo_60_lines": (tls_scenario(ehlo_reply=SIXTY_LINE_EHLO), 2),
    "tls_auth_refused": (tls_scenario(auth=AUTH_REFUSED), None),
    "tls_echo_raw": (tls_scenario(auth=lambda line, c: echoed("raw", line, c)), None),
    "tls_echo_base64": (tls_scenario(auth=lambda line, c: echoed("base64", line, c)), None),
    "tls_echo_split": (tls_scenario(auth=lambda line, c: echoed("split", line, c)), None),
    "tls_echo_cut": (tls_scenario(auth=lambda line, c: echoed("cut", line, c)), None),
    "tls_echo_login": (tls_scenario(ehlo_reply="250-hostile.e2e.example\r\n250 AUTH LOGIN\r\n",
                                    auth=lambda line, c: echoed("base64", line, c)), None),
    "tls_echo_dot": (None, None),  # the password comes from case.json: see main
    "tls_stall_after_auth": (None, None),
    "tls_stall_after_xoauth2": (None, None),  # XOAUTH2 in its two steps, then the stall
}


def full_queue(folder):
    """A listener that never accepts, its accept queue full: the kernel drops
    every further SYN, as a firewall that drops packets does."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 25))
    listener.listen(0)  # room for one connection
    filler = socket.create_connection(("127.0.0.1", 25), timeout=STEP_TIMEOUT)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *a: stopping.append(True))
    (folder / "ready").write_text("ready\n")
    while not stopping:
        time.sleep(0.05)
    filler.close()
    (folder / "server.json").write_text(json.dumps({"connections": [], "accepted": []}))


def main():
    global FOLDER
    folder, name = Path(sys.argv[1]), sys.argv[2]
    FOLDER = folder
    if name == "full_queue":
        full_queue(folder)
        return
    misbehave, bad = SCENARIOS[name]
    good_one = good
    if name.startswith("tls_"):
        global TLS_CONTEXT
        sink = json.loads((folder / "case.json").read_text()).get("sink", {})
        TLS_CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        TLS_CONTEXT.load_cert_chain(sink["cert"], sink["key"])
        implicit = name == "tls_close_before_hello"
        good_one = tls_scenario(implicit=implicit)
        if name == "tls_echo_dot":
            misbehave = tls_scenario(dot_reply=f"250 queued for {sink['password']}\r\n")
        if name == "tls_stall_after_auth":
            misbehave = tls_scenario(close_at="stall")
        if name == "tls_stall_after_xoauth2":
            def xoauth2(line, c):
                c.say("334 \r\n")
                c.hear()  # the token's line
                return "235 2.7.0 Authentication successful\r\n"
            misbehave = tls_scenario(close_at="stall", auth=xoauth2,
                                     ehlo_reply="250-hostile.e2e.example\r\n250 AUTH XOAUTH2\r\n")
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 25))
    listener.listen(8)
    listener.settimeout(0.05)
    connections, accepted = [], []
    stopping = []
    signal.signal(signal.SIGTERM, lambda *a: stopping.append(True))
    (folder / "ready").write_text("ready\n")
    while not stopping:
        try:
            sock, _ = listener.accept()
        except (socket.timeout, InterruptedError):
            continue
        c = Conn(sock)
        n = len(connections)
        connections.append(c)
        if name == "stall":
            stall(c, accepted, folder)
        elif bad is None or n < bad:
            misbehave(c, accepted)
        elif name == "busy_then_stall":
            stall(c, accepted, folder)
        else:
            good_one(c, accepted)
        if sock.fileno() >= 0:
            c.drain()
            sock.close()
        if c.sock is not sock:
            c.sock.close()
    record = {"connections": [bytes(c.raw).decode("latin-1") for c in connections], "accepted": accepted}
    (folder / "server.json").write_text(json.dumps(record))


if __name__ == "__main__":
    main()
