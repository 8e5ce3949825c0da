"""The real program against a real SMTP server (aiosmtpd) on 127.0.0.1:25."""
import calendar
import email.utils
import os
import re
import shutil
import subprocess
from collections import Counter

import pytest

import certs as certmaker
from conftest import deadline_build
from certs import speaks_tls

SERVER_LINE = "SMTP: 127.0.0.1\n"
SENDER = os.environ.get("EMAILALERT_SENDER", "emailalert@localhost")  # the sender the binary was built with
HELO = "helo alerthost.e2e.example\r\n"
NET0 = "192.0.2.10"
OTHER = "198.51.100.7"
LOG_MAIL, LOG_ERR, LOG_WARNING, LOG_INFO = 2 << 3, 3, 4, 6
# Seconds before round 1 at most, and at least, in the rounds' builds that the cases which wait for rounds run
# (tests/run makes them); and at least in the program as it ships.
FIRST_ROUND_WAIT = 10
SHORTEST_FIRST_WAIT = 5
SHIPPED_SHORTEST_FIRST_WAIT = 30
SHIPPED_FIRST_ROUND_WAIT = 60
SYSLOG = re.compile(r"<(\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d\d:\d\d:\d\d "
                    r"EmailAlert\[(\d+)\]: (.*)")


def syslog_line(severity, pid, text):
    """A line as the program sent it, with its time stamp checked and taken out."""
    return f"<{LOG_MAIL | severity}>EmailAlert[{pid}]: {text}"


def logged(lines):
    """The program's syslog lines, time stamps checked and taken out."""
    out = []
    for line in lines:
        m = SYSLOG.fullmatch(line)
        assert m, line
        out.append(f"<{m.group(1)}>EmailAlert[{m.group(3)}]: {m.group(4)}")
    return out
ALERT = re.compile(r"Alert: (\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)  (\S*) ?The Fan of (CPU[12]) had stoped")


STAMP_LINES = re.compile(r"\r\nDate: [^\r\n]*\r\nMessage-ID: [^\r\n]*\r\n")


def header(subject, to):
    return (f"X-Sender: {SENDER}\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n"
            f"To: {to}\r\nFrom: {SENDER}\r\nSubject: {subject}\r\nX-Mailer: <quillo>\r\n"
            "Date: <date>\r\nMessage-ID: <id>\r\n\r\n")


def stamped(text):
    """The text with its Date and Message-ID values, which the strict sink has
    checked, in placeholders."""
    return STAMP_LINES.sub("\r\nDate: <date>\r\nMessage-ID: <id>\r\n", text)


def wire(to, subject, body):
    """Every byte the client sends in one good dialogue."""
    return (HELO + f"mail from:<{SENDER}>\r\nrcpt to:<{to}>\r\ndata\r\n" + header(subject, to) + body +
            "\r\n.\r\nquit\r\n")


def body_of(connection):
    start = connection.index("\r\n\r\n", connection.index("data\r\n")) + 4
    return connection[start:connection.index("\r\n.\r\n", start)]


def check_alert_time(body, result):
    """The time text is the local time (UTC in the private /etc) of the run."""
    m = ALERT.fullmatch(body)
    assert m, body
    year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
    stamp = calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))
    assert int(result["start"]) - 1 <= stamp <= int(result["end"]) + 1
    assert not re.search(r"-0\d|:0\d| 0\d", body.split("  ")[0]), "no value is padded"
    return m


def test_alert_end_to_end_byte_for_byte(world):
    result, record = world.run(SERVER_LINE + "MAIL ADDRESS: ops@example.net\n", "65793")
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert len(record["connections"]) == 1
    conn = record["connections"][0]
    body = body_of(conn)
    assert stamped(conn) == wire("ops@example.net", "CPU Fan is damaged", body)
    m = check_alert_time(body, result)
    assert (m.group(7), m.group(8)) == (NET0, "CPU1")
    mail = record["mails"][0]
    assert mail["helo"] == "alerthost.e2e.example"
    assert (mail["mail_from"], mail["rcpt_tos"]) == (SENDER, ["ops@example.net"])
    assert stamped(mail["data"]) == header("CPU Fan is damaged", "ops@example.net") + body + "\r\n"
    assert re.search(r"\r\nMessage-ID: <\d+\.\d+\.1\.[0-9a-f]{16}@alerthost\.e2e\.example>\r\n", mail["data"])
    if "root_files" in result:  # the root it ran in: no C library, nothing but what it reads
        assert result["root_files"] == sorted(["usr/sbin/EmailAlert"] + [f"etc/{f}" for f in (
            "group", "host.conf", "hostname", "hosts", "mail_addr", "passwd", "resolv.conf", "services")])


@pytest.mark.parametrize("argument,mode", [
    ("test", "test"), ("testing", "test"), ("test123", "test"),
    ("Test", "CPU2"), ("TEST", "CPU2"), ("tes", "CPU2"),
    ("65793", "CPU1"), ("  65793", "CPU1"), ("+65793", "CPU1"), ("65793x", "CPU1"),
    ("65794", "CPU2"), ("0x10101", "CPU2"), ("0", "CPU2"), ("fan", "CPU2"), ("", "CPU2"), (None, "CPU2"),
])
def test_argument_selects_the_mail(world, argument, mode):
    result, record = world.run(SERVER_LINE + "MAIL ADDRESS: ops@example.net\n", argument)
    assert result["status"] == 0
    [conn] = record["connections"]
    body = body_of(conn)
    if mode == "test":
        assert stamped(conn) == wire("ops@example.net", "Address Test",
                                     "This mail only used to test if the address is right")
    else:
        assert stamped(conn) == wire("ops@example.net", "CPU Fan is damaged", body)
        assert check_alert_time(body, result).group(8) == mode


ADDRESS56 = "ops@" + "a" * 30 + "." + "b" * 21  # 56 characters; its first 45 are still a mailbox


@pytest.mark.parametrize("content,recipients", [
    pytest.param(SERVER_LINE, [], id="only-server-line"),
    pytest.param(SERVER_LINE + "MAIL ADDRESS: a@x.example\nMAIL ADDRESS: b@x.example\n",
                 ["a@x.example", "b@x.example"], id="file-order"),
    pytest.param(b"SMTP: 127.0.0.1\r\nMAIL ADDRESS: a@x.example\r\nMAIL ADDRESS: b@x.example\r\n",
                 ["a@x.example", "b@x.example"], id="crlf-lines"),
    pytest.param(SERVER_LINE + "MAIL ADDRESS: " + ADDRESS56 + "\nMAIL ADDRESS: b@x.example\n",
                 [ADDRESS56[:45], "b@x.example"], id="recipient-line-cut"),
    pytest.param("SMTP: 127.0.0.1" + " " * 64 + "MAIL ADDRESS: a@x.example\n", ["a@x.example"], id="server-line-cut"),
    pytest.param(SERVER_LINE + "\n# b@x.example\nmail address: c@x.example\n MAIL ADDRESS: d@x.example\n"
                 "MAILADDRESS:e@x.example\nMAIL\tADDRESS:\t f@x.example g@x.example", ["e@x.example", "f@x.example"],
                 id="skipped-lines"),
    pytest.param(SERVER_LINE + "MAIL ADDRESS: a@x.example\nMAIL ADDRESS: a@x.example\n",
                 ["a@x.example", "a@x.example"], id="duplicates"),
    pytest.param("SMTP: 127.1\nMAIL ADDRESS: a@x.example\n", ["a@x.example"], id="short-address-form"),
])
def test_address_file(world, content, recipients):
    result, record = world.run(content, "test")
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    got = [c[c.index("rcpt to:<") + 9:c.index(">\r\ndata")] for c in record["connections"]]
    assert got == recipients
    assert [m["rcpt_tos"] for m in record["mails"]] == [[r] for r in recipients]
    assert record["refused"] == []


@pytest.mark.parametrize("content,stdout", [
    pytest.param(None, "Can not open special file\n", id="missing"),
    pytest.param("", "The is empty\n", id="empty"),
    pytest.param("SMTP:\nMAIL ADDRESS: a@x.example\n", "No SMTP server on the first line of /etc/mail_addr\n",
                 id="no-server"),
    pytest.param("SMTP: mail_relay.example.net\nMAIL ADDRESS: a@x.example\n",
                 'The SMTP server "mail_relay.example.net" on the first line of /etc/mail_addr is not an address or '
                 "a host name: it must be a dotted IPv4 address such as 192.0.2.25, an IPv6 address such as "
                 "2001:db8::25, or a host name such as smtp.example.com\n", id="no-host-name-for-server"),
    pytest.param("SMTP: 127.0.0.1\nSMTP PASSWRD: s3cret\nMAIL ADDRESS: a@x.example\n",
                 'Line 2 of /etc/mail_addr has an unknown setting "SMTP PASSWRD": the settings are SMTP PORT, '
                 "SMTP TLS, SMTP LOGIN, SMTP PASSWORD, SMTP CA FILE, SMTP CERT SHA256 and the SMTP OAUTH2 lines of "
                 "EmailAlert(8)\n", id="misspelt-setting"),
    pytest.param("SMTP: 127.0.0.1\nSMTP LOGIN: ops\nSMTP PASSWORD: s3cret\nMAIL ADDRESS: a@x.example\n",
                 "/etc/mail_addr has SMTP LOGIN without TLS, and a password never crosses a plain connection: add "
                 "SMTP TLS: starttls (or tls, for a relay that speaks TLS from the first byte)\n",
                 id="login-without-tls"),
])
def test_configuration_failure(world, content, stdout):
    result, record = world.run(content, "65793")
    assert (result["status"], result["stdout"]) == (255, stdout)
    # Standard output keeps the one line callers read; standard error adds the path's reason and the example.
    reason = {None: "No such file or directory", "": "the file is empty"}.get(content)
    if reason is None:
        assert result["stderr"] == ""
    else:
        assert re.fullmatch(r"/etc/mail_addr: %s \(the example is /\S+/examples/mail_addr\.example\)\n" % reason,
                            result["stderr"]), result["stderr"]
    assert "s3cret" not in "".join(result["syslog"])
    assert record["connections"] == []
    # Syslog has what standard output cannot say: the path and the system's reason.
    logline = stdout.rstrip("\n")
    if content is None:
        logline += " /etc/mail_addr: No such file or directory"
    assert logged(result["syslog"]) == [syslog_line(LOG_ERR, result["pid"], logline)]


@pytest.mark.parametrize("net,address", [
    pytest.param("address", NET0, id="busybox-ifconfig"),
    pytest.param("nettools", NET0, id="net-tools-ifconfig"),
    pytest.param("noifconfig", NET0, id="no-ifconfig"),
    pytest.param("other", OTHER, id="no-net0-first-up-interface"),
    pytest.param("net0-empty-other", OTHER, id="net0-without-address"),
    pytest.param("noaddress", "", id="no-address-anywhere"),
    pytest.param("loopback", "", id="loopback-alone"),
])
def test_machine_address(world, net, address):
    result, record = world.run(SERVER_LINE + "MAIL ADDRESS: ops@example.net\n", "65793", net=net)
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    body = body_of(record["connections"][0])
    assert check_alert_time(body, result).group(7) == address
    if not address:
        assert "   The Fan of CPU1" in body  # the two blanks of the text, then the one after the empty address


TWO = SERVER_LINE + "MAIL ADDRESS: a@x.example\nMAIL ADDRESS: b@x.example\n"


STOPPED_LAST = re.compile(r"(stopped before a further attempt); the last: [^\n]*")


class GaveUp(str):
    """The given-up lines a case expects. A recipient stopped after a try of it names its last failure too
    ("; the last: ..."), which the cases of the stop itself check; the others compare without it."""
    def __eq__(self, other):
        return isinstance(other, str) and str.__eq__(self, STOPPED_LAST.sub(r"\1", other))

    __hash__ = str.__hash__


def gave_up(*recipients, why):
    return GaveUp("".join(f"EmailAlert: gave up on {r}: {why}\n" for r in recipients))


def deferred(recipient, why):
    return f"deferred {recipient}: {why}; next attempt in <wait> s"


def waits_checked(lines, shortest=SHORTEST_FIRST_WAIT, longest=FIRST_ROUND_WAIT):
    """The lines with each deferral's wait checked to lie within round 1's
    bounds and replaced by a placeholder."""
    def check(m):
        assert shortest <= int(m.group(1)) <= longest, m.group(0)
        return "next attempt in <wait> s"
    return [re.sub(r"next attempt in (\d+) s$", check, line) for line in lines]


NO_REPLY = "no reply from the server (connection closed or timed out)"
NO_DOT_REPLY = "no reply to the end of the mail (connection closed or timed out)"


# A misbehaviour that a later attempt may not meet again (a 4yz, a connection
# lost) defers the first recipient to round 1, a minute later; one that is
# permanent gives it up at once. The second recipient gets its mail either way.
@pytest.mark.parametrize("scenario,connections,accepted,stderr,deferral", [
    pytest.param("greet421", 4, ["b@x.example", "a@x.example"], "",
                 'server replied "421 hostile.e2e.example busy"', id="greeting-421", marks=pytest.mark.rounds),
    pytest.param("multiline", 2, ["a@x.example", "b@x.example"], "", None, id="multi-line-replies"),
    pytest.param("dribble", 2, ["a@x.example", "b@x.example"], "", None, id="dribbled-replies"),
    pytest.param("long_line", 2, ["a@x.example", "b@x.example"], "", None, id="6000-character-reply-line"),
    pytest.param("reset_after_greeting", 4, ["b@x.example", "a@x.example"], "", NO_REPLY,
                 id="reset-after-greeting", marks=pytest.mark.rounds),
    # The client sends the whole mail while the reset is on its way: whether the dot line still went out
    # is the race's, and so which of the two reasons it gets.
    pytest.param("close_after_354", 4, ["b@x.example", "a@x.example"], "", NO_REPLY, id="closed-after-354",
                 marks=pytest.mark.rounds),
    pytest.param("quit_close", 2, ["a@x.example", "b@x.example"], "", None, id="quit-answered-by-closing"),
    pytest.param("garbage", 3, ["b@x.example"], gave_up("a@x.example", why='server replied "??[2J garbage "'),
                 None, id="garbage-greeting"),
])
def test_hostile_server(world, scenario, connections, accepted, stderr, deferral):
    result, record = world.run(TWO, "65793", server="hostile:" + scenario)
    assert (result["status"], result["stdout"], result["stderr"]) == (1 if stderr else 0, "", stderr)
    assert len(record["connections"]) == connections
    assert record["accepted"] == accepted
    assert result["cpu"] < 2.0, "a reader that spins, or a wait that does, burns CPU"
    # Syslog: each given-up recipient with the words of its standard error line, each deferral with its
    # reason and wait, each delivered one with the last line of the reply to the dot line.
    # The deferral is logged once the first pass is over and the wait is drawn.
    expected = [syslog_line(LOG_ERR, result["pid"], line[len("EmailAlert: "):]) for line in stderr.splitlines()]
    delivered = [syslog_line(LOG_INFO, result["pid"], f'delivered to {r}: server replied "250 queued"')
                 for r in accepted]
    if deferral:
        expected += delivered[:1] + [syslog_line(LOG_WARNING, result["pid"], deferred("a@x.example", deferral))] + \
            delivered[1:]
    else:
        expected += delivered
    lines = waits_checked(logged(result["syslog"]))
    if scenario == "close_after_354":
        lines = [l.replace(NO_DOT_REPLY, NO_REPLY) for l in lines]
    assert lines == expected


def test_stop_during_the_wait(world):
    # Nothing listens: both recipients are deferred, and SIGTERM comes during the wait for round 1.
    result, record = world.run(TWO, "65793", server="none", strace=True, stop={"deferrals": 2})
    assert (result["status"], result["stdout"]) == (1, "")
    # Each names the failure that deferred it: the cause is not lost to the stop.
    assert result["stderr"] == "".join(f"EmailAlert: gave up on {r}: stopped before a further attempt; the last: no "
                                       "connection could be made to 127.0.0.1 port 25: Connection refused\n"
                                       for r in ("a@x.example", "b@x.example"))
    connects = re.findall(r'connect\(\d+, \{sa_family=AF_INET, sin_port=htons\(25\), sin_addr=inet_addr\("127\.0\.0\.1"\)',
                          result["strace"])
    assert len(connects) == 8  # the first pass: four attempts for each recipient, two mails of two connections
    why = "no connection could be made to 127.0.0.1 port 25: Connection refused"
    pid = SYSLOG.fullmatch(result["syslog"][0]).group(3)  # the program's, which strace runs
    assert waits_checked(logged(result["syslog"]), SHIPPED_SHORTEST_FIRST_WAIT, SHIPPED_FIRST_ROUND_WAIT) == [
        syslog_line(LOG_WARNING, pid, deferred("a@x.example", why)),
        syslog_line(LOG_WARNING, pid, deferred("b@x.example", why)),
        syslog_line(LOG_ERR, pid, "gave up on a@x.example: stopped before a further attempt; the last: " + why),
        syslog_line(LOG_ERR, pid, "gave up on b@x.example: stopped before a further attempt; the last: " + why),
    ]
    assert result["end"] - result["stopped"] < 2, "the stop ends the minute's wait"


THREE = SERVER_LINE + "".join(f"MAIL ADDRESS: {r}@x.example\n" for r in "abc")
GREYLISTED = "server replied \"450 4.2.0 <{}>: Recipient address rejected: Greylisted\""
UNKNOWN = "server replied \"550 5.1.1 <{}>: Recipient address rejected: User unknown\""


# A relay with bad minutes: what fails temporarily is deferred and delivered in round 1, after its wait; what
# fails permanently is given up at once. The greylisting lasts 4 s: past the pass, short of round 1.
@pytest.mark.rounds
@pytest.mark.parametrize("content,settings,status,given_up,deferrals", [
    pytest.param(THREE, {"server_delay": 10}, 0, [], None, id="relay-away-for-10s"),
    pytest.param(TWO, {"sink": {"greylist": 4}}, 0, [],
                 [deferred(r, GREYLISTED.format(r)) for r in ("a@x.example", "b@x.example")], id="greylisted"),
    pytest.param(TWO, {"sink": {"greylist": 4, "reject": ["a@x.example"]}}, 1, [("a@x.example", UNKNOWN)],
                 [deferred("b@x.example", GREYLISTED.format("b@x.example"))], id="rejected-and-greylisted"),
    pytest.param(SERVER_LINE + "MAIL ADDRESS: a@x.example\n", {"sink": {"dot451": 2}}, 0, [],
                 [deferred("a@x.example", 'server replied "451 4.3.0 Error: queue file write error"')],
                 id="dot-line-451"),
])
def test_relay_with_bad_minutes(world, content, settings, status, given_up, deferrals):
    result, record = world.run(content, "test", **settings)
    assert (result["status"], result["stdout"]) == (status, "")
    assert result["stderr"] == "".join(gave_up(r, why=why.format(r)) for r, why in given_up)
    recipients = [line.split(": ", 1)[1] for line in content.splitlines()[1:]]
    delivered = [r for r in recipients if r not in dict(given_up)]
    assert sorted(to for m in record["mails"] for to in m["rcpt_tos"]) == sorted(delivered), "exactly one mail each"
    assert record["refused"] == []
    lines = waits_checked(logged(result["syslog"]))
    warnings = [l.split(": ", 1)[1] for l in lines if l.startswith(f"<{LOG_MAIL | LOG_WARNING}>")]
    if deferrals is None:  # the relay came back during the first pass: the first two at least waited
        assert [w.split(":")[0] for w in warnings][:2] == ["deferred a@x.example", "deferred b@x.example"]
    else:
        assert warnings == deferrals
    assert result["end"] - result["start"] >= SHORTEST_FIRST_WAIT, "delivered in round 1, after its wait"
    # One mail, one identity: every transfer of it carries the same Date and Message-ID.
    for transfer in record.get("deferred", []):
        [mail] = [m for m in record["mails"] if m["rcpt_tos"] == transfer["rcpt_tos"]]
        assert STAMP_LINES.search(transfer["data"]).group(0) == STAMP_LINES.search(mail["data"]).group(0)
    if "greylist" in settings.get("sink", {}):
        # Refused at RCPT in the first pass, it carries that pass's Date, the time the alert was raised.
        for mail in record["mails"]:
            date = re.search(r"\r\nDate: ([^\r\n]*)\r\n", mail["data"]).group(1)
            assert abs(email.utils.parsedate_to_datetime(date).timestamp() - result["start"]) <= 1.5, date


# An operator at a terminal sees each deferral as it happens, with its reason and when the next attempt comes;
# syslog gets the same lines.
@pytest.mark.rounds
def test_a_terminal_sees_each_deferral_as_it_happens(world):
    result, record = world.run(TWO, "test", sink={"greylist": 4}, tty=True)
    assert (result["status"], result["stdout"]) == (0, "")
    lines = result["stderr"].replace("\r\n", "\n").splitlines()
    assert len(lines) == 2, result["stderr"]
    for line, recipient in zip(lines, ("a@x.example", "b@x.example")):
        why = GREYLISTED.format(recipient)
        assert re.fullmatch(rf"EmailAlert: deferred {re.escape(recipient)}: {re.escape(why)}; next attempt in "
                            rf"\d+ s, at \d\d:\d\d:\d\d", line), line
    assert sorted(m["rcpt_tos"][0] for m in record["mails"]) == ["a@x.example", "b@x.example"]


@pytest.mark.rounds
def test_deadline_set_at_build_time_ends_the_rounds(world):
    # A build whose rounds end 15 s after the start: round 1 begins 5 to 10 s after the pass; round 2 would
    # begin 10 to 20 s after round 1, past the deadline, so the recipient is given up after round 1.
    binary = deadline_build()
    result, record = world.run(SERVER_LINE + "MAIL ADDRESS: a@x.example\n", "test", server="hostile:always421",
                               binary=binary, chroot=False)  # the test build, which needs its libraries
    why = 'server replied "421 hostile.e2e.example busy"'
    assert (result["status"], result["stdout"], result["stderr"]) == (1, "", gave_up("a@x.example", why=why))
    assert len(record["connections"]) == 4  # two in the first pass, two in round 1
    assert SHORTEST_FIRST_WAIT <= result["end"] - result["start"] < FIRST_ROUND_WAIT + 5
    assert waits_checked(logged(result["syslog"])) == [syslog_line(LOG_WARNING, result["pid"], deferred("a@x.example", why)),
                                        syslog_line(LOG_ERR, result["pid"], "gave up on a@x.example: " + why)]


def test_host_without_a_domain_passes_a_strict_postfix(world):
    # Postfix with smtpd_helo_required and reject_invalid_helo_hostname, reject_non_fqdn_helo_hostname: it
    # refuses "helo web17" with 504; the address literal passes. Postfix relays the mail to the sink.
    result, record = world.run(SERVER_LINE + "MAIL ADDRESS: ops@example.net\n", "65793", server="postfix",
                               hosts="bare")
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    [mail] = record["mails"]
    assert mail["rcpt_tos"] == ["ops@example.net"]
    assert mail["data"].startswith("Received: from [127.0.0.1] (localhost [127.0.0.1])\r\n")  # the HELO name
    assert re.search(r"\r\nMessage-ID: <\d+\.\d+\.1\.[0-9a-f]{16}@\[127\.0\.0\.1\]>\r\n", mail["data"])
    assert "reject" not in result["postfix_log"]


def test_silent_dns_server_costs_the_name_look_up_s_deadline_once(world):
    # The host's name is not in /etc/hosts, and the DNS server never answers: the resolver alone would take
    # 10 s and more for each look-up. The run looks the name up once, for at most 5 s.
    result, record = world.run(THREE, "test", hosts="silentdns")
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert [m["helo"] for m in record["mails"]] == ["[127.0.0.1]"] * 3
    assert result["end"] - result["start"] < 9


@pytest.mark.parametrize("services", ["absent", "smtp2525"])
def test_services_database(world, services):
    # Without /etc/services the program takes port 25; an smtp entry still wins.
    result, record = world.run(TWO, "test", services=services)
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert [m["rcpt_tos"] for m in record["mails"]] == [["a@x.example"], ["b@x.example"]]


def test_closed_standard_descriptors(world):
    # Started with 0, 1 and 2 closed: the given-up line must not land in the syslog socket.
    result, record = world.run(TWO, "65793", server="hostile:garbage", closefds=True)
    assert result["status"] == 1
    assert record["accepted"] == ["b@x.example"]
    assert logged(result["syslog"]) == [
        syslog_line(LOG_ERR, result["pid"], 'gave up on a@x.example: server replied "??[2J garbage "'),
        syslog_line(LOG_INFO, result["pid"], 'delivered to b@x.example: server replied "250 queued"'),
    ]


def test_address_file_of_mode_0600_under_the_unit_s_settings(world):
    # The unit runs the program as root without any capability and with no new privileges: it still reads
    # an /etc/mail_addr that is root's with mode 0600.
    result, record = world.run(TWO, "test", setpriv=True)
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert [m["rcpt_tos"] for m in record["mails"]] == [["a@x.example"], ["b@x.example"]]


def test_delivery_logged_with_the_relay_s_queue_id(world):
    result, record = world.run(TWO, "test")
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert [m["queue_id"] for m in record["mails"]] == ["E2E0001", "E2E0002"]
    assert logged(result["syslog"]) == [
        syslog_line(LOG_INFO, result["pid"], 'delivered to a@x.example: server replied "250 2.0.0 Ok: queued as E2E0001"'),
        syslog_line(LOG_INFO, result["pid"], 'delivered to b@x.example: server replied "250 2.0.0 Ok: queued as E2E0002"'),
    ]


@pytest.mark.parametrize("syslog", [
    pytest.param("none", id="no-syslog-socket"),
    pytest.param("full", id="syslog-queue-full"),
])
def test_syslog_never_holds_the_run(world, syslog):
    # A daemon that stopped reading: the C library's syslog() would block here for ever.
    result, record = world.run(TWO, "test", syslog=syslog)
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert [m["rcpt_tos"] for m in record["mails"]] == [["a@x.example"], ["b@x.example"]]


def test_a_run_starts_one_process_the_address_command(world):
    # The host's name and the relay's are looked up in threads of the run: the address command's shell is its only
    # child, and the command's output is read once, as before.
    result, record = world.run(RELAY + MAIL_TWO, "65793", strace=True)
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    lines = result["strace"].splitlines()
    program = lines[0].split()[0]  # the first line is the program's own execve
    created = [l for l in lines if l.split()[0] == program and re.search(r"\b(clone3?|v?fork)\(", l)]
    assert len([l for l in created if "CLONE_THREAD" not in l]) == 1, created
    assert len([l for l in created if "CLONE_THREAD" in l]) >= 2, "the host's name and the relay's, each a thread"
    assert len({re.search(r"  (\S+) The Fan", m["data"]).group(1) for m in record["mails"]}) == 1


@pytest.mark.parametrize("argument,stdout", [
    pytest.param("-h", r"Usage: EmailAlert CODE\n(.+\n)+", id="short-help"),
    pytest.param("--help", r"Usage: EmailAlert CODE\n(.+\n)+", id="long-help"),
    pytest.param("--version", r"EmailAlert \d+\.\d+\.\d+\nTLS: (OpenSSL \d[^\n]*|none)\n", id="version"),
])
def test_help_and_version_run_nothing_else(world, argument, stdout):
    result, record = world.run(TWO, argument, strace=True)
    assert (result["status"], result["stderr"]) == (0, "")
    assert re.fullmatch(stdout, result["stdout"])
    trace = result["strace"]
    assert len(re.findall(r"execve\(", trace)) == 1, "the address command is not run"
    assert "/etc/mail_addr" not in trace
    assert "connect(" not in trace
    assert record["connections"] == [] and result["syslog"] == []


def test_help_like_words_of_one_dash_still_select_cpu2(world):
    result, record = world.run(SERVER_LINE + "MAIL ADDRESS: ops@example.net\n", "-helpme")
    assert result["status"] == 0
    assert check_alert_time(body_of(record["connections"][0]), result).group(8) == "CPU2"


def test_a_mistyped_option_pages_nobody(world):
    result, record = world.run(SERVER_LINE + "MAIL ADDRESS: ops@example.net\n", "--chek", strace=True)
    assert (result["status"], result["stdout"]) == (255, "")
    assert result["stderr"] == ("EmailAlert: no such option --chek\n"
                                "Usage: EmailAlert CODE | test | --check | --help | --version\n")
    assert "connect(" not in result["strace"] and "/etc/mail_addr" not in result["strace"]
    assert record["connections"] == []


# 200 runs at once against a syslog daemon that is busy for 40 ms after every 25 lines: a line the socket does
# not take at once waits for it (100 ms in a run at most), and every delivered line arrives.
def test_a_burst_of_runs_loses_no_syslog_line_to_a_busy_daemon(world):
    result, record = world.run(SERVER_LINE + "MAIL ADDRESS: a@x.example\n", "test", copies=200, syslog="slow")
    assert [r["status"] for r in result["runs"]] == [0] * 200
    delivered = [line for line in result["syslog"] if "delivered to a@x.example" in line]
    assert len(delivered) == 200


def test_burst_of_fifty_runs(world):
    recipients = ["a@x.example", "b@x.example", "c@x.example"]
    content = SERVER_LINE + "".join(f"MAIL ADDRESS: {r}\n" for r in recipients)
    result, record = world.run(content, "65793", copies=50)
    assert [r["status"] for r in result["runs"]] == [0] * 50
    assert all(r["stderr"] == "" and r["stdout"] == "" for r in result["runs"])
    assert record["refused"] == []  # every Date and Message-ID passed the strict checks; no ID came twice
    # Every mail exactly once: three per run, one for each recipient.
    runs = Counter()
    for mail in record["mails"]:
        [to] = mail["rcpt_tos"]
        pid = re.search(r"\r\nMessage-ID: <\d+\.(\d+)\.\d+\.[0-9a-f]{16}@", mail["data"]).group(1)
        runs[(int(pid), to)] += 1
    assert runs == Counter({(r["pid"], to): 1 for r in result["runs"] for to in recipients})


ONE = SERVER_LINE + "MAIL ADDRESS: a@x.example\n"
STOPPED = "stopped before a further attempt"


@pytest.mark.rounds
def test_mail_without_a_reply_to_its_dot_line_is_sent_three_times(world):
    # The relay takes every mail whole and drops the connection before its reply: it may have queued each
    # copy. The first pass sends two, round 1 one more, all the same mail; then it is given up.
    result, record = world.run(ONE, "test", server="hostile:drop_after_dot")
    why = ("no reply to the end of the mail (connection closed or timed out); "
           "sent 3 times without a reply, so not again: the relay may have it")
    assert (result["status"], result["stdout"], result["stderr"]) == (1, "", gave_up("a@x.example", why=why))
    assert len(record["connections"]) == 3
    assert len({STAMP_LINES.search(c).group(0) for c in record["connections"]}) == 1, "one Date and Message-ID"
    assert result["end"] - result["start"] >= SHORTEST_FIRST_WAIT


# A stop ends the run within a second wherever it waits, and names every recipient not yet delivered.
@pytest.mark.parametrize("content,settings,stderr", [
    pytest.param(ONE, {"server": "hostile:busy_then_stall", "stop": {"file": "stalled", "after": 1.0}},
                 gave_up("a@x.example", why=STOPPED), id="round-s-stalled-greeting", marks=pytest.mark.rounds),
    pytest.param(TWO, {"server": "hostile:stall", "stop": {"file": "stalled", "after": 1.0}},
                 gave_up("a@x.example", "b@x.example", why=STOPPED), id="first-pass-stalled-greeting"),
    pytest.param(TWO, {"hosts": "silentdns", "stop": {"after": 2.0}},
                 gave_up("a@x.example", "b@x.example", why=STOPPED), id="host-name-look-up"),
])
def test_stop_ends_the_run_within_a_second(world, content, settings, stderr):
    result, record = world.run(content, "test", **settings)
    assert (result["status"], result["stdout"], result["stderr"]) == (1, "", stderr)
    assert result["end"] - result["stopped"] < 2, "1 s, and 1 s more for a loaded machine"
    assert result["leftover"] == [], "the look-up's child is killed and reaped"
    assert record.get("accepted", []) == [] and record.get("mails", []) == []
    given_up = [STOPPED_LAST.sub(r"\1", l) for l in logged(result["syslog"]) if f"<{LOG_MAIL | LOG_ERR}>" in l]
    assert given_up == [syslog_line(LOG_ERR, result["pid"], line[len("EmailAlert: "):]) for line in stderr.splitlines()]


@pytest.mark.rounds
def test_a_stop_signal_the_caller_ignored_stays_ignored(world):
    # As under nohup: SIGHUP ignored from the start. One during the wait changes nothing.
    result, record = world.run(ONE, "test", server="hostile:greet421", ignore=["SIGHUP"],
                               stop={"deferrals": 1, "signal": "SIGHUP"})
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert record["accepted"] == ["a@x.example"]
    assert len(record["connections"]) == 3  # the first pass's two, round 1's one


def test_out_of_descriptors_is_temporary(world):
    # Standard input, output, error and the address file take all four descriptors: socket() fails with
    # EMFILE. The mail waits for a round (the stop then names it) instead of being given up at once.
    result, record = world.run(ONE, "test", nofile=4, stop={"after": 3.0})
    # perror's words are the C library's: glibc's "Too many open files", musl's "No file descriptors available".
    assert (result["status"], result["stdout"]) == (1, "")
    assert re.fullmatch(r"(socket: [A-Za-z ]+\n){2}" + re.escape(gave_up("a@x.example", why=STOPPED)),
                        STOPPED_LAST.sub(r"\1", result["stderr"]))
    assert "; the last: no socket: " in result["stderr"], "the stop names what it cut short"
    assert record["mails"] == []


def test_host_name_with_a_line_end_never_reaches_the_wire(world):
    result, record = world.run(TWO, "test", hosts="crlf")
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert [m["helo"] for m in record["mails"]] == ["[127.0.0.1]"] * 2
    for conn in record["connections"]:
        assert conn.startswith("helo [127.0.0.1]\r\n") and "\nrset" not in conn
    for mail in record["mails"]:
        assert re.search(r"\r\nMessage-ID: <\d+\.\d+\.\d\.[0-9a-f]{16}@\[127\.0\.0\.1\]>\r\n", mail["data"])


@pytest.mark.parametrize("journal", ["stderr", "other"])
def test_journal_gets_each_line_once(world, journal):
    # systemd's JOURNAL_STREAM names standard error: each line there carries its priority, and syslog does
    # not get it as well. Naming any other stream changes nothing.
    result, record = world.run(TWO, "65793", server="hostile:garbage", journal=journal)
    line = 'EmailAlert: gave up on a@x.example: server replied "??[2J garbage "\n'
    assert (result["status"], result["stdout"]) == (1, "")
    # The journal names the program itself: its line carries no label of its own.
    assert result["stderr"] == ("<3>" + line[len("EmailAlert: "):] if journal == "stderr" else line)
    delivered = syslog_line(LOG_INFO, result["pid"], 'delivered to b@x.example: server replied "250 queued"')
    given_up = syslog_line(LOG_ERR, result["pid"], line[len("EmailAlert: "):].rstrip("\n"))
    assert logged(result["syslog"]) == ([delivered] if journal == "stderr" else [given_up, delivered])


@pytest.mark.rounds
def test_no_round_begins_after_the_deadline_even_after_sigstop(world):
    # The 15 s build, stopped from 2 s to 17 s: round 1 was due 5 to 10 s in; when the run goes on, its
    # deadline has passed, and the recipient is given up with its last reason instead.
    binary = deadline_build()
    result, record = world.run(ONE, "test", server="hostile:always421", binary=binary, chroot=False,
                               sigstop=[2, 17])
    why = 'server replied "421 hostile.e2e.example busy"'
    assert (result["status"], result["stdout"], result["stderr"]) == (1, "", gave_up("a@x.example", why=why))
    assert len(record["connections"]) == 2, "the first pass only"
    assert result["end"] - result["start"] < 20


@pytest.mark.rounds
def test_round_spares_a_relay_that_refuses_connections(world):
    # Nothing listens. The first pass tries all five recipients, four connections each; round 1 tries the
    # first alone, and the other four wait for round 2 (the stop comes during that wait).
    five = SERVER_LINE + "".join(f"MAIL ADDRESS: {r}@x.example\n" for r in "abcde")
    result, record = world.run(five, "test", server="none", strace=True, stop={"deferrals": 10})
    assert result["status"] == 1
    connects = re.findall(r'connect\(\d+, \{sa_family=AF_INET, sin_port=htons\(25\)', result["strace"])
    assert len(connects) == 5 * 4 + 4
    warnings = [l for l in logged(result["syslog"]) if l.startswith(f"<{LOG_MAIL | LOG_WARNING}>")]
    assert len(warnings) == 10  # each recipient before round 1 and before round 2


def test_every_recipient_read_once_under_valgrind(world):
    # Under valgrind the C library's exit handlers run in every process, the host-name look-up's child
    # too: had the child shared the address file's stream, it would move the offset back, and the run
    # would read a recipient twice. The plain build of the rounds' cases serves (the sanitizers' builds
    # cannot run under valgrind).
    binary = deadline_build()
    result, record = world.run(THREE, "test", binary=binary, chroot=False,
                               launcher=["valgrind", "-q", "--trace-children=no", "--error-exitcode=99"])
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert [m["rcpt_tos"] for m in record["mails"]] == [["a@x.example"], ["b@x.example"], ["c@x.example"]]


# The relay by its host name (the namespace's /etc/hosts) or its IPv6 address. A name looked up anew for
# each pass; one that does not exist is a permanent failure.
@pytest.mark.parametrize("server,listen,status,stderr", [
    pytest.param("localhost", ["127.0.0.1"], 0, "", id="localhost"),
    pytest.param("relay.e2e.example", ["127.0.0.1"], 0, "", id="name-from-etc-hosts"),
    pytest.param("::1", ["::1"], 0, "", id="ipv6-address"),
    pytest.param("[::1]", ["::1"], 0, "", id="ipv6-address-in-brackets"),
    pytest.param("relay6.e2e.example", ["::1"], 0, "", id="name-whose-only-address-is-ipv6"),
    pytest.param("mail.example.net", ["127.0.0.1"], 1,
                 gave_up("a@x.example", "b@x.example", why="the relay's name mail.example.net does not exist"),
                 id="name-that-does-not-exist"),
])
def test_relay_by_name_or_ipv6_address(world, server, listen, status, stderr):
    # A DNS server answers for the names the hosts file lacks: no such name, for the C library's
    # resolver (glibc's through nsswitch, musl's of its own) alike.
    result, record = world.run(f"SMTP: {server}\n" + TWO[len(SERVER_LINE):], "test", sink={"listen": listen},
                               hosts="nxdns")
    assert (result["status"], result["stdout"], result["stderr"]) == (status, "", stderr)
    if status == 0:
        assert [m["rcpt_tos"] for m in record["mails"]] == [["a@x.example"], ["b@x.example"]]
        assert [m["helo"] for m in record["mails"]] == ["alerthost.e2e.example"] * 2
    else:
        assert record["connections"] == []


# TLS and a login, against aiosmtpd with the test CA's certificates. The relay is relay.e2e.example (SNI and
# the name checked) unless a case names its address. A certificate that fails is a temporary failure: the
# mail waits for a round (the stop then names it); a refused login is permanent.
PASSWORD = "s3cret pass"
AUTH = {"user": "ops", "password": PASSWORD}
RELAY = "SMTP: relay.e2e.example\n"
MAIL_TWO = "MAIL ADDRESS: a@x.example\nMAIL ADDRESS: b@x.example\n"
LOGIN = f"SMTP LOGIN: ops\nSMTP PASSWORD: {PASSWORD}\n"
DEFERRED_THEN_STOPPED = "deferred"


def tls_case(lines, sink, expect, why=None, mechanism=None, server=RELAY, mode=None, settings=None):
    return dict(lines=lines, sink=sink, expect=expect, why=why, mechanism=mechanism, server=server, mode=mode,
                settings=settings or {})


TLS_CASES = {
    "starttls": tls_case("SMTP TLS: starttls\n", {"tls": "starttls"}, 0),
    "starttls-to-an-address": tls_case("SMTP TLS: starttls\n", {"tls": "starttls"}, 0, server=SERVER_LINE),
    "starttls-to-ipv6": tls_case("SMTP TLS: starttls\n", {"tls": "starttls", "listen": ["::1"]}, 0,
                                 server="SMTP: [::1]\n"),
    # An IPv4 address in a form inet_aton reads is checked against the certificate as the address it names.
    "starttls-to-an-address-in-short-form": tls_case("SMTP TLS: starttls\n", {"tls": "starttls"}, 0,
                                                     server="SMTP: 127.1\n"),
    # A settings line is judged whole, not by its first 59 characters: before, this one was skipped, and the
    # mail went in clear to a relay that offers STARTTLS without requiring it.
    "settings-line-behind-55-blanks": tls_case("SMTP" + " " * 55 + "TLS: starttls\n", {"tls": "offered"}, 0),
    "implicit-tls": tls_case("SMTP TLS: tls\nSMTP PORT: 25\n", {"tls": "implicit"}, 0),
    "implicit-tls-on-465": tls_case("SMTP TLS: tls\n", {"tls": "implicit", "port": 465}, 0),
    "auth-plain": tls_case("SMTP TLS: starttls\n" + LOGIN, {"tls": "starttls", "auth": AUTH}, 0,
                           mechanism="PLAIN", mode=0o600),
    "auth-login": tls_case("SMTP TLS: starttls\n" + LOGIN,
                           {"tls": "starttls", "auth": dict(AUTH, mechanisms=["LOGIN"])}, 0, mechanism="LOGIN",
                           mode=0o600),
    "wrong-name": tls_case("SMTP TLS: starttls\n", {"tls": "starttls", "cert_name": "wrongname"},
                           DEFERRED_THEN_STOPPED,
                          "certificate verify failed: hostname mismatch (relay.e2e.example): the certificate names "
                          "other.e2e.example: name the relay as it does, or pin it with SMTP CERT SHA256"),
    "expired": tls_case("SMTP TLS: starttls\n", {"tls": "starttls", "cert_name": "expired"}, DEFERRED_THEN_STOPPED,
                        "certificate verify failed: certificate has expired (relay.e2e.example)"),
    "unknown-ca": tls_case("SMTP TLS: starttls\n", {"tls": "starttls", "cert_name": "unknown"},
                           DEFERRED_THEN_STOPPED,
                           "certificate verify failed: unable to get local issuer certificate (relay.e2e.example)"),
    # Every build checks at OpenSSL's level 2, the static program's OpenSSL built from source too.
    "key-of-1024-bits": tls_case("SMTP TLS: starttls\n", {"tls": "starttls", "cert_name": "weak", "weak": True},
                                 DEFERRED_THEN_STOPPED,
                                 "certificate verify failed: EE certificate key too weak (relay.e2e.example)"),
    "pin-that-matches": tls_case("SMTP TLS: starttls\nSMTP CERT SHA256: {pin:unknown}\n",
                                 {"tls": "starttls", "cert_name": "unknown"}, 0),
    "pin-that-does-not": tls_case("SMTP TLS: starttls\nSMTP CERT SHA256: {pin:wrongname}\n",
                                  {"tls": "starttls", "cert_name": "unknown"}, DEFERRED_THEN_STOPPED,
                                  "certificate verify failed: not the one of SMTP CERT SHA256 (relay.e2e.example)"),
    "no-starttls-offered": tls_case("SMTP TLS: starttls\n", {}, DEFERRED_THEN_STOPPED, "the relay offers no STARTTLS"),
    "login-refused": tls_case("SMTP TLS: starttls\nSMTP LOGIN: ops\nSMTP PASSWORD: wrong\n",
                              {"tls": "starttls", "auth": AUTH}, 1,
                              'server replied "535 5.7.8 Authentication credentials invalid"', mode=0o600),
    "password-in-a-file-others-read": tls_case(
        "SMTP TLS: starttls\n" + LOGIN, {"tls": "starttls", "auth": AUTH}, 255,
        "/etc/mail_addr holds SMTP PASSWORD and others may read or write it: chmod 600 /etc/mail_addr",
        mode=0o644),
}


@pytest.mark.parametrize("name", list(TLS_CASES))
def test_tls_and_login(world, certs, name):
    c = TLS_CASES[name]
    sink = dict(c["sink"])
    if "tls" in sink:
        cert = sink.pop("cert_name", "relay")
        sink.update(cert=str(certs / f"{cert}.pem"), key=str(certs / ("weak.key" if cert == "weak" else "relay.key")))
    lines = re.sub(r"\{pin:(\w+)\}", lambda m: certmaker.sha256(certs / f"{m.group(1)}.pem"), c["lines"])
    content = c["server"] + lines + f"SMTP CA FILE: {certs / 'ca.pem'}\n" + MAIL_TWO
    stop = {"deferrals": 2} if c["expect"] == DEFERRED_THEN_STOPPED else 0
    result, record = world.run(content, "test", sink=sink, stop=stop, file_mode=c["mode"], hosts="named",
                               root_files=[certs / "ca.pem"])
    everything = result["stdout"] + result["stderr"] + "".join(result["syslog"])
    assert PASSWORD not in everything and "wrong\n" not in everything, "the password is never shown"
    binary = os.environ["EMAILALERT_BIN"]
    if not speaks_tls(binary):
        # A build without TLS refuses the setting, before any connection.
        assert (result["status"], record["connections"]) == (255, [])
        # (In a root of its own, the CA file of the case is not there: that is refused first.)
        assert "which this build of the program does not speak" in result["stdout"] or \
            "cannot be read" in result["stdout"] or c["expect"] == 255, result["stdout"]
        return
    if c["expect"] == 0:
        assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
        assert [m["rcpt_tos"] for m in record["mails"]] == [["a@x.example"], ["b@x.example"]]
        assert all(m["tls"] for m in record["mails"])
        assert [m["auth"] for m in record["mails"]] == [c["mechanism"]] * 2
        assert [m["helo"] for m in record["mails"]] == ["alerthost.e2e.example"] * 2
    elif c["expect"] == DEFERRED_THEN_STOPPED:
        assert (result["status"], result["stdout"]) == (1, "")
        assert result["stderr"] == gave_up("a@x.example", "b@x.example", why=STOPPED)
        warnings = [l for l in logged(result["syslog"]) if l.startswith(f"<{LOG_MAIL | LOG_WARNING}>")]
        assert [w.split(": ", 2)[2].rsplit(";", 1)[0] for w in warnings] == [c["why"]] * 2
        assert record["mails"] == []
        if name == "no-starttls-offered":  # nothing in clear after EHLO
            assert record["connections"] == ["ehlo alerthost.e2e.example\r\n"] * 4
    elif c["expect"] == 1:  # a refused login: tried once in the run, everyone given up with its reply, no round
        assert (result["status"], result["stdout"]) == (1, "")
        assert result["stderr"] == gave_up("a@x.example", "b@x.example", why=c["why"])
        assert len(record["connections"]) == 1
    else:
        assert (result["status"], result["stdout"], record["connections"]) == (255, c["why"] + "\n", [])


def test_tls_without_trusted_certificates_is_refused(world):
    # The namespace's /etc has no /etc/ssl: TLS without SMTP CA FILE or SMTP CERT SHA256 cannot check anything.
    result, record = world.run(RELAY + "SMTP TLS: starttls\n" + MAIL_TWO, "test")
    assert (result["status"], record["connections"]) == (255, [])
    if speaks_tls(os.environ["EMAILALERT_BIN"]):
        assert result["stdout"].startswith("/etc/mail_addr asks for TLS, but no trusted certificates were found")


def hashed(folder, *pems):
    """A hashed certificate directory of these CA files, as update-ca-certificates makes /etc/ssl/certs."""
    folder.mkdir()
    for pem in pems:
        shutil.copy2(pem, folder / pem.name)
    subprocess.run(["openssl", "rehash", str(folder)], check=True, capture_output=True)
    return folder


# Without SMTP CA FILE, the system's trusted certificates as each distribution keeps them: its hashed directory
# first, where only the issuer a chain needs is read, else its bundle. Each /etc holds the test CA there alone.
@pytest.mark.parametrize("layout", ["debian-hashed", "debian-bundle", "rhel-hashed", "rhel-bundle", "suse-bundle"])
def test_tls_trusts_the_systems_certificates_where_it_keeps_them(world, certs, tmp_path, layout):
    if not speaks_tls(os.environ["EMAILALERT_BIN"]):
        pytest.skip("TLS")
    ca = certs / "ca.pem"
    files = {"debian-hashed": lambda: {"ssl/certs": hashed(tmp_path / "d", ca)},
             "debian-bundle": lambda: {"ssl/certs/ca-certificates.crt": ca},
             "rhel-hashed": lambda: {"pki/ca-trust/extracted/pem/directory-hash": hashed(tmp_path / "d", ca)},
             "rhel-bundle": lambda: {"pki/tls/certs/ca-bundle.crt": ca},
             "suse-bundle": lambda: {"ssl/ca-bundle.pem": ca}}[layout]()
    sink = {"cert": str(certs / "relay.pem"), "key": str(certs / "relay.key"), "tls": "starttls"}
    result, record = world.run(RELAY + "SMTP TLS: starttls\n" + MAIL_TWO, "test", sink=sink,
                               etc_files={k: str(v) for k, v in files.items()})
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert len(record["mails"]) == 2


def test_a_hashed_directory_is_trusted_before_the_bundle(world, certs, tmp_path):
    # /etc/ssl/certs hashed with another CA only, the bundle beside it with the relay's: the directory is the
    # system's trust, and the relay's certificate fails it, as the TLS library's own default would.
    if not speaks_tls(os.environ["EMAILALERT_BIN"]):
        pytest.skip("TLS")
    certs_dir = hashed(tmp_path / "d", certs / "other-ca.pem")
    shutil.copy2(certs / "ca.pem", certs_dir / "ca-certificates.crt")
    sink = {"cert": str(certs / "relay.pem"), "key": str(certs / "relay.key"), "tls": "starttls"}
    result, record = world.run(RELAY + "SMTP TLS: starttls\n" + MAIL_TWO, "--check", sink=sink,
                               etc_files={"ssl/certs": str(certs_dir)})
    assert result["status"] == 2, result["stdout"]
    assert "certificate verify failed" in result["stdout"]
    assert record["mails"] == []


def test_a_ca_file_is_read_once(world, certs):
    # The settings' check reads the bundle whole, and the session trusts what it read.
    if not speaks_tls(os.environ["EMAILALERT_BIN"]):
        pytest.skip("TLS")
    ca = certs / "ca.pem"
    sink = {"cert": str(certs / "relay.pem"), "key": str(certs / "relay.key"), "tls": "starttls"}
    result, record = world.run(RELAY + "SMTP TLS: starttls\n" + f"SMTP CA FILE: {ca}\n" + MAIL_TWO, "test",
                               sink=sink, strace=True, root_files=[ca])
    assert (result["status"], len(record["mails"])) == (0, 2), result["stderr"]
    opened = [l for l in result["strace"].splitlines() if f'"{ca}"' in l and "open" in l]
    assert len(opened) == 1, opened


def test_host_without_a_domain_greets_an_ipv6_relay_with_an_ipv6_literal(world):
    result, record = world.run("SMTP: ::1\n" + TWO[len(SERVER_LINE):], "test", sink={"listen": ["::1"]},
                               hosts="bare")
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert [m["helo"] for m in record["mails"]] == ["[IPv6:::1]"] * 2
    for mail in record["mails"]:
        assert re.search(r"\r\nMessage-ID: <\d+\.\d+\.\d\.[0-9a-f]{16}@\[IPv6:::1\]>\r\n", mail["data"])


@pytest.mark.parametrize("mechanisms,used", [("PLAIN,LOGIN", "PLAIN"), ("LOGIN", "LOGIN")])
def test_login_through_a_hardened_postfix(world, certs, mechanisms, used):
    # Postfix with smtpd_tls_security_level = encrypt and smtpd_tls_auth_only = yes, Cyrus SASL from a sasldb:
    # STARTTLS, then AUTH with the mechanism offered, then the mail, which Postfix relays to the sink.
    sink = {"auth": AUTH, "cert": str(certs / "relay.pem"), "key": str(certs / "relay.key")}
    content = RELAY + "SMTP TLS: starttls\n" + LOGIN + f"SMTP CA FILE: {certs / 'ca.pem'}\n" + MAIL_TWO
    result, record = world.run(content, "test", server="postfix-tls:" + mechanisms, sink=sink, file_mode=0o600,
                               root_files=[certs / "ca.pem"])
    everything = result["stdout"] + result["stderr"] + "".join(result["syslog"]) + result["postfix_log"]
    assert PASSWORD not in everything
    if not speaks_tls(os.environ["EMAILALERT_BIN"]):
        assert (result["status"], record["mails"]) == (255, [])
        return
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", ""), result["postfix_log"][-2000:]
    assert sorted(m["rcpt_tos"][0] for m in record["mails"]) == ["a@x.example", "b@x.example"]
    assert len(re.findall(rf"sasl_method={used}, sasl_username=ops", result["postfix_log"])) == 2
    assert re.search(r"Anonymous TLS connection established|TLS connection established", result["postfix_log"])


CONNECT = re.compile(r"^\d+\s+(\d+\.\d+) connect\(\d+, \{sa_family=AF_INET6?, sin6?_port=htons\(25\), .*?"
                     r"(?:inet_pton\(AF_INET6, \"([^\"]+)\"|inet_addr\(\"([^\"]+)\"\))", re.M)


@pytest.mark.parametrize("recipients", [1, 5])
def test_a_name_whose_first_address_is_dead_is_raced(world, recipients):
    # relaydead.e2e.example: 2001:db8:2::25 first, whose SYNs go nowhere, then 127.0.0.1. The IPv4 connect
    # starts 250 ms after the first (RFC 8305), not after its 30 s deadline, and wins; the later recipients
    # try the address that lost last, and reach the relay at once.
    content = "SMTP: relaydead.e2e.example\n" + "".join(f"MAIL ADDRESS: r{i}@x.example\n" for i in range(recipients))
    result, record = world.run(content, "test", net="deadv6", strace="times")
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert len(record["mails"]) == recipients
    connects = [(float(m.group(1)), m.group(2) or m.group(3)) for m in CONNECT.finditer(result["strace"])]
    assert [a for _, a in connects] == ["2001:db8:2::25"] + ["127.0.0.1"] * recipients, connects
    assert connects[1][0] - connects[0][0] >= 0.24, "the next address waits its turn"
