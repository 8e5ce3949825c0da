"""Runs the installed program, unchanged, in namespaces of its own.

EMAILALERT_BIN names the binary (the installed layout's sbin/EmailAlert).
The cases marked `rounds` wait for rounds: they run EMAILALERT_BIN_ROUNDS,
a plain build whose first round comes within 10 s rather than a minute
(tests/run makes it), so that they wait seconds, not minutes.
EMAILALERT_CHROOT=yes runs it in a root of its own that holds no C library
(for the static build); EMAILALERT_LAUNCHER names a program that runs it
(qemu-aarch64-static for the arm64 build).
Every case needs root for the namespaces: it skips without root, and fails
under CI=true.
"""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
DEBIAN_PYTHON = "/usr/bin/python3"


def test_build(variable, what):
    """A build of tests/run's, for the cases that wait for rounds: its path, or a failure (a skip outside CI)."""
    binary = os.environ.get(variable)
    if not binary:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{variable} must name {what}")
        pytest.skip(f"{variable} names no {what}")
    return binary


def rounds_build():
    return test_build("EMAILALERT_BIN_ROUNDS", "a build with EMAILALERT_FIRST_ROUND_SECONDS=10")


def deadline_build():
    """The rounds' build whose rounds end 15 s after the start."""
    return test_build("EMAILALERT_BIN_DEADLINE", "a build with EMAILALERT_FIRST_ROUND_SECONDS=10 and "
                                                 "EMAILALERT_RETRY_SECONDS=15")


class World:
    def __init__(self, folder, rounds=False):
        self.folder = folder
        self.rounds = rounds  # the case waits for rounds: the rounds' build serves it

    def run(self, mail_addr, argument="test", server="sink", net="address", strace=False, syslog="listen",
            copies=1, hosts="named", services="system", server_delay=0, stop=0, closefds=False,
            setpriv=False, sink=None, binary=None, launcher=None, chroot=None, ignore=(), nofile=0,
            journal=None, sigstop=None, file_mode=None, root_files=(), no_inet6=False,
            no_libssl=False, idp=None, env=None, second=None, extra_arguments=(), timeout=None, tty=False,
            etc_files=None):
        """Runs the program `copies` times at once; returns (result, what the server recorded).

        `argument` None runs the program without one; `binary` another build
        than EMAILALERT_BIN, `launcher` another launcher than
        EMAILALERT_LAUNCHER's, `chroot` whether it runs in a root of its own
        (EMAILALERT_CHROOT's by default). The rest is inns.py's."""
        if binary is None and self.rounds:
            binary, chroot, launcher = rounds_build(), False, []  # the test build, which needs its libraries
        # A test may run the program more than once in its folder: each run starts from its own files.
        for stale in ["ready", "server.json", "result.json", "strace.log", "stalled", "stderr.txt", "idp-ready",
                      "idp-stalled", "idp.jsonl", "proxy.jsonl", "tokens"] + \
                [m.name for m in self.folder.glob("mail-*")] + ([] if mail_addr is not None else ["mail_addr"]):
            (self.folder / stale).unlink(missing_ok=True)
        for stale in ("etc", "bin", "root", "second"):
            shutil.rmtree(self.folder / stale, ignore_errors=True)
        if mail_addr is not None:
            data = mail_addr.encode("latin-1") if isinstance(mail_addr, str) else mail_addr
            (self.folder / "mail_addr").write_bytes(data)
        case = {"binary": binary or os.environ["EMAILALERT_BIN"], "arguments": ([] if argument is None else [argument]) + list(extra_arguments),
                "server": server, "net": net, "strace": strace, "syslog": syslog, "copies": copies,
                "hosts": hosts, "services": services, "server_delay": server_delay, "stop": stop,
                "closefds": closefds, "setpriv": setpriv, "sink": sink or {}, "ignore": list(ignore),
                "nofile": nofile, "journal": journal, "sigstop": sigstop, "file_mode": file_mode,
                "root_files": [str(f) for f in root_files], "no_inet6": no_inet6, "no_libssl": no_libssl,
                "idp": idp, "env": env or {}, "second": second, "tty": tty, "etc_files": etc_files or {},
                "chroot": chroot if chroot is not None else os.environ.get("EMAILALERT_CHROOT") == "yes",
                "launcher": launcher if launcher is not None else os.environ.get("EMAILALERT_LAUNCHER", "").split()}
        if timeout is not None:
            case["timeout"] = timeout
        (self.folder / "case.json").write_text(json.dumps(case))
        cmd = ["unshare", "--net", "--mount", "--uts", "--fork", DEBIAN_PYTHON, str(HERE / "inns.py"),
               str(self.folder)]
        subprocess.run(cmd, check=True, timeout=900)
        result = json.loads((self.folder / "result.json").read_text())
        record_file = self.folder / "server.json"
        record = json.loads(record_file.read_text()) if record_file.exists() else {"connections": []}
        if second is not None:
            # The second relay's record, in the result: what the tests of one relay see stays as it is.
            second_file = self.folder / "second" / "server.json"
            result["second"] = json.loads(second_file.read_text()) if second_file.exists() else {"connections": []}
            for stale in ["ready", "server.json"] + [m.name for m in (self.folder / "second").glob("mail-*")]:
                (self.folder / "second" / stale).unlink(missing_ok=True)
        return result, record


def pytest_configure(config):
    config.addinivalue_line("markers", "rounds: the case waits for rounds, in the rounds' build")


def pytest_collection_modifyitems(items):
    """The cases that wait for a round first, each followed by one that does
    not: pytest-xdist hands each worker two consecutive cases to begin with,
    so no worker waits for two rounds in a row while there are as many
    workers as such cases."""
    waiting = [item for item in items if item.get_closest_marker("rounds")]
    others = [item for item in items if not item.get_closest_marker("rounds")]
    paired = [case for pair in zip(waiting, others) for case in pair]
    items[:] = paired + waiting[len(others):] + others[len(waiting):]


@pytest.fixture
def world(tmp_path, request):
    if os.geteuid() != 0:
        if os.environ.get("CI") == "true":
            pytest.fail("the end-to-end cases need root for their namespaces")
        pytest.skip("needs root for private namespaces")
    if "EMAILALERT_BIN" not in os.environ:
        pytest.fail("EMAILALERT_BIN must name the installed EmailAlert")
    return World(tmp_path, rounds=request.node.get_closest_marker("rounds") is not None)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """The test CA and the relay's certificates (certs.py), made once."""
    import certs as making
    return making.make(tmp_path_factory.mktemp("certs"))

