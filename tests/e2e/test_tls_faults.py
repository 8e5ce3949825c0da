"""The TLS path as unbreakable as the plain one: relays that close at any
point of a TLS dialogue, address files whose settings are near misses,
relays that echo the password, a refused login, the password's copies in
the running program, and a relay name whose IPv6 address cannot be used."""
import base64
import os
import re
import subprocess

import pytest

import certs as certmaker
from certs import speaks_tls
from test_e2e import LOG_MAIL, LOG_WARNING, LOGIN, MAIL_TWO, PASSWORD, RELAY, STOPPED, gave_up, logged


def tls_sink(certs, **more):
    return dict(cert=str(certs / "relay.pem"), key=str(certs / "relay.key"), **more)


def tls_file(certs, mode="starttls", extra="", server=RELAY):
    """An address file's server line and settings for the relay with the test CA's certificate."""
    port = "SMTP PORT: 25\n" if mode == "tls" else ""
    return server + f"SMTP TLS: {mode}\n" + port + extra + f"SMTP CA FILE: {certs / 'ca.pem'}\n"


def everything(result):
    return result["stdout"] + result["stderr"] + "".join(result["syslog"])


def tls_only(result, record):
    """A build without TLS refuses every TLS file before any connection; True
    when the case has nothing more to check."""
    if speaks_tls(os.environ["EMAILALERT_BIN"]):
        return False
    assert (result["status"], record["connections"]) == (255, [])
    return True


# The relay ends the connection (no close_notify) at each point of the dialogue. The first recipient's two
# attempts meet it: the mail is deferred with a reason, and the stop names it; the second recipient gets a good
# dialogue. Before, OpenSSL's write on the closed connection raised SIGPIPE: exit 141, nothing said.
# After the dot reply the mail is delivered: the QUIT that follows meets the close.
@pytest.mark.parametrize("scenario,mode,login", [
    pytest.param("tls_close_after_starttls", "starttls", False, id="after-the-220-to-starttls"),
    pytest.param("tls_close_after_ehlo", "starttls", False, id="after-the-ehlo-reply-over-tls"),
    pytest.param("tls_close_after_mail", "starttls", False, id="after-the-250-to-mail-from"),
    pytest.param("tls_close_after_354", "starttls", False, id="after-354"),
    pytest.param("tls_close_after_dot", "starttls", False, id="after-the-dot-reply"),
    pytest.param("tls_close_before_hello", "tls", False, id="tls-before-the-client-hello"),
    # RFC 3207 section 4.2: bytes in clear after the 220 to STARTTLS are no part of the session.
    pytest.param("tls_inject_after_starttls", "starttls", False, id="bytes-after-the-220-to-starttls"),
    # An EHLO reply that is cut, or longer than 50 lines, tells nothing of the offers: temporary, not "the
    # relay offers no AUTH PLAIN or LOGIN".
    pytest.param("tls_ehlo_cut", "starttls", True, id="ehlo-reply-cut"),
    pytest.param("tls_ehlo_60_lines", "starttls", True, id="ehlo-reply-of-60-lines-auth-last"),
])
def test_tls_relay_that_closes(world, certs, scenario, mode, login):
    delivered_anyway = scenario == "tls_close_after_dot"
    content = tls_file(certs, mode, LOGIN if login else "") + MAIL_TWO
    result, record = world.run(content, "test", server="hostile:" + scenario, sink=tls_sink(certs),
                               stop=0 if delivered_anyway else {"deferrals": 1}, file_mode=0o600,
                               root_files=[certs / "ca.pem"])
    if tls_only(result, record):
        return
    assert result["status"] != 141, "killed by SIGPIPE"
    if delivered_anyway:
        assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
        assert record["accepted"] == ["a@x.example", "b@x.example"]
        return
    assert (result["status"], result["stdout"], result["stderr"]) == (1, "", gave_up("a@x.example", why=STOPPED))
    assert record["accepted"] == ["b@x.example"]
    assert len(record["connections"]) == 3
    warnings = [l for l in logged(result["syslog"]) if l.startswith(f"<{LOG_MAIL | LOG_WARNING}>")]
    assert len(warnings) == 1
    reason = re.fullmatch(r".*: deferred a@x\.example: (.*); next attempt in \d+ s", warnings[0]).group(1)
    assert reason.strip() and "offers no AUTH" not in reason, reason
    if scenario == "tls_inject_after_starttls":
        assert reason == "the relay sent data after its STARTTLS reply"
        assert record["connections"][0].endswith("starttls\r\n"), "no handshake begun"


def der(certs, folder):
    out = folder / "ca.der"
    subprocess.run(["openssl", "x509", "-in", str(certs / "ca.pem"), "-outform", "DER", "-out", str(out)],
                   check=True)
    return out


NEAR = "reads like a setting but is none"
NO_CERTIFICATE = "holds no certificate in PEM form"


# Each stops the run before any connection, with 255 and one line that names the line: a NUL in a settings
# line (which once joined the next line to the value), a CA file that yields no certificate, a setting in a
# near form or after the server, trust without TLS. In the near forms the mail went in clear with exit 0.
@pytest.mark.parametrize("name,lines,says", [
    ("nul-in-the-password-line", b"SMTP TLS: starttls\nSMTP LOGIN: ops\nSMTP PASSWORD: s3cret pass\0junk\n",
     "Line 4 of /etc/mail_addr holds a NUL byte"),
    ("nul-in-the-pin-line", b"SMTP TLS: starttls\nSMTP CERT SHA256: {pin}\0\nSMTP CERT SHA256:\n",
     "Line 3 of /etc/mail_addr holds a NUL byte"),
    ("ca-file-empty", b"SMTP TLS: starttls\nSMTP CA FILE: {empty}\n", NO_CERTIFICATE),
    ("ca-file-der", b"SMTP TLS: starttls\nSMTP CA FILE: {der}\n", NO_CERTIFICATE),
    ("ca-file-a-key", b"SMTP TLS: starttls\nSMTP CA FILE: {key}\n", NO_CERTIFICATE),
    ("setting-in-small-letters", b"smtp tls: starttls\n", "Line 2 of /etc/mail_addr " + NEAR),
    ("setting-after-a-blank", b" SMTP TLS: starttls\n", "Line 2 of /etc/mail_addr " + NEAR),
    ("setting-with-an-underscore", b"SMTP_TLS: starttls\n", "Line 2 of /etc/mail_addr " + NEAR),
    ("setting-in-mixed-letters", b"Smtp Tls: starttls\n", "Line 2 of /etc/mail_addr " + NEAR),
    ("setting-on-the-server-line", None, "The first line of /etc/mail_addr holds a setting"),
    ("pin-without-tls", b"SMTP CERT SHA256: {pin}\n", "SMTP CERT SHA256 needs SMTP TLS: starttls or tls"),
    ("ca-file-without-tls", b"SMTP CA FILE: {ca}\n", "SMTP CA FILE needs SMTP TLS: starttls or tls"),
])
def test_settings_fault_stops_the_run(world, certs, name, lines, says):
    empty = world.folder / "empty.pem"
    empty.write_bytes(b"")
    files = {"pin": certmaker.sha256(certs / "relay.pem"), "empty": str(empty), "der": str(der(certs, world.folder)),
             "key": str(certs / "relay.key"), "ca": str(certs / "ca.pem")}
    if lines is None:
        content = b"SMTP: relay.e2e.example SMTP TLS: starttls\n"
    else:
        for key, value in files.items():
            lines = lines.replace(b"{" + key.encode() + b"}", value.encode())
        content = RELAY.encode() + lines
    content += MAIL_TWO.encode()
    result, record = world.run(content, "test", sink={"tls": "offered", **tls_sink(certs)}, file_mode=0o600,
                               root_files=[empty, world.folder / "ca.der", certs / "relay.key", certs / "ca.pem"])
    assert (result["status"], result["stderr"], record["connections"]) == (255, "", [])
    needs_tls = name.startswith("ca-file-")
    if speaks_tls(os.environ["EMAILALERT_BIN"]) or not needs_tls:
        assert says in result["stdout"], result["stdout"]
    assert "s3cret" not in everything(result)


def secret_forms(password):
    """The password as it is and as AUTH PLAIN and AUTH LOGIN send it."""
    return [password, base64.b64encode(b"\0ops\0" + password.encode()).decode(),
            base64.b64encode(password.encode()).decode()]


ECHOED_PASSWORD = "Tr0ub4dor&3-correct-horse-battery-staple"


# A relay that repeats the password in its reply, in whatever form: no run of 8 of its characters, in any of
# the forms, in any output. A refused login is given up at once; the dot reply's echo is delivered.
@pytest.mark.parametrize("scenario", ["tls_echo_raw", "tls_echo_base64", "tls_echo_split", "tls_echo_cut",
                                      "tls_echo_login", "tls_echo_dot"])
def test_a_password_the_relay_echoes_is_never_shown(world, certs, scenario):
    login = f"SMTP LOGIN: ops\nSMTP PASSWORD: {ECHOED_PASSWORD}\n"
    result, record = world.run(tls_file(certs, extra=login) + MAIL_TWO, "test", server="hostile:" + scenario,
                               sink=tls_sink(certs, password=ECHOED_PASSWORD), file_mode=0o600,
                               root_files=[certs / "ca.pem"])
    if tls_only(result, record):
        return
    shown = everything(result)
    for form in secret_forms(ECHOED_PASSWORD):
        for i in range(len(form) - 7):
            assert form[i:i + 8] not in shown, (form[i:i + 8], shown)
    assert "repeats the password, not shown" in shown
    assert result["status"] == (0 if scenario == "tls_echo_dot" else 1)


def test_a_refused_login_is_tried_once_in_the_run(world, certs):
    # Each failed login counts towards a provider's lockout: one login, then every recipient is given up
    # with its reply, and the dialogue ends with QUIT.
    content = tls_file(certs, extra=LOGIN) + MAIL_TWO + "MAIL ADDRESS: c@x.example\n"
    result, record = world.run(content, "test", server="hostile:tls_auth_refused", sink=tls_sink(certs),
                               file_mode=0o600, root_files=[certs / "ca.pem"])
    if tls_only(result, record):
        return
    why = 'server replied "535 5.7.8 Authentication credentials invalid"'
    assert (result["status"], result["stdout"]) == (1, "")
    assert result["stderr"] == gave_up("a@x.example", "b@x.example", "c@x.example", why=why)
    assert len(record["connections"]) == 1
    assert record["connections"][0].count("auth ") == 1
    assert record["connections"][0].endswith("quit\r\n")


def under_sanitizers(binary):
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def test_the_running_program_keeps_one_copy_of_the_password(world, certs):
    # Logged in, the program waits for the reply to MAIL FROM; meanwhile a core of it holds the password
    # once (its one buffer: no stdio buffer of the address file), and root without CAP_SYS_PTRACE cannot
    # read its memory's files: it is not dumpable.
    binary = os.environ["EMAILALERT_BIN"]
    if os.environ.get("EMAILALERT_LAUNCHER"):
        pytest.skip("gcore reads the launcher's memory, not the program's")
    result, record = world.run(tls_file(certs, extra=LOGIN) + MAIL_TWO, "test", server="hostile:tls_stall_after_auth",
                               sink=tls_sink(certs), file_mode=0o600, root_files=[certs / "ca.pem"],
                               stop={"file": "stalled", "after": 0.5, "probe": PASSWORD,
                                     "core": not under_sanitizers(binary)})
    if tls_only(result, record):
        return
    assert result["status"] == 1
    assert result["readable_without_ptrace"] == [False]
    if not under_sanitizers(binary):  # a core of the sanitizers' shadow memory would fill the disk
        assert result["core_copies"] == [1]
    else:
        assert result["core_copies"] == []


def test_an_ipv6_address_that_gets_no_socket_is_passed_over(world):
    # relay46.e2e.example has ::1 first, then 127.0.0.1; socket() refuses AF_INET6, as under a unit whose
    # RestrictAddressFamilies lacks it. The program goes on to the IPv4 address, and says nothing of it.
    result, record = world.run("SMTP: relay46.e2e.example\nMAIL ADDRESS: a@x.example\nMAIL ADDRESS: b@x.example\n",
                               "test", no_inet6=True)
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert [m["rcpt_tos"] for m in record["mails"]] == [["a@x.example"], ["b@x.example"]]


def test_sessions_end_with_close_notify_and_are_resumed(world, certs):
    # Each session ends with a close_notify, so OpenSSL keeps it, and the next connection of the run resumes
    # it. Postfix (smtpd_tls_loglevel = 1) names the digest of its signature only for a full handshake: a
    # resumed one has no certificate to sign for.
    sink = {"auth": {"user": "ops", "password": PASSWORD}, "cert": str(certs / "relay.pem"),
            "key": str(certs / "relay.key")}
    content = tls_file(certs, extra=LOGIN) + MAIL_TWO + "MAIL ADDRESS: c@x.example\n"
    result, record = world.run(content, "test", server="postfix-tls:PLAIN", sink=sink, file_mode=0o600,
                               root_files=[certs / "ca.pem"])
    if tls_only(result, record):
        return
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    established = [l for l in result["postfix_log"].splitlines() if "TLS connection established" in l]
    assert len(established) == 3
    assert ["server-digest" in l for l in established] == [True, False, False], established
    assert "unexpected eof" not in result["postfix_log"].lower()


def loads_openssl(binary):
    """Whether the build loads OpenSSL with dlopen (its .note.dlopen names libssl), rather than linking it."""
    notes = subprocess.run(["readelf", "--notes", binary], capture_output=True, text=True).stdout
    with open(binary, "rb") as f:
        return ".note.dlopen" in notes and b"libssl.so.3" in f.read()


def test_a_plain_run_maps_no_openssl(world):
    # During a stalled greeting of a plain run: no libssl in the program's memory map.
    result, record = world.run(RELAY + MAIL_TWO, "test", server="hostile:stall",
                               stop={"file": "stalled", "after": 0.2, "maps": True})
    assert result["status"] == 1
    assert result["maps_libssl"] == [False]


def test_tls_without_libssl_is_a_configuration_failure(world, certs):
    # The system's libssl.so.3 is an empty file: a build that loads it refuses the file, naming the library and
    # the package; a build that links OpenSSL does not need it.
    binary = os.environ["EMAILALERT_BIN"]
    result, record = world.run(tls_file(certs) + MAIL_TWO, "test", sink={"tls": "starttls", **tls_sink(certs)},
                               no_libssl=True, root_files=[certs / "ca.pem"])
    if tls_only(result, record):
        return
    if not loads_openssl(binary):
        assert (result["status"], result["stderr"]) == (0, "")
        return
    assert (result["status"], record["connections"]) == (255, [])
    assert "libssl.so.3 of OpenSSL 3, which cannot be loaded" in result["stdout"]
    assert "install libssl3" in result["stdout"]
