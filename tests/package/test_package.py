"""The package as apt installed it: its files, its version and its unit."""
import os
import re
import subprocess
from pathlib import Path

PACKAGE = "emailalert"
PROGRAM = "/usr/sbin/EmailAlert"
UNIT_DIR = Path("/lib/systemd/system")
FILES = {
    PROGRAM,
    "/usr/share/man/man8/EmailAlert.8.gz",
    "/usr/share/doc/emailalert/examples/mail_addr.example",
    "/usr/share/doc/emailalert/copyright",
    "/usr/share/doc/emailalert/changelog.gz",
    "/lib/systemd/system/emailalert@.service",
    "/usr/share/lintian/overrides/emailalert",
}


def dpkg(*args):
    return subprocess.run(["dpkg-query", *args], check=True, capture_output=True, text=True).stdout


def test_installs_its_files_and_nothing_under_etc():
    listed = [p for p in dpkg("-L", PACKAGE).splitlines() if p and not Path(p).is_dir()]
    assert set(listed) == FILES
    assert not [p for p in dpkg("-L", PACKAGE).splitlines() if p.startswith("/etc")]
    assert dpkg("-W", "-f", "${Conffiles}", PACKAGE).strip() == ""
    assert os.access(PROGRAM, os.X_OK)


def test_version_is_the_package_s():
    version = dpkg("-W", "-f", "${Version}", PACKAGE)
    done = subprocess.run([PROGRAM, "--version"], capture_output=True, text=True)
    # And the TLS library it speaks with: Debian's OpenSSL 3.
    assert (done.returncode, done.stderr) == (0, "")
    assert re.fullmatch(rf"EmailAlert {re.escape(version)}\nTLS: OpenSSL 3\.[^\n]+\n", done.stdout), done.stdout


def test_depends_only_on_what_the_libraries_ask():
    depends = dpkg("-W", "-f", "${Depends}", PACKAGE)
    # The C library, and OpenSSL's for TLS: the program loads libssl.so.3 with dlopen, so the package names it
    # by hand, and the program's .note.dlopen names it for the tools that read such notes.
    assert re.fullmatch(r"libc6 \(>= [0-9.]+\), libssl3 \(>= 3\.0\)", depends), depends
    needed = subprocess.run(["readelf", "--dynamic", PROGRAM], capture_output=True, text=True).stdout
    assert "libssl" not in needed and "libcrypto" not in needed
    notes = subprocess.run(["readelf", "--notes", PROGRAM], capture_output=True, text=True).stdout
    assert ".note.dlopen" in notes and "FDO" in notes


def test_unit_points_at_the_installed_program_and_is_enabled_for_no_instance():
    unit = (UNIT_DIR / "emailalert@.service").read_text()
    assert re.search(r"^ExecStart=/usr/sbin/EmailAlert %i$", unit, re.M)
    assert re.search(r"^SyslogFacility=mail$", unit, re.M), "the given-up lines are mail's, as the deferrals are"
    # verify loads the template for the instance and checks that ExecStart's program exists.
    for instance in ("test", "--check"):  # the check runs as an instance of the alert's unit, in its sandbox
        done = subprocess.run(["systemd-analyze", "verify", "--man=no", str(UNIT_DIR / f"emailalert@{instance}.service")],
                              capture_output=True, text=True)
        assert (done.returncode, done.stdout + done.stderr) == (0, ""), instance
    links = [p for p in Path("/etc/systemd/system").rglob("*emailalert*")] if Path("/etc/systemd").exists() else []
    assert links == []


def test_systemd_learns_of_the_unit_at_install_and_forgets_it_at_purge():
    # Its maintainer scripts reload systemd where it runs, so that no daemon-reload is asked for after a purge.
    for script in ("postinst", "postrm"):
        text = Path(f"/var/lib/dpkg/info/{PACKAGE}.{script}").read_text()
        assert "[ -d /run/systemd/system ]" in text and "systemctl --system daemon-reload" in text, script
