#!/usr/bin/env python3
"""A small ACME authority for tests, over HTTPS on 127.0.0.1, that can
misbehave.

Usage: acme_authority.py DIR [--retry-after VALUE]

It makes its own certificate authority, serves HTTPS with a certificate for
127.0.0.1 from it and writes that authority's certificate to DIR/ca.pem, then
its port to DIR/port (last, so a reader that sees the port finds the rest).
Every new order is one line in DIR/orders.

What it does with an order depends on the domain's first label, up to its
first hyphen ("expired-2.test" is "expired"). Orders need no challenge: every
authorization is valid at once. The issued certificate names the domain,
carries the key of the request and is valid, by this machine's clock:
  expired      ended a day ago
  future       begins in 30 days
  renewal      valid now, but less than a third of its lifetime remains
  short        valid for 10 more seconds, due for renewal 4 seconds from now
  (any other)  from an hour ago for 90 days
and two kinds are refused:
  ratelimited  429 with a rateLimited problem and Retry-After: VALUE
               (999999999 unless given)
  refused      500 with a serverInternal problem, no Retry-After
"""
import argparse
import base64
import datetime
import ipaddress
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

LOCK = threading.Lock()
ORDERS = {}  # id -> {"domain", "status", "cert"}


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def make_ca():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Misbehaving Test Authority")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=400))
        .not_valid_after(now + datetime.timedelta(days=400))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def issue(ca_key, ca_cert, public_key, domain, not_before, not_after, ip=None):
    san = [x509.IPAddress(ip)] if ip else [x509.DNSName(domain)]
    return (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, domain)]))
        .issuer_name(ca_cert.subject)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.SubjectAlternativeName(san), critical=False)
        .sign(ca_key, hashes.SHA256())
    )


def kind_of(domain):
    return domain.split(".")[0].split("-")[0]


def validity(kind):
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    sec = datetime.timedelta(seconds=1)
    return {
        "valid": (now - datetime.timedelta(hours=1), now + 90 * day),
        "expired": (now - 91 * day, now - day),
        "future": (now + 30 * day, now + 120 * day),
        "renewal": (now - 80 * day, now + 10 * day),
        "short": (now - 8 * sec, now + 10 * sec),
    }.get(kind, (now - datetime.timedelta(hours=1), now + 90 * day))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--retry-after", default="999999999")
    args = ap.parse_args()

    ca_key, ca_cert = make_ca()
    ca_pem = ca_cert.public_bytes(serialization.Encoding.PEM)
    tls_key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    tls_cert = issue(ca_key, ca_cert, tls_key.public_key(), "127.0.0.1",
                     now - datetime.timedelta(days=1), now + datetime.timedelta(days=30),
                     ip=ipaddress.ip_address("127.0.0.1"))
    with open(os.path.join(args.dir, "tls.pem"), "wb") as f:
        f.write(tls_cert.public_bytes(serialization.Encoding.PEM))
        f.write(tls_key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    orders_log = os.path.join(args.dir, "orders")
    open(orders_log, "w").close()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, fmt, *a):
            sys.stderr.write("%s %s\n" % (self.command, self.path))

        def base(self):
            return "https://127.0.0.1:%d" % self.server.server_address[1]

        def reply(self, status, body=b"", ctype="application/json", headers=()):
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Replay-Nonce", base64.urlsafe_b64encode(os.urandom(12)).decode())
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_HEAD(self):
            self.reply(200)

        def do_GET(self):
            if self.path == "/dir":
                b = self.base()
                return self.reply(200, {"newNonce": b + "/nonce", "newAccount": b + "/account",
                                        "newOrder": b + "/order"})
            if self.path == "/nonce":
                return self.reply(204)
            self.reply(404, {"type": "urn:ietf:params:acme:error:malformed"})

        def payload(self):
            n = int(self.headers.get("Content-Length", "0"))
            jws = json.loads(self.rfile.read(n))
            p = jws.get("payload", "")
            return json.loads(b64url_decode(p)) if p else None

        def do_POST(self):
            p = self.payload()
            b = self.base()
            parts = self.path.strip("/").split("/")
            if parts == ["account"]:
                return self.reply(201, {"status": "valid"}, headers=[("Location", b + "/acct/1")])
            if parts == ["order"]:
                domain = p["identifiers"][0]["value"]
                with open(orders_log, "a") as f:
                    f.write(domain + "\n")
                kind = kind_of(domain)
                if kind == "ratelimited":
                    return self.reply(429, {"type": "urn:ietf:params:acme:error:rateLimited",
                                            "detail": "too many orders"},
                                      ctype="application/problem+json",
                                      headers=[("Retry-After", args.retry_after)])
                if kind == "refused":
                    return self.reply(500, {"type": "urn:ietf:params:acme:error:serverInternal",
                                            "detail": "cannot issue now"},
                                      ctype="application/problem+json")
                with LOCK:
                    oid = str(len(ORDERS) + 1)
                    ORDERS[oid] = {"domain": domain, "status": "ready", "cert": None}
                return self.reply(201, self.order_json(oid), headers=[("Location",
                                                                       b + "/order/" + oid)])
            if len(parts) == 2 and parts[0] == "authz":
                with LOCK:
                    o = ORDERS[parts[1]]
                return self.reply(200, {"status": "valid", "challenges": [],
                                        "identifier": {"type": "dns", "value": o["domain"]}})
            if len(parts) == 2 and parts[0] == "order":
                return self.reply(200, self.order_json(parts[1]))
            if len(parts) == 2 and parts[0] == "finalize":
                csr = x509.load_der_x509_csr(b64url_decode(p["csr"]))
                nb, na = validity(kind_of(ORDERS[parts[1]]["domain"]))
                with LOCK:
                    o = ORDERS[parts[1]]
                    cert = issue(ca_key, ca_cert, csr.public_key(), o["domain"], nb, na)
                    o["cert"] = cert.public_bytes(serialization.Encoding.PEM) + ca_pem
                    o["status"] = "valid"
                return self.reply(200, self.order_json(parts[1]))
            if len(parts) == 2 and parts[0] == "cert":
                with LOCK:
                    pem = ORDERS[parts[1]]["cert"]
                return self.reply(200, pem, ctype="application/pem-certificate-chain")
            self.reply(404, {"type": "urn:ietf:params:acme:error:malformed"})

        def order_json(self, oid):
            b = self.base()
            with LOCK:
                o = dict(ORDERS[oid])
            j = {"status": o["status"],
                 "identifiers": [{"type": "dns", "value": o["domain"]}],
                 "authorizations": [b + "/authz/" + oid],
                 "finalize": b + "/finalize/" + oid}
            if o["cert"]:
                j["certificate"] = b + "/cert/" + oid
            return j

    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(args.dir, "tls.pem"))
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(os.path.join(args.dir, "ca.pem"), "wb") as f:
        f.write(ca_pem)
    tmp = os.path.join(args.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, os.path.join(args.dir, "port"))
    srv.serve_forever()


if __name__ == "__main__":
    main()
