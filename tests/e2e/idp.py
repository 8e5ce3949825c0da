"""An OAuth2 identity endpoint of the namespace's own, standing in for
login.microsoftonline.com and oauth2.googleapis.com (the namespace's
/etc/hosts names both 127.0.0.1): HTTPS on 127.0.0.1:443 with a certificate
from the test CA, and, with `proxy`, an HTTP proxy on 127.0.0.1:3128 that
takes CONNECT.

Run inside the case's namespaces with the case folder; its settings are the
case's `idp` (case.json):
  tenant, client_id, secret   what a Microsoft client must send
  app_cert                    the PEM certificate whose key signs a Microsoft assertion
  google_key                  the service account's JSON key, whose key signs a Google assertion
  login                       the mailbox a Google assertion's sub must name
  cert, key                   the endpoint's certificate and key
  token_size                  the length of each token (default 2000)
  token_value                 the token it issues, in place of a random one
  expires_in                  the lifetime it gives (default 3600)
  responses                   what the first requests get instead of a token, in order:
                              {"status": 503}, {"status": 401, "error": ..., "error_description": ...},
                              {"stall": true} (no answer, ever; writes the file `idp-stalled`),
                              {"status": 400, "error": ..., "echo": true} (the form as the description)
  framing                     "length" (default), "chunked" or "close"
  proxy                       true: the CONNECT proxy too
  proxy_login                 "user:password" the proxy wants in Proxy-Authorization: Basic, else 407

Every request is checked as the providers check it: the method, the path,
Host, Content-Type, Content-Length, Connection: close, exactly the form's
fields, the client secret, and each assertion's header, claims and
signature (python3-cryptography). A request that fails a check gets 400
invalid_request with what failed. Each request is appended to `idp.jsonl`
(its path, its header fields, its form, what failed), each CONNECT to
`proxy.jsonl`; each token issued to `tokens`, which the sink's XOAUTH2 reads.
"""
import base64
import hashlib
import json
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

MICROSOFT_SCOPE = "https://outlook.office365.com/.default"
# Each cloud's login host and the scope a client must ask it for.
MICROSOFT_CLOUDS = {"login.microsoftonline.com": MICROSOFT_SCOPE,
                    "login.microsoftonline.us": "https://outlook.office365.us/.default"}
GOOGLE_SCOPE = "https://mail.google.com/"
JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
CLOCK_SLACK = 5
PROXY_PORT = 3128


def unbase64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Endpoint:
    def __init__(self, folder, settings):
        self.folder = folder
        self.settings = settings
        self.responses = list(settings.get("responses", []))
        self.lock = threading.Lock()
        self.jtis = set()

    def record(self, name, entry):
        with self.lock, open(self.folder / name, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def jwt(self, text, problems, public_key, pss):
        """The claims of a signed JWT, its signature checked; None when broken."""
        try:
            head, body, signature = text.split(".")
            header = json.loads(unbase64url(head))
            claims = json.loads(unbase64url(body))
            scheme = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32) if pss else padding.PKCS1v15()
            public_key.verify(unbase64url(signature), (head + "." + body).encode(), scheme, hashes.SHA256())
        except Exception as error:  # noqa: BLE001 - any fault of the assertion is one problem
            problems.append(f"assertion: {type(error).__name__} {error}")
            return None, None
        return header, claims

    def check_microsoft(self, url, fields, problems):
        s = self.settings
        if fields.get("client_id") != s["client_id"]:
            problems.append("client_id")
        scope = MICROSOFT_CLOUDS[urllib.parse.urlsplit(url).hostname]
        if fields.get("scope") != scope or fields.get("grant_type") != "client_credentials":
            problems.append("scope or grant_type")
        if "client_secret" in fields:
            if set(fields) != {"grant_type", "client_id", "client_secret", "scope"}:
                problems.append("fields: " + ",".join(sorted(fields)))
            return fields["client_secret"] == s.get("secret")
        if set(fields) != {"grant_type", "client_id", "client_assertion_type", "client_assertion", "scope"}:
            problems.append("fields: " + ",".join(sorted(fields)))
            return False
        if fields["client_assertion_type"] != ASSERTION_TYPE:
            problems.append("client_assertion_type")
        cert = x509.load_pem_x509_certificate(Path(s["app_cert"]).read_bytes())
        header, claims = self.jwt(fields["client_assertion"], problems, cert.public_key(), pss=True)
        if header is None:
            return False
        thumbprint = b64url(hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).digest())
        if header != {"alg": "PS256", "typ": "JWT", "x5t#S256": thumbprint}:
            problems.append("header " + json.dumps(header))
        now = time.time()
        if set(claims) != {"aud", "iss", "sub", "jti", "nbf", "iat", "exp"} or claims["aud"] != url or \
                claims["iat"] != claims["nbf"] or \
                claims["iss"] != s["client_id"] or claims["sub"] != s["client_id"] or \
                not abs(claims["nbf"] - now) <= CLOCK_SLACK or claims["exp"] != claims["nbf"] + 600:
            problems.append("claims " + json.dumps(claims))
        if claims.get("jti") in self.jtis or not claims.get("jti"):
            problems.append("jti not fresh")
        self.jtis.add(claims.get("jti"))
        return not problems

    def check_google(self, url, fields, problems):
        if set(fields) != {"grant_type", "assertion"} or fields["grant_type"] != JWT_BEARER:
            problems.append("fields: " + ",".join(sorted(fields)))
            return False
        key, public = self.google()
        header, claims = self.jwt(fields["assertion"], problems, public, pss=False)
        if header is None:
            return False
        if header != {"alg": "RS256", "typ": "JWT", "kid": key["private_key_id"]}:
            problems.append("header " + json.dumps(header))
        now = time.time()
        if set(claims) != {"iss", "sub", "scope", "aud", "iat", "exp"} or claims["iss"] != key["client_email"] or \
                claims["sub"] != self.settings["login"] or claims["scope"] != GOOGLE_SCOPE or \
                claims["aud"] != key["token_uri"] or url != key["token_uri"] or \
                not abs(claims["iat"] - now) <= CLOCK_SLACK or claims["exp"] != claims["iat"] + 3600:
            problems.append("claims " + json.dumps(claims))
        return not problems

    def google(self):
        """The service account's key file and its public key, read once: loading the private key checks it,
        which takes a good part of a request's time."""
        with self.lock:
            if not hasattr(self, "google_key"):
                key = json.loads(Path(self.settings["google_key"]).read_text())
                private = serialization.load_pem_private_key(key["private_key"].encode(), None)
                self.google_key = (key, private.public_key())
        return self.google_key

    def token(self):
        size = self.settings.get("token_size", 2000)
        token = self.settings.get("token_value") or ("tok." + secrets.token_urlsafe(size))[:size]
        with self.lock, open(self.folder / "tokens", "a") as f:
            f.write(token + "\n")
        return token


def handler_for(endpoint):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, document):
            body = json.dumps(document).encode()
            framing = endpoint.settings.get("framing", "length")
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Cache-Control", "no-store")
            if framing == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
            elif framing == "length":
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if framing == "chunked":
                for at in range(0, len(body), 1000):
                    piece = body[at:at + 1000]
                    self.wfile.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            if framing == "close":
                self.connection.unwrap()  # the close_notify ends the body

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length).decode()
            fields = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True, strict_parsing=True))
            host = self.headers.get("Host", "")
            url = f"https://{host}{self.path}"
            problems = []
            if self.headers.get("Content-Type") != "application/x-www-form-urlencoded" or \
                    self.headers.get("Connection") != "close" or len(raw.encode()) != length:
                problems.append("header fields")
            if len(urllib.parse.parse_qsl(raw, keep_blank_values=True)) != len(fields):
                problems.append("a field twice")
            if host in MICROSOFT_CLOUDS and self.path == f"/{endpoint.settings.get('tenant')}/oauth2/v2.0/token":
                good = endpoint.check_microsoft(url, fields, problems)
            elif host == "oauth2.googleapis.com" and self.path == "/token":
                good = endpoint.check_google(url, fields, problems)
            else:
                good = False
                problems.append("path " + url)
            endpoint.record("idp.jsonl", {"host": host, "path": self.path, "headers": dict(self.headers.items()),
                                          "fields": fields, "problems": problems, "time": time.time()})
            with endpoint.lock:
                scripted = endpoint.responses.pop(0) if endpoint.responses else None
            if scripted and scripted.get("stall"):
                (endpoint.folder / "idp-stalled").write_text("")
                time.sleep(3600)
            if scripted:
                document = {k: v for k, v in scripted.items() if k not in ("status", "echo")}
                if scripted.get("echo"):
                    document["error_description"] = "could not read " + raw
                return self.answer(scripted["status"], document)
            if problems:
                return self.answer(400, {"error": "invalid_request", "error_description": "; ".join(problems)})
            if not good:
                return self.answer(401, {"error": "invalid_client", "error_description":
                                         "AADSTS7000215: Invalid client secret provided. Ensure the secret being "
                                         "sent in the request is the client secret value, not the client secret "
                                         "ID.\r\nTrace ID: 0d6a\r\nTimestamp: 2026-12-19 08:00:00Z"})
            return self.answer(200, {"token_type": "Bearer", "expires_in": endpoint.settings.get("expires_in", 3600),
                                     "ext_expires_in": 3600, "access_token": endpoint.token()})

    return Handler


def pump(a, b):
    sockets = [a, b]
    while True:
        ready, _, _ = select.select(sockets, [], [], 60)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def proxy(endpoint):
    """An HTTP proxy that takes CONNECT only, to 127.0.0.1 whatever the name."""
    listener = socket.create_server(("127.0.0.1", PROXY_PORT))

    def serve(client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(4096)
                if not data:
                    return
                head += data
            first = head.split(b"\r\n", 1)[0].decode("latin-1")
            fields = dict(line.split(": ", 1) for line in head.decode("latin-1").split("\r\n")[1:] if ": " in line)
            endpoint.record("proxy.jsonl", {"request": first, "authorization": fields.get("Proxy-Authorization")})
            method, target, _ = first.split(" ", 2)
            login = endpoint.settings.get("proxy_login")
            if login and fields.get("Proxy-Authorization") != "Basic " + base64.b64encode(login.encode()).decode():
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                               b"Proxy-Authenticate: Basic realm=\"e2e\"\r\nContent-Length: 0\r\n\r\n")
                return
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            port = int(target.rsplit(":", 1)[1])
            with socket.create_connection(("127.0.0.1", port)) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\nVia: 1.1 e2e-proxy\r\n\r\n")
                pump(client, upstream)

    def accept():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=serve, args=(client,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def main():
    folder = Path(sys.argv[1])
    settings = json.loads((folder / "case.json").read_text())["idp"]
    endpoint = Endpoint(folder, settings)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(settings["cert"], settings["key"])
    server = ThreadingHTTPServer(("127.0.0.1", 443), handler_for(endpoint))
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    if settings.get("proxy"):
        proxy(endpoint)
    (folder / "idp-ready").write_text("ready\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
