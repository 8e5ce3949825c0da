"""Runs one end-to-end case inside fresh network, mount and UTS namespaces.

Started by `unshare --net --mount --uts --fork`, as root, with the case
folder, which holds `case.json` (what conftest's World.run asked for) and
may hold `mail_addr`. Builds the world the program runs in:

- loopback up and the interfaces of the case's `net` (below);
- a private view of /etc with the case's mail_addr and what the program needs
  from the system's /etc;
- a private /dev with the usual character devices and, as `syslog` says, a
  datagram listener on /dev/log that records every line (`listen`), one
  whose queue is full and is never read (`full`), or none (`none`);
- an ifconfig first on PATH: BusyBox's, which prints `inet addr:`, or
  net-tools', which prints `inet 192.0.2.10`, or none;
- a server on 127.0.0.1:25: `sink`, `none` or `hostile:SCENARIO`.

Then runs the program `copies` times at once and writes `result.json` into
the case folder.

net:
  address          net0 with NET0_ADDRESS, BusyBox's ifconfig
  nettools         the same with net-tools' ifconfig
  noifconfig       the same with no ifconfig at all
  noaddress        net0 up without an address, BusyBox's ifconfig
  other            no net0; a down interface with an address, then an up one
                   with OTHER_ADDRESS; BusyBox's ifconfig
  net0-empty-other net0 up without an address, and the up one with
                   OTHER_ADDRESS; net-tools' ifconfig
  loopback         loopback alone, BusyBox's ifconfig
"""
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEBIAN_PYTHON = "/usr/bin/python3"
# Documentation addresses (RFC 5737) on interfaces of this namespace; nothing is ever sent to them.
NET0_ADDRESS = "192.0.2.10"
OTHER_ADDRESS = "198.51.100.7"
DOWN_ADDRESS = "203.0.113.9"
HOST_NAME = "alerthost"
HOSTS = "127.0.0.1 localhost\n127.0.1.1 alerthost.e2e.example alerthost\n"
NSSWITCH = "passwd: files\ngroup: files\nshadow: files\nhosts: files\nservices: files\n"
FROM_SYSTEM = ["passwd", "group", "services", "ld.so.cache", "alternatives"]  # awk is an alternative
DEVICES = ["null", "zero", "full", "random", "urandom", "tty"]
BUSYBOX_IFCONFIG = "busybox"
NETTOOLS_IFCONFIG = "/usr/sbin/ifconfig"
RUN_TIMEOUT = 300  # a run that hangs fails its case instead of holding the suite


def sh(*args):
    subprocess.run(args, check=True)


def veth(name, peer, address=None, up=True):
    sh("ip", "link", "add", peer, "type", "veth", "peer", "name", name)
    if address:
        sh("ip", "addr", "add", address + "/24", "dev", name)
    if up:
        sh("ip", "link", "set", name, "up")


def network(mode):
    sh("ip", "link", "set", "lo", "up")
    if mode in ("address", "nettools", "noifconfig"):
        veth("net0", "e2e0", NET0_ADDRESS)
    elif mode in ("noaddress", "net0-empty-other"):
        veth("net0", "e2e0")
    if mode == "other":
        veth("down0", "e2e1", DOWN_ADDRESS, up=False)  # listed first, but down
    if mode in ("other", "net0-empty-other"):
        veth("eth1", "e2e2", OTHER_ADDRESS)
    sh("hostname", HOST_NAME)


def etc_view(folder):
    etc = folder / "etc"
    etc.mkdir()
    for name in FROM_SYSTEM:
        source = Path("/etc", name)
        if source.is_dir():
            shutil.copytree(source, etc / name, symlinks=True)
        elif source.exists():
            shutil.copy2(source, etc / name)
    (etc / "hosts").write_text(HOSTS)
    (etc / "hostname").write_text(HOST_NAME + "\n")
    (etc / "nsswitch.conf").write_text(NSSWITCH)
    if (folder / "mail_addr").exists():
        shutil.copy2(folder / "mail_addr", etc / "mail_addr")
    sh("mount", "--make-rprivate", "/")
    sh("mount", "--bind", str(etc), "/etc")


def dev_view():
    """A /dev of this mount namespace only, where /dev/log is the case's."""
    keep = Path("/run/e2e-dev")
    keep.mkdir(parents=True, exist_ok=True)
    sh("mount", "-t", "tmpfs", "e2e-dev", str(keep))
    for name in DEVICES:
        (keep / name).touch()
        sh("mount", "--bind", "/dev/" + name, str(keep / name))
    sh("mount", "--move", str(keep), "/dev")


class SyslogListener:
    """A datagram socket on /dev/log, as a syslog daemon has it."""

    def __init__(self, mode):
        self.lines = []
        self.sock = None
        self.done = None
        if mode == "none":
            return
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        if mode == "full":
            # Another client fills the queue; nobody ever reads it.
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            filler.connect("/dev/log")
            filler.setblocking(False)
            try:
                while True:
                    filler.send(b"<14>filler")
            except BlockingIOError:
                pass
            return
        self.done = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            data = self.sock.recv(65536)
            if data == self.SENTINEL:
                self.done.set()
                return
            self.lines.append(data.decode("latin-1"))

    SENTINEL = b"e2e: end of the case"

    def finish(self):
        """Every line sent so far: they stand in the queue before the sentinel."""
        if self.done is not None:
            end = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            end.sendto(self.SENTINEL, "/dev/log")
            self.done.wait(timeout=30)
        return list(self.lines)


def search_path(folder, mode):
    bin_dir = folder / "bin"
    bin_dir.mkdir()
    if mode in ("nettools", "net0-empty-other"):
        os.symlink(NETTOOLS_IFCONFIG, bin_dir / "ifconfig")
    elif mode != "noifconfig":
        os.symlink(shutil.which(BUSYBOX_IFCONFIG), bin_dir / "ifconfig")
    # No sbin directories: the system's own ifconfig must not stand in.
    return f"{bin_dir}:/usr/bin:/bin"


def start_server(folder, server):
    if server == "none":
        return None
    if server == "sink":
        cmd = [DEBIAN_PYTHON, str(HERE / "sink.py"), str(folder)]
    else:
        cmd = [DEBIAN_PYTHON, str(HERE / "hostile.py"), str(folder), server.split(":", 1)[1]]
    proc = subprocess.Popen(cmd, stdout=open(folder / "server.log", "w"), stderr=subprocess.STDOUT)
    for _ in range(500):
        if (folder / "ready").exists():
            return proc
        if proc.poll() is not None:
            break
        time.sleep(0.01)
    raise SystemExit("server did not start: " + (folder / "server.log").read_text())


def run(folder, case, path):
    cmd = [case["binary"]] + case["arguments"]
    env = {"PATH": path, "ASAN_OPTIONS": "detect_leaks=0" if case["strace"] else ""}
    if case["strace"]:
        cmd = ["strace", "-f", "-qq", "-e", "trace=connect,execve,openat", "-o", str(folder / "strace.log")] + cmd
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.time()
    procs = [subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in range(case["copies"])]
    runs = []
    for proc in procs:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
        runs.append({"pid": proc.pid, "status": proc.returncode, "stdout": out.decode("latin-1"),
                     "stderr": err.decode("latin-1")})
    end = time.time()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    result = dict(runs[0], runs=runs, start=start, end=end, cpu=cpu)
    if case["strace"]:
        result["strace"] = (folder / "strace.log").read_text()
    return result


def main():
    folder = Path(sys.argv[1])
    case = json.loads((folder / "case.json").read_text())
    network(case["net"])
    etc_view(folder)
    dev_view()
    syslog = SyslogListener(case["syslog"])
    path = search_path(folder, case["net"])
    proc = start_server(folder, case["server"])
    try:
        result = run(folder, case, path)
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(timeout=30)
    result["syslog"] = syslog.finish()
    (folder / "result.json").write_text(json.dumps(result))


if __name__ == "__main__":
    main()
