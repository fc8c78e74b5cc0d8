"""A code-signing certificate made for a test, and Authenticode signing with
it: what a release engineer's signing step does, with a self-signed
certificate (openssl) and osslsigncode."""

import os
import subprocess


def make_certificate(work, subject="kzsetup test signer"):
    """The key and self-signed certificate in work (key.pem, cert.pem),
    made on the first call and kept for the next ones."""
    key = os.path.join(work, "key.pem")
    cert = os.path.join(work, "cert.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=" + subject, "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key, cert


def sign_copy(key, cert, path, signed, name="Nivra setup"):
    """Writes signed: path signed with the certificate."""
    subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", name, "-in", path,
                    "-out", signed], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sign_in_place(work, path, subject="kzsetup test signer"):
    """Signs path in place with work's certificate (made when missing)."""
    key, cert = make_certificate(work, subject)
    signed = path + ".signed"
    sign_copy(key, cert, path, signed)
    os.replace(signed, path)
