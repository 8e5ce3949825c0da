"""The static release files as pkg/build-static and pkg/build-rpm leave them:
the archives and their checksums, the programs in them (static-pie, no
NEEDED entry, no interpreter, no C++ library, hardened), and the RPMs (their
files and metadata, rpmlint, and an alert end to end from an RPM installed
with rpm --root into an empty tree).

EMAILALERT_STATIC_DIR and EMAILALERT_RPM_DIR name the two folders. The cases
that run a program need root for their namespaces, and qemu-aarch64-static
for the arm64 one: they skip without them, and fail under CI=true.
"""
import importlib.util
import hashlib
import os
import re
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
ARCHES = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}
QEMU = {"x86_64": [], "aarch64": ["qemu-aarch64-static"]}
ARCHIVE_FILES = ["EmailAlert", "EmailAlert.8", "INSTALL", "emailalert@.service", "mail_addr.example"]
RPM_FILES = ["/usr/lib/systemd/system/emailalert@.service", "/usr/sbin/EmailAlert",
             "/usr/share/doc/emailalert/examples/mail_addr.example", "/usr/share/licenses/emailalert/copyright",
             "/usr/share/man/man8/EmailAlert.8.gz"]
SENDER = os.environ.get("EMAILALERT_SENDER", "emailalert@localhost")


def version():
    head = (ROOT / "debian/changelog").read_text().splitlines()[0]
    return re.match(r"emailalert \(([0-9.]+)\) ", head).group(1)


def folder(variable):
    if variable not in os.environ:
        pytest.fail(f"{variable} must name the folder of the release files")
    return Path(os.environ[variable])


def needs(what, present):
    if not present:
        if os.environ.get("CI") == "true":
            pytest.fail(f"needs {what}")
        pytest.skip(f"needs {what}")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    """Every archive, unpacked: {arch: folder}."""
    where = tmp_path_factory.mktemp("archives")
    out = {}
    for arch in ARCHES:
        with tarfile.open(folder("EMAILALERT_STATIC_DIR") / f"emailalert-{version()}-linux-{arch}.tar.gz") as tar:
            tar.extractall(where)
        out[arch] = where / f"emailalert-{version()}-linux-{arch}"
    return out


def test_archives_and_their_checksums():
    static = folder("EMAILALERT_STATIC_DIR")
    names = sorted(p.name for p in static.glob("*.tar.gz"))
    assert names == sorted(f"emailalert-{version()}-linux-{a}.tar.gz" for a in ARCHES)
    sums = dict(reversed(line.split("  ")) for line in (static / "SHA256SUMS").read_text().splitlines())
    assert sorted(sums) == names
    for name in names:
        assert hashlib.sha256((static / name).read_bytes()).hexdigest() == sums[name]
        with tarfile.open(static / name) as tar:
            members = tar.getmembers()
        top = name[:-len(".tar.gz")]
        assert sorted(m.name for m in members if m.isfile()) == [f"{top}/{f}" for f in ARCHIVE_FILES]
        assert all(m.uid == 0 and m.gid == 0 for m in members)


@pytest.mark.parametrize("arch", ARCHES)
def test_program_needs_nothing_and_is_hardened(unpacked, arch):
    program = unpacked[arch] / "EmailAlert"
    assert os.stat(program).st_mode & 0o777 == 0o755
    assert "static-pie linked" in run("file", "-b", str(program))
    header = run("readelf", "-hW", str(program))
    assert re.search(r"Type:\s+DYN", header) and ARCHES[arch] in header  # position-independent, for its machine
    dynamic = run("readelf", "-dW", str(program))
    assert "(NEEDED)" not in dynamic
    assert re.search(r"\(FLAGS_1\)\s+Flags: NOW PIE", dynamic)  # immediate binding
    segments = run("readelf", "-lW", str(program))
    assert "INTERP" not in segments and "GNU_RELRO" in segments  # its own loader; full RELRO
    text = program.read_bytes()
    for foreign in (b"GLIBC_", b"GLIBCXX", b"libstdc++", b"ld-linux"):
        assert foreign not in text, foreign
    # The stack protector: the objects it was linked from call its failure handler, but for base64's and
    # checkprint's, whose functions keep no array on the stack (-fstack-protector-strong guards the functions
    # that do).
    objects = list((folder("EMAILALERT_STATIC_DIR") / f"build-{arch}").rglob("*.o"))
    unguarded = {"base64.cpp.o", "checkprint.cpp.o"}
    guarded = [o for o in objects if "src" in str(o) and o.name not in unguarded]
    assert guarded and all("__stack_chk_fail" in run("nm", "-u", str(o)) for o in guarded)


@pytest.mark.parametrize("arch", ARCHES)
def test_archive_s_unit_and_install_text(unpacked, arch):
    unit = (unpacked[arch] / "emailalert@.service").read_text()
    assert re.search(r"^ExecStart=/usr/local/sbin/EmailAlert %i$", unit, re.M)
    install = (unpacked[arch] / "INSTALL").read_text()
    assert f"EmailAlert {version()} for Linux on {arch}" in install
    assert "install -m 0755 EmailAlert /usr/local/sbin/EmailAlert" in install
    assert re.search(r"speaks TLS with OpenSSL 3\.\d+\.\d+-\S+ \(Debian's source package", install), install


@pytest.mark.parametrize("arch", ARCHES)
def test_program_runs_and_says_its_version(unpacked, arch):
    needs("qemu-aarch64-static", not QEMU[arch] or shutil.which(QEMU[arch][0]))
    done = subprocess.run(QEMU[arch] + [str(unpacked[arch] / "EmailAlert"), "--version"], capture_output=True,
                          text=True)
    # With the OpenSSL built from Debian's sources against musl.
    assert (done.returncode, done.stderr) == (0, "")
    assert re.fullmatch(rf"EmailAlert {re.escape(version())}\nTLS: OpenSSL 3\.[^\n]+\n", done.stdout), done.stdout


def rpm_of(arch):
    return folder("EMAILALERT_RPM_DIR") / f"emailalert-{version()}-1.{arch}.rpm"


@pytest.mark.parametrize("arch", ARCHES)
def test_rpm_files_and_metadata(arch):
    rpm = str(rpm_of(arch))
    assert run("rpm", "-qlp", rpm).split() == RPM_FILES  # nothing under /etc
    info = run("rpm", "-qip", rpm)
    fields = dict(re.findall(r"^(\w[\w ]*?)\s*: (.*)$", info, re.M))
    assert (fields["Name"], fields["Version"], fields["Release"], fields["Architecture"], fields["License"]) == \
        ("emailalert", version(), "1", arch, "MIT")
    # Static: it asks for no library, not even the dynamic loader.
    requires = [r for r in run("rpm", "-qp", "--requires", rpm).split("\n") if r]
    assert all(r.startswith("rpmlib(") for r in requires) and not any("Zstd" in r for r in requires), requires
    # What rpm 4.6 and later (RHEL 6 on, SLES 11 on) read: a gzip payload.
    assert run("rpm", "-qp", "--qf", "%{PAYLOADCOMPRESSOR}", rpm) == "gzip"
    assert "/etc" not in run("rpm", "-qp", "--configfiles", rpm)


def test_rpmlint_finds_no_error():
    needs("rpmlint", shutil.which("rpmlint"))
    rpms = [str(rpm_of(a)) for a in ARCHES]
    done = subprocess.run(["rpmlint", "-c", str(ROOT / "pkg/rpmlint.toml")] + rpms, capture_output=True, text=True)
    assert done.returncode == 0 and re.search(r" 0 errors, ", done.stdout), done.stdout + done.stderr


def world_class():
    spec = importlib.util.spec_from_file_location("e2e_world", ROOT / "tests/e2e/conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.World


@pytest.mark.parametrize("arch", ARCHES)
def test_rpm_installed_into_an_empty_tree_sends_an_alert(tmp_path, arch):
    needs("root for private namespaces", os.geteuid() == 0)
    needs("qemu-aarch64-static", not QEMU[arch] or shutil.which(QEMU[arch][0]))
    tree = tmp_path / "tree"
    tree.mkdir()
    run("rpm", "--root", str(tree), "--initdb")
    subprocess.run(["rpm", "--root", str(tree), "--ignorearch", "-i", str(rpm_of(arch))], check=True,
                   capture_output=True)
    installed = sorted("/" + str(p.relative_to(tree)) for p in tree.rglob("*")
                       if p.is_file() and "rpm" not in str(p.relative_to(tree)))
    assert installed == sorted(RPM_FILES)
    case = tmp_path / "case"
    case.mkdir()
    result, record = world_class()(case).run("SMTP: 127.0.0.1\nMAIL ADDRESS: ops@example.net\n", "65793",
                                             binary=str(tree / "usr/sbin/EmailAlert"), launcher=QEMU[arch])
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    [mail] = record["mails"]
    assert (mail["mail_from"], mail["rcpt_tos"]) == (SENDER, ["ops@example.net"])
    assert re.search(r"\r\n\r\nAlert: \S+ \S+  192\.0\.2\.10 The Fan of CPU1 had stoped\r\n$", mail["data"])


@pytest.fixture(scope="module")
def debian13_openssl(tmp_path_factory):
    """Debian 13's openssl, unpacked (tests/package/debian13-openssl): the
    command that runs it with its own loader and libraries."""
    where = tmp_path_factory.mktemp("debian13")
    done = subprocess.run(["bash", str(ROOT / "tests/package/debian13-openssl"), str(where)], capture_output=True,
                          text=True)
    assert done.returncode == 0 and done.stdout.startswith("OpenSSL 3.5."), done.stderr
    root = where / "root"
    return [str(root / "usr/lib64/ld-linux-x86-64.so.2"), "--library-path", str(root / "usr/lib/x86_64-linux-gnu"),
            str(root / "usr/bin/openssl")]


@pytest.mark.parametrize("arch", ARCHES)
def test_a_relay_of_openssl_3_5_takes_the_hybrid_post_quantum_group(tmp_path, unpacked, debian13_openssl, arch):
    # A relay with a current OpenSSL (Debian 13's s_server, TLS from the first byte) that takes X25519MLKEM768
    # alone: the static program offers it first, as OpenSSL 3.5 does by default, and the alert goes through.
    needs("root for private namespaces", os.geteuid() == 0)
    needs("qemu-aarch64-static", not QEMU[arch] or shutil.which(QEMU[arch][0]))
    spec = importlib.util.spec_from_file_location("e2e_certs", ROOT / "tests/e2e/certs.py")
    making = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(making)
    certs = making.make(tmp_path / "certs")
    sink = {"openssl": debian13_openssl, "cert": str(certs / "relay.pem"), "key": str(certs / "relay.key"),
            "groups": "X25519MLKEM768", "port": 465}
    content = (f"SMTP: relay.e2e.example\nSMTP TLS: tls\nSMTP CA FILE: {certs / 'ca.pem'}\n"
               "MAIL ADDRESS: ops@example.net\n")
    case = tmp_path / "case"
    case.mkdir()
    result, record = world_class()(case).run(content, "test", server="s_server", sink=sink,
                                             binary=str(unpacked[arch] / "EmailAlert"), launcher=QEMU[arch])
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert [m["rcpt_tos"] for m in record["mails"]] == [["ops@example.net"]]
    assert record["groups"].get("Supported groups", "").startswith("X25519MLKEM768:x25519:"), record["said"]
    assert record["groups"]["Shared groups"] == "X25519MLKEM768"
