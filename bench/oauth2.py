"""What an OAuth2 token costs, run inside private namespaces by bench/oauth2:
the token's fetch from the identity endpoint of the tests (idp.py, HTTPS on
127.0.0.1:443, every request and assertion checked) for each source, and
the cost of a mail once the token is held, against AUTH PLAIN, through the
same aiosmtpd relay over STARTTLS; and the plain path of this build against
the build before XOAUTH2.

    oauth2.py FOLDER EMAILALERT EMAILALERT_BEFORE OUT.md
"""
import json
import os
import re
import resource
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
MAILBOX = "alerts@contoso.example"
SECRET = "Q8x~f3Hs.Kd9_wP2vR7-mZ1nB4cL6yT0uJ5eA"
CLIENT_ID = "6e4f2a10-1b3c-4d5e-8f90-a1b2c3d4e5f6"
TENANT = "contoso.onmicrosoft.com"
TOKEN = "ya29.bench-" + "t" * 1500


def timed(cmd, path):
    """The wall time of one run, and the CPU time (user and system) of the program's own process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(cmd, env={"PATH": path}, capture_output=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert done.returncode == 0, done.stderr
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def median_ms(cmd, path, runs=RUNS):
    """The medians of the wall and the CPU times, in ms."""
    timed(cmd, path)  # warm
    times = [timed(cmd, path) for _ in range(runs)]
    return statistics.median(t[0] for t in times) * 1000, statistics.median(t[1] for t in times) * 1000


def instructions(cmd, path, folder):
    """The instructions of the program's own process (callgrind)."""
    out = folder / "callgrind.out"
    done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + cmd, env={"PATH": path},
                          capture_output=True)
    assert done.returncode == 0, done.stderr
    text = subprocess.run(["callgrind_annotate", str(out)], capture_output=True, text=True).stdout
    return int(re.search(r"([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", text).group(1).replace(",", ""))


def main():
    folder, emailalert, before, out = Path(sys.argv[1]), sys.argv[2], sys.argv[3], Path(sys.argv[4])
    ca = certs.make(folder / "certs")
    inns.network("address", "named")
    (folder / "mail_addr").write_text("SMTP: 127.0.0.1\n")
    inns.etc_view(folder, dict(inns.CASE_DEFAULTS))
    path = inns.search_path(folder, "address")
    token = folder / "token"
    token.write_text(TOKEN + "\n")
    os.chmod(token, 0o600)
    relay = {"tls": "starttls", "cert": str(ca / "relay.pem"), "key": str(ca / "relay.key")}
    idp = dict(tenant=TENANT, client_id=CLIENT_ID, secret=SECRET, app_cert=str(ca / "app-cert.pem"),
               google_key=str(ca / "google.json"), login=MAILBOX, cert=str(ca / "idp.pem"), key=str(ca / "relay.key"),
               token_size=2000)
    sources = {
        "password": "SMTP PASSWORD: s3cret pass\n",
        "token file": f"SMTP OAUTH2: file\nSMTP OAUTH2 TOKEN FILE: {token}\n",
        "microsoft, client secret": f"SMTP OAUTH2: microsoft\nSMTP OAUTH2 TENANT: {TENANT}\n"
                                    f"SMTP OAUTH2 CLIENT ID: {CLIENT_ID}\nSMTP OAUTH2 CLIENT SECRET: {SECRET}\n",
        "microsoft, certificate (PS256)": f"SMTP OAUTH2: microsoft\nSMTP OAUTH2 TENANT: {TENANT}\n"
                                          f"SMTP OAUTH2 CLIENT ID: {CLIENT_ID}\n"
                                          f"SMTP OAUTH2 CLIENT CERT: {ca / 'app.pem'}\n",
        "google, service account (RS256)": f"SMTP OAUTH2: google\nSMTP OAUTH2 KEY FILE: {ca / 'google.json'}\n",
    }

    def mail_addr(n, source=None):
        login = "" if source is None else (
            f"SMTP TLS: starttls\nSMTP CA FILE: {ca / 'ca.pem'}\nSMTP LOGIN: "
            f"{'ops' if source == 'password' else MAILBOX}\n" + sources[source] +
            (f"SMTP OAUTH2 CA FILE: {ca / 'ca.pem'}\n" if source not in ("password", "token file") else ""))
        target = folder / "etc" / "mail_addr"
        target.write_text("SMTP: relay.e2e.example\n" + login + "".join(f"MAIL ADDRESS: r{i}@x.example\n"
                                                                        for i in range(n)))
        os.chmod(target, 0o600)

    def start_sink(auth):
        (folder / "case.json").write_text(json.dumps({"sink": dict(relay, auth=auth), "idp": idp}))
        (folder / "ready").unlink(missing_ok=True)
        return inns.start_server(folder, "sink", 25)

    rows = {}
    counted = {}
    (folder / "case.json").write_text(json.dumps({"idp": idp}))
    endpoint = inns.start_idp(folder)
    try:
        sink = start_sink({"user": "ops", "password": "s3cret pass"})
        try:
            for n in (1, 10):
                mail_addr(n, "password")
                rows[("password", n)] = median_ms([emailalert, "test"], path, RUNS if n == 1 else 7)
                counted[("password", n)] = instructions([emailalert, "test"], path, folder)
        finally:
            sink.terminate()
            sink.wait()
        sink = start_sink({"xoauth2": {"user": MAILBOX, "tokens": [TOKEN]}})
        try:
            for source in sources:
                if source == "password":
                    continue
                for n in (1, 10):
                    mail_addr(n, source)
                    rows[(source, n)] = median_ms([emailalert, "test"], path, RUNS if n == 1 else 7)
                    if source == "token file":
                        counted[(source, n)] = instructions([emailalert, "test"], path, folder)
        finally:
            sink.terminate()
            sink.wait()
        (folder / "case.json").write_text(json.dumps({"sink": {}, "idp": idp}))
        (folder / "ready").unlink(missing_ok=True)
        sink = inns.start_server(folder, "sink", 25)
        try:
            plain = {}
            for n in (1, 10):
                mail_addr(n)
                for label, binary in (("this build", emailalert), ("before XOAUTH2", before)):
                    plain[(label, n)] = median_ms([binary, "test"], path, RUNS if n == 1 else 7)
                    counted[(label, n)] = instructions([binary, "test"], path, folder)
        finally:
            sink.terminate()
            sink.wait()
    finally:
        endpoint.terminate()
        endpoint.wait()
    requests = len((folder / "idp.jsonl").read_text().splitlines())
    problems = [json.loads(line)["problems"] for line in (folder / "idp.jsonl").read_text().splitlines()]
    assert all(p == [] for p in problems), problems
    lines = ["# What an OAuth2 token costs", "",
             f"Run by `bench/oauth2` on {datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC; machine: {bench.machine()}.",
             "",
             "The same test mails through one aiosmtpd relay on 127.0.0.1:25 (STARTTLS, the test CA's RSA 2048",
             "certificate) in a private network namespace, logging in with AUTH PLAIN or AUTH XOAUTH2; the",
             "tokens come from the tests' identity endpoint (idp.py: Python's http.server behind ssl on",
             "127.0.0.1:443, which checks every form and verifies each assertion's signature), 2000-character",
             "tokens, one fetch a run. Wall time of the whole process, the median of",
             f"{RUNS} runs (7 at 10 recipients), after one untimed run; {requests} token requests in all, each",
             "passing every check of the endpoint.", "",
             "| login | 1 recipient, ms | 10 recipients, ms | each mail after the first, ms | "
             "its CPU, ms | the fetch, ms | its CPU, ms |",
             "|---|---|---|---|---|---|---|"]
    base = rows[("token file", 1)]
    for source in sources:
        one, ten = rows[(source, 1)], rows[(source, 10)]
        fetch = ("| |" if source in ("password", "token file") else
                 f"| {one[0] - base[0]:.1f} | {one[1] - base[1]:.1f} |")
        lines.append(f"| {source} | {one[0]:.1f} | {ten[0]:.1f} | {(ten[0] - one[0]) / 9:.2f} | "
                     f"{(ten[1] - one[1]) / 9:.2f} {fetch}")
    lines += ["", "The fetch is the run at 1 recipient less the token file's, which logs in the same way without",
              "asking the endpoint: a TLS handshake with the endpoint, the assertion's signature where there is",
              "one, and the endpoint's own time (Python's, with its signature check); its CPU is the program's",
              "own. Each mail after the first is (10 recipients - 1 recipient) / 9: the token is held. Its wall",
              "time holds the relay's time too (the test relay reads its file of issued tokens at each",
              "XOAUTH2 login); its CPU time is the program's alone.", "",
              "Plain SMTP (no TLS, no login), the same relay without TLS:", "",
              "| build | 1 recipient, ms | 10 recipients, ms | CPU at 10, ms | instructions, 1 recipient | "
              "instructions per mail after the first |", "|---|---|---|---|---|---|"]
    for label in ("this build", "before XOAUTH2"):
        lines.append(f"| {label} | {plain[(label, 1)][0]:.2f} | {plain[(label, 10)][0]:.2f} | "
                     f"{plain[(label, 10)][1]:.2f} | {counted[(label, 1)]:,} | "
                     f"{(counted[(label, 10)] - counted[(label, 1)]) // 9:,} |")
    lines += ["", "Instructions (callgrind, the program's own process, which noise does not change), over STARTTLS",
              "with a login:", "", "| login | 1 recipient | per mail after the first |", "|---|---|---|"]
    for source in ("password", "token file"):
        lines.append(f"| {source} | {counted[(source, 1)]:,} | "
                     f"{(counted[(source, 10)] - counted[(source, 1)]) // 9:,} |")
    out.write_text("\n".join(lines) + "\n")
    print(out.read_text())


if __name__ == "__main__":
    main()
