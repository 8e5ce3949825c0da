"""What one mail costs each build, run inside private namespaces by
bench/permail: system calls (strace -f -c, every process of the run) and
instructions (callgrind, the program's own process), per mail, at 1 and at
50 recipients, against one Postfix smtp-sink on 127.0.0.1:25.

    permail.py FOLDER SMTP_SINK OUT.md LABEL=BINARY...
"""
import re
import subprocess
import sys
from datetime import datetime, timezone
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE))
import inns  # noqa: E402
import bench  # noqa: E402  (the sink and the machine's description)

COUNTS = (1, 50)


def mail_addr(folder, n):
    (folder / "etc" / "mail_addr").write_text(
        "SMTP: 127.0.0.1\n" + "".join(f"MAIL ADDRESS: r{i}@x.example\n" for i in range(n)))


def run(folder, cmd, path):
    done = subprocess.run(cmd, env={"PATH": path}, capture_output=True, text=True, cwd=folder)
    return done


def syscalls(folder, binary, n, path):
    log = folder / "strace-c.log"
    done = run(folder, ["strace", "-f", "-c", "-o", str(log), binary, "test"], path)
    assert done.returncode == 0, done.stderr
    total = [l for l in log.read_text().splitlines() if l.strip().endswith("total")]
    return int(total[-1].split()[3]) / n


def instructions(folder, binary, n, path):
    done = run(folder, ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", binary, "test"], path)
    assert done.returncode == 0, done.stderr
    # The program's own process: the first to speak; the name look-up's child
    # process reports its own count too.
    main = re.search(r"^==(\d+)==", done.stderr, re.M).group(1)
    return int(re.search(rf"^=={main}== Collected : (\d+)", done.stderr, re.M).group(1)) / n


def main():
    folder, sink, out = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    builds = [a.split("=", 1) for a in sys.argv[4:]]
    inns.network("address", "named")
    (folder / "mail_addr").write_text("SMTP: 127.0.0.1\n")
    inns.etc_view(folder, dict(inns.CASE_DEFAULTS))
    path = inns.search_path(folder, "address")
    sink_proc = bench.start_sink(folder, sink)
    try:
        rows = []
        for label, binary in builds:
            cells = {}
            for n in COUNTS:
                mail_addr(folder, n)
                run(folder, [binary, "test"], path)  # warm the caches once
                cells[n] = (syscalls(folder, binary, n, path), instructions(folder, binary, n, path))
            rows.append((label, cells))
    finally:
        sink_proc.terminate()
    lines = [
        "# What one mail costs",
        "",
        f"Run by `bench/permail` on {datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC; machine: {bench.machine()}.",
        "",
        "Each build sends the test mail to 1 and to 50 recipients, one Postfix smtp-sink",
        "on 127.0.0.1:25 in a private network namespace. System calls are counted with",
        "`strace -f -c` over every process of the run (the address command's shell,",
        "ifconfig and awk included) and instructions with callgrind over the program's",
        "own process; both are divided by the mails.",
        "",
        "| build | system calls per mail, 1 | system calls per mail, 50 | instructions per mail, 1 | instructions per mail, 50 |",
        "|---|---|---|---|---|",
    ]
    for label, cells in rows:
        lines.append(f"| {label} | {cells[1][0]:.0f} | {cells[50][0]:.1f} | {cells[1][1]:,.0f} | {cells[50][1]:,.0f} |")
    out.write_text("\n".join(lines) + "\n")
    print(out.read_text())


if __name__ == "__main__":
    main()
