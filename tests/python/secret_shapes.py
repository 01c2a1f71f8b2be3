"""The table of keys, tokens and credentials files written where a path belongs, with the kind by
which a message names each: the Python tests' side of tests/support/secret_shapes. Keys are made
by openssl at test time; none is committed."""
import base64
import functools
import os
import struct
import subprocess

SECRET = "s3cretValue42"

# How a paste joins the lines of a key body into one: YAML's plain and folded styles read a line
# break as a space; a tab, a written \n (backslash, n) and ", " come from other tools.
LINE_JOINS = {"spaces": " ", "tabs": "\t", "a written \\n": "\\n", '", "': ", "}


def _openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True,
                          check=True).stdout


def pem_lines(*genpkey_args):
    """The lines of a fresh key's PEM body, between its armour lines."""
    pem = _openssl("genpkey", *genpkey_args).decode()
    return [line for line in pem.splitlines() if line and not line.startswith("-----")]


def openssh_ed25519_lines():
    """The lines of a fresh Ed25519 key's body in the OpenSSH format, unencrypted, as its key
    generator writes it: the public key, then a private section (two equal check numbers, the
    key, a comment, padding to 8 bytes), in base64 on lines of 70 characters."""
    der = _openssl("genpkey", "-algorithm", "ED25519", "-outform", "DER")
    public_der = _openssl("pkey", "-inform", "DER", "-pubout", "-outform", "DER", data=der)
    seed, public = der[-32:], public_der[-32:]

    def string(data):
        return struct.pack(">I", len(data)) + data

    public_blob = string(b"ssh-ed25519") + string(public)
    check = os.urandom(4)
    section = check + check + public_blob + string(seed + public) + string(b"alice@laptop")
    section += bytes(range(1, 1 + (-len(section)) % 8))
    blob = (b"openssh-key-v1\0" + string(b"none") + string(b"none") + string(b"")
            + struct.pack(">I", 1) + string(public_blob) + string(section))
    text = base64.b64encode(blob).decode()
    return [text[i:i + 70] for i in range(0, len(text), 70)]


@functools.lru_cache(maxsize=None)
def key_lines():
    """{kind: lines of one fresh key body of that kind}, made once per process."""
    return {
        "an RSA-2048": pem_lines("-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"),
        "an EC P-256": pem_lines("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"),
        "an EC P-384": pem_lines("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"),
        "an OpenSSH Ed25519": openssh_ed25519_lines(),
    }


def secret_shapes():
    """(name, text, kind) of every shape: each kind of key body on one line and with its lines
    joined every way of LINE_JOINS, tokens, PEM text and credentials files."""
    pem = "-----BEGIN PRIVATE KEY-----\n" + ("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC" + SECRET + "\n") * 25
    pem += "-----END PRIVATE KEY-----\n"
    credentials = ('{"client_id":"c","client_secret":"' + SECRET
                   + '","refresh_token":"r","type":"authorized_user"}')
    shapes = [
        ("PEM text", pem, "PEM text"),
        ("PEM text with only its END line",
         "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC" + SECRET + "== -----END PRIVATE KEY-----", "PEM text"),
        ("a token of 2,000 bytes", "T" * 1987 + SECRET, "a text"),
        ("a base64 token", base64.b64encode(os.urandom(1500)).decode(), "base64 text"),
        ("a url-safe base64 token", base64.urlsafe_b64encode(os.urandom(1500)).decode(),
         "base64 text"),
        ("a JSON object after a byte-order mark", "\ufeff" + credentials, "a JSON object"),
        ("a JSON object after a vertical tab", "\v" + credentials, "a JSON object"),
        ("a JSON object after a form feed", "\f" + credentials, "a JSON object"),
    ]
    for kind, lines in key_lines().items():
        shapes.append((f"{kind} key body on one line", "".join(lines), "base64 text"))
        for join_name, join in LINE_JOINS.items():
            shapes.append((f"{kind} key body, its lines joined by {join_name}", join.join(lines),
                           "base64 text"))
    return shapes


def piece_of(message, secret):
    """A piece of secret (16 characters in a row) that message holds, or None."""
    size = min(16, len(secret))
    return next((secret[i:i + size] for i in range(len(secret) - size + 1)
                 if secret[i:i + size] in message), None)
