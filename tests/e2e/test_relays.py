"""A second relay for when the first is down: which relay takes each mail,
what the operator is told, and files that name relays wrongly."""
import re

import pytest

from conftest import deadline_build
from test_e2e import (LOG_MAIL, LOG_WARNING, LOGIN, PASSWORD, STOPPED, SHIPPED_SHORTEST_FIRST_WAIT,
                      SHORTEST_FIRST_WAIT, gave_up, logged, speaks_tls)

TWO = "MAIL ADDRESS: a@x.example\nMAIL ADDRESS: b@x.example\n"
SECOND = "SMTP: 127.0.0.2\n"  # plain, on 25: the site's own relay
PLAIN_HELO = "helo alerthost.e2e.example\r\n"


def first_block(certs, server="SMTP: relay.e2e.example\n", password=PASSWORD):
    """The first relay as a provider's: STARTTLS and a login."""
    return (server + "SMTP TLS: starttls\n" + f"SMTP LOGIN: ops\nSMTP PASSWORD: {password}\n" +
            f"SMTP CA FILE: {certs / 'ca.pem'}\n")


def accepted(record):
    """The recipients of the mails a sink took, in order."""
    return [to for m in record.get("mails", []) for to in m["rcpt_tos"]]


def warnings(result):
    return [l.split(": ", 1)[1] for l in logged(result["syslog"]) if l.startswith(f"<{LOG_MAIL | LOG_WARNING}>")]


def tls_sink(certs, cert="relay", **more):
    return dict(cert=str(certs / f"{cert}.pem"), key=str(certs / "relay.key"), tls="starttls",
                auth={"user": "ops", "password": PASSWORD}, **more)


# The first relay fails in a way of its own; the second, with settings of its own, takes both mails within the
# pass. The first is tried for b again only where it did not take mail at all (refused, 421, no such name).
@pytest.mark.parametrize("case,server,password,hosts,first_connections,why", [
    pytest.param("refused", "none", PASSWORD, "named", None, "no connection could be made to relay.e2e.example",
                 id="refused"),
    pytest.param("421", "hostile:always421", PASSWORD, "named", 1, 'server replied "421 hostile.e2e.example busy"',
                 id="greeting-421"),
    pytest.param("mismatch", "sink", PASSWORD, "named", 2, "hostname mismatch", id="certificate-for-another-name"),
    pytest.param("535", "sink", "wrong password", "named", 1, "535", id="login-refused"),
    pytest.param("nxdomain", "none", PASSWORD, "nxdns", None, "the relay's name nosuch.e2e.example does not exist",
                 id="no-such-name"),
])
def test_second_relay_delivers_within_the_pass(world, certs, case, server, password, hosts, first_connections, why):
    if not speaks_tls(world_binary()):
        pytest.skip("the first relay speaks TLS")
    name = "nosuch.e2e.example" if case == "nxdomain" else "relay.e2e.example"
    content = first_block(certs, f"SMTP: {name}\n", password) + SECOND + TWO
    sink = tls_sink(certs, "wrongname" if case == "mismatch" else "relay") if server == "sink" else {}
    result, record = world.run(content, "test", server=server, sink=sink, hosts=hosts, second={},
                               file_mode=0o600, root_files=[certs / "ca.pem"])
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert accepted(result["second"]) == ["a@x.example", "b@x.example"]
    assert all(c.startswith(PLAIN_HELO) for c in result["second"]["connections"]), "the second's own settings"
    assert accepted(record) == [] and record.get("accepted", []) == []
    if first_connections is not None:
        assert len(record["connections"]) == first_connections
    assert result["end"] - result["start"] < SHIPPED_SHORTEST_FIRST_WAIT, "within the pass"
    said = warnings(result)
    assert len(said) == 1, said
    assert said[0].startswith(f"{name}: ") and said[0].endswith("; delivered through 127.0.0.2") and why in said[0]
    assert PASSWORD not in "".join(result["syslog"]) + result["stderr"]


# While another relay remains, the first hands the alert on within seconds however it fails to be ready: dropped SYNs
# at the fallback connect deadline (10 s), a relay that never greets or that stalls in the TLS handshake at the 20 s of
# that step, where the last relay to try would wait 60 s and 5 minutes. Found down, it is passed over by b.
@pytest.mark.parametrize("server,tls,bound,first_connections", [
    pytest.param("hostile:full_queue", False, 40, 0, id="drops-every-syn"),
    pytest.param("hostile:hold", False, 120, 1, id="never-greets"),
    pytest.param("hostile:tls_stall_in_handshake", True, 120, 1, id="stalls-in-the-handshake"),
])
def test_a_relay_slow_to_be_ready_hands_the_alert_on(world, certs, server, tls, bound, first_connections):
    if tls and not speaks_tls(world_binary()):
        pytest.skip("the first relay speaks TLS")
    first = first_block(certs) if tls else "SMTP: relay.e2e.example\n"
    result, record = world.run(first + SECOND + TWO, "test", server=server, sink=tls_sink(certs) if tls else {},
                               hosts="named", second={}, file_mode=0o600, root_files=[certs / "ca.pem"])
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert accepted(result["second"]) == ["a@x.example", "b@x.example"]
    assert len(record["connections"]) == first_connections
    assert result["end"] - result["start"] < bound, "the fallback deadline, not the last relay's"
    said = warnings(result)
    assert len(said) == 1 and said[0].endswith("; delivered through 127.0.0.2"), said


def world_binary():
    import os
    return os.environ["EMAILALERT_BIN"]


def test_a_permanent_refusal_of_the_mail_is_not_taken_elsewhere(world):
    # 550 at RCPT: the next relay would refuse it too, or bounce it later. b goes through the first.
    content = "SMTP: 127.0.0.1\n" + SECOND + TWO
    result, record = world.run(content, "test", sink={"reject": ["a@x.example"]}, second={})
    assert result["status"] == 1
    assert re.fullmatch(r'EmailAlert: gave up on a@x\.example: 127\.0\.0\.1: server replied "550 [^"]*"\n',
                        result["stderr"]), result["stderr"]
    assert accepted(record) == ["b@x.example"]
    assert result["second"]["connections"] == []
    assert warnings(result) == []


def test_a_down_first_relay_is_tried_for_the_first_recipient_only(world):
    content = "SMTP: 127.0.0.1\n" + SECOND + "".join(f"MAIL ADDRESS: r{i}@x.example\n" for i in range(5))
    result, _ = world.run(content, "test", server="none", second={}, strace=True)
    assert (result["status"], result["stderr"]) == (0, "")
    assert accepted(result["second"]) == [f"r{i}@x.example" for i in range(5)]
    connects = re.findall(r'connect\(\d+, \{sa_family=AF_INET, sin_port=htons\(25\), sin_addr=inet_addr\("([\d.]+)"\)',
                          result["strace"])
    # One attempt while the second relay remains, without a pause: the first recipient's alone.
    assert connects.count("127.0.0.1") == 1, "the first recipient's one connection attempt"
    assert connects.count("127.0.0.2") == 5


@pytest.mark.rounds
def test_no_reply_to_the_dot_line_bounds_the_copies_across_relays(world):
    # The first relay takes the mail whole and drops the connection: it may have it. The attempt ends there; the
    # second relay never gets a copy, and three transfers in all is the bound.
    content = "SMTP: 127.0.0.1\n" + SECOND + "MAIL ADDRESS: a@x.example\n"
    result, record = world.run(content, "test", server="hostile:drop_after_dot", second={})
    assert result["status"] == 1
    assert "sent 3 times without a reply, so not again" in result["stderr"]
    assert len(record["connections"]) + len(result["second"]["connections"]) == 3
    assert result["second"]["connections"] == []


@pytest.mark.rounds
def test_round_one_begins_with_the_first_relay_again(world):
    # The first relay comes up 6 s after the start, the second never does. The pass defers the mail through
    # both (two attempts, each one connection to the first, which the second follows, and two to the second, the
    # last, a second apart: 4 s); round 1, 5 to 10 s later, takes it through the first.
    content = "SMTP: 127.0.0.1\n" + SECOND + "MAIL ADDRESS: a@x.example\n"
    result, record = world.run(content, "test", server_delay=6)
    assert (result["status"], result["stderr"]) == (0, "")
    assert accepted(record) == ["a@x.example"]
    said = warnings(result)
    assert len(said) == 1, said
    assert re.fullmatch(r"deferred a@x\.example: 127\.0\.0\.1: no connection could be made to 127\.0\.0\.1 port 25: "
                        r"Connection refused; 127\.0\.0\.2: no connection could be made to 127\.0\.0\.2 port 25: "
                        r"Connection refused; tried last through 127\.0\.0\.2; next attempt in \d+ s", said[0]), said[0]


@pytest.mark.rounds
def test_both_relays_down_the_reason_names_both(world):
    content = "SMTP: 127.0.0.1\n" + SECOND + "MAIL ADDRESS: a@x.example\n"
    result, _ = world.run(content, "test", server="none", binary=deadline_build(), chroot=False, launcher=[])
    why = ("127.0.0.1: no connection could be made to 127.0.0.1 port 25: Connection refused; 127.0.0.2: no connection "
           "could be made to 127.0.0.2 port 25: Connection refused")
    assert (result["status"], result["stdout"], result["stderr"]) == (1, "", gave_up("a@x.example", why=why))
    assert result["end"] - result["start"] >= SHORTEST_FIRST_WAIT, "a round came"


@pytest.mark.parametrize("content,stdout", [
    pytest.param("SMTP: 127.0.0.1\nSMTP: 127.0.0.2\nSMTP: 127.0.0.3\nSMTP: 127.0.0.4\nMAIL ADDRESS: a@x.example\n",
                 "Line 4 of /etc/mail_addr begins relay 4: a file names at most 3 relays, the first and 2 to fall "
                 "back on\n", id="a-fourth-relay"),
    pytest.param("SMTP: 127.0.0.1\nMAIL ADDRESS: a@x.example\nSMTP: 127.0.0.2\nSMTP PASSWORD: pw\n",
                 "The relay 127.0.0.2 of line 3: /etc/mail_addr has SMTP PASSWORD on line 4 but no SMTP LOGIN: give "
                 "both, or neither\n", id="a-password-below-the-relay-without-its-login"),
    pytest.param("SMTP: 127.0.0.1\nSMTP LOGIN: ops\nSMTP: 127.0.0.2\nSMTP PASSWORD: pw\n",
                 "The relay 127.0.0.1 of line 1: /etc/mail_addr has SMTP LOGIN on line 2 but no SMTP PASSWORD: give "
                 "both, or neither\n", id="login-and-password-split-over-two-relays"),
    pytest.param("SMTP: 127.0.0.1\nSMTP TLS: off\nSMTP: 127.0.0.2\nSMTP TLS: off\nSMTP TLS: off\n",
                 "The relay 127.0.0.2 of line 3: Line 5 of /etc/mail_addr gives SMTP TLS a second time (first on "
                 "line 4): keep one\n",
                 id="a-key-twice-for-one-relay"),
    pytest.param("SMTP: 127.0.0.1\nsmtp: 127.0.0.2\n",
                 "Line 2 of /etc/mail_addr reads like a relay line but is none: a relay line begins with SMTP: in "
                 "capital letters, such as SMTP: smtp.example.com\n", id="a-relay-line-in-small-letters"),
    pytest.param("SMTP: 127.0.0.1\nSMTP: 127.0.0.2 SMTP PORT: 26\n",
                 "Line 2 of /etc/mail_addr holds a setting after the relay: give each setting a line of its own, "
                 "SMTP KEY: VALUE\n", id="a-setting-on-the-relay-line"),
    pytest.param("SMTP: 127.0.0.1\nSMTP: relay_2\n",
                 'Line 2 of /etc/mail_addr: the relay "relay_2" is not an address or a host name: it must be a '
                 "dotted IPv4 address such as 192.0.2.25, an IPv6 address such as 2001:db8::25, or a host name such "
                 "as smtp.example.com\n", id="a-relay-that-is-no-name"),
])
def test_relays_named_wrongly_stop_the_run(world, content, stdout):
    result, record = world.run(content, "test", second={})
    assert (result["status"], result["stdout"], result["stderr"]) == (255, stdout, "")
    assert record["connections"] == [] and result["second"]["connections"] == []
