"""TLS at the speed of the wire, run inside private namespaces by
bench/tlsfloor: builds against one another and against their floors,
paired (each round runs every build once, in turn), medians of the rounds.

- STARTTLS with a login against a real Postfix 3 with session tickets, at 1
  and 10 recipients: the builds, curl --ssl-reqd, and tlsprobe (one resumed
  handshake per mail with TCP_QUICKACK: the floor). Postfix's log read back:
  full handshakes (it names the signature's digest) and resumed ones.
- TLS from the first byte on 465, the same: the builds, curl and tlsprobe.
- Plain at 1 recipient against smtp-sink: the builds and curl; and what an
  added mail costs in system calls and instructions, against tlsprobe's
  plain mode.
- A relay name whose first address drops every SYN: time to delivery.
- The one-recipient goals as paired ratios (min / median / max over the
  rounds): STARTTLS with the system's trusted certificates (the test CA
  added with update-ca-certificates, to the bundle and the hashed
  directory) against tlsprobe pointed at /etc/ssl/certs; STARTTLS with a CA
  file against tlsprobe with the same file; plain against tlsprobe's plain
  mode and against the build before TLS.

    tlsfloor.py FOLDER OUT.md SMTP_SINK TLSPROBE LABEL=BINARY...
"""
import re
import shutil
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

ROUNDS = 11
USER, PASSWORD = "ops", "s3cret pass"
DISCARD = "default_transport = discard\nrelay_transport = discard\n"
MAIL = "From: curl@localhost\r\nTo: r0@x.example\r\nSubject: curl\r\n\r\nx\r\n"


def timed(cmd, path):
    start = time.perf_counter()
    done = subprocess.run(cmd, env={"PATH": path}, capture_output=True)
    assert done.returncode == 0, (cmd, done.stdout, done.stderr)
    return time.perf_counter() - start


def rounds_of(cases, path, rounds=ROUNDS):
    """cases: name -> (command, mails); each one's ms per mail in each round."""
    for cmd, _ in cases.values():
        timed(cmd, path)  # warm
    times = {name: [] for name in cases}
    for _ in range(rounds):
        for name, (cmd, mails) in cases.items():
            times[name].append(timed(cmd, path) * 1000 / mails)
    return times


def paired(cases, path, rounds=ROUNDS):
    """cases: name -> (command, mails); the median per mail in ms of each."""
    return {name: statistics.median(t) for name, t in rounds_of(cases, path, rounds).items()}


def ratios(times, name, base):
    """The round-by-round ratio of `name`'s time to `base`'s: min, median, max."""
    r = [a / b for a, b in zip(times[name], times[base])]
    return min(r), statistics.median(r), max(r)


def system_trust(folder, ca):
    """The namespace's /etc/ssl as the host's, with the test CA added by
    update-ca-certificates to the bundle and the hashed directory
    /etc/ssl/certs; /usr/local/share/ca-certificates is this namespace's."""
    etc = folder / "etc"
    shutil.copytree(folder / "host-etc" / "ssl", etc / "ssl", symlinks=True, dirs_exist_ok=True)
    shutil.copy2(folder / "host-etc" / "ca-certificates.conf", etc / "ca-certificates.conf")
    local = folder / "local-ca"
    local.mkdir()
    shutil.copy2(ca / "ca.pem", local / "emailalert-test.crt")
    subprocess.run(["mount", "--bind", str(local), "/usr/local/share/ca-certificates"], check=True)
    subprocess.run(["update-ca-certificates"], check=True, capture_output=True)


def syscalls(folder, cmd, path):
    log = folder / "strace-c.log"
    done = subprocess.run(["strace", "-f", "-c", "-o", str(log)] + cmd, env={"PATH": path}, capture_output=True)
    assert done.returncode == 0, done.stderr
    return int([l for l in log.read_text().splitlines() if l.strip().endswith("total")][-1].split()[3])


def instructions(cmd, path):
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd, env={"PATH": path},
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    main = re.search(r"^==(\d+)==", done.stderr, re.M).group(1)
    return int(re.search(rf"^=={main}== Collected : (\d+)", done.stderr, re.M).group(1))


def recipients(n):
    return "".join(f"MAIL ADDRESS: r{i}@x.example\n" for i in range(n))


def handshakes(log, since):
    lines = [l for l in log.read_text().splitlines()[since:] if "TLS connection established" in l]
    return sum("server-digest" in l for l in lines), sum("server-digest" not in l for l in lines)


def world(folder, net):
    """The namespace's network `net`, its /etc with a mail_addr to rewrite and
    the test CA: the CA's folder, the search path and the mail_addr's path."""
    ca = certs.make(folder / "certs")
    inns.network(net, "named")
    (folder / "mail_addr").write_text("SMTP: 127.0.0.1\n")
    inns.etc_view(folder, dict(inns.CASE_DEFAULTS))
    return ca, inns.search_path(folder, "address"), folder / "etc" / "mail_addr"


def start_postfix(ca, submissions=False):
    """Postfix with session tickets on 127.0.0.1:25 (and, with `submissions`,
    TLS from the first byte on 465, RFC 8314), a login of USER, discarding
    what it takes; the settings lines that reach it."""
    sink = {"auth": {"user": USER, "password": PASSWORD}, "cert": str(ca / "relay.pem"), "key": str(ca / "relay.key")}
    inns.start_postfix(("PLAIN", sink))
    conf = inns.POSTFIX_ROOT / "etc"
    with open(conf / "main.cf", "a") as f:
        f.write(DISCARD)
    if submissions:
        with open(conf / "master.cf", "a") as f:
            f.write("127.0.0.1:465 inet n - n - - smtpd -o smtpd_tls_wrappermode=yes\n")
    subprocess.run(["postfix", "-c", str(conf), "reload"], check=True, capture_output=True)
    time.sleep(1)
    return f"SMTP TLS: starttls\nSMTP LOGIN: {USER}\nSMTP PASSWORD: {PASSWORD}\nSMTP CA FILE: {ca / 'ca.pem'}\n"


def main():
    folder, out, smtp_sink, probe = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3], sys.argv[4]
    builds = [a.split("=", 1) for a in sys.argv[5:]]
    # The TLS and dead-address cases take the builds that speak TLS (and so reach a relay by name).
    tlsbuilds = [(label, binary) for label, binary in builds if certs.speaks_tls(binary)]
    shutil.copytree("/etc/ssl", folder / "host-etc" / "ssl", symlinks=True)  # before the namespace's /etc hides it
    shutil.copy2("/etc/ca-certificates.conf", folder / "host-etc" / "ca-certificates.conf")
    ca, path, etc_addr = world(folder, "deadv6")
    system_trust(folder, ca)
    goals = []  # (goal, ratios, bound)
    (folder / "mail.txt").write_text(MAIL)
    lines = ["# TLS at the speed of the wire", "",
             f"Run by `bench/tlsfloor` on {datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC; machine: {bench.machine()}.",
             "", f"Wall time of the whole process, per mail, the median of {ROUNDS} paired rounds (each round runs",
             "every case once, in turn), after one untimed run of each.", ""]

    # STARTTLS with a login, against Postfix with tickets, on 127.0.0.1:25.
    settings = start_postfix(ca, submissions=True)
    log = inns.POSTFIX_ROOT / "postfix.log"
    curl = ["curl", "-sS", "--ssl-reqd", "--cacert", str(ca / "ca.pem"), "--user", f"{USER}:{PASSWORD}",
            "smtp://relay.e2e.example:25", "--mail-from", "curl@localhost", "--mail-rcpt", "r0@x.example",
            "--upload-file", str(folder / "mail.txt")]
    try:
        lines += ["## STARTTLS with a login, Postfix with session tickets", "",
                  "| case | ms per mail, 1 recipient | ms per mail, 10 recipients | full / resumed handshakes at 10 |",
                  "|---|---|---|---|"]
        def tlsrounds(mode, port, curlname, curlcmd):
            """At 1 and 10 recipients: the builds, curl and the probe, in `mode` (starttls or tls) on `port`."""
            found = {}
            for n in (1, 10):
                etc_addr.write_text("SMTP: relay.e2e.example\n" + settings.replace("starttls", mode) + recipients(n))
                etc_addr.chmod(0o600)
                cases = {label: ([binary, "test"], n) for label, binary in tlsbuilds}
                cases[curlname] = (curlcmd, 1)
                cases["tlsprobe (the floor)"] = ([probe, mode, "relay.e2e.example", "127.0.0.1", port,
                                                  str(ca / "ca.pem"), USER, PASSWORD, str(n)], n)
                found[n] = paired(cases, path)
            return found

        results = tlsrounds("starttls", "25", "curl --ssl-reqd", curl)
        # One recipient over STARTTLS: with the CA file, and with the system's trusted certificates.
        for label_trust, trust, lines_trust in [("a CA file", str(ca / "ca.pem"), settings),
                                                ("the system's trusted certificates", "/etc/ssl/certs",
                                                 settings.replace(f"SMTP CA FILE: {ca / 'ca.pem'}\n", ""))]:
            etc_addr.write_text("SMTP: relay.e2e.example\n" + lines_trust + recipients(1))
            etc_addr.chmod(0o600)
            cases = {label: ([binary, "test"], 1) for label, binary in tlsbuilds}
            cases["probe"] = ([probe, "starttls", "relay.e2e.example", "127.0.0.1", "25", trust, USER, PASSWORD,
                               "1"], 1)
            times = rounds_of(cases, path)
            for label, _ in tlsbuilds:
                goals.append((f"STARTTLS, 1 recipient, {label_trust}: {label} / tlsprobe with the same trust",
                              ratios(times, label, "probe"), 1.15 if label == "now" else None))
        counted = {}
        etc_addr.write_text("SMTP: relay.e2e.example\n" + settings + recipients(10))
        for label, binary in tlsbuilds:
            since = len(log.read_text().splitlines())
            timed([binary, "test"], path)
            time.sleep(2)  # Postfix logs a while after the run
            counted[label] = handshakes(log, since)
        for name in results[1]:
            full = "%d / %d" % counted[name] if name in counted else ""
            lines.append(f"| {name} | {results[1][name]:.2f} | {results[10][name]:.2f} | {full} |")
        # TLS from the first byte on 465: the builds and curl.
        smtps = ["curl", "-sS", "--cacert", str(ca / "ca.pem"), "--user", f"{USER}:{PASSWORD}",
                 "smtps://relay.e2e.example:465", "--mail-from", "curl@localhost", "--mail-rcpt", "r0@x.example",
                 "--upload-file", str(folder / "mail.txt")]
        implicit = tlsrounds("tls", "465", "curl (smtps)", smtps)
        floor = results[10]["tlsprobe (the floor)"]
        lines += ["", "At 10 recipients: " + ", ".join(
            f"{label} {results[10][label] / floor:.2f}x the floor, curl {results[10]['curl --ssl-reqd'] / results[10][label]:.1f}x its time"
            for label, _ in tlsbuilds) + ".", ""]
        lines += ["## TLS from the first byte on 465, with a login, the same Postfix", "",
                  "| case | ms per mail, 1 recipient | ms per mail, 10 recipients |", "|---|---|---|"]
        lines += [f"| {name} | {implicit[1][name]:.2f} | {implicit[10][name]:.2f} |" for name in implicit[1]]
        lines.append("")
    finally:
        inns.stop_postfix()

    # Plain, 1 recipient, against smtp-sink; then a name whose first address is dead.
    sink_proc = bench.start_sink(folder, smtp_sink)
    try:
        etc_addr.write_text("SMTP: 127.0.0.1\nMAIL ADDRESS: r0@x.example\n")
        plain_curl = ["curl", "-sS", "smtp://127.0.0.1:25", "--mail-from", "curl@localhost", "--mail-rcpt",
                      "r0@x.example", "--upload-file", str(folder / "mail.txt")]
        cases = {label: ([binary, "test"], 1) for label, binary in builds}
        cases["curl"] = (plain_curl, 1)
        cases["tlsprobe plain (the floor)"] = ([probe, "plain", "x", "127.0.0.1", "25", "-", "-", "-", "1"], 1)
        plaintimes = rounds_of(cases, path, 21)
        plain = {name: statistics.median(t) for name, t in plaintimes.items()}
        # The same as an alert (65793), whose text waits for the address command; a test mail's does not.
        alertcases = {label: ([binary, "65793"], 1) for label, binary in builds}
        alertcases["tlsprobe plain (the floor)"] = cases["tlsprobe plain (the floor)"]
        alerttimes = rounds_of(alertcases, path, 21)
        for mode, times in (("a test mail", plaintimes), ("an alert", alerttimes)):
            for label, _ in builds:
                goals.append((f"plain, 1 recipient, {mode}: {label} / tlsprobe plain",
                              ratios(times, label, "tlsprobe plain (the floor)"), 1.35 if label == "now" else None))
            for label, _ in builds:
                if "834aa5c" in times and label != "834aa5c":
                    goals.append((f"plain, 1 recipient, {mode}: {label} / 834aa5c", ratios(times, label, "834aa5c"),
                                  0.7 if label == "now" else None))
        lines += ["## Plain, 1 recipient, Postfix's smtp-sink", "", "| case | ms |", "|---|---|"]
        lines += [f"| {name} | {ms:.2f} |" for name, ms in plain.items()]
        lines += ["", "## Plain: what each added mail costs", "",
                  "System calls (`strace -f -c`, every process) and instructions (callgrind, the client's own",
                  "process) of a run of 50 mails less those of a run of 1, over 49: the run's fixed cost (the",
                  "address command's shell, ifconfig and awk) left out.", "",
                  "| case | system calls per added mail | instructions per added mail |", "|---|---|---|"]
        for label, cmd_of in [(label, lambda n, b=binary: [b, "test"]) for label, binary in builds] + \
                [("tlsprobe plain (the floor)",
                  lambda n: [probe, "plain", "x", "127.0.0.1", "25", "-", "-", "-", str(n)])]:
            totals = {}
            for n in (1, 50):
                etc_addr.write_text("SMTP: 127.0.0.1\n" + recipients(n))
                totals[n] = (syscalls(folder, cmd_of(n), path), instructions(cmd_of(n), path))
            lines.append(f"| {label} | {(totals[50][0] - totals[1][0]) / 49:.1f} | "
                         f"{(totals[50][1] - totals[1][1]) / 49:,.0f} |")
        lines += ["", "## A relay name whose first address (IPv6) drops every SYN", "",
                  "| case | s to the end of the run, 1 recipient | 5 recipients |", "|---|---|---|"]
        for label, binary in tlsbuilds:
            cells = []
            for n in (1, 5):
                etc_addr.write_text("SMTP: relaydead.e2e.example\n" + recipients(n))
                cells.append(f"{timed([binary, 'test'], path):.2f}")
            lines.append(f"| {label} | {cells[0]} | {cells[1]} |")
    finally:
        sink_proc.terminate()
    lines += ["", "## The one-recipient goals, paired", "",
              "Each round runs every case once, in turn; the ratio is taken within each round.", "",
              "| ratio | min | median | max | goal |", "|---|---|---|---|---|"]
    for name, (low, mid, high), bound in goals:
        verdict = "" if bound is None else f"≤ {bound} ({'met' if mid <= bound else 'MISSED'} at the median)"
        lines.append(f"| {name} | {low:.2f} | {mid:.2f} | {high:.2f} | {verdict} |")
    out.write_text("\n".join(lines) + "\n")
    print(out.read_text())


if __name__ == "__main__":
    main()
