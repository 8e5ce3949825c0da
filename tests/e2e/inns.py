"""Runs one end-to-end case inside fresh network, mount and UTS namespaces.

Started by `unshare --net --mount --uts --fork`, as root, with the case
folder, which holds `case.json` (what conftest's World.run asked for) and
may hold `mail_addr`. Builds the world the program runs in:

- loopback up and the interfaces of the case's `net` (below);
- a private view of /etc with the case's mail_addr and what the program needs
  from the system's /etc;
- a private /dev with the usual character devices and, as `syslog` says, a
  datagram listener on /dev/log that records every line (`listen`), one
  that stops reading for 40 ms after every 25 lines, as a busy daemon does
  (`slow`), one whose queue is full and is never read (`full`), or none
  (`none`);
- an ifconfig first on PATH: BusyBox's, which prints `inet addr:`, or
  net-tools', which prints `inet 192.0.2.10`, or none;
- a server on 127.0.0.1:25 (or the sink's `port`): `sink`, `none`, `hostile:SCENARIO`, or
  `postfix`: a real Postfix with strict HELO rules that relays to the sink
  on 127.0.0.1:2525; or `postfix-tls:MECHANISMS`: the same Postfix,
  hardened (smtpd_tls_security_level = encrypt, smtpd_tls_auth_only = yes)
  with Cyrus SASL from a sasldb of one user (the sink's `auth`), offering
  the SASL MECHANISMS (comma-separated), relaying what the login may send;
  or `s_server`: OpenSSL's s_server of the sink's `openssl` (sserver.py);
  started `server_delay` seconds after the program.

With `chroot`, the program runs in a root of its own that holds no C
library: only the program, the /etc files a run reads, the files of
`root_files` at their own paths, and the case's /dev
(the static build's way to show that it needs nothing). With `launcher`,
the program runs under it (qemu-aarch64-static for the arm64 build).

Then runs the program `copies` times at once (with descriptors 0 to 2
closed when `closefds` says so; under setpriv with the systemd unit's
settings, and /etc/mail_addr root's with mode 0600, when `setpriv` says so;
with /etc/mail_addr of mode `file_mode` when it is set; with the
signals of `ignore` ignored, as nohup leaves SIGHUP; with at most
`nofile` descriptors; with standard error in a file that JOURNAL_STREAM
names when `journal` is `stderr`, or another file's when it is `other`, or a
terminal when `tty` says so (for one copy);
stopped with SIGSTOP over `sigstop`'s [from, until] seconds after the start;
with socket() refusing AF_INET6 (EAFNOSUPPORT, a seccomp filter) when
`no_inet6` says so, as a unit's RestrictAddressFamilies does; with the
system's libssl.so.3 an empty file when `no_libssl` says so;
with `env` added to its environment (https_proxy ...);
and with `stop`'s signal sent, see stop_when, after its `probe` of the
running program) and writes `result.json` into
the case folder: each run's status, output and errors, the times, the CPU
used, the syslog lines, and `leftover`, the program's processes still alive
in this namespace after the runs ended.

hosts:
  named      the hosts file gives alerthost its canonical name alerthost.e2e.example
  bare       the host is web17, a name without a domain, and the hosts file lacks it
  silentdns  the hosts file lacks alerthost, and the host database asks a DNS
             server on 127.0.0.1 that reads every query and never answers
  nxdns      as named, and every name that the hosts file lacks goes to a DNS
             server on 127.0.0.1 that answers each query: no such name
  crlf       the host's name is alerthost.e2e.example, a CR LF and "rset", as
             root (or a container's configuration) may set it

second: a second relay for the file to fall back on: a sink on
SECOND_ADDRESS:25 with these `sink` settings (its folder, records and
mails in the case folder's `second`), started with the first server.

idp: idp.py's settings, which start it: an OAuth2 identity endpoint at
login.microsoftonline.com and oauth2.googleapis.com (127.0.0.1:443), and
with `proxy` an HTTP CONNECT proxy on 127.0.0.1:3128.

services: `system` (the system's /etc/services), `absent` (none at all), or
`smtp2525` (one that maps smtp to 2525/tcp; the server listens there).

net:
  address          net0 with NET0_ADDRESS, BusyBox's ifconfig
  deadv6           the same, and a route on which DEAD_ADDRESS drops every SYN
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
import ctypes
import resource
import shutil
import signal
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
BARE_HOST_NAME = "web17"
CRLF_HOST_NAME = b"alerthost.e2e.example\r\nrset"
# The relay by name: relay.e2e.example on IPv4 loopback, relay6.e2e.example on IPv6's alone,
# relay46.e2e.example on both (IPv6 first, as RFC 6724 sorts them).
# backup.e2e.example: the second relay's address.
# relaydead.e2e.example: DEAD_ADDRESS first, whose SYNs net "deadv6" drops, then IPv4 loopback.
DEAD_ADDRESS = "2001:db8:2::25"
RELAYS = "127.0.0.1 relay.e2e.example\n::1 relay6.e2e.example\n::1 relay46.e2e.example\n" \
    "127.0.0.1 relay46.e2e.example\n127.0.0.2 backup.e2e.example\n" + f"{DEAD_ADDRESS} relaydead.e2e.example\n127.0.0.1 relaydead.e2e.example\n"
# The identity endpoints of the OAuth2 cases, idp.py's.
RELAYS += "127.0.0.1 login.microsoftonline.com\n127.0.0.1 login.microsoftonline.us\n127.0.0.1 oauth2.googleapis.com\n"
HOSTS = "127.0.0.1 localhost\n127.0.1.1 alerthost.e2e.example alerthost\n" + RELAYS
HOSTS_WITHOUT_NAME = "127.0.0.1 localhost\n" + RELAYS
NSSWITCH = "passwd: files\ngroup: files\nshadow: files\nhosts: files\nservices: files\n"
NSSWITCH_DNS = NSSWITCH.replace("hosts: files\n", "hosts: files dns\n")
RESOLV_SILENT = "nameserver 127.0.0.1\n"
FROM_SYSTEM = ["passwd", "group", "ld.so.cache", "alternatives", "postfix"]  # awk is an alternative; Postfix reads its meta files in /etc/postfix
SERVICES_2525 = "smtp\t\t2525/tcp\t\tmail\n"
RELAY_PORT = 2525  # Postfix relays to the sink here
# The systemd unit's settings, as setpriv gives them: root without any
# capability, and no new privileges.
SETPRIV = ["setpriv", "--reuid=0", "--regid=0", "--clear-groups", "--inh-caps=-all", "--ambient-caps=-all",
           "--bounding-set=-all", "--no-new-privs", "--"]
DEVICES = ["null", "zero", "full", "random", "urandom", "tty"]
BUSYBOX_IFCONFIG = "busybox"
NETTOOLS_IFCONFIG = "/usr/sbin/ifconfig"
RUN_TIMEOUT = 300  # a run that hangs fails its case instead of holding the suite (a case's `timeout` may differ)


def sh(*args):
    subprocess.run(args, check=True)


def veth(name, peer, address=None, up=True):
    sh("ip", "link", "add", peer, "type", "veth", "peer", "name", name)
    if address:
        sh("ip", "addr", "add", address + "/24", "dev", name)
    if up:
        sh("ip", "link", "set", name, "up")


def network(mode, hosts):
    sh("ip", "link", "set", "lo", "up")
    if mode in ("address", "nettools", "noifconfig", "deadv6"):
        veth("net0", "e2e0", NET0_ADDRESS)
    if mode == "deadv6":
        # A route to DEAD_ADDRESS through net0, to a neighbour that no one is: the SYNs leave for e2e0, whose
        # address is another, and are dropped there, as on a route to nowhere.
        sh("ip", "link", "set", "e2e0", "up")
        sh("ip", "-6", "addr", "add", "2001:db8:1::10/64", "dev", "net0", "nodad")
        sh("ip", "-6", "neigh", "add", "2001:db8:1::1", "lladdr", "02:00:00:00:00:01", "dev", "net0",
           "nud", "permanent")
        sh("ip", "-6", "route", "add", "2001:db8:2::/64", "via", "2001:db8:1::1", "dev", "net0")
    elif mode in ("noaddress", "net0-empty-other"):
        veth("net0", "e2e0")
    if mode == "other":
        veth("down0", "e2e1", DOWN_ADDRESS, up=False)  # listed first, but down
    if mode in ("other", "net0-empty-other"):
        veth("eth1", "e2e2", OTHER_ADDRESS)
    sh("hostname", BARE_HOST_NAME if hosts == "bare" else HOST_NAME)
    if hosts == "crlf":  # hostname(1) would refuse it; the kernel takes any bytes
        if ctypes.CDLL(None, use_errno=True).sethostname(CRLF_HOST_NAME, len(CRLF_HOST_NAME)) != 0:
            raise SystemExit("sethostname: " + os.strerror(ctypes.get_errno()))


def etc_view(folder, case):
    etc = folder / "etc"
    etc.mkdir()
    for name in FROM_SYSTEM:
        source = Path("/etc", name)
        if source.is_dir():
            shutil.copytree(source, etc / name, symlinks=True)
        elif source.exists():
            shutil.copy2(source, etc / name)
    for name, source in case["etc_files"].items():  # a system's trusted certificates, say
        target = etc / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if Path(source).is_dir():
            shutil.copytree(source, target, symlinks=True)
        else:
            shutil.copy2(source, target)
    hosts = case["hosts"]
    (etc / "hosts").write_text(HOSTS if hosts in ("named", "nxdns") else HOSTS_WITHOUT_NAME)
    (etc / "hostname").write_text((BARE_HOST_NAME if hosts == "bare" else HOST_NAME) + "\n")
    (etc / "nsswitch.conf").write_text(NSSWITCH_DNS if hosts in ("silentdns", "nxdns") else NSSWITCH)
    (etc / "resolv.conf").write_text(RESOLV_SILENT)
    # glibc gives every address of a name that the hosts file lists more than once (relay46) only with this.
    (etc / "host.conf").write_text("multi on\n")
    if case["services"] == "system":
        shutil.copy2("/etc/services", etc / "services")
    elif case["services"] == "smtp2525":
        (etc / "services").write_text(SERVICES_2525)
    if (folder / "mail_addr").exists():
        shutil.copy2(folder / "mail_addr", etc / "mail_addr")
        if case["setpriv"]:
            os.chown(etc / "mail_addr", 0, 0)
            os.chmod(etc / "mail_addr", 0o600)
        if case["file_mode"] is not None:
            os.chmod(etc / "mail_addr", case["file_mode"])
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
    # Terminals, for a case whose standard error is one.
    (keep / "pts").mkdir()
    sh("mount", "--bind", "/dev/pts", str(keep / "pts"))
    os.symlink("pts/ptmx", keep / "ptmx")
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
        self.slow = mode == "slow"
        self.done = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            data = self.sock.recv(65536)
            if data == self.SENTINEL:
                self.done.set()
                return
            self.lines.append(data.decode("latin-1"))
            if self.slow and len(self.lines) % 25 == 1:
                time.sleep(0.04)

    SENTINEL = b"e2e: end of the case"

    def finish(self):
        """Every line sent so far: they stand in the queue before the sentinel."""
        if self.done is not None:
            end = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            end.sendto(self.SENTINEL, "/dev/log")
            self.done.wait(timeout=30)
        return list(self.lines)


def nxdomain_dns():
    """A DNS server on 127.0.0.1:53 that answers every query: no such name
    (RCODE 3, RFC 1035 section 4.1.1)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))

    def answer():
        while True:
            query, peer = sock.recvfrom(4096)
            if len(query) < 12:
                continue
            flags = 0x8000 | (query[2] & 0x79) << 8 | 0x0080 | 3  # QR, the opcode and RD kept, RA, NXDOMAIN
            sock.sendto(query[:2] + flags.to_bytes(2, "big") + query[4:6] + b"\0\0\0\0\0\0" + query[12:], peer)

    threading.Thread(target=answer, daemon=True).start()


def silent_dns():
    """A DNS server on 127.0.0.1:53 that reads every query and never answers."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))

    def drop():
        while True:
            sock.recv(4096)

    threading.Thread(target=drop, daemon=True).start()


POSTFIX_MAIN = """\
compatibility_level = 3.6
queue_directory = {root}/spool
data_directory = {root}/data
maillog_file = {root}/postfix.log
maillog_file_prefixes = {root}
myhostname = relay.e2e.example
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:{relay_port}
smtp_host_lookup = native
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_invalid_helo_hostname, reject_non_fqdn_helo_hostname
smtpd_relay_restrictions = permit_mynetworks, reject
smtp_helo_name = relay.e2e.example
alias_maps =
biff = no
"""
POSTFIX_MASTER = """\
127.0.0.1:25 inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
"""


# Postfix's files, on a tmpfs of this mount namespace: its unprivileged
# daemons cannot reach into the case folder.
POSTFIX_ROOT = Path("/run/e2e-postfix")


POSTFIX_TLS = """\
smtpd_tls_security_level = encrypt
smtpd_tls_auth_only = yes
smtpd_tls_loglevel = 1
smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
smtpd_sasl_local_domain = relay.e2e.example
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_sasl_mechanism_filter = {mechanisms}
"""
SASL_CONFIG = "pwcheck_method: auxprop\nauxprop_plugin: sasldb\nmech_list: PLAIN LOGIN\n"


def start_postfix(tls=None):
    """A real Postfix on 127.0.0.1:25 with strict HELO rules, relaying every
    mail to the sink on RELAY_PORT; with `tls` (the mechanisms, the sink's
    settings), hardened and with a login."""
    POSTFIX_ROOT.mkdir(parents=True, exist_ok=True)
    sh("mount", "-t", "tmpfs", "-o", "mode=0755", "e2e-postfix", str(POSTFIX_ROOT))
    conf = POSTFIX_ROOT / "etc"
    for name in ("etc", "spool", "data"):
        (POSTFIX_ROOT / name).mkdir()
    shutil.chown(POSTFIX_ROOT / "data", "postfix")
    main = POSTFIX_MAIN.format(root=POSTFIX_ROOT, relay_port=RELAY_PORT)
    if tls is not None:
        mechanisms, sink = tls
        for name in ("cert", "key"):  # where Postfix's unprivileged daemons read them
            shutil.copy2(sink[name], POSTFIX_ROOT / f"smtpd.{name}")
        main = main.replace("smtpd_relay_restrictions = permit_mynetworks, reject\n", "")
        main += POSTFIX_TLS.format(cert=POSTFIX_ROOT / "smtpd.cert", key=POSTFIX_ROOT / "smtpd.key",
                                   mechanisms=", ".join(mechanisms.split(",")))
        # Where Debian's Postfix has Cyrus SASL look for smtpd.conf, in this namespace's view of /etc.
        Path("/etc/postfix/sasl").mkdir(parents=True, exist_ok=True)
        Path("/etc/postfix/sasl/smtpd.conf").write_text(SASL_CONFIG)
        # Cyrus SASL's own default place, in this namespace's view of /etc.
        subprocess.run(["saslpasswd2", "-p", "-c", "-f", "/etc/sasldb2", "-u", "relay.e2e.example",
                        sink["auth"]["user"]], input=sink["auth"]["password"].encode(), check=True)
        shutil.chown("/etc/sasldb2", "postfix")
    (conf / "main.cf").write_text(main)
    (conf / "master.cf").write_text(POSTFIX_MASTER)
    (conf / "dynamicmaps.cf").write_text("")
    sh("postfix", "-c", str(conf), "start")


def stop_postfix():
    """Waits until Postfix has relayed what it took, then stops it."""
    conf = str(POSTFIX_ROOT / "etc")
    for _ in range(300):
        queue = subprocess.run(["postqueue", "-c", conf, "-p"], capture_output=True, text=True).stdout
        if "Mail queue is empty" in queue:
            break
        time.sleep(0.1)
    subprocess.run(["postfix", "-c", conf, "stop"], check=False)


def search_path(folder, mode):
    bin_dir = folder / "bin"
    bin_dir.mkdir()
    if mode in ("nettools", "net0-empty-other"):
        os.symlink(NETTOOLS_IFCONFIG, bin_dir / "ifconfig")
    elif mode != "noifconfig":
        os.symlink(shutil.which(BUSYBOX_IFCONFIG), bin_dir / "ifconfig")
    # No sbin directories: the system's own ifconfig must not stand in.
    return f"{bin_dir}:/usr/bin:/bin"


def started(folder, cmd, ready, log, what, seconds):
    """Starts `cmd`, its output in `log`, and waits until it writes the file `ready`."""
    proc = subprocess.Popen(cmd, stdout=open(folder / log, "w"), stderr=subprocess.STDOUT)
    for _ in range(seconds * 100):
        if (folder / ready).exists():
            return proc
        if proc.poll() is not None:
            break
        time.sleep(0.01)
    raise SystemExit(f"{what} did not start: " + (folder / log).read_text())


def start_idp(folder):
    """idp.py: the OAuth2 identity endpoint (and its proxy) of the case's `idp`."""
    return started(folder, [DEBIAN_PYTHON, str(HERE / "idp.py"), str(folder)], "idp-ready", "idp.log",
                   "identity endpoint", 10)


def start_server(folder, server, port):
    if server == "none":
        return None
    if server == "sink":
        cmd = [DEBIAN_PYTHON, str(HERE / "sink.py"), str(folder), str(port)]
    elif server == "s_server":
        cmd = [DEBIAN_PYTHON, str(HERE / "sserver.py"), str(folder), str(port)]
    else:
        cmd = [DEBIAN_PYTHON, str(HERE / "hostile.py"), str(folder), server.split(":", 1)[1]]
    return started(folder, cmd, "ready", "server.log", "server", 5)


# What the program reads of /etc, and so all of it that a root of its own holds.
ROOT_ETC = ["mail_addr", "hosts", "host.conf", "services", "resolv.conf", "passwd", "group", "hostname"]
ROOT_PROGRAM = "/usr/sbin/EmailAlert"
SECOND_ADDRESS = "127.0.0.2"  # the second relay's, on loopback
CHROOT = "/usr/sbin/chroot"
PR_CAPBSET_DROP, PR_SET_NO_NEW_PRIVS, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL = 24, 38, 47, 4
LAST_CAPABILITY = 63


def make_root(folder, binary, case):
    """A root with the program, what it reads of /etc, and this case's /dev."""
    root = folder / "root"
    (root / "usr/sbin").mkdir(parents=True)
    shutil.copy2(binary, root / ROOT_PROGRAM.lstrip("/"))
    (root / "etc").mkdir()
    for name in ROOT_ETC:
        if (folder / "etc" / name).exists():
            shutil.copy2(folder / "etc" / name, root / "etc" / name)
    for name in case["etc_files"]:  # as the namespace's /etc has them
        source, target = folder / "etc" / name, root / "etc" / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, target, symlinks=True, dirs_exist_ok=True)
        else:
            shutil.copy2(source, target)
    for name in case["root_files"]:  # at the same path as outside, a CA file among them
        (root / name.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(name, root / name.lstrip("/"))
    (root / "dev").mkdir()
    sh("mount", "--rbind", "/dev", str(root / "dev"))
    return root


def files_of(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if not str(p.relative_to(root)).startswith("dev") and not p.is_dir())


def drop_privileges():
    """setpriv's work for a program in a root without setpriv: no capability
    left, none to gain, no new privileges."""
    libc = ctypes.CDLL(None, use_errno=True)
    os.setgroups([])
    for cap in range(LAST_CAPABILITY + 1):
        libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0)
    libc.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0)
    libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)


def hide_libssl():
    """The system's libssl.so.3, in a mount namespace of this process alone
    (the servers of the case need theirs), an empty file: a program that
    loads it finds no library there."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_bind = 0x00020000, 4096
    if libc.unshare(clone_newns) != 0:
        raise SystemExit("unshare: " + os.strerror(ctypes.get_errno()))
    for name in set(os.path.realpath(p) for pattern in ("lib/*/libssl.so.3", "usr/lib/*/libssl.so.3")
                    for p in Path("/").glob(pattern)):
        if libc.mount(b"/dev/null", name.encode(), None, ms_bind, None) != 0:
            raise SystemExit("mount: " + os.strerror(ctypes.get_errno()))


def refuse_inet6():
    """socket(AF_INET6, ...) fails with EAFNOSUPPORT from now on, in this
    process and what it runs."""
    import errno
    import seccomp  # Debian's python3-seccomp; only the cases that ask for it need it
    rules = seccomp.SyscallFilter(seccomp.ALLOW)
    rules.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.EQ, socket.AF_INET6))
    rules.load()


def probe(folder, pids, secret, core):
    """What another process can see of the running program: whether it maps
    a libssl, and, for a `secret` it holds, memory()'s findings."""
    found = {"maps_libssl": []}
    for pid in pids:
        found["maps_libssl"].append("libssl" in Path(f"/proc/{pid}/maps").read_text())
    return found if not secret else {**found, **memory(folder, pids, secret, core)}


def memory(folder, pids, secret, core):
    """What another process can see of the running program that holds
    `secret`: whether root without CAP_SYS_PTRACE may read its memory's
    neighbour /proc/PID/environ (not when the program is not dumpable), and,
    with `core`, how many copies of the secret a core that gcore takes
    holds (never of a build with the sanitizers, whose shadow memory would
    make a core of terabytes)."""
    found = {"readable_without_ptrace": [], "core_copies": []}
    for pid in pids:
        peek = subprocess.run(SETPRIV + ["cat", f"/proc/{pid}/environ"], capture_output=True)
        found["readable_without_ptrace"].append(peek.returncode == 0)
        if not core:
            continue
        taken = folder / f"core.{pid}"
        try:
            subprocess.run(["gcore", "-o", str(folder / "core"), str(pid)], capture_output=True, timeout=120)
            found["core_copies"].append(taken.read_bytes().count(secret.encode()) if taken.exists() else None)
        except subprocess.TimeoutExpired:
            found["core_copies"].append(None)
        finally:
            taken.unlink(missing_ok=True)
    return found


def read_terminal(master, slave):
    """What the program wrote to its terminal, once it has ended."""
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: no writer is left
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return seen


def starting(case, root):
    """What the child does before it runs the program."""
    def prepare():
        if case["no_inet6"]:
            refuse_inet6()
        if case["no_libssl"]:
            hide_libssl()
        for name in case["ignore"]:
            signal.signal(getattr(signal, name), signal.SIG_IGN)  # kept across exec, as nohup's SIGHUP
        if case["nofile"]:
            resource.setrlimit(resource.RLIMIT_NOFILE, (case["nofile"], case["nofile"]))
        if root is not None:
            os.chroot(root)
            os.chdir("/")
            if case["setpriv"]:
                drop_privileges()
        if case["closefds"]:
            for fd in (0, 1, 2):
                os.close(fd)
    return prepare


def program_pids(proc):
    """The program's process: the one started, or the one strace runs."""
    try:
        children = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
    except OSError:
        children = []
    return [int(c) for c in children] if children and proc.args[0] == "strace" else [proc.pid]


def stop_when(folder, procs, syslog, stops, stop, probed):
    """Sends `stop`'s signal (SIGTERM unless it names another) to every run:
    `after` seconds past the `deferrals`-th deferral logged (the last of the
    first pass, so that the run waits for round 1), or past the moment the
    server wrote the file `file` (when it stalls a connection), or past the
    start."""
    if isinstance(stop, int):
        stop = {"deferrals": stop}
    after = stop.get("after", 1.0)
    for _ in range(RUN_TIMEOUT * 10):
        if "deferrals" in stop:
            due = sum("deferred " in line for line in syslog.lines) >= stop["deferrals"]
        elif "file" in stop:
            due = (folder / stop["file"]).exists()
        else:
            due = True
        if due:
            if "probe" in stop or "maps" in stop:
                probed.update(probe(folder, [p for proc in procs for p in program_pids(proc)],
                                    stop.get("probe"), stop.get("core", False)))
            time.sleep(after)
            stops.append(time.time())
            for proc in procs:
                for pid in program_pids(proc):
                    os.kill(pid, getattr(signal, stop.get("signal", "SIGTERM")))
            return
        time.sleep(0.1)


def suspend(procs, sigstop, start):
    """SIGSTOP to every run over [from, until] seconds after the start, then SIGCONT."""
    begin, until = sigstop
    time.sleep(max(0.0, start + begin - time.time()))
    for proc in procs:
        os.kill(proc.pid, signal.SIGSTOP)
    time.sleep(max(0.0, start + until - time.time()))
    for proc in procs:
        os.kill(proc.pid, signal.SIGCONT)


def leftovers(binary):
    """The program's processes still alive in this network namespace."""
    mine = os.readlink("/proc/self/ns/net")
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "ns/net") == mine and Path(os.readlink(entry / "exe")).name == Path(binary).name:
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def run(folder, case, path, syslog):
    root = make_root(folder, case["binary"], case) if case["chroot"] else None
    cmd = case["launcher"] + [ROOT_PROGRAM if root else case["binary"]] + case["arguments"]
    env = {"PATH": path, "ASAN_OPTIONS": "detect_leaks=0" if case["strace"] else "", **case["env"]}
    if case["strace"]:
        # strace itself needs its libraries: it runs outside, and chroot(8) enters the root.
        times = ["-ttt"] if case["strace"] == "times" else []
        cmd = ["strace", "-f", "-qq", *times, "-e", "trace=connect,execve,open,openat,clone,clone3,fork,vfork", "-o", str(folder / "strace.log")] + \
            ([CHROOT, str(root)] if root else []) + cmd
        root = None
    if case["setpriv"] and not case["chroot"]:
        cmd = SETPRIV + cmd
    closed = case["closefds"]
    errors = subprocess.DEVNULL if closed else subprocess.PIPE
    terminal = None
    if case["tty"]:  # standard error a terminal, as an operator's at a shell
        terminal, errors = os.openpty()
    if case["journal"]:
        errors = open(folder / "stderr.txt", "wb")
        st = os.fstat(errors.fileno())
        # "other": a stream that is not standard error, as under StandardError=inherit
        env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}" if case["journal"] == "stderr" else f"{st.st_dev}:1"
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.time()
    procs = [subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL if closed else subprocess.PIPE,
                              stderr=errors, preexec_fn=starting(case, root))
             for _ in range(case["copies"])]
    stops = []
    probed = {}
    if case["stop"]:
        threading.Thread(target=stop_when, args=(folder, procs, syslog, stops, case["stop"], probed),
                         daemon=True).start()
    if case["sigstop"]:
        threading.Thread(target=suspend, args=(procs, case["sigstop"], start), daemon=True).start()
    runs = []
    for proc in procs:
        out, err = proc.communicate(timeout=case["timeout"])
        if case["journal"]:
            err = (folder / "stderr.txt").read_bytes()
        if terminal is not None:
            err = read_terminal(terminal, errors)
        runs.append({"pid": proc.pid, "status": proc.returncode, "stdout": (out or b"").decode("latin-1"),
                     "stderr": (err or b"").decode("latin-1")})
    end = time.time()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    result = dict(runs[0], runs=runs, start=start, end=end, cpu=cpu, stopped=stops[0] if stops else None,
                  leftover=leftovers(case["binary"]), **probed)
    if case["strace"]:
        # The program's calls alone: chroot(8)'s own execve is the harness's.
        trace = (folder / "strace.log").read_text().splitlines(keepends=True)
        result["strace"] = "".join(l for l in trace if f'execve("{CHROOT}"' not in l)
    if case["chroot"]:
        result["root_files"] = files_of(folder / "root")
    return result


# What a case that does not say otherwise gets (conftest's World.run sets them all).
CASE_DEFAULTS = {"server": "sink", "net": "address", "strace": False, "syslog": "listen", "copies": 1,
                 "hosts": "named", "services": "system", "server_delay": 0, "stop": 0, "closefds": False,
                 "setpriv": False, "sink": {}, "timeout": RUN_TIMEOUT, "chroot": False, "launcher": [],
                 "ignore": [], "nofile": 0, "journal": None, "sigstop": None, "file_mode": None,
                 "root_files": [], "no_inet6": False, "no_libssl": False, "idp": None, "env": {}, "second": None,
                 "tty": False, "etc_files": {}}


def main():
    folder = Path(sys.argv[1])
    case = {**CASE_DEFAULTS, **json.loads((folder / "case.json").read_text())}
    if case["server_delay"]:
        # The sink's own start (Python and aiosmtpd) comes on top of the delay.
        case["sink"] = {**case["sink"], "late": case["server_delay"] + 3}
        (folder / "case.json").write_text(json.dumps(case))  # the sink reads its settings there
    network(case["net"], case["hosts"])
    etc_view(folder, case)
    dev_view()
    syslog = SyslogListener(case["syslog"])
    if case["hosts"] == "silentdns":
        silent_dns()
    if case["hosts"] == "nxdns":
        nxdomain_dns()
    path = search_path(folder, case["net"])
    servers = []
    if case["idp"]:
        servers.append(start_idp(folder))

    if case["second"] is not None:
        second = folder / "second"
        second.mkdir(exist_ok=True)
        (second / "case.json").write_text(json.dumps({"sink": {**case["second"], "listen": [SECOND_ADDRESS]}}))
        servers.append(start_server(second, "sink", 25))

    def start():
        if case["server"] == "postfix" or case["server"].startswith("postfix-tls:"):
            relay_sink = {k: v for k, v in case["sink"].items() if k not in ("tls", "auth", "cert", "key")}
            (folder / "case.json").write_text(json.dumps({**case, "sink": relay_sink}))  # the sink behind it is plain
            servers.append(start_server(folder, "sink", RELAY_PORT))
            start_postfix((case["server"].split(":", 1)[1], case["sink"]) if ":" in case["server"] else None)
        else:
            port = case["sink"].get("port", 2525 if case["services"] == "smtp2525" else 25)
            servers.append(start_server(folder, case["server"], port))

    starter = threading.Timer(case["server_delay"], start)
    if case["server_delay"]:
        starter.start()
    else:
        start()
    try:
        result = run(folder, case, path, syslog)
    finally:
        if case["server_delay"]:
            starter.cancel()
            starter.join()
        if case["server"].startswith("postfix"):
            stop_postfix()
        for proc in servers:
            if proc is not None:
                proc.terminate()
                proc.wait(timeout=30)
    result["syslog"] = syslog.finish()
    if case["server"].startswith("postfix"):
        result["postfix_log"] = (POSTFIX_ROOT / "postfix.log").read_text()
    (folder / "result.json").write_text(json.dumps(result))


if __name__ == "__main__":
    main()
