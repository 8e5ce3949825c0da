"""--check: every relay of the address file through the steps of a dialogue
that stops before DATA, in the monitoring plugins' form."""
import base64
import os
import re
from pathlib import Path

import pytest

from test_e2e import PASSWORD, speaks_tls
from test_oauth2 import CLIENT_SECRET, idp, issued, oauth_file, relay as oauth_relay, root_files as oauth_files

TWO = "MAIL ADDRESS: a@x.example\nMAIL ADDRESS: b@x.example\n"
FIRST = "SMTP: relay.e2e.example\nSMTP TLS: starttls\nSMTP LOGIN: ops\nSMTP PASSWORD: {password}\nSMTP CA FILE: {ca}\n"
SECOND = "SMTP: 127.0.0.2\n"
STEP = re.compile(r'relay=(\S+) step=(\w+) result=(ok|warn|fail)((?: \w+=(?:"(?:\\.|[^"\\])*"|[^" ]\S*))*)')
FIELD = re.compile(r' (\w+)=("(?:\\.|[^"\\])*"|\S+)')


@pytest.fixture
def tls(certs):
    if not speaks_tls(os.environ["EMAILALERT_BIN"]):
        pytest.skip("the first relay speaks TLS")
    return certs


def steps(stdout):
    """The summary line, and each step as (relay, step, result, {key: value}). A report of more than ten
    lines says its summary again last, for systemctl status's ten: the same line."""
    first, *lines = stdout.splitlines()
    if len(lines) + 1 > 10:
        assert lines[-1] == first.split(" | ")[0]
        lines = lines[:-1]
    assert first.count("|") <= 1 and "|" not in "".join(lines), "a | would begin an engine's performance data"
    first = first.split(" | ")[0]  # the status line, without its performance data
    parsed = []
    for line in lines:
        if line.startswith("file="):  # a finding of the file's lines, not a relay's step
            continue
        m = STEP.fullmatch(line)
        assert m, line
        fields = {k: re.sub(r'\\(.)', r"\1", v[1:-1]) if v.startswith('"') else v for k, v in FIELD.findall(m.group(4))}
        parsed.append((m.group(1), m.group(2), m.group(3), fields))
    return first, parsed


def no_mail(record):
    for connection in record["connections"]:
        assert "\r\ndata\r\n" not in connection.lower()
    assert record.get("mails", []) == []


def tls_sink(certs, cert="relay", password=PASSWORD):
    return dict(cert=str(certs / f"{cert}.pem"), key=str(certs / "relay.key"), tls="starttls",
                auth={"user": "ops", "password": password})


@pytest.mark.parametrize("case,status,summary", [
    pytest.param("good", 0, "EMAILALERT OK - 2 relays, 2 recipients accepted", id="good"),
    # Signed for 10 days: 9 once a second has passed since, 10 when the check comes within that second.
    pytest.param("expiring", 1,
                 "EMAILALERT WARNING - 2 of 2 relays pass; relay.e2e.example: tls: the certificate expires in {9,10} "
                 "days, on ",
                 id="certificate-expires-soon"),
    pytest.param("second-down", 1,
                 "EMAILALERT WARNING - 1 of 2 relays pass; 127.0.0.2: connect: no connection could be made to 127.0.0.2",
                 id="second-relay-down"),
    pytest.param("login", 2, "EMAILALERT CRITICAL - 0 of 1 relay pass; relay.e2e.example: auth: server replied \"535 ",
                 id="login-fails"),
])
def test_check(world, tls, case, status, summary):
    ca = tls / "ca.pem"
    content = FIRST.format(password=PASSWORD, ca=ca) + ("" if case == "login" else SECOND) + TWO
    sink = tls_sink(tls, "expiring" if case == "expiring" else "relay",
                    "another password" if case == "login" else PASSWORD)
    result, record = world.run(content, "--check", sink=sink, second=None if case == "second-down" else {},
                               file_mode=0o600, root_files=[ca])
    assert (result["status"], result["stderr"]) == (status, ""), result["stdout"]
    first, parsed = steps(result["stdout"])
    assert any(first.startswith(summary.replace("{9,10}", days)) for days in ("9", "10")), first
    assert PASSWORD not in result["stdout"] + "".join(result["syslog"])
    no_mail(record)
    if case != "second-down":
        no_mail(result["second"])
    mine = [(step, outcome) for relay, step, outcome, _ in parsed if relay == "relay.e2e.example"]
    tls_fields = next(f for relay, step, _, f in parsed if step == "tls")
    assert tls_fields["protocol"].startswith("TLSv1.") and tls_fields["verify"] == "ok"
    assert tls_fields["subject"] == ("/CN=expiring" if case == "expiring" else "/CN=relay") and tls_fields["issuer"] == "/CN=EmailAlert test ca"
    assert "relay.e2e.example" in tls_fields["names"].split(",")
    assert re.fullmatch(r"\d{4}-\d\d-\d\d", tls_fields["expires"])
    if case == "login":
        assert mine == [("lookup", "ok"), ("connect", "ok"), ("greeting", "ok"), ("ehlo", "ok"), ("tls", "ok"),
                        ("ehlo", "ok"), ("auth", "fail")]
        return
    expected = [("lookup", "ok"), ("connect", "ok"), ("greeting", "ok"), ("ehlo", "ok"),
                ("tls", "warn" if case == "expiring" else "ok"), ("ehlo", "ok"), ("auth", "ok"), ("rcpt", "ok"),
                ("rcpt", "ok"), ("quit", "ok")]
    assert mine == expected
    if case == "expiring":
        assert int(tls_fields["days"]) < 21
    else:
        assert int(tls_fields["days"]) > 3000
    rcpts = [f for relay, step, _, f in parsed if step == "rcpt" and relay == "relay.e2e.example"]
    assert [f["to"] for f in rcpts] == ["a@x.example", "b@x.example"]
    assert all(f["mail"].startswith("250") and f["rcpt"].startswith("250") for f in rcpts)
    connect = next(f for relay, step, _, f in parsed if step == "connect" and relay == "relay.e2e.example")
    assert connect["address"] == "127.0.0.1:25" and int(connect["ms"]) >= 0
    # Every recipient in one transaction, one RSET, then QUIT: never DATA, and no relay's limit of commands
    # that send no mail is reached.
    assert record["connections"][0].lower().count("rset\r\n") == 1
    assert record["connections"][0].lower().count("mail from:") == 1
    second = [(step, outcome) for relay, step, outcome, _ in parsed if relay == "127.0.0.2"]
    if case == "second-down":
        assert second == [("lookup", "ok"), ("connect", "fail")]
    else:
        assert second == [("lookup", "ok"), ("connect", "ok"), ("greeting", "ok"), ("ehlo", "ok"), ("rcpt", "ok"),
                          ("rcpt", "ok"), ("quit", "ok")]


def test_check_of_an_oauth2_relay_shows_the_token_step_never_the_token(world, tls):
    result, record = world.run(oauth_file(tls, recipients=TWO), "--check", sink=oauth_relay(tls), idp=idp(tls),
                               file_mode=0o600, root_files=oauth_files(tls, world.folder))
    assert result["status"] == 0, result["stdout"]
    first, parsed = steps(result["stdout"])
    assert first == "EMAILALERT OK - 1 relay, 2 recipients accepted"
    names = [step for _, step, _, _ in parsed]
    assert names.index("token") == names.index("auth") - 1
    token = next(f for _, step, _, f in parsed if step == "token")
    assert token["endpoint"] == "login.microsoftonline.com" and 0 < int(token["seconds"]) <= 3600
    shown = result["stdout"] + result["stderr"] + "".join(result["syslog"])
    assert CLIENT_SECRET not in shown
    assert issued(world) and all(t[:40] not in shown for t in issued(world))
    assert next(f for _, step, _, f in parsed if step == "auth")["mechanism"] == "XOAUTH2"
    no_mail(record)


def test_check_names_the_first_relay_s_token_failure_while_the_second_passes(world, tls):
    content = oauth_file(tls, recipients="") + SECOND + TWO
    result, record = world.run(content, "--check", sink=oauth_relay(tls), idp=idp(tls, secret="another secret"),
                               second={}, file_mode=0o600, root_files=oauth_files(tls, world.folder))
    assert result["status"] == 1, result["stdout"]
    first, parsed = steps(result["stdout"])
    assert first.startswith("EMAILALERT WARNING - 1 of 2 relays pass; relay.e2e.example: token: token endpoint "
                            "login.microsoftonline.com: "
                            "HTTP 401: invalid_client: "), first
    mine = [(step, outcome) for relay, step, outcome, _ in parsed if relay == "relay.e2e.example"]
    assert mine == [("lookup", "ok"), ("connect", "ok"), ("greeting", "ok"), ("ehlo", "ok"), ("tls", "ok"),
                    ("ehlo", "ok"), ("token", "fail")]
    assert [outcome for relay, _, outcome, _ in parsed if relay == "127.0.0.2"] == ["ok"] * 7
    assert CLIENT_SECRET not in result["stdout"]
    no_mail(record)
    no_mail(result["second"])


@pytest.mark.parametrize("content,summary", [
    pytest.param("MAIL ADDRESS: a@x.example\n", "EMAILALERT UNKNOWN - No SMTP server on the first line of "
                 "/etc/mail_addr", id="no-server"),
    pytest.param("SMTP: 127.0.0.1\nSMTP PORT: 0\n", "EMAILALERT UNKNOWN - Line 2 of /etc/mail_addr: SMTP PORT must be "
                 "a number from 1 to 65535", id="bad-setting"),
])
def test_check_of_a_bad_file_is_unknown(world, content, summary):
    result, record = world.run(content, "--check")
    assert (result["status"], result["stdout"], result["stderr"]) == (3, summary + "\n", "")
    assert record["connections"] == []


# No file: the status line, then the path's reason and where the example is.
def test_check_without_a_file_names_the_example(world):
    result, record = world.run(None, "--check")
    assert (result["status"], result["stderr"]) == (3, "")
    first, second = result["stdout"].splitlines()
    assert first == "EMAILALERT UNKNOWN - Can not open special file /etc/mail_addr: No such file or directory"
    assert re.fullmatch(r"/etc/mail_addr: No such file or directory \(the example is /\S+/examples/mail_addr\.example\)",
                        second)
    assert record["connections"] == []


def test_check_takes_the_short_option_after_a_test_word(world):
    result, record = world.run("SMTP: 127.0.0.1\nMAIL ADDRESS: a@x.example\n", None, extra_arguments=["test", "-c"])
    assert result["status"] == 0, result["stdout"]
    assert result["stdout"].startswith("EMAILALERT OK - 1 relay, 1 recipient accepted | 127.0.0.1_time=")
    no_mail(record)


# What a run passes over in silence, the check names: a recipient line mistyped, a recipient that is no address,
# words after the server; no recipient at all is critical. The relay is fine in each.
@pytest.mark.parametrize("content,status,finding", [
    pytest.param("SMTP: 127.0.0.1\nMAIL ADRESS: a@x.example\n", 2,
                 "line 2 of /etc/mail_addr begins with MAIL but is no recipient line: it must read MAIL ADDRESS: "
                 "followed by the address", id="only-recipient-mistyped"),
    pytest.param("SMTP: 127.0.0.1\nMAIL ADDRESS: a@x.example\nmail address: b@x.example\n", 1,
                 "line 3 of /etc/mail_addr begins with MAIL but is no recipient line", id="second-in-small-letters"),
    # The sink refuses the token with its comma too: the relay fails, and the finding says why.
    pytest.param("SMTP: 127.0.0.1\nMAIL ADDRESS: a@x.example, b@x.example\n", 2,
                 'line 2 of /etc/mail_addr: the recipient \\"a@x.example,\\" is no address', id="a-list"),
    pytest.param("SMTP: 127.0.0.1\nMAIL ADDRESS: Ops <ops@x.example>\n", 1,
                 'line 2 of /etc/mail_addr: the recipient \\"Ops\\" is no address', id="a-name"),
    pytest.param("SMTP: 127.0.0.1 587\nMAIL ADDRESS: a@x.example\n", 1,
                 "line 1 of /etc/mail_addr: the words after the server 127.0.0.1 are ignored: give a port with SMTP "
                 "PORT", id="port-on-the-server-line"),
    pytest.param("SMTP: 127.0.0.1\n", 2, "/etc/mail_addr names no recipient", id="no-recipient"),
])
def test_check_names_what_a_run_passes_over(world, content, status, finding):
    result, record = world.run(content, "--check")
    assert result["status"] == status, result["stdout"]
    first, parsed = steps(result["stdout"])
    passing = 0 if "a@x.example," in content else 1
    assert first.startswith("EMAILALERT " + ("CRITICAL" if status == 2 else "WARNING") + f" - {passing} of 1 relay pass; ")
    assert finding.replace('\\"', '"') in first, first
    found = [line for line in result["stdout"].splitlines() if line.startswith("file=/etc/mail_addr result=warn ")]
    assert any(finding in line for line in found), found


# The performance data after the first line's "|", as the Monitoring Plugins' guidelines write it:
# 'label'=value[UOM];[warn];[crit];[min];[max], each relay's time and its certificate's days left.
# The fields after the value may be left off from the right.
PERFDATA = re.compile(r"^([^'= ][^= ]*|'[^']+')=(-?[0-9.]+)(s|%|B|KB|MB|TB|c)?"
                      r"(?:;([-0-9.:~@]*)(?:;([-0-9.:~@]*)(?:;([-0-9.]*)(?:;([-0-9.]*))?)?)?)?$")


def test_check_s_performance_data(world, tls):
    ca = tls / "ca.pem"
    content = FIRST.format(password=PASSWORD, ca=ca) + SECOND + TWO
    result, _ = world.run(content, "--check", sink=tls_sink(tls), second={}, file_mode=0o600, root_files=[ca],
                          extra_arguments=["--warning-days", "30", "--critical-days", "10"])
    assert result["status"] == 0, result["stdout"]
    first = result["stdout"].splitlines()[0]
    assert first.count("|") == 1
    status, perf = first.split(" | ")
    assert status == "EMAILALERT OK - 2 relays, 2 recipients accepted"
    found = {}
    for item in perf.split(" "):
        m = PERFDATA.match(item)
        assert m, item
        found[m.group(1)] = m.groups()[1:]
    assert set(found) == {"relay.e2e.example_time", "relay.e2e.example_days", "127.0.0.2_time"}
    assert found["relay.e2e.example_time"][1] == "s" and float(found["relay.e2e.example_time"][0]) < 5
    assert found["relay.e2e.example_days"][2:4] == ("30", "10") and int(found["relay.e2e.example_days"][0]) > 3000


# A certificate with fewer days left than --critical-days makes the check critical.
def test_a_certificate_within_the_critical_days_is_critical(world, tls):
    ca = tls / "ca.pem"
    content = FIRST.format(password=PASSWORD, ca=ca) + TWO
    result, _ = world.run(content, "--check", sink=tls_sink(tls, "expiring"), file_mode=0o600, root_files=[ca],
                          extra_arguments=["--critical-days", "20"])
    assert result["status"] == 2, result["stdout"]
    assert re.search(r"relay\.e2e\.example_days=(9|10);21;20;;", result["stdout"].splitlines()[0])


# A relay's text never moves the engines' fields: the only "|" is the one before the performance data.
def test_a_banner_with_a_bar_is_no_performance_data(world):
    result, _ = world.run("SMTP: 127.0.0.1\n" + TWO, "--check", server="hostile:pipe_banner")
    assert result["status"] == 0, result["stdout"]
    assert result["stdout"].count("|") == 1
    assert 'reply="220 ready / x=0"' in result["stdout"]


# Exim answers the 11th command that sends no mail with 554 (smtp_accept_max_nonmail): one RSET for all twelve.
def test_twelve_recipients_under_exim_s_nonmail_limit(world):
    twelve = "".join(f"MAIL ADDRESS: r{i}@x.example\n" for i in range(12))
    result, record = world.run("SMTP: 127.0.0.1\n" + twelve, "--check", server="hostile:nonmail_limit")
    assert result["status"] == 0, result["stdout"]
    assert result["stdout"].startswith("EMAILALERT OK - 1 relay, 12 recipients accepted |")


# A first relay that never greets costs its share of the check's time, not the greeting's five minutes: the
# second passes, and the engine reads WARNING well within its own 60 s.
def test_a_first_relay_that_never_greets_leaves_the_second_its_time(world):
    content = "SMTP: 127.0.0.1\n" + SECOND + TWO
    result, record = world.run(content, "--check", server="hostile:hold", second={}, extra_arguments=["-t", "10"])
    assert result["status"] == 1, result["stdout"]
    assert result["end"] - result["start"] < 12
    first, parsed = steps(result["stdout"])
    assert first.startswith("EMAILALERT WARNING - 1 of 2 relays pass; 127.0.0.1: greeting: no answer within 5 s")
    assert [outcome for relay, _, outcome, _ in parsed if relay == "127.0.0.2"] == ["ok"] * 7


# Stopped by the engine's timeout (SIGTERM), the check is UNKNOWN, and blames no relay.
def test_a_stopped_check_is_unknown(world):
    result, record = world.run("SMTP: 127.0.0.1\n" + TWO, "--check", server="hostile:hold", stop={"after": 1.0})
    assert result["status"] == 3, result["stdout"]
    assert result["stdout"] == "EMAILALERT UNKNOWN - stopped by SIGTERM before the check of every relay ended\n"
    assert result["end"] - result["stopped"] < 2


# A token file's step gives its JWT's expiry, or "unknown": never seconds=0, which would read as expired. A
# relay that failed before its login shows no token line.
@pytest.mark.parametrize("token,expires", [
    pytest.param("eyJhbGciOiJSUzI1NiJ9." + base64.urlsafe_b64encode(b'{"exp":4102444800}').decode().rstrip("=") +
                 ".c2ln", "2100-01-01T00:00:00Z", id="a-jwt"),
    pytest.param("ya29.an-opaque-token", "unknown", id="opaque"),
])
def test_check_of_a_token_file(world, tls, token, expires):
    from test_oauth2 import write_token
    write_token(world.folder, token)
    result, record = world.run(oauth_file(tls, "file", world.folder, recipients=TWO), "--check",
                               sink=oauth_relay(tls, tokens=[token]), file_mode=0o600,
                               root_files=oauth_files(tls, world.folder))
    assert result["status"] == 0, result["stdout"]
    first, parsed = steps(result["stdout"])
    step = next(f for _, name, _, f in parsed if name == "token")
    assert step == {"endpoint": "file", "expires": expires}


def test_a_relay_that_failed_before_its_login_shows_no_token(world, tls):
    from test_oauth2 import write_token
    write_token(world.folder, "ya29.an-opaque-token")
    result, record = world.run(oauth_file(tls, "file", world.folder, recipients=TWO), "--check", server="none",
                               file_mode=0o600, root_files=oauth_files(tls, world.folder))
    assert result["status"] == 2, result["stdout"]
    first, parsed = steps(result["stdout"])
    assert [(name, outcome) for _, name, outcome, _ in parsed] == [("lookup", "ok"), ("connect", "fail")]


# Every recipient is checked, however many: past the first hundred in connections of their own; the relay's
# refusal of the 101st makes the check critical, as the run would give it up.
def test_the_101st_recipient_is_checked_too(world):
    many = "".join(f"MAIL ADDRESS: r{i}@x.example\n" for i in range(101))
    result, record = world.run("SMTP: 127.0.0.1\n" + many, "--check", sink={"reject": ["r100@x.example"]})
    assert result["status"] == 2, result["stdout"]
    first, parsed = steps(result["stdout"])
    assert first.startswith("EMAILALERT CRITICAL - 0 of 1 relay pass; 127.0.0.1: rcpt: server replied \"550"), first
    failed = [f for _, step, outcome, f in parsed if step == "rcpt" and outcome == "fail"]
    assert [f["to"] for f in failed] == ["r100@x.example"]
    assert len(record["connections"]) == 2


# The check runs in the alert's own unit (emailalert@--check.service), and so sees what the alert sees: a CA
# file under /root, which the unit's ProtectHome=yes hides, fails both alike. A booted systemd is not to be had
# here, so the run hides /root as that line does: an empty, read-only file system over it, in a mount namespace
# of the run's own, over the one that holds the CA file.
PROTECT_HOME = """#!/bin/sh
# protecthome CA HIDE PROGRAM ARGUMENTS...: /root holds the CA file; with HIDE yes, /root is then empty.
ca=$1 hide=$2
shift 2
/bin/mount -t tmpfs -o mode=0700 emailalert-root /root || exit 125
/bin/cp "$ca" /root/ca.pem || exit 125
if [ "$hide" = yes ]; then /bin/mount -t tmpfs -o ro,mode=0755 emailalert-protecthome /root || exit 125; fi
exec "$@"
"""


def test_a_ca_file_under_root_fails_the_check_as_it_fails_the_alert(world, tls, tmp_path):
    unit = (Path(__file__).resolve().parents[2] / "doc" / "emailalert@.service.in").read_text()
    assert "\nProtectHome=yes\n" in unit and "%i" in unit  # the check is an instance of the alert's unit
    script = tmp_path / "protecthome"
    script.write_text(PROTECT_HOME)
    content = FIRST.format(password=PASSWORD, ca="/root/ca.pem") + TWO
    seen = {}
    for hide in ("no", "yes"):
        launcher = ["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", str(script),
                    str(tls / "ca.pem"), hide]
        for argument in ("test", "--check"):
            result, _ = world.run(content, argument, sink=tls_sink(tls), file_mode=0o600, launcher=launcher,
                                  chroot=False)
            seen[hide, argument] = (result["status"], result["stdout"].splitlines()[0] if result["stdout"] else "")
    assert seen["no", "test"] == (0, "")
    assert seen["no", "--check"][0] == 0, seen
    unreadable = "Line 5 of /etc/mail_addr: SMTP CA FILE /root/ca.pem cannot be read: No such file or directory"
    assert seen["yes", "test"] == (255, unreadable)
    assert seen["yes", "--check"] == (3, "EMAILALERT UNKNOWN - " + unreadable)


# A port and a TLS mode that do not go together are named with their mend, against real servers: a plain port
# asked for TLS, a TLS port asked for STARTTLS (it waits for the client's handshake, silent, until the check's
# time is up), a login offered no AUTH on port 25.
@pytest.mark.parametrize("lines,sink,step,reason", [
    pytest.param("SMTP: 127.0.0.1\nSMTP PORT: 587\nSMTP TLS: tls\nSMTP CA FILE: {ca}\n", {"port": 587}, "tls",
                 "the relay at port 587 answered in plain SMTP, not TLS: use SMTP TLS: starttls, or tls on port 465",
                 id="tls-on-a-plain-port"),
    pytest.param("SMTP: relay.e2e.example\nSMTP PORT: 465\nSMTP TLS: starttls\nSMTP CA FILE: {ca}\n",
                 {"tls": "implicit", "port": 465}, "greeting",
                 "no answer within 4 s: port 465 sends none before TLS: use SMTP TLS: tls", id="starttls-on-465"),
    pytest.param("SMTP: relay.e2e.example\nSMTP TLS: starttls\nSMTP LOGIN: ops\nSMTP PASSWORD: {password}\n"
                 "SMTP CA FILE: {ca}\n", {"tls": "starttls", "auth": {"user": "ops", "password": PASSWORD, "mechanisms": []}}, "auth",
                 "the relay offers no AUTH PLAIN or LOGIN on port 25: submission with a login is usually port 587 "
                 "(SMTP PORT: 587)",
                 id="login-on-port-25"),
])
def test_a_port_and_mode_that_do_not_match_are_named(world, tls, lines, sink, step, reason):
    ca = tls / "ca.pem"
    if "tls" in sink:
        sink = dict(sink, cert=str(tls / "relay.pem"), key=str(tls / "relay.key"))
    content = lines.format(ca=ca, password=PASSWORD) + TWO
    result, record = world.run(content, "--check", sink=sink, file_mode=0o600, root_files=[ca],
                               extra_arguments=["-t", "4"])
    assert result["status"] == 2, result["stdout"]
    first, parsed = steps(result["stdout"])
    failed = [(s, fields.get("reason")) for _, s, outcome, fields in parsed if outcome == "fail"]
    # The mend first; the library's own words may follow in brackets.
    assert [(s, why[:len(reason)]) for s, why in failed] == [(step, reason)], result["stdout"]
    assert reason in first
    no_mail(record)
