"""Keys, certificates and packages of any kind, wrong ones too: what the builder refuses to make, and format 1."""

import base64
import hashlib
import json
import os

from support import must_run, read, write

from arborinstaller import openssl
from arborinstaller.certificates import Certificate
from arborinstaller.layout import Package

MISSING = object()  # a header's member that is left out
STUB = b"#!/bin/sh\nexit 1\n".ljust(4095, b"#") + b"\n"
CODE = json.dumps({"arborinstaller": "# a small one\n" * 20}).encode()
PAYLOAD = bytes(range(256)) * 3

SIGNS = ("keyUsage=critical,digitalSignature", "extendedKeyUsage=codeSigning")
CA = ("basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign")
_SEED_PREFIX = bytes.fromhex("302e020100300506032b657004220420")  # an Ed25519 private key in DER, up to its 32 bytes


class Signer:
    """A private key in `folder` and its certificate, self-signed or issued by another."""

    def __init__(self, folder: str, name: str, extensions: tuple[str, ...] = SIGNS, issuer: "Signer | None" = None,
                 key: "tuple[str, ...] | Signer" = (), subject: str = "", options: tuple[str, ...] = ()) -> None:
        """`key` is what openssl genpkey needs for another kind than Ed25519, or whose key it is; Ed25519 keys are the
        same each time. `options` go to openssl req."""
        self.key_file = os.path.join(folder, f"{name}.key")
        if isinstance(key, Signer):
            self.key_file = key.key_file
        elif key:
            must_run("openssl", "genpkey", *key, "-out", self.key_file)
        else:
            der = base64.b64encode(_SEED_PREFIX + hashlib.sha256(name.encode()).digest()).decode()
            write(self.key_file, f"-----BEGIN PRIVATE KEY-----\n{der}\n-----END PRIVATE KEY-----\n")
        self.certificate_file = os.path.join(folder, f"{name}.cer")
        write(conf := os.path.join(folder, f"{name}.conf"), "[req]\ndistinguished_name=name\n[name]\n[own]\n" +
              "".join(f"{line}\n" for line in extensions))
        by = ("-CA", issuer.certificate_file, "-CAkey", issuer.key_file) if issuer else ()
        must_run("openssl", "req", "-x509", "-new", "-config", conf, "-extensions", "own", "-key", self.key_file, "-days", "36500",
                 "-set_serial", str(1 + int(hashlib.sha256(name.encode()).hexdigest()[:8], 16)),
                 "-subj", f"/CN={subject or name}", *by, *options, "-out", self.certificate_file)
        self.certificate = read(self.certificate_file).decode()
        self.key = Certificate.parse(self.certificate).key

    def sign(self, message: bytes) -> bytes:
        return openssl.sign(message, self.key_file)

    def entry(self, message: bytes, **changes: object) -> dict:
        """A trailer's signature of the message; changes replace members or, with MISSING, leave them out."""
        return changed({"certificate": self.certificate, "key": self.key,
                        "signature": base64.b64encode(self.sign(message)).decode()}, changes)


def changed(members: dict, changes: dict) -> dict:
    return {name: value for name, value in {**members, **changes}.items() if value is not MISSING}


def section(data: bytes) -> dict:
    return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def line(members: dict) -> bytes:
    return json.dumps(members, sort_keys=True, separators=(",", ":")).encode()


def head(members: dict | bytes, code: bytes = CODE, stub: bytes = STUB) -> bytes:
    return stub + (members if isinstance(members, bytes) else line(members)) + b"\n" + code


def members_of(number: int, code: bytes = CODE, payload: bytes = PAYLOAD, /, **changes: object) -> dict:
    """The header's members in format `number`, for format 1 without the signer."""
    own = {"securityNumber": 7} if number == 2 else {}
    return changed({"format": number, "version": "3.045", "board": "b1", "installerVersion": "1.0", "silentSeconds": 2.0,
                    "code": section(code), "payload": section(payload), **own}, changes)


def message_1(data: bytes) -> bytes:
    return f"arbor update package 1\n{hashlib.sha256(data).hexdigest()}\n".encode()


def message_2(data: bytes) -> bytes:
    return f"arbor update package 2\n{hashlib.sha256(data).hexdigest()}\n".encode()


def message_detached(data: bytes) -> bytes:
    return f"arbor detached signature 2\n{hashlib.sha256(data).hexdigest()}\n".encode()


def trailer(*entries: object) -> bytes:
    return line({"signatures": list(entries)})


def signed_1(signer: Signer, data: bytes) -> bytes:
    """A package of format 1 whose bytes before the signature are `data`."""
    return data + signer.sign(message_1(data))


def package_1(signer: Signer, payload: bytes = PAYLOAD, /, **changes: object) -> bytes:
    return signed_1(signer, head(members_of(1, CODE, payload, **{"signer": signer.certificate, **changes})) + payload)


def signed_2(signer: Signer, start: bytes, payload: bytes = PAYLOAD) -> bytes:
    """A package of format 2 with this head."""
    return start + payload + trailer(signer.entry(message_2(start)))


def package_2(signer: Signer, payload: bytes = PAYLOAD, /, **changes: object) -> bytes:
    return signed_2(signer, head(members_of(2, CODE, payload, **changes)), payload)


def detached(signer: Signer, content: bytes, **changes: object) -> bytes:
    """The signature to put beside a file with this content."""
    first = line(changed({"board": "b1", "file": section(content), "format": 2, "securityNumber": 0, "version": "3.045"},
                         changes))
    return first + b"\n" + trailer(signer.entry(message_detached(first))) + b"\n"


def rewritten(path: str, target: str, keys: str) -> str:
    """The package `path` (of format 2) in format 1, signed with key.pem of the folder `keys`; returns `target`."""
    with Package(path) as package:
        header, start = package.header, package.head
        payload = b"".join(package.payload())
    stub, code = start[:4096], start[len(start) - header.code.size:]
    members = members_of(1, code, payload, version=header.version, board=header.board,
                         silentSeconds=header.silentSeconds, signer=read(keys, "cert.pem").decode())
    data = head(members, code, stub) + payload
    with open(target, "wb") as file:
        file.write(data + openssl.sign(message_1(data), os.path.join(keys, "key.pem")))
    os.chmod(target, 0o755)
    return target
