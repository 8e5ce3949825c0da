"""An SMTP relay over OpenSSL's s_server, TLS from the first byte: the relay
of a case whose server is "s_server", so that the client meets another
OpenSSL than the one it was built with (Debian 13's, unpacked, say). The
case's sink names `openssl` (the command and its first arguments), `cert`,
`key` and the `groups` s_server takes; s_server serves one connection,
and this script answers its dialogue through s_server's standard input
from the client's lines that s_server prints. On SIGTERM it writes
server.json: the client's lines, the mails, and what s_server said of the
groups ("Supported groups": the client's, in its order; "Shared groups"),
and everything s_server printed.

    sserver.py FOLDER PORT
"""
import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

REPLIES = {"ehlo": "250-relay.e2e.example\n250 8BITMIME\n", "helo": "250 relay.e2e.example\n",
           "mail": "250 ok\n", "rcpt": "250 ok\n", "rset": "250 ok\n", "data": "354 go ahead\n",
           "quit": "221 bye\n"}


def converse(proc, record, listening):
    """Answers each line of the client's that s_server prints, until it ends.
    s_server says ACCEPT once it listens, and the session's cipher once the
    handshake is done: the greeting follows. (A greeting that waited in its
    standard input before would drive the handshake from the write, and
    s_server would print nothing of the session.)"""
    say = lambda text: (proc.stdin.write(text.encode()), proc.stdin.flush())
    data = None
    for raw in proc.stdout:
        line = raw.decode("latin-1").rstrip("\r\n")
        record["said"].append(line)
        for key in ("Supported groups", "Shared groups"):
            if line.startswith(key + ": "):
                record["groups"][key] = line.split(": ", 1)[1]
        if line == "ACCEPT":
            listening.set()
        if line.startswith("CIPHER is "):
            say("220 relay.e2e.example ESMTP\n")
        if data is not None:
            if line == ".":
                record["mails"].append({"rcpt_tos": list(record["pending"]), "data": "\r\n".join(data)})
                record["pending"].clear()
                data = None
                say("250 queued\n")
            else:
                data.append(line)
            continue
        verb = line[:4].lower()
        if verb in REPLIES and (len(line) == 4 or line[4] == " "):
            record["lines"].append(line)
            if verb == "rcpt":
                record["pending"].append(line[line.find("<") + 1:line.rfind(">")])
            if verb == "data":
                data = []
            say(REPLIES[verb])


def main():
    folder, port = Path(sys.argv[1]), sys.argv[2]
    sink = json.loads((folder / "case.json").read_text())["sink"]
    cmd = sink["openssl"] + ["s_server", "-accept", f"127.0.0.1:{port}", "-cert", sink["cert"], "-key", sink["key"],
                             "-groups", sink["groups"], "-naccept", "1", "-crlf", "-ign_eof"]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env={**os.environ, "OPENSSL_CONF": "/dev/null"})
    record = {"lines": [], "mails": [], "pending": [], "groups": {}, "said": []}
    listening = threading.Event()
    talk = threading.Thread(target=converse, args=(proc, record, listening), daemon=True)
    talk.start()
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stopping.set())
    if not listening.wait(10):
        raise SystemExit("s_server does not listen")
    (folder / "ready").write_text("ready\n")
    while not stopping.wait(0.1):
        pass
    proc.kill()
    proc.wait()
    talk.join(timeout=5)
    record.pop("pending")
    (folder / "server.json").write_text(json.dumps({"connections": record["lines"], **record}))


if __name__ == "__main__":
    main()
