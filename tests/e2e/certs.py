"""A small test CA and the relay certificates the TLS cases need, made with
the openssl command:

  ca.pem          the CA the program is told to trust
  relay.pem/.key  for relay.e2e.example, localhost, 127.0.0.1 and ::1
  wrongname.pem   for other.e2e.example only
  expired.pem     for relay.e2e.example, valid through January 2020
  unknown.pem     for relay.e2e.example, from a CA nobody trusts
  weak.pem/.key   for relay.e2e.example, with an RSA key of 1024 bits
Every other certificate uses relay.key.
"""
import os
import subprocess
from pathlib import Path

RELAY_NAMES = "DNS:relay.e2e.example,DNS:localhost,IP:127.0.0.1,IP:::1"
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
    request("expired", RELAY_NAMES)
    sign("expired", "ca", "-startdate", "20200101000000Z", "-enddate", "20200201000000Z")
    request("unknown", RELAY_NAMES)
    sign("unknown", "other-ca", "-days", "3650")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "weak.key", cwd=folder)
    openssl("req", "-new", "-key", "weak.key", "-out", "weak.csr", "-subj", "/CN=weak",
            "-addext", f"subjectAltName={RELAY_NAMES}", cwd=folder)
    sign("weak", "ca", "-days", "3650")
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
