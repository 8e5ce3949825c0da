"""Broken and hostile SMTP servers on 127.0.0.1:25, one scenario per run.

The first `bad` connections (default 2: both attempts of the first
recipient) get the scenario's misbehaviour; every later one gets a plain good
dialogue, so a test also sees whether the next recipient still gets its mail.
Some scenarios misbehave on every connection. Writes `ready` once it listens;
on SIGTERM writes `server.json` with every connection's raw client bytes and
the recipients of the mails it accepted.
"""
import json
import signal
import socket
import sys
import time
from pathlib import Path

STEP_TIMEOUT = 10.0  # a client that stalls this long is dropped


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
        elif verb in ("mail", "rcpt"):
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


def garbage(c, accepted):
    c.say(b"\xff\x1b[2J garbage \x00\xfe\r\n")  # the NUL ends the line as the client sees it


def long_line(c, accepted):
    good(c, accepted, greeting="220-" + "x" * 6000 + "\r\n220 ready\r\n")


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
    "busy_then_stall": (greet421, 2),  # and every later connection stalls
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
    folder, name = Path(sys.argv[1]), sys.argv[2]
    if name == "full_queue":
        full_queue(folder)
        return
    misbehave, bad = SCENARIOS[name]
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
            good(c, accepted)
        if sock.fileno() >= 0:
            c.drain()
            sock.close()
    record = {"connections": [bytes(c.raw).decode("latin-1") for c in connections], "accepted": accepted}
    (folder / "server.json").write_text(json.dumps(record))


if __name__ == "__main__":
    main()
