"""What TLS costs a mail, run inside private namespaces by bench/tls:
EmailAlert over STARTTLS against curl --ssl-reqd (the same mail, the same
aiosmtpd relay with the test CA's certificate), at 1 recipient, and
EmailAlert at 10 recipients with and without TLS, which bounds what
resuming the first TLS session for the later connections could save.

    tls.py FOLDER EMAILALERT OUT.md
"""
import email.utils
import statistics
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE))
import bench  # noqa: E402
import certs  # noqa: E402
import inns  # noqa: E402

RUNS = 21
# The relay's strict checks want a Date and a Message-ID of each mail's own.
MAIL = ("From: emailalert@localhost\r\nTo: r0@x.example\r\nSubject: Address Test\r\nDate: {date}\r\n"
        "Message-ID: <{id}@alerthost.e2e.example>\r\n\r\nThis mail only used to test if the address is right\r\n")


def timed(cmd, path, before=None):
    if before:
        before()
    start = time.perf_counter()
    done = subprocess.run(cmd, env={"PATH": path}, capture_output=True)
    assert done.returncode == 0, done.stderr
    return time.perf_counter() - start


def median_ms(cmd, path, runs=RUNS, per=1, before=None):
    timed(cmd, path, before)  # warm
    return statistics.median(timed(cmd, path, before) for _ in range(runs)) * 1000 / per


def main():
    folder, emailalert, out = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    ca = certs.make(folder / "certs")
    inns.network("address", "named")
    (folder / "mail_addr").write_text("SMTP: 127.0.0.1\n")
    inns.etc_view(folder, dict(inns.CASE_DEFAULTS))
    case = {"sink": {"tls": "offered", "cert": str(ca / "relay.pem"), "key": str(ca / "relay.key")}}
    (folder / "case.json").write_text(__import__("json").dumps(case))
    path = inns.search_path(folder, "address")
    sink = inns.start_server(folder, "sink", 25)
    count = [0]

    def newmail():
        count[0] += 1
        (folder / "mail.txt").write_text(MAIL.format(date=email.utils.formatdate(), id=f"{time.time()}.{count[0]}"))

    def mail_addr(n, tls):
        (folder / "etc" / "mail_addr").write_text(
            "SMTP: relay.e2e.example\n" + (f"SMTP TLS: starttls\nSMTP CA FILE: {ca / 'ca.pem'}\n" if tls else "") +
            "".join(f"MAIL ADDRESS: r{i}@x.example\n" for i in range(n)))

    curl = ["curl", "-sS", "--ssl-reqd", "--cacert", str(ca / "ca.pem"), "smtp://relay.e2e.example:25",
            "--mail-from", "emailalert@localhost", "--mail-rcpt", "r0@x.example", "--upload-file",
            str(folder / "mail.txt")]
    try:
        rows = {}
        mail_addr(1, True)
        rows["EmailAlert, STARTTLS, 1 recipient"] = median_ms([emailalert, "test"], path)
        rows["curl --ssl-reqd, 1 recipient"] = median_ms(curl, path, before=newmail)
        mail_addr(10, True)
        rows["EmailAlert, STARTTLS, 10 recipients, per mail"] = median_ms([emailalert, "test"], path, 7, 10)
        mail_addr(10, False)
        rows["EmailAlert, plain, 10 recipients, per mail"] = median_ms([emailalert, "test"], path, 7, 10)
    finally:
        sink.terminate()
    tls_cost = rows["EmailAlert, STARTTLS, 10 recipients, per mail"] - rows["EmailAlert, plain, 10 recipients, per mail"]
    lines = ["# What TLS costs a mail", "",
             f"Run by `bench/tls` on {datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC; machine: {bench.machine()}.", "",
             "The same test mail through one aiosmtpd relay on 127.0.0.1:25 in a private network namespace, with",
             "the test CA's certificate (RSA 2048) for relay.e2e.example; wall time of the whole process, the",
             f"median of {RUNS} runs (7 at 10 recipients), after one untimed run.", "",
             "| case | ms |", "|---|---|"]
    lines += [f"| {k} | {v:.2f} |" for k, v in rows.items()]
    lines += ["", f"TLS (STARTTLS, the second EHLO, the handshake) costs {tls_cost:.2f} ms per mail at 10 recipients.",
              "The run keeps its TLS context, so the trusted certificates are loaded once, and offers the last",
              "session for resumption; this relay (Python's asyncio) resumes no TLS 1.3 session, so every",
              "handshake here is a full one."]
    out.write_text("\n".join(lines) + "\n")
    print(out.read_text())


if __name__ == "__main__":
    main()
