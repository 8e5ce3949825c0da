"""The real program against a real SMTP server (aiosmtpd) on 127.0.0.1:25."""
import calendar
import re
import time

import pytest

SERVER_LINE = "SMTP: 127.0.0.1\n"
SENDER = "emailalert@localhost"
HELO = "helo alerthost.e2e.example\r\n"
NET0 = "192.0.2.10"
ALERT = re.compile(r"Alert: (\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)  (\S*) ?The Fan of (CPU[12]) had stoped")


def header(subject, to):
    return (f"X-Sender: {SENDER}\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n"
            f"To: {to}\r\nFrom: {SENDER}\r\nSubject: {subject}\r\nX-Mailer: <quillo>\r\n\r\n")


def wire(to, subject, body):
    """Every byte the client sends in one good dialogue."""
    return (HELO + f"mail from:<{SENDER}>\r\nrcpt to:<{to}>\r\ndata\r\n" + header(subject, to) + body +
            "\r\n.\r\nquit\r\n")


def body_of(connection):
    start = connection.index("X-Mailer: <quillo>\r\n\r\n") + len("X-Mailer: <quillo>\r\n\r\n")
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
    assert conn == wire("ops@example.net", "CPU Fan is damaged", body)
    m = check_alert_time(body, result)
    assert (m.group(7), m.group(8)) == (NET0, "CPU1")
    mail = record["mails"][0]
    assert mail["helo"] == "alerthost.e2e.example"
    assert (mail["mail_from"], mail["rcpt_tos"]) == (SENDER, ["ops@example.net"])
    assert mail["data"] == header("CPU Fan is damaged", "ops@example.net") + body + "\r\n"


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
        assert conn == wire("ops@example.net", "Address Test", "This mail only used to test if the address is right")
    else:
        assert conn == wire("ops@example.net", "CPU Fan is damaged", body)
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
])
def test_address_file(world, content, recipients):
    result, record = world.run(content, "test")
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    got = [c[c.index("rcpt to:<") + 9:c.index(">\r\ndata")] for c in record["connections"]]
    assert got == recipients
    assert [m["rcpt_tos"] for m in record["mails"]] == [[r] for r in recipients]


@pytest.mark.parametrize("content,stdout", [
    pytest.param(None, "Can not open special file\n", id="missing"),
    pytest.param("", "The is empty\n", id="empty"),
    pytest.param("SMTP:\nMAIL ADDRESS: a@x.example\n", "No SMTP server on the first line of /etc/mail_addr\n",
                 id="no-server"),
])
def test_configuration_failure(world, content, stdout):
    result, record = world.run(content, "65793")
    assert (result["status"], result["stdout"]) == (255, stdout)
    assert record["connections"] == []


@pytest.mark.parametrize("net", ["noaddress", "noifconfig"])
def test_no_machine_address(world, net):
    result, record = world.run(SERVER_LINE + "MAIL ADDRESS: ops@example.net\n", "65793", net=net)
    body = body_of(record["connections"][0])
    assert "   The Fan of CPU1" in body  # the two blanks of the text, then the one after the empty address
    assert check_alert_time(body, result).group(7) == ""


TWO = SERVER_LINE + "MAIL ADDRESS: a@x.example\nMAIL ADDRESS: b@x.example\n"


def gave_up(*recipients, why):
    return "".join(f"EmailAlert: gave up on {r}: {why}\n" for r in recipients)


@pytest.mark.parametrize("scenario,connections,accepted,stderr", [
    pytest.param("greet421", 3, ["b@x.example"],
                 gave_up("a@x.example", why='server replied "421 hostile.e2e.example busy"'), id="greeting-421"),
    pytest.param("multiline", 2, ["a@x.example", "b@x.example"], "", id="multi-line-replies"),
    pytest.param("dribble", 2, ["a@x.example", "b@x.example"], "", id="dribbled-replies"),
    pytest.param("long_line", 2, ["a@x.example", "b@x.example"], "", id="6000-character-reply-line"),
    pytest.param("reset_after_greeting", 3, ["b@x.example"],
                 gave_up("a@x.example", why="no reply from the server (connection closed or timed out)"),
                 id="reset-after-greeting"),
    pytest.param("close_after_354", 3, ["b@x.example"],
                 gave_up("a@x.example", why="no reply from the server (connection closed or timed out)"),
                 id="closed-after-354"),
    pytest.param("quit_close", 2, ["a@x.example", "b@x.example"], "", id="quit-answered-by-closing"),
    pytest.param("garbage", 3, ["b@x.example"], gave_up("a@x.example", why='server replied "??[2J garbage "'),
                 id="garbage-greeting"),
])
def test_hostile_server(world, scenario, connections, accepted, stderr):
    result, record = world.run(TWO, "65793", server="hostile:" + scenario)
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", stderr)
    assert len(record["connections"]) == connections
    assert record["accepted"] == accepted
    assert result["cpu"] < 2.0, "a reader that spins burns CPU while it waits"


def test_nothing_listening(world):
    result, record = world.run(TWO, "65793", server="none", strace=True)
    assert (result["status"], result["stdout"]) == (0, "")
    assert result["stderr"] == gave_up("a@x.example", "b@x.example", why="no connection could be made to 127.0.0.1")
    connects = re.findall(r'connect\(\d+, \{sa_family=AF_INET, sin_port=htons\(25\), sin_addr=inet_addr\("127\.0\.0\.1"\)',
                          result["strace"])
    assert len(connects) == 8  # four attempts for each recipient: two mails of two connections
