"""A burst of runs against a real Postfix that limits each client, run
inside private namespaces by bench/herd.

500 runs of the program with 3 recipients each start at once against one
Postfix on 127.0.0.1:25 that holds every session for a second
(smtpd_client_restrictions = sleep 1) and allows 50 connections from one
client (its default), loopback included (smtpd_client_event_limit_exceptions
empty): most of the burst meets "421 too many connections" and is deferred.
Prints, per minute of the run, the 421s Postfix gave and the mails it took,
then the last delivery and what was lost.

    herd.py FOLDER BINARY RUNS
"""
import collections
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
import inns  # noqa: E402

RECIPIENTS = 3
MAIN_EXTRA = """\
smtpd_client_event_limit_exceptions =
smtpd_client_restrictions = sleep 1
smtpd_client_connection_count_limit = 50
default_process_limit = 200
default_transport = discard
relay_transport = discard
"""


def start_postfix():
    inns.POSTFIX_ROOT.mkdir(parents=True, exist_ok=True)
    inns.sh("mount", "-t", "tmpfs", "-o", "mode=0755", "e2e-postfix", str(inns.POSTFIX_ROOT))
    conf = inns.POSTFIX_ROOT / "etc"
    for name in ("etc", "spool", "data"):
        (inns.POSTFIX_ROOT / name).mkdir()
    inns.shutil.chown(inns.POSTFIX_ROOT / "data", "postfix")
    main = inns.POSTFIX_MAIN.format(root=inns.POSTFIX_ROOT, relay_port=0)
    main = "\n".join(l for l in main.splitlines() if not l.startswith("relayhost")) + "\n" + MAIN_EXTRA
    (conf / "main.cf").write_text(main)
    (conf / "master.cf").write_text(inns.POSTFIX_MASTER)
    (conf / "dynamicmaps.cf").write_text("")
    inns.sh("postfix", "-c", str(conf), "start")
    return conf


def main():
    folder, binary, runs = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    (folder / "mail_addr").write_text("SMTP: 127.0.0.1\n" + "".join(
        f"MAIL ADDRESS: r{i}@x.example\n" for i in range(RECIPIENTS)))
    inns.network("address", "named")
    inns.etc_view(folder, dict(inns.CASE_DEFAULTS))
    inns.dev_view()
    syslog = inns.SyslogListener("listen")
    arrivals = []  # (time, line) as the program's lines come in
    original_read = syslog.lines

    conf = start_postfix()
    time.sleep(1)
    path = inns.search_path(folder, "address")
    start = time.time()
    procs = [subprocess.Popen([binary, "65793"], env={"PATH": path}, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) for _ in range(runs)]
    seen = 0
    while any(p.poll() is None for p in procs):
        time.sleep(0.5)
        lines = syslog.lines
        for line in lines[seen:]:
            arrivals.append((time.time() - start, line))
        seen = len(lines)
    for line in syslog.lines[seen:]:
        arrivals.append((time.time() - start, line))
    end = time.time() - start
    subprocess.run(["postfix", "-c", str(conf), "stop"], check=False)
    log = (inns.POSTFIX_ROOT / "postfix.log").read_text()
    del original_read

    # Postfix's log lines carry their own time (to the microsecond with
    # maillog_file); the 421s are its concurrency warnings.
    refused = collections.Counter()
    for m in re.finditer(r"^(\w{3} +\d+ [\d:.]+) .*Connection concurrency limit exceeded", log, re.M):
        stamp = time.mktime(time.strptime(time.strftime("%Y ") + m.group(1).split(".")[0], "%Y %b %d %H:%M:%S"))
        refused[int((stamp - start) // 60)] += 1
    delivered = collections.Counter()
    last = 0.0
    for t, line in arrivals:
        if " delivered to " in line:
            delivered[int(t // 60)] += 1
            last = max(last, t)
    lost = sum(" gave up on " in line for _, line in arrivals)
    statuses = collections.Counter(p.returncode for p in procs)
    print(f"{runs} runs x {RECIPIENTS} recipients: {sum(delivered.values())} delivered, {lost} given up; "
          f"last delivery at +{last:.0f} s; last run ended at +{end:.0f} s; exit statuses {dict(statuses)}")
    print("minute | 421s | delivered")
    for minute in range(int(end // 60) + 1):
        print(f"{minute:>6} | {refused[minute]:>4} | {delivered[minute]:>9}")


if __name__ == "__main__":
    main()
