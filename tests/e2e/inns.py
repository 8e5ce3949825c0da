"""Runs one end-to-end case inside fresh network, mount and UTS namespaces.

Started by `unshare --net --mount --uts --fork`, as root. Builds the world
the program runs in: loopback up; an interface net0 (one end of a veth pair,
renamed) with an IPv4 address or none; a private view of /etc with the case's
mail_addr and what the program needs from the system's /etc; BusyBox's
ifconfig first on PATH; and a server on 127.0.0.1:25. Then runs the program
once and writes `result.json` into the case folder.

    inns.py FOLDER BINARY ARGUMENT SERVER NET [strace]

SERVER is `sink`, `none` or `hostile:SCENARIO`; NET is `address`,
`noaddress` or `noifconfig`. The folder may hold `mail_addr`; without one the
view of /etc has none.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEBIAN_PYTHON = "/usr/bin/python3"
NET0_ADDRESS = "192.0.2.10"  # a documentation address; nothing is ever sent to it
HOST_NAME = "alerthost"
HOSTS = "127.0.0.1 localhost\n127.0.1.1 alerthost.e2e.example alerthost\n"
NSSWITCH = "passwd: files\ngroup: files\nshadow: files\nhosts: files\nservices: files\n"
FROM_SYSTEM = ["passwd", "group", "services", "ld.so.cache", "alternatives"]  # awk is an alternative


def sh(*args):
    subprocess.run(args, check=True)


def network(mode):
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "link", "add", "e2e0", "type", "veth", "peer", "name", "net0")
    if mode != "noaddress":
        sh("ip", "addr", "add", NET0_ADDRESS + "/24", "dev", "net0")
    sh("ip", "link", "set", "net0", "up")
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


def search_path(folder, mode):
    bin_dir = folder / "bin"
    bin_dir.mkdir()
    if mode != "noifconfig":
        os.symlink(shutil.which("busybox"), bin_dir / "ifconfig")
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


def run(folder, binary, argument, path, use_strace):
    cmd = [binary] if argument is None else [binary, argument]
    env = {"PATH": path, "ASAN_OPTIONS": "detect_leaks=0" if use_strace else ""}
    if use_strace:
        cmd = ["strace", "-f", "-qq", "-e", "trace=connect", "-o", str(folder / "strace.log")] + cmd
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.time()
    done = subprocess.run(cmd, env=env, capture_output=True, timeout=600)
    end = time.time()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {
        "status": done.returncode,
        "stdout": done.stdout.decode("latin-1"),
        "stderr": done.stderr.decode("latin-1"),
        "start": start,
        "end": end,
        "cpu": cpu,
    }


def main():
    folder, binary, argument, server, net = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    use_strace = len(sys.argv) > 6 and sys.argv[6] == "strace"
    if argument == "--no-argument":
        argument = None
    network(net)
    etc_view(folder)
    path = search_path(folder, net)
    proc = start_server(folder, server)
    try:
        result = run(folder, binary, argument, path, use_strace)
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(timeout=30)
    if use_strace:
        result["strace"] = (folder / "strace.log").read_text()
    (folder / "result.json").write_text(json.dumps(result))


if __name__ == "__main__":
    main()
