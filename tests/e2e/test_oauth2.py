"""XOAUTH2 with a token that the program gets itself: the identity endpoint
(idp.py) at login.microsoftonline.com and oauth2.googleapis.com checks every
request and each assertion's signature; the relay (the sink over STARTTLS)
takes only AUTH XOAUTH2 in two steps with a token that the endpoint issued."""
import json
import os
import re
import shutil

import pytest

import certs as certmaker
from certs import speaks_tls
from test_e2e import LOG_MAIL, LOG_WARNING, STOPPED, gave_up, logged

MAILBOX = "alerts@contoso.example"
TENANT = "contoso.onmicrosoft.com"
CLIENT_ID = "6e4f2a10-1b3c-4d5e-8f90-a1b2c3d4e5f6"
CLIENT_SECRET = "Q8x~f3Hs.Kd9_wP2vR7-mZ1nB4cL6yT0uJ5eA"
THREE = "MAIL ADDRESS: a@x.example\nMAIL ADDRESS: b@x.example\nMAIL ADDRESS: c@x.example\n"
TWO = "MAIL ADDRESS: a@x.example\nMAIL ADDRESS: b@x.example\n"
FILE_TOKEN = "ya29.file-token-" + "f" * 900
PROXY = "http://127.0.0.1:3128"


@pytest.fixture
def tls(certs):
    if not speaks_tls(os.environ["EMAILALERT_BIN"]):
        pytest.skip("a build without TLS refuses these files (test_e2e's TLS cases show it)")
    return certs


def idp(certs, **more):
    settings = dict(tenant=TENANT, client_id=CLIENT_ID, secret=CLIENT_SECRET, app_cert=str(certs / "app-cert.pem"),
                    google_key=str(certs / "google.json"), login=MAILBOX, cert=str(certs / "idp.pem"),
                    key=str(certs / "relay.key"))
    settings.update(more)
    return settings


def relay(certs, **more):
    return dict(cert=str(certs / "relay.pem"), key=str(certs / "relay.key"), tls="starttls",
                auth={"xoauth2": {"user": MAILBOX, **more}})


def source_lines(certs, source, folder=None):
    """The SMTP OAUTH2 lines of one token source."""
    if source == "microsoft-secret":
        return (f"SMTP OAUTH2: microsoft\nSMTP OAUTH2 TENANT: {TENANT}\nSMTP OAUTH2 CLIENT ID: {CLIENT_ID}\n"
                f"SMTP OAUTH2 CLIENT SECRET: {CLIENT_SECRET}\n")
    if source == "microsoft-cert":
        return (f"SMTP OAUTH2: microsoft\nSMTP OAUTH2 TENANT: {TENANT}\nSMTP OAUTH2 CLIENT ID: {CLIENT_ID}\n"
                f"SMTP OAUTH2 CLIENT CERT: {certs / 'app.pem'}\n")
    if source == "google":
        return f"SMTP OAUTH2: google\nSMTP OAUTH2 KEY FILE: {certs / 'google.json'}\n"
    return f"SMTP OAUTH2: file\nSMTP OAUTH2 TOKEN FILE: {folder / 'token'}\n"


def oauth_file(certs, source="microsoft-secret", folder=None, extra="", recipients=THREE, endpoint_ca=True):
    ca = f"SMTP OAUTH2 CA FILE: {certs / 'ca.pem'}\n" if endpoint_ca and source != "file" else ""
    return ("SMTP: relay.e2e.example\nSMTP TLS: starttls\n" + f"SMTP CA FILE: {certs / 'ca.pem'}\n" +
            f"SMTP LOGIN: {MAILBOX}\n" + source_lines(certs, source, folder) + ca + extra + recipients)


def root_files(certs, folder):
    files = [certs / "ca.pem", certs / "app.pem", certs / "google.json"]
    return files + ([folder / "token"] if (folder / "token").exists() else [])


def requests(world):
    path = world.folder / "idp.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def proxied(world):
    path = world.folder / "proxy.jsonl"
    return [json.loads(line)["request"] for line in path.read_text().splitlines()] if path.exists() else []


def issued(world):
    path = world.folder / "tokens"
    return path.read_text().split() if path.exists() else []


def everything(result):
    return result["stdout"] + result["stderr"] + "".join(result["syslog"])


def secrets_absent(result, world, certs):
    """No output holds the client secret, a token, a private key or an assertion."""
    shown = everything(result)
    for secret in [CLIENT_SECRET, FILE_TOKEN[:40]] + [t[:40] for t in issued(world)]:
        assert secret not in shown
    for key in ("app.pem", "google.json"):
        text = (certs / key).read_text()
        body = text.split("PRIVATE KEY-----")[1] if key == "app.pem" else json.loads(text)["private_key"]
        assert body.split("\n")[1][:40] not in shown.replace("\\n", "\n")
    for request in requests(world):
        for field in ("client_assertion", "assertion"):
            if field in request["fields"]:
                assert request["fields"][field][-40:] not in shown


def core_probe_sanitized():
    """Whether the program under test is a sanitizers' build, whose core would be of terabytes (a core of it is
    not taken then); a program under a launcher cannot be probed at all."""
    if os.environ.get("EMAILALERT_LAUNCHER"):
        pytest.skip("gcore reads the launcher's memory, not the program's")
    with open(os.environ["EMAILALERT_BIN"], "rb") as f:
        return b"__asan_init" in f.read()


def write_token(folder, token=FILE_TOKEN, mode=0o600):
    path = folder / "token"
    path.write_text(token + "\n")
    os.chmod(path, mode)


@pytest.mark.parametrize("source", ["microsoft-secret", "microsoft-cert", "google", "file"])
def test_each_source_delivers_every_recipient_with_one_token(world, tls, source):
    if source == "file":
        write_token(world.folder)
    sink = relay(tls, tokens=[FILE_TOKEN])
    result, record = world.run(oauth_file(tls, source, world.folder), "test", sink=sink, idp=idp(tls),
                               file_mode=0o600, root_files=root_files(tls, world.folder))
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert [m["rcpt_tos"] for m in record["mails"]] == [["a@x.example"], ["b@x.example"], ["c@x.example"]]
    assert all(m["auth"] == "XOAUTH2" and m["tls"] for m in record["mails"])
    # One request for the run's three logins, every check of the endpoint passed.
    made = requests(world)
    assert len(made) == (0 if source == "file" else 1)
    assert [r["problems"] for r in made] == [[] for _ in made]
    for request in made:
        assert request["headers"]["Connection"] == "close"
        assert request["host"] == ("oauth2.googleapis.com" if source == "google" else "login.microsoftonline.com")
    assert [(x["initial"], x["well_formed"], x["issued"], x["user"]) for x in record["xoauth2"]] == \
        [(False, True, True, MAILBOX)] * 3
    secrets_absent(result, world, tls)


@pytest.mark.parametrize("size,framing", [
    pytest.param(8192, "length", id="8-KB-token-by-content-length"),
    pytest.param(12 * 1024, "chunked", id="12-KB-token-chunked"),
    pytest.param(3000, "close", id="token-sized-by-the-close-notify"),
])
def test_long_tokens_and_every_framing_reach_the_relay_whole(world, tls, size, framing):
    result, record = world.run(oauth_file(tls, recipients="MAIL ADDRESS: a@x.example\n"), "test", sink=relay(tls),
                               idp=idp(tls, token_size=size, framing=framing), file_mode=0o600,
                               root_files=root_files(tls, world.folder))
    assert (result["status"], result["stderr"]) == (0, "")
    assert [(x["token_length"], x["issued"]) for x in record["xoauth2"]] == [(size, True)]


def test_a_refused_client_is_given_up_at_once_with_the_endpoint_s_words(world, tls):
    result, record = world.run(oauth_file(tls), "test", sink=relay(tls), idp=idp(tls, secret="another secret"),
                               file_mode=0o600, root_files=root_files(tls, world.folder))
    why = ("token endpoint login.microsoftonline.com: HTTP 401: invalid_client: AADSTS7000215: Invalid client "
           "secret provided. Ensure the secret being sent in the request is the client secret value, not the "
           "client secret ID.")
    assert result["status"] == 1
    assert result["stderr"] == gave_up("a@x.example", "b@x.example", "c@x.example", why=why)
    assert len(requests(world)) == 1  # no later recipient asks again
    assert record["connections"] == []  # nor reaches the relay
    secrets_absent(result, world, tls)


@pytest.mark.parametrize("description,shown", [
    pytest.param("AADSTS900144: The request body must contain the following parameter: 'client_assertion'.\r\n"
                 "Trace ID: 1", "invalid_request: AADSTS900144: The request body must contain the following parameter: "
                 "'client_assertion'.", id="field-names-are-shown"),
    pytest.param("AADSTS7000215: Invalid client secret provided: " + CLIENT_SECRET[4:20],
                 "invalid_request (the description repeats a secret of the request, not shown)",
                 id="an-echoed-secret-is-not"),
])
def test_the_endpoint_s_error_is_shown_without_a_secret(world, tls, description, shown):
    answer = [{"status": 400, "error": "invalid_request", "error_description": description}]
    result, record = world.run(oauth_file(tls, recipients="MAIL ADDRESS: a@x.example\n"), "test", sink=relay(tls),
                               idp=idp(tls, responses=answer), file_mode=0o600, root_files=root_files(tls, world.folder))
    why = "token endpoint login.microsoftonline.com: HTTP 400: " + shown
    assert (result["status"], result["stderr"]) == (1, gave_up("a@x.example", why=why))
    secrets_absent(result, world, tls)


@pytest.mark.parametrize("answer,said", [
    pytest.param({"status": 302, "Location": "https://login.example/"}, "HTTP 302, a redirect, which is not followed",
                 id="redirect"),
    pytest.param({"status": 429, "error": "too_many_requests"}, "HTTP 429: too_many_requests", id="too-many"),
    pytest.param({"status": 200, "token_type": "Bearer", "expires_in": 3599}, "HTTP 200 without a token",
                 id="no-token"),
])
def test_an_answer_without_a_token_is_temporary(world, tls, answer, said):
    result, record = world.run(oauth_file(tls, recipients=TWO), "test", sink=relay(tls),
                               idp=idp(tls, responses=[answer] * 10), file_mode=0o600, stop={"deferrals": 1},
                               root_files=root_files(tls, world.folder))
    assert (result["status"], result["stderr"]) == (1, gave_up("a@x.example", "b@x.example", why=STOPPED))
    warnings = [l for l in logged(result["syslog"]) if l.startswith(f"<{LOG_MAIL | LOG_WARNING}>")]
    assert f"deferred a@x.example: token endpoint login.microsoftonline.com: {said}; next attempt in" in warnings[0]
    assert record["connections"] == []


@pytest.mark.rounds
def test_an_endpoint_that_answers_503_is_asked_again_in_the_round(world, tls):
    failing = [{"status": 503, "error": "temporarily_unavailable"}] * 2
    result, record = world.run(oauth_file(tls, recipients="MAIL ADDRESS: a@x.example\n"), "test", sink=relay(tls),
                               idp=idp(tls, responses=failing[:1]), file_mode=0o600)
    assert (result["status"], result["stderr"]) == (0, "")
    assert len(requests(world)) == 2  # the pass's one (its second attempt asks no more), then round 1's
    warnings = [l for l in logged(result["syslog"]) if l.startswith(f"<{LOG_MAIL | LOG_WARNING}>")]
    assert len(warnings) == 1
    assert re.search(r"deferred a@x\.example: token endpoint login\.microsoftonline\.com: HTTP 503: "
                     r"temporarily_unavailable; next attempt in \d+ s$", warnings[0]), warnings[0]
    assert len(record["mails"]) == 1


@pytest.mark.rounds
def test_a_token_that_would_expire_is_fetched_again_in_the_round(world, tls):
    # 302 s: more than the 5 minutes the program wants left at the pass, less by round 1. The relay greylists
    # the pass's attempts, for 4 s: round 1 comes 5 to 10 s after the pass.
    sink = dict(relay(tls), greylist=4)
    result, record = world.run(oauth_file(tls, recipients="MAIL ADDRESS: a@x.example\n"), "test", sink=sink,
                               idp=idp(tls, expires_in=302), file_mode=0o600, root_files=root_files(tls, world.folder))
    assert (result["status"], result["stderr"]) == (0, "")
    assert len(requests(world)) == 2
    assert [x["issued"] for x in record["xoauth2"]] == [True] * 3
    assert record["xoauth2"][0]["token_length"] > 0
    assert len(record["mails"]) == 1


def test_a_stop_during_a_stalled_fetch_ends_the_run_within_a_second(world, tls):
    result, record = world.run(oauth_file(tls, recipients=TWO), "test", sink=relay(tls),
                               idp=idp(tls, responses=[{"stall": True}]), file_mode=0o600,
                               stop={"file": "idp-stalled", "after": 0.5}, root_files=root_files(tls, world.folder))
    # The endpoint stalls for good (300 s, the reply deadline): a stop that is obeyed takes 0.2 s, the bound
    # leaves a busy machine and the sanitizers room.
    assert result["end"] - result["stopped"] < 3.0
    assert (result["status"], result["stdout"]) == (1, "")
    assert result["stderr"] == gave_up("a@x.example", "b@x.example", why=STOPPED)
    assert record["connections"] == []


def test_during_the_fetch_the_client_secret_is_in_two_buffers_and_the_process_not_dumpable(world, tls):
    # The endpoint stalls its answer; meanwhile a core of the program holds the client secret in its one
    # buffer and in the request that awaits its answer (wiped then), in no buffer of the transport, and root
    # without CAP_SYS_PTRACE cannot read its memory's files.
    sanitized = core_probe_sanitized()
    result, record = world.run(oauth_file(tls, recipients=TWO), "test", sink=relay(tls),
                               idp=idp(tls, responses=[{"stall": True}]), file_mode=0o600,
                               stop={"file": "idp-stalled", "after": 0.5, "probe": CLIENT_SECRET, "core": not sanitized},
                               root_files=root_files(tls, world.folder))
    assert result["status"] == 1
    assert result["readable_without_ptrace"] == [False]
    assert result["core_copies"] == ([] if sanitized else [2])


def test_an_endpoint_with_the_wrong_certificate_gets_no_form(world, tls):
    endpoint = idp(tls, cert=str(tls / "wrongname.pem"))
    result, record = world.run(oauth_file(tls, recipients=TWO), "test", sink=relay(tls), idp=endpoint,
                               file_mode=0o600, stop={"deferrals": 1}, root_files=root_files(tls, world.folder))
    assert result["status"] == 1
    assert result["stderr"] == gave_up("a@x.example", "b@x.example", why=STOPPED)
    assert requests(world) == []  # no form body went out
    warnings = [l for l in logged(result["syslog"]) if l.startswith(f"<{LOG_MAIL | LOG_WARNING}>")]
    assert "deferred a@x.example: token endpoint login.microsoftonline.com: certificate verify failed: " \
           "hostname mismatch (login.microsoftonline.com)" in warnings[0], warnings
    assert record["connections"] == []


def test_the_relay_s_error_challenge_gets_an_empty_line_and_535_gives_everyone_up(world, tls):
    write_token(world.folder, "ya29.a-token-the-relay-does-not-know")
    result, record = world.run(oauth_file(tls, "file", world.folder, recipients=TWO), "test",
                               sink=relay(tls, error_challenge=True), file_mode=0o600,
                               root_files=root_files(tls, world.folder))
    why = 'server replied "535 5.7.8 Username and Password not accepted. For more information, go to"'
    assert (result["status"], result["stderr"]) == (1, gave_up("a@x.example", "b@x.example", why=why))
    assert [(x["issued"], x["after_challenge"]) for x in record["xoauth2"]] == [(False, "")]  # one login only
    assert record["connections"][0].rstrip().endswith("quit")


@pytest.mark.parametrize("how,mode,outcome", [
    pytest.param("missing", 0o600, "deferred", id="missing-token-file-is-temporary"),
    pytest.param("empty", 0o600, "deferred", id="empty-token-file-is-temporary"),
    pytest.param("readable", 0o644, "given-up", id="token-file-others-may-read-is-permanent"),
])
def test_a_token_file_that_cannot_serve(world, tls, how, mode, outcome):
    path = world.folder / "token"
    if how != "missing":
        write_token(world.folder, "" if how == "empty" else FILE_TOKEN, mode)
    result, record = world.run(oauth_file(tls, "file", world.folder, recipients=TWO), "test", sink=relay(tls),
                               file_mode=0o600, stop={"deferrals": 1} if outcome == "deferred" else 0,
                               root_files=root_files(tls, world.folder))
    assert result["status"] == 1
    assert record["connections"] == []
    if outcome == "given-up":
        why = f"SMTP OAUTH2 TOKEN FILE {path} may be read or written by others: chmod 600 {path}"
        assert result["stderr"] == gave_up("a@x.example", "b@x.example", why=why)
        return
    assert result["stderr"] == gave_up("a@x.example", "b@x.example", why=STOPPED)
    warnings = [l for l in logged(result["syslog"]) if l.startswith(f"<{LOG_MAIL | LOG_WARNING}>")]
    said = "does not exist (yet)" if how == "missing" else "is empty"
    assert f"deferred a@x.example: SMTP OAUTH2 TOKEN FILE {path} {said}" in warnings[0], warnings


@pytest.mark.parametrize("extra,env,through_proxy", [
    pytest.param(f"SMTP OAUTH2 PROXY: {PROXY}\n", {}, True, id="the-proxy-line"),
    pytest.param("", {"https_proxy": PROXY}, True, id="https_proxy"),
    pytest.param("", {"HTTPS_PROXY": "127.0.0.1:3128"}, True, id="HTTPS_PROXY-without-a-scheme"),
    pytest.param("", {"https_proxy": PROXY, "no_proxy": "localhost,.microsoftonline.com"}, False, id="no_proxy"),
])
def test_the_token_goes_through_a_connect_proxy_and_the_mail_goes_direct(world, tls, extra, env, through_proxy):
    result, record = world.run(oauth_file(tls, extra=extra, recipients="MAIL ADDRESS: a@x.example\n"), "test",
                               sink=relay(tls), idp=idp(tls, proxy=True), env=env, file_mode=0o600,
                               root_files=root_files(tls, world.folder))
    assert (result["status"], result["stderr"]) == (0, "")
    assert proxied(world) == (["CONNECT login.microsoftonline.com:443 HTTP/1.1"] if through_proxy else [])
    assert len(requests(world)) == 1
    assert len(record["connections"]) == 1 and record["connections"][0].startswith("ehlo ")  # SMTP direct


def not_a_service_account(folder):
    path = folder / "key.json"
    path.write_text(json.dumps({"type": "authorized_user", "client_id": "x", "refresh_token": "y"}))
    os.chmod(path, 0o600)
    return path


@pytest.mark.parametrize("lines,env,said", [
    pytest.param("SMTP OAUTH2: azure\n", {}, "Line 5 of /etc/mail_addr: SMTP OAUTH2 must be microsoft, google or file",
                 id="unknown-source"),
    pytest.param(f"SMTP OAUTH2: microsoft\nSMTP OAUTH2 CLIENT ID: {CLIENT_ID}\nSMTP OAUTH2 CLIENT SECRET: x1\n", {},
                 "has SMTP OAUTH2: microsoft on line 5 but no SMTP OAUTH2 TENANT", id="no-tenant"),
    pytest.param("{microsoft-secret}SMTP OAUTH2 CLIENT CERT: {app}\n", {},
                 "give exactly one of SMTP OAUTH2 CLIENT SECRET and SMTP OAUTH2 CLIENT CERT", id="secret-and-cert"),
    pytest.param(f"SMTP OAUTH2: microsoft\nSMTP OAUTH2 TENANT: {TENANT}\nSMTP OAUTH2 CLIENT ID: {CLIENT_ID}\n", {},
                 "give exactly one of SMTP OAUTH2 CLIENT SECRET and SMTP OAUTH2 CLIENT CERT", id="neither"),
    pytest.param("{microsoft-secret}SMTP PASSWORD: s3cret pass\n", {},
                 "XOAUTH2 takes the token in place of the password, so remove SMTP PASSWORD", id="with-a-password"),
    pytest.param("{microsoft-secret}SMTP OAUTH2 TENANT: other.example\n", {},
                 "Line 9 of /etc/mail_addr gives SMTP OAUTH2 TENANT a second time (first on line 6): keep one",
                 id="tenant-twice"),
    pytest.param("{microsoft-secret}SMTP OAUTH2 KEY FILE: {google}\n", {},
                 "Line 9 of /etc/mail_addr: SMTP OAUTH2 KEY FILE is no setting of SMTP OAUTH2: microsoft: remove it",
                 id="a-line-of-another-source"),
    pytest.param("SMTP OAUTH2 TENANT: contoso.onmicrosoft.com\n", {},
                 "Line 5 of /etc/mail_addr: SMTP OAUTH2 TENANT needs SMTP OAUTH2: microsoft, google or file",
                 id="tenant-without-oauth2"),
    pytest.param("{microsoft-cert-ec}", {}, "the private key is no RSA key of 2048 bits or more", id="ec-key"),
    pytest.param("{microsoft-cert-alone}", {}, "must hold the app's certificate and its unencrypted RSA private key",
                 id="certificate-without-its-key"),
    pytest.param("{microsoft-cert-other-key}", {}, "the private key is not the certificate's",
                 id="certificate-with-another-key"),
    pytest.param("SMTP OAUTH2: google\nSMTP OAUTH2 KEY FILE: {not-a-service-account}\n", {},
                 "is not a service account's JSON key as Google's console writes it", id="not-a-service-account"),
    pytest.param("{microsoft-secret}SMTP OAUTH2 TOKEN URL: http://login.microsoftonline.com/t/token\n", {},
                 "SMTP OAUTH2 TOKEN URL must be https://HOST/PATH", id="token-url-in-clear"),
    pytest.param("{microsoft-secret}SMTP OAUTH2 PROXY: socks5://127.0.0.1:1080\n", {},
                 "SMTP OAUTH2 PROXY must be http://HOST:PORT, or http://USER:PASSWORD@HOST:PORT", id="socks-proxy"),
    pytest.param("{microsoft-secret}", {"file_mode": 0o644}, "/etc/mail_addr holds SMTP OAUTH2 CLIENT SECRET and others may read",
                 id="secret-in-a-file-others-may-read"),
])
def test_each_configuration_failure_stops_before_any_connection(world, tls, lines, env, said):
    app_alone = world.folder / "app-cert.pem"
    shutil.copy(tls / "app-cert.pem", app_alone)
    os.chmod(app_alone, 0o600)
    ec = world.folder / "app-ec.pem"
    shutil.copy(tls / "app-ec.pem", ec)
    os.chmod(ec, 0o600)
    other = world.folder / "app-other.pem"
    other.write_text((tls / "app-cert.pem").read_text() + (tls / "google.key").read_text())
    os.chmod(other, 0o600)
    sources = {"{microsoft-secret}": source_lines(tls, "microsoft-secret"),
               "{microsoft-cert-other-key}": source_lines(tls, "microsoft-cert").replace(str(tls / "app.pem"),
                                                                                         str(other)),
               "{microsoft-cert-ec}": source_lines(tls, "microsoft-cert").replace(str(tls / "app.pem"), str(ec)),
               "{microsoft-cert-alone}": source_lines(tls, "microsoft-cert").replace(str(tls / "app.pem"),
                                                                                     str(app_alone)),
               "{app}": str(tls / "app.pem"), "{google}": str(tls / "google.json"),
               "{not-a-service-account}": str(not_a_service_account(world.folder))}
    for placeholder, text in sources.items():
        lines = lines.replace(placeholder, text)
    file_mode = env.pop("file_mode", 0o600) if "file_mode" in env else 0o600
    content = ("SMTP: relay.e2e.example\nSMTP TLS: starttls\n" + f"SMTP CA FILE: {tls / 'ca.pem'}\n" +
               f"SMTP LOGIN: {MAILBOX}\n" + lines + f"SMTP OAUTH2 CA FILE: {tls / 'ca.pem'}\n" +
               "MAIL ADDRESS: a@x.example\n")
    files = root_files(tls, world.folder) + [app_alone, ec, other, world.folder / "key.json"]
    result, record = world.run(content, "test", sink=relay(tls), idp=idp(tls), env=env, file_mode=file_mode,
                               root_files=files)
    assert result["status"] == 255
    assert said in result["stdout"], result["stdout"]
    assert result["stdout"].count("\n") == 1 and result["stderr"] == ""
    assert record["connections"] == [] and requests(world) == []
    assert CLIENT_SECRET not in everything(result)


def test_a_login_without_tls_or_mailbox_is_refused(world, tls):
    for content, said in [
        ("SMTP: relay.e2e.example\nSMTP LOGIN: " + MAILBOX + "\n" + source_lines(tls, "microsoft-secret") + TWO,
         "has SMTP OAUTH2 without TLS, and a token never crosses a plain connection"),
        ("SMTP: relay.e2e.example\nSMTP TLS: starttls\n" + source_lines(tls, "microsoft-secret") + TWO,
         "has SMTP OAUTH2 on line 3 but no SMTP LOGIN: name the mailbox that sends"),
    ]:
        result, record = world.run(content, "test", file_mode=0o600, root_files=root_files(tls, world.folder))
        assert result["status"] == 255 and said in result["stdout"], result["stdout"]
        assert record["connections"] == []


# The scope follows the token URL's cloud: a token URL at login.microsoftonline.us asks for the US
# Government's, as the manual's example has it.
def test_a_national_cloud_gets_its_own_scope(world, tls):
    us = f"SMTP OAUTH2 TOKEN URL: https://login.microsoftonline.us/{TENANT}/oauth2/v2.0/token\n"
    result, record = world.run(oauth_file(tls, extra=us, recipients="MAIL ADDRESS: a@x.example\n"), "test",
                               sink=relay(tls), idp=idp(tls), file_mode=0o600, root_files=root_files(tls, world.folder))
    assert (result["status"], result["stderr"]) == (0, "")
    [request] = requests(world)
    assert (request["host"], request["fields"]["scope"]) == ("login.microsoftonline.us",
                                                             "https://outlook.office365.us/.default")
    assert request["problems"] == []


# A proxy that wants a login gets it in Proxy-Authorization, percent-decoded from the URL; one that wants it
# and gets none is a permanent failure, asked once.
@pytest.mark.parametrize("url,env,status,connects", [
    pytest.param("http://squid%40ops:p%40ss%3Aw0rd@127.0.0.1:3128", {}, 0, 1, id="login-in-the-line"),
    pytest.param(None, {"https_proxy": "http://squid%40ops:p%40ss%3Aw0rd@127.0.0.1:3128/"}, 0, 1,
                 id="login-in-the-environment"),
    pytest.param(PROXY, {}, 1, 1, id="no-login-407"),
])
def test_a_proxy_that_wants_a_login(world, tls, url, env, status, connects):
    extra = f"SMTP OAUTH2 PROXY: {url}\n" if url else ""
    result, record = world.run(oauth_file(tls, extra=extra), "test", sink=relay(tls),
                               idp=idp(tls, proxy=True, proxy_login="squid@ops:p@ss:w0rd"), env=env, file_mode=0o600,
                               root_files=root_files(tls, world.folder))
    assert len(proxied(world)) == connects
    shown = everything(result)
    for piece in ("p@ss:w0rd", "p%40ss", "cEBzczp3MHJk"):  # the password raw, in the URL's form, in base64
        assert piece not in shown
    if status == 0:
        assert (result["status"], result["stderr"]) == (0, "")
        assert len(record["mails"]) == 3
        return
    why = ("token endpoint login.microsoftonline.com: its proxy 127.0.0.1 wants a login: SMTP OAUTH2 PROXY: "
           "http://user:password@127.0.0.1:3128")
    assert (result["status"], result["stderr"]) == (1, gave_up("a@x.example", "b@x.example", "c@x.example", why=why))
    assert record["connections"] == []


def test_a_proxy_password_in_a_file_others_may_read_stops_the_run(world, tls):
    extra = "SMTP OAUTH2 PROXY: http://ops:secret-proxy-pw@127.0.0.1:3128\n"
    result, record = world.run(oauth_file(tls, extra=extra), "test", sink=relay(tls), idp=idp(tls), file_mode=0o644,
                               root_files=root_files(tls, world.folder))
    assert result["status"] == 255
    assert "others may read" in result["stdout"] and "secret-proxy-pw" not in everything(result)


# An https_proxy the program cannot use fails the relays that need the token, with its name; a relay that
# needs none delivers.
@pytest.mark.parametrize("token_relay_first", [pytest.param(True, id="token-relay-first"),
                                               pytest.param(False, id="relay-without-token-first")])
def test_an_environment_proxy_of_another_kind_holds_back_no_relay_that_needs_no_token(world, tls, token_relay_first):
    token_relay = ("SMTP: relay.e2e.example\nSMTP TLS: starttls\n" + f"SMTP CA FILE: {tls / 'ca.pem'}\n" +
                   f"SMTP LOGIN: {MAILBOX}\n" + source_lines(tls, "microsoft-secret") +
                   f"SMTP OAUTH2 CA FILE: {tls / 'ca.pem'}\n")
    plain_relay = "SMTP: 127.0.0.2\n"
    content = (token_relay + plain_relay if token_relay_first else plain_relay + token_relay) + TWO
    result, record = world.run(content, "test", sink=relay(tls), idp=idp(tls),
                               env={"https_proxy": "socks5://ops:pw@127.0.0.1:1080"}, second={}, file_mode=0o600,
                               root_files=root_files(tls, world.folder))
    assert (result["status"], result["stdout"], result["stderr"]) == (0, "", "")
    assert sorted(to for m in result["second"]["mails"] for to in m["rcpt_tos"]) == ["a@x.example", "b@x.example"]
    assert requests(world) == []
    said = [l for l in logged(result["syslog"]) if l.startswith(f"<{LOG_MAIL | LOG_WARNING}>")]
    if token_relay_first:
        assert any("the environment's https_proxy is no proxy the program can use" in l for l in said), said
    assert "ops:pw" not in everything(result)


# An endpoint that echoes the request: no 8 characters in a row of the client secret, in any form, on any
# output; its error code stays.
SLASHED_SECRET = "S3cr3t/CLIENT+xY9=ab@cd ef~42"


def test_an_endpoint_that_echoes_the_form_shows_no_secret(world, tls):
    lines = oauth_file(tls, recipients="MAIL ADDRESS: a@x.example\n").replace(CLIENT_SECRET, SLASHED_SECRET)
    answer = [{"status": 400, "error": "invalid_request", "echo": True}] * 4
    result, record = world.run(lines, "test", sink=relay(tls), idp=idp(tls, secret=SLASHED_SECRET, responses=answer),
                               file_mode=0o600, root_files=root_files(tls, world.folder))
    check, _ = world.run(lines, "--check", sink=relay(tls), idp=idp(tls, secret=SLASHED_SECRET, responses=answer),
                         file_mode=0o600, root_files=root_files(tls, world.folder))
    why = ("token endpoint login.microsoftonline.com: HTTP 400: invalid_request (the description repeats a secret "
           "of the request, not shown)")
    assert (result["status"], result["stderr"]) == (1, gave_up("a@x.example", why=why))
    shown = everything(result) + everything(check)
    import urllib.parse
    forms = [SLASHED_SECRET, urllib.parse.quote(SLASHED_SECRET, safe="-._~"),
             urllib.parse.quote(SLASHED_SECRET, safe="-._~").lower(), SLASHED_SECRET.replace("/", "\\/")]
    for form in forms:
        for i in range(len(form) - 7):
            assert form[i:i + 8] not in shown, (form[i:i + 8], shown)


# Entra's descriptions carry trace and correlation IDs past 300 characters: the first line still shows.
def test_a_long_description_keeps_its_first_line(world, tls):
    description = ("AADSTS7000215: Invalid client secret provided. Ensure the secret being sent in the request is "
                   "the client secret value, not the client secret ID, for a secret added to app '" + CLIENT_ID +
                   "'.\r\nTrace ID: " + "0d6a" * 40 + "\r\nCorrelation ID: " + "7b1c" * 40 +
                   "\r\nTimestamp: 2026-12-19 08:00:00Z")
    assert len(description) > 500
    answer = [{"status": 401, "error": "invalid_client", "error_description": description}]
    result, record = world.run(oauth_file(tls, recipients="MAIL ADDRESS: a@x.example\n"), "test", sink=relay(tls),
                               idp=idp(tls, responses=answer), file_mode=0o600, root_files=root_files(tls, world.folder))
    assert result["status"] == 1
    assert result["stderr"].startswith("EmailAlert: gave up on a@x.example: token endpoint login.microsoftonline.com: "
                                       "HTTP 401: invalid_client: AADSTS7000215: Invalid client secret provided.")
    assert "Trace ID" not in result["stderr"]


# An endpoint that never answers: one request for the pass, every recipient deferred together once the
# fetch's deadline (60 s) has passed.
@pytest.mark.rounds
def test_a_silent_endpoint_is_asked_once_for_the_pass(world, tls):
    result, record = world.run(oauth_file(tls), "test", sink=relay(tls), idp=idp(tls, responses=[{"stall": True}]),
                               file_mode=0o600, stop={"deferrals": 3}, root_files=root_files(tls, world.folder))
    assert result["status"] == 1
    assert len(requests(world)) == 1
    assert 60 <= result["stopped"] - result["start"] < 70
    assert record["connections"] == []


# Once the token is fetched and the relay holds the dialogue after AUTH, a core of the program holds the token
# once: in its source's buffer; not in the response's, the transport's or the TLS session's.
def test_at_the_relay_the_token_is_in_one_buffer(world, tls):
    sanitized = core_probe_sanitized()
    token = "tok.core-probe-" + "k" * 1500
    result, record = world.run(oauth_file(tls, recipients=TWO), "test", server="hostile:tls_stall_after_xoauth2",
                               sink=relay(tls), idp=idp(tls, token_value=token), file_mode=0o600,
                               stop={"file": "stalled", "after": 0.5, "probe": token, "core": not sanitized},
                               root_files=root_files(tls, world.folder))
    assert result["status"] == 1
    assert len(requests(world)) == 1
    assert result["readable_without_ptrace"] == [False]
    assert result["core_copies"] == ([] if sanitized else [1])
