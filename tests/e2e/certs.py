"""A small test CA and the relay certificates the TLS cases need, made with
the openssl command:

  ca.pem          the CA the program is told to trust
  relay.pem/.key  for relay.e2e.example, localhost, 127.0.0.1 and ::1
  wrongname.pem   for other.e2e.example only
  expiring.pem    for relay.e2e.example, valid for 10 more days
  expired.pem     for relay.e2e.example, valid through January 2020
  unknown.pem     for relay.e2e.example, from a CA nobody trusts
  weak.pem/.key   for relay.e2e.example, with an RSA key of 1024 bits
  idp.pem         for login.microsoftonline.com (and .us) and oauth2.googleapis.com,
                  the identity endpoints of the OAuth2 cases
  app.pem         a Microsoft app's certificate (self-signed, RSA 2048) with
                  its private key in the same file, as the program takes it;
                  app-cert.pem the certificate alone
  app-ec.pem      the same with a P-256 key, which PS256 cannot sign with
  google.json     a Google service account's JSON key (RSA 2048), its
                  token_uri https://oauth2.googleapis.com/token
Every other certificate uses relay.key.
"""
import json
import os
import subprocess
from pathlib import Path

RELAY_NAMES = "DNS:relay.e2e.example,DNS:localhost,IP:127.0.0.1,IP:::1"
IDP_NAMES = "DNS:login.microsoftonline.com,DNS:login.microsoftonline.us,DNS:oauth2.googleapis.com"
GOOGLE_KEY_ID = "5f2b9c0e1d7a4b3c8e6f0a1b2c3d4e5f60718293"
GOOGLE_CLIENT = "alerts@emailalert-e2e.iam.gserviceaccount.com"
CA_CONFIG = """\
[ ca ]
default_ca = test
[ test ]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[ anything ]
commonName = supplied
"""


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make(folder: Path):
    folder.mkdir(parents=True, exist_ok=True)
    if (folder / "done").exists():
        return folder
    for name in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem",
                "-subj", f"/CN=EmailAlert test {name}", "-days", "3650", cwd=folder)
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "relay.key", cwd=folder)

    def request(name, names):
        openssl("req", "-new", "-key", "relay.key", "-out", f"{name}.csr", "-subj", f"/CN={name}",
                "-addext", f"subjectAltName={names}", cwd=folder)

    def sign(name, ca, *dates):
        (folder / "index.txt").write_text("")
        (folder / "serial").write_text("1000\n")
        (folder / "ca.cnf").write_text(CA_CONFIG.format(dir=folder))
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", f"{ca}.pem", "-keyfile", f"{ca}.key",
                "-in", f"{name}.csr", "-out", f"{name}.pem", "-notext", *dates, cwd=folder)

    request("relay", RELAY_NAMES)
    sign("relay", "ca", "-days", "3650")
    request("wrongname", "DNS:other.e2e.example")
    sign("wrongname", "ca", "-days", "3650")
    request("expiring", RELAY_NAMES)
    sign("expiring", "ca", "-days", "10")
    request("expired", RELAY_NAMES)
    sign("expired", "ca", "-startdate", "20200101000000Z", "-enddate", "20200201000000Z")
    request("unknown", RELAY_NAMES)
    sign("unknown", "other-ca", "-days", "3650")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "weak.key", cwd=folder)
    openssl("req", "-new", "-key", "weak.key", "-out", "weak.csr", "-subj", "/CN=weak",
            "-addext", f"subjectAltName={RELAY_NAMES}", cwd=folder)
    sign("weak", "ca", "-days", "3650")
    request("idp", IDP_NAMES)
    sign("idp", "ca", "-days", "3650")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "app.key", "-out", "app-cert.pem",
            "-subj", "/CN=EmailAlert app", "-days", "3650", cwd=folder)
    (folder / "app.pem").write_text((folder / "app-cert.pem").read_text() + (folder / "app.key").read_text())
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            "app-ec.key", "-out", "app-ec-cert.pem", "-subj", "/CN=EmailAlert app", "-days", "3650", cwd=folder)
    (folder / "app-ec.pem").write_text((folder / "app-ec-cert.pem").read_text() + (folder / "app-ec.key").read_text())
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "google.key", cwd=folder)
    key = {"type": "service_account", "project_id": "emailalert-e2e", "private_key_id": GOOGLE_KEY_ID,
           "private_key": (folder / "google.key").read_text(), "client_email": GOOGLE_CLIENT,
           "client_id": "104242424242424242424", "auth_uri": "https://accounts.google.com/o/oauth2/auth",
           "token_uri": "https://oauth2.googleapis.com/token",
           "auth_provider_x509_cert_url": "https://www.googleapis.com/oauth2/v1/certs"}
    (folder / "google.json").write_text(json.dumps(key, indent=2) + "\n")
    for name in ("app.pem", "app-ec.pem", "google.json"):
        os.chmod(folder / name, 0o600)
    (folder / "done").write_text("")
    return folder


def sha256(pem: Path):
    """The certificate's SHA-256 as `openssl x509 -fingerprint -sha256` prints it."""
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", str(pem)],
                         capture_output=True, text=True, check=True).stdout
    return out.strip().split("=", 1)[1]


def speaks_tls(binary):
    """Whether the build speaks TLS: its --version names the TLS library
    (run as the cases run it, under EMAILALERT_LAUNCHER's launcher)."""
    launcher = os.environ.get("EMAILALERT_LAUNCHER", "").split()
    out = subprocess.run(launcher + [binary, "--version"], capture_output=True, text=True).stdout
    return "\nTLS: " in out and "\nTLS: none" not in out
