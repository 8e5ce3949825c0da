"""What `cmake --install` lays out: the program in sbin, the man page, the
examples, and nothing under etc."""
import os
import re
import subprocess
from pathlib import Path

import pytest


@pytest.fixture
def stage():
    if "EMAILALERT_BIN" not in os.environ:
        pytest.fail("EMAILALERT_BIN must name the installed EmailAlert")
    return Path(os.environ["EMAILALERT_BIN"]).resolve().parent.parent


def test_openssl_is_loaded_only_when_asked_for(stage):
    # No DT_NEEDED entry for OpenSSL: a plain run maps none. The .note.dlopen names libssl.so.3 instead.
    program = str(stage / "sbin/EmailAlert")
    needed = subprocess.run(["readelf", "--dynamic", program], capture_output=True, text=True).stdout
    assert "libssl" not in needed and "libcrypto" not in needed
    notes = subprocess.run(["readelf", "--notes", program], capture_output=True, text=True).stdout
    assert ".note.dlopen" in notes
    with open(program, "rb") as f:
        assert b'"soname":["libssl.so.3"]' in f.read()


def test_layout(stage):
    files = sorted(str(p.relative_to(stage)) for p in stage.rglob("*") if p.is_file())
    assert files == ["sbin/EmailAlert", "share/doc/EmailAlert/examples/emailalert@.service",
                     "share/doc/EmailAlert/examples/mail_addr.example", "share/man/man8/EmailAlert.8"]
    assert os.access(stage / "sbin/EmailAlert", os.X_OK)


def test_man_page_is_lint_clean(stage):
    done = subprocess.run(["mandoc", "-Tlint", "-W", "warning", str(stage / "share/man/man8/EmailAlert.8")],
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout + done.stderr) == (0, "")


def test_example_address_file_has_the_program_s_form(stage):
    lines = (stage / "share/doc/EmailAlert/examples/mail_addr.example").read_text().splitlines()
    assert re.fullmatch(r"SMTP:\s*\d+\.\d+\.\d+\.\d+", lines[0])
    used = [l for l in lines[1:] if not l.startswith("#")]  # the examples in comments are skipped lines
    assert used and all(re.fullmatch(r"MAIL\s*ADDRESS:\s*\S+@\S+", l) for l in used)
    assert all(len(l) <= 59 or l.startswith("#   ") for l in lines[1:]), "a line that the reader would cut"
    assert any(l.startswith("#SMTP TLS: starttls") for l in lines)


def test_unit_verifies(stage, tmp_path):
    unit = (stage / "share/doc/EmailAlert/examples/emailalert@.service").read_text()
    program = re.search(r"^ExecStart=(\S+) %i$", unit, re.M)
    assert program and program.group(1).endswith("/sbin/EmailAlert")
    # The rounds of the default build end 1800 s after the start; the unit waits longer.
    assert int(re.search(r"^TimeoutStartSec=(\d+)$", unit, re.M).group(1)) > 1800
    assert not re.search(r"^DynamicUser=yes", unit, re.M), "a dynamic user cannot read a 0600 /etc/mail_addr"
    assert re.search(r"^CapabilityBoundingSet=$", unit, re.M) and re.search(r"^NoNewPrivileges=yes$", unit, re.M)
    # A relay by IPv6 address, or a name with IPv6 addresses, needs its sockets.
    assert re.search(r"^RestrictAddressFamilies=.*\bAF_INET6\b", unit, re.M)
    # Verified against the staged program, as if installed where the unit says.
    (tmp_path / "emailalert@.service").write_text(unit.replace(program.group(1), str(stage / "sbin/EmailAlert")))
    done = subprocess.run(["systemd-analyze", "verify", "--man=no", str(tmp_path / "emailalert@test.service")],
                          capture_output=True, text=True, cwd=tmp_path)
    assert (done.returncode, done.stdout + done.stderr) == (0, "")
    # A stop leaves the run time to name who it gives up before systemd would kill it.
    assert 2 <= int(re.search(r"^TimeoutStopSec=(\d+)$", unit, re.M).group(1)) <= 30
    # What systemd's own review of the settings makes of them: at most 1.5 of its 10.
    done = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                           str(tmp_path / "emailalert@.service")], capture_output=True, text=True, cwd=tmp_path)
    score = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", done.stdout)
    assert score and float(score.group(1)) <= 1.5, done.stdout[-400:]
