"""The static program's allocations, run inside private namespaces by
bench/staticalloc: musl's malloc against an arena of the program's own for
OpenSSL's allocations (EMAILALERT_OPENSSL_ARENA), over STARTTLS with a login
through the real Postfix of bench/tlsfloor, at 1 and 10 recipients, paired
rounds; with the glibc build beside them, and the mmap and munmap calls of
each added mail.

    staticalloc.py FOLDER OUT.md LABEL=BINARY...
"""
import subprocess
import sys
from datetime import datetime, timezone
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE))
import bench  # noqa: E402
import inns  # noqa: E402
from tlsfloor import ROUNDS, paired, recipients, start_postfix, world  # noqa: E402

ROUNDS_HERE = 2 * ROUNDS


def mapcalls(folder, cmd, path):
    """mmap and munmap calls of one run (strace -c, the program's process and its children)."""
    log = folder / "strace-map.log"
    done = subprocess.run(["strace", "-f", "-c", "-e", "trace=mmap,munmap", "-o", str(log)] + cmd,
                          env={"PATH": path}, capture_output=True)
    assert done.returncode == 0, done.stderr
    counts = {}
    for line in log.read_text().splitlines():
        parts = line.split()
        if parts and parts[-1] in ("mmap", "munmap"):
            counts[parts[-1]] = int(parts[3])
    return counts.get("mmap", 0), counts.get("munmap", 0)


def main():
    folder, out = Path(sys.argv[1]), Path(sys.argv[2])
    builds = [a.split("=", 1) for a in sys.argv[3:]]
    ca, path, etc_addr = world(folder, "address")
    settings = start_postfix(ca)
    results, maps = {}, {}
    try:
        for n in (1, 10):
            etc_addr.write_text("SMTP: relay.e2e.example\n" + settings + recipients(n))
            etc_addr.chmod(0o600)
            results[n] = paired({label: ([binary, "test"], n) for label, binary in builds}, path, ROUNDS_HERE)
            maps[n] = {label: mapcalls(folder, [binary, "test"], path) for label, binary in builds}
    finally:
        inns.stop_postfix()
    first = builds[0][0]
    lines = ["# The static program's allocations", "",
             f"Run by `bench/staticalloc` on {datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC; machine: "
             f"{bench.machine()}; the static programs' TLS: "
             f"{subprocess.run([builds[0][1], '--version'], capture_output=True, text=True).stdout.split('TLS: ')[-1].strip()}.",
             "",
             "STARTTLS with a login through Postfix with session tickets (bench/tlsfloor's), wall time of the whole "
             f"process per mail, the median of {ROUNDS_HERE} paired rounds after one untimed run of each; mmap and "
             "munmap per added mail from `strace -f -c` of a run of 10 less one of 1, over 9.", "",
             "| build | ms per mail, 1 recipient | ms per mail, 10 recipients | against the first, at 10 | "
             "mmap / munmap per added mail |", "|---|---|---|---|---|"]
    for label, _ in builds:
        added = [(maps[10][label][i] - maps[1][label][i]) / 9 for i in (0, 1)]
        lines.append(f"| {label} | {results[1][label]:.2f} | {results[10][label]:.2f} | "
                     f"{results[10][label] / results[10][first]:.3f}x | {added[0]:.1f} / {added[1]:.1f} |")
    out.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
