"""The benchmark, run inside private namespaces by bench/run.

Sends the same alert to 1 and to 50 recipients with EmailAlert and with the
clients a user would pick instead (curl, msmtp, Python's smtplib), one mail
per recipient on a connection of its own as EmailAlert does, against one
Postfix smtp-sink on 127.0.0.1:25, and prints one table.

    bench.py FOLDER EMAILALERT HELLO RTT SMTP_SINK OUT.md
"""
import os
import platform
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
import inns  # noqa: E402  (the namespace set-up of the end-to-end cases)

SENDER = "emailalert@localhost"
ADDRESS_COMMAND = "ifconfig net0|awk '/inet addr/{FS=\"[: ]*\";$0=$0;print $4;exit}'"
REPLIES_PER_MAIL = 7  # greeting, HELO, MAIL, RCPT, DATA, the dot line, QUIT
SLOW_RTT_MS = 50
RUNS = {1: 21, 50: 5}        # repeated runs on loopback, per recipient count
SLOW_RUNS = {1: 5, 50: 1}    # and over the emulated 50 ms round trip
PEERS = ["EmailAlert", "curl", "msmtp", "smtplib"]

# The same mail as EmailAlert's, for the peers: the shell scripts a user would
# write around curl and msmtp, and a Python script around smtplib.
SHELL_PEER = r"""#!/bin/sh
# usage: SCRIPT SERVER RECIPIENT...
set -e
server=$1; shift
addr=$(ifconfig net0|awk '/inet addr/{FS="[: ]*";$0=$0;print $4;exit}')
now=$(date '+%Y-%-m-%-d %-H:%-M:%-S')
for r in "$@"; do
  printf 'X-Sender: emailalert@localhost\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset="us-ascii"\r\nTo: %s\r\nFrom: emailalert@localhost\r\nSubject: CPU Fan is damaged\r\n\r\nAlert: %s  %s The Fan of CPU1 had stoped\r\n' "$r" "$now" "$addr" |
    SEND
done
"""
CURL_SEND = 'curl -sS --fail --url "smtp://$server:25" --mail-from emailalert@localhost --mail-rcpt "$r" -T -'
MSMTP_SEND = 'msmtp --host="$server" --port=25 --from=emailalert@localhost --auth=off --tls=off "$r"'
SMTPLIB_PEER = r"""import smtplib, subprocess, sys, time
server, recipients = sys.argv[1], sys.argv[2:]
addr = subprocess.run(["sh", "-c", %r], capture_output=True, text=True).stdout.strip()
t = time.localtime()
now = f"{t.tm_year}-{t.tm_mon}-{t.tm_mday} {t.tm_hour}:{t.tm_min}:{t.tm_sec}"
for r in recipients:
    body = (f'X-Sender: emailalert@localhost\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset="us-ascii"\r\n'
            f"To: {r}\r\nFrom: emailalert@localhost\r\nSubject: CPU Fan is damaged\r\n\r\n"
            f"Alert: {now}  {addr} The Fan of CPU1 had stoped\r\n")
    with smtplib.SMTP(server, 25) as s:
        s.sendmail("emailalert@localhost", [r], body)
""" % ADDRESS_COMMAND


class Bench:
    def __init__(self, folder, emailalert, hello, rtt, sink):
        self.folder, self.emailalert, self.hello, self.rtt, self.sink = folder, emailalert, hello, rtt, sink
        self.path = inns.search_path(folder, "address")
        self.env = {"PATH": self.path, "LANG": "C"}
        (folder / "curl.sh").write_text(SHELL_PEER.replace("SEND", CURL_SEND))
        (folder / "msmtp.sh").write_text(SHELL_PEER.replace("SEND", MSMTP_SEND))
        (folder / "smtplib_peer.py").write_text(SMTPLIB_PEER)

    def command(self, peer, server, n):
        recipients = [f"r{i}@example.net" for i in range(n)]
        if peer == "EmailAlert":
            lines = [f"SMTP: {server}"] + [f"MAIL ADDRESS: {r}" for r in recipients]
            (self.folder / "etc" / "mail_addr").write_text("\n".join(lines) + "\n")
            return [self.emailalert, "65793"]
        if peer == "smtplib":
            return ["/usr/bin/python3", str(self.folder / "smtplib_peer.py"), server] + recipients
        return ["sh", str(self.folder / f"{peer}.sh"), server] + recipients

    def run(self, cmd, wrap=()):
        done = subprocess.run(list(wrap) + cmd, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0 or (cmd[0] == self.emailalert and b"gave up" in done.stderr):
            raise SystemExit(f"{cmd[:3]} failed: {done.stderr.decode(errors='replace')}")

    def timed(self, cmd):
        start = time.perf_counter()
        self.run(cmd)
        return time.perf_counter() - start

    def wall(self, server, runs, warm):
        """Median wall time per mail in ms, peers taking turns run by run.
        With `warm`, each timed run follows an untimed one of the same peer,
        so that no peer is timed on caches another one left cold."""
        out = {}
        for n, count in runs.items():
            samples = {p: [] for p in PEERS}
            for _ in range(count):
                for p in PEERS:
                    cmd = self.command(p, server, n)
                    if warm:
                        self.run(cmd)
                    samples[p].append(self.timed(cmd) / n * 1000)
            for p in PEERS:
                out[(p, n)] = statistics.median(samples[p])
        return out

    def median_ms(self, cmd, runs=51):
        return statistics.median(self.timed(cmd) for _ in range(runs)) * 1000

    def syscalls(self, peer, n):
        log = self.folder / "strace-c.log"
        self.run(self.command(peer, "127.0.0.1", n), ["strace", "-f", "-c", "-o", str(log)])
        # "% time  seconds  usecs/call  calls  [errors]  total"
        total = [l for l in log.read_text().splitlines() if l.strip().endswith("total")]
        return int(total[-1].split()[3]) / n

    def reader_cost(self, n=50):
        """EmailAlert's polls, peeks and reads per reply line, its own process only."""
        log = self.folder / "strace-reader.log"
        self.run(self.command("EmailAlert", "127.0.0.1", n),
                 ["strace", "-f", "-e", "trace=poll,recvfrom", "-o", str(log)])
        lines = log.read_text().splitlines()
        # The process that peeks is EmailAlert; the others are its address command.
        main = next(l.split()[0] for l in lines if "MSG_PEEK" in l)
        own = [l for l in lines if l.split()[0] == main]
        polls = sum("poll(" in l for l in own)
        peeks = sum("recvfrom(" in l and "MSG_PEEK" in l for l in own)
        reads = sum("recvfrom(" in l and "MSG_PEEK" not in l for l in own)
        replies = REPLIES_PER_MAIL * n
        return polls / replies, peeks / replies, reads / replies

    def peak_kb(self, peer):
        out = self.folder / "time.out"
        self.run(self.command(peer, "127.0.0.1", 1), ["/usr/bin/time", "-f", "%M", "-o", str(out)])
        return int(out.read_text().split()[-1])


def size_of(peer, emailalert):
    path = {"EmailAlert": emailalert, "curl": shutil.which("curl"), "msmtp": shutil.which("msmtp"),
            "smtplib": os.path.realpath("/usr/bin/python3")}[peer]
    return os.path.getsize(path) / 1024


def start_sink(folder, sink):
    env = {"LD_LIBRARY_PATH": str(Path(sink).parent.parent / "lib" / "postfix")}
    proc = subprocess.Popen([sink, "-u", "nobody", "127.0.0.1:25", "256"], env=env,
                            stdout=subprocess.DEVNULL, stderr=open(folder / "sink.log", "w"))
    wait_port("127.0.0.1")
    return proc


def wait_port(host):
    import socket
    for _ in range(500):
        try:
            socket.create_connection((host, 25), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    raise SystemExit(f"nothing listens on {host}:25")


def machine():
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


def table(rows, floor1, floor50):
    def cell(v, base, fmt):
        return f"{v:{fmt}}" if base is None else f"{v:{fmt}} ({v / base:.2f}x)"
    out = ["| | " + " | ".join(PEERS) + " |", "|---|" + "---|" * len(PEERS)]
    for name, values, fmt in rows:
        base = values["EmailAlert"]
        out.append(f"| {name} | " + " | ".join(cell(values[p], None if p == "EmailAlert" else base, fmt)
                                             for p in PEERS) + " |")
    return "\n".join(out)


def main():
    folder, emailalert, hello, rtt, sink, out = (Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4],
                                                 sys.argv[5], Path(sys.argv[6]))
    inns.network("address", "named")
    (folder / "mail_addr").write_text("SMTP: 127.0.0.1\n")
    inns.etc_view(folder, dict(inns.CASE_DEFAULTS))
    sink_proc = start_sink(folder, sink)
    delay_proc = subprocess.Popen(["/usr/bin/python3", str(HERE / "delay.py"), str(folder), str(SLOW_RTT_MS)])
    wait_port("127.0.0.2")
    b = Bench(folder, emailalert, hello, rtt, sink)
    try:
        for p in PEERS:  # warm the caches once
            b.run(b.command(p, "127.0.0.1", 1))
        start_ms = b.median_ms([hello])
        address_ms = b.median_ms(["sh", "-c", ADDRESS_COMMAND])
        rtt_us, cycle_us = (float(v) for v in subprocess.run([rtt, "127.0.0.1", "5000"], capture_output=True,
                                                             text=True, check=True).stdout.split())
        rtt_ms = rtt_us / 1000
        fast = b.wall("127.0.0.1", RUNS, warm=True)
        slow = b.wall("127.0.0.2", SLOW_RUNS, warm=False)  # round trips dominate there
        calls = {(p, n): b.syscalls(p, n) for p in PEERS for n in (1, 50)}
        peak = {p: b.peak_kb(p) for p in PEERS}
        polls, peeks, reads = b.reader_cost()
    finally:
        delay_proc.terminate()
        sink_proc.terminate()

    fixed = start_ms + address_ms
    floor = {1: fixed + REPLIES_PER_MAIL * rtt_ms, 50: fixed / 50 + REPLIES_PER_MAIL * rtt_ms}
    slow_floor = {1: fixed + REPLIES_PER_MAIL * SLOW_RTT_MS, 50: fixed / 50 + REPLIES_PER_MAIL * SLOW_RTT_MS}
    per = lambda d, n: {p: d[(p, n)] for p in PEERS}
    ratio = lambda d, n, f: {p: d[(p, n)] / f[n] for p in PEERS}
    rows = [
        ("wall ms per mail, 1 recipient", per(fast, 1), ".2f"),
        ("wall ms per mail, 50 recipients", per(fast, 50), ".2f"),
        ("to the floor, 1 recipient", ratio(fast, 1, floor), ".2f"),
        ("to the floor, 50 recipients", ratio(fast, 50, floor), ".2f"),
        (f"wall ms per mail, {SLOW_RTT_MS} ms round trip, 1 recipient", per(slow, 1), ".1f"),
        (f"wall ms per mail, {SLOW_RTT_MS} ms round trip, 50 recipients", per(slow, 50), ".1f"),
        (f"to the floor, {SLOW_RTT_MS} ms, 1 recipient", ratio(slow, 1, slow_floor), ".2f"),
        (f"to the floor, {SLOW_RTT_MS} ms, 50 recipients", ratio(slow, 50, slow_floor), ".2f"),
        ("system calls per mail, 1 recipient", per(calls, 1), ".0f"),
        ("system calls per mail, 50 recipients", per(calls, 50), ".0f"),
        ("peak memory, KiB", peak, ".0f"),
        ("executable size, KiB", {p: size_of(p, emailalert) for p in PEERS}, ".0f"),
    ]
    now = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    report = f"""# Benchmark results

Run by `bench/run` on {now}; machine: {machine()}.

Each client sends the same alert, one mail per recipient on a connection of
its own, to one Postfix smtp-sink on 127.0.0.1:25 in a private network
namespace. curl and msmtp run from the shell script a user would write (the
address command once, then one client process per mail); smtplib from one
Python process. Wall times are medians of {RUNS[1]} runs (1 recipient) and
{RUNS[50]} runs (50 recipients) of the whole process, divided by the mails; the
clients take turns, and on loopback each timed run follows an untimed run of
the same client.
Ratios in brackets are to EmailAlert.

{table(rows, floor[1], floor[50])}

The floor: starting a C++ process {start_ms:.2f} ms, the address command
{address_ms:.2f} ms, and {REPLIES_PER_MAIL} replies waited for per mail at a measured loopback
round trip of {rtt_ms * 1000:.0f} µs (NOOP against the sink): {floor[1]:.2f} ms for one mail,
{floor[50]:.2f} ms per mail when 50 share one start. Not in the floor: the TCP connection
that EmailAlert opens anew for every mail; one connect, greeting and close,
measured alone, costs {cycle_us:.0f} µs. Over the emulated {SLOW_RTT_MS} ms round trip
(every byte from the server held {SLOW_RTT_MS} ms by a proxy on 127.0.0.2) the floor is
{slow_floor[1]:.1f} and {slow_floor[50]:.1f} ms per mail; those rows are a median of
{SLOW_RUNS[1]} and {SLOW_RUNS[50]} run(s).

EmailAlert's reply reader, counted with strace over 50 mails: {polls:.2f} polls,
{peeks:.2f} peeks and {reads:.2f} reads per reply line (budget for a line that arrives
whole: 1, 1 and 2).

System calls are counted with `strace -f -c` over every process of the run
(for the shell peers that includes the shell, `printf`'s subshell and the
address command). Peak memory is the largest resident set of the run's
processes (`/usr/bin/time -f %M`); executable size is the main executable
only (smtplib: the Python interpreter).
"""
    out.write_text(report)
    print(report)


if __name__ == "__main__":
    main()
