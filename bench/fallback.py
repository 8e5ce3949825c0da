"""The time to an alert through the second relay, as bench/fallback runs it:
the end-to-end harness (tests/e2e/conftest.py's World) with the first relay
on 127.0.0.1 in each failing way and a sink on 127.0.0.2 as the second.

    fallback.py EMAILALERT OUT.md
"""
import os
import statistics
import sys
import tempfile
from datetime import datetime, timezone
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from conftest import World  # noqa: E402

CONTENT = "SMTP: 127.0.0.1\nSMTP: 127.0.0.2\nMAIL ADDRESS: a@x.example\n"
CASES = [  # name, the first relay, runs
    ("refuses the connection", "none", 5),
    ("greets with 421", "hostile:always421", 5),
    ("drops every SYN", "hostile:full_queue", 1),
    ("accepts and never greets", "hostile:hold", 1),
]


def main():
    binary, out = sys.argv[1], Path(sys.argv[2])
    os.environ["EMAILALERT_BIN"] = binary
    rows = []
    for name, server, runs in CASES:
        times = []
        for _ in range(runs):
            with tempfile.TemporaryDirectory() as folder:
                world = World(Path(folder))
                result, _ = world.run(CONTENT, "test", server=server, second={}, chroot=False, launcher=[],
                                      timeout=600)
                assert result["status"] == 0 and result["stderr"] == "", result
                mails = [m for m in result["second"].get("mails", [])]
                assert len(mails) == 1, result["second"]
                times.append(result["end"] - result["start"])
        rows.append((name, runs, statistics.median(times), min(times), max(times)))
        print(f"{name}: {statistics.median(times):.3f} s", flush=True)
    lines = ["# Time to an alert through the second relay", "",
             f"Measured {datetime.now(timezone.utc):%Y-%m-%d} by `bench/fallback` with a Release build of this tree: one "
             "recipient, the first relay on 127.0.0.1, a sink on 127.0.0.2 as the second, the run's wall time from "
             "its start to its end (the end follows the second's 250 to the dot line and QUIT at once).", "",
             "| the first relay | runs | median | min | max |", "|---|---|---|---|---|"]
    for name, runs, median, low, high in rows:
        lines.append(f"| {name} | {runs} | {median:.3f} s | {low:.3f} s | {high:.3f} s |")
    lines += ["", "What sets each: a refused connection costs the transport's two attempts and the pause of "
              "1 s after each; a 421 greeting one connection; dropped SYNs the connect deadline (30 s) of each "
              "of the two attempts and their pauses; a relay that never greets the reply deadline of 5 minutes "
              "(RFC 5321 section 4.5.3.2.1, the initial 220 message)."]
    out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
