"""The time to an alert through the second relay, as bench/fallback runs it:
the end-to-end harness (tests/e2e/conftest.py's World) with the first relay
on 127.0.0.1 in each failing way and a sink on 127.0.0.2 as the second.

    fallback.py EMAILALERT OUT.md [BEFORE]

BEFORE, a build of the tree before the fallback deadlines, is measured in
the cases that take it seconds; those that take it minutes (set by its
deadlines alone) keep their earlier measurement.
"""
import os
import statistics
import sys
import tempfile
from datetime import datetime, timezone
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
import certs as making  # noqa: E402
from conftest import World  # noqa: E402

PLAIN = "SMTP: relay.e2e.example\n"
TLS = "SMTP: relay.e2e.example\nSMTP TLS: starttls\nSMTP CA FILE: {ca}\n"
REST = "SMTP: 127.0.0.2\nMAIL ADDRESS: a@x.example\n"
CASES = [  # name, the first relay, its lines, runs, the goal in seconds (None: none)
    ("refuses the connection", "none", PLAIN, 5, 0.3),
    ("greets with 421", "hostile:always421", PLAIN, 5, None),
    ("drops every SYN", "hostile:full_queue", PLAIN, 3, 11),
    ("accepts and never greets", "hostile:hold", PLAIN, 3, 21),
    ("stalls inside the TLS handshake", "hostile:tls_stall_in_handshake", TLS, 3, 21),
]
# What the cases of minutes took before the fallback deadlines: bench/fallback on 2026-12-19 (the handshake's
# from the measurement with the same set-up); their deadlines set them.
BEFORE = {"drops every SYN": 62.024, "accepts and never greets": 300.021, "stalls inside the TLS handshake": 300.3}


def once(binary, certs, server, first):
    """One run's time to the second relay's mail, in seconds."""
    with tempfile.TemporaryDirectory() as folder:
        world = World(Path(folder))
        sink = {"cert": str(certs / "relay.pem"), "key": str(certs / "relay.key")}
        content = first.format(ca=certs / "ca.pem") + REST
        result, _ = world.run(content, "test", server=server, sink=sink, hosts="named", second={}, binary=binary,
                              chroot=False, launcher=[], timeout=600)
        assert result["status"] == 0 and result["stderr"] == "", result
        assert len(result["second"].get("mails", [])) == 1, result["second"]
        return result["end"] - result["start"]


def main():
    binary, out = sys.argv[1], Path(sys.argv[2])
    before = sys.argv[3] if len(sys.argv) > 3 else None
    os.environ["EMAILALERT_BIN"] = binary
    rows = []
    with tempfile.TemporaryDirectory() as made:
        certs = making.make(Path(made))
        for name, server, first, runs, goal in CASES:
            times, then = [], []
            for _ in range(runs):  # paired: the build before in turn, where it takes seconds
                times.append(once(binary, certs, server, first))
                if before is not None and name not in BEFORE:
                    then.append(once(before, certs, server, first))
            if then:
                BEFORE[name] = statistics.median(then)
            rows.append((name, runs, statistics.median(times), min(times), max(times), goal))
            print(f"{name}: {statistics.median(times):.3f} s", flush=True)
    lines = ["# Time to an alert through the second relay", "",
             f"Measured {datetime.now(timezone.utc):%Y-%m-%d} by `bench/fallback` with a Release build of this tree: one "
             "recipient, the first relay relay.e2e.example on 127.0.0.1, a plain sink on 127.0.0.2 as the second, "
             "the run's wall time from its start to its end (the end follows the second's 250 to the dot line and "
             "QUIT at once). Before: the build before the fallback deadlines (cd89e89), in turn with each run "
             "where it takes seconds; where it takes minutes, set by its deadlines, its measurement of "
             "2026-12-19.", "",
             "| the first relay | runs | median | min | max | goal | before | median / before |",
             "|---|---|---|---|---|---|---|---|"]
    for name, runs, median, low, high, goal in rows:
        shown = f"≤ {goal} s" if goal is not None else ""
        met = "" if goal is None else (" (met)" if high <= goal else " (MISSED)")
        lines.append(f"| {name} | {runs} | {median:.3f} s | {low:.3f} s | {high:.3f} s | {shown}{met} | "
                     f"{BEFORE[name]:.3f} s | {median / BEFORE[name]:.3f} |")
    lines += ["", "What sets each: while another relay remains, a refused connection hands the mail on at once "
              "(no pause, no second attempt); dropped SYNs end at the fallback connect deadline (10 s, "
              "kFallbackConnectSeconds) for the relay's addresses together; a relay that never greets, or "
              "that stalls in the TLS handshake, at the fallback deadline of that step (20 s, "
              "kFallbackGreetingSeconds). A 421 greeting costs one connection. The last relay to try keeps "
              "the transport's deadlines (two attempts of 30 s with their pauses; 5 minutes per reply, RFC 5321 "
              "section 4.5.3.2)."]
    out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
