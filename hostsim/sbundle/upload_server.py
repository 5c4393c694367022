#!/usr/bin/python3
"""Simulated HTTPS upload server of the management plane.

    upload_server.py --dir DIR [--fqdn NAME]

Listens on 127.0.0.1 (a free port) with a fresh self-signed certificate for NAME (default
"manager.test") and 127.0.0.1, written to DIR/server.pem. Prints one line
"listening PORT SHA256-THUMBPRINT DIR/server.pem", then "request PATH" for every POST and
"upload N SIZE NAME DIR/upload-N.bin" for every upload it stored. Commands, one a line on standard input:
  mode ok          store uploads and answer 200 (the start mode)
  mode refuse      answer 403 without reading the body
  mode hold        read the body, then wait until the mode changes before going on
  mode stall       read the headers, then never answer
  mode close-mid   read half of the body, then close the connection
  quit             stop (so does the end of standard input)
"""
import argparse
import datetime
import hashlib
import http.server
import ipaddress
import os
import signal
import socketserver
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

state = {"mode": "ok", "count": 0}
lock = threading.Lock()


def make_cert(directory, fqdn):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, fqdn)])
    now = datetime.datetime.utcnow()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(
            x509.SubjectAlternativeName([x509.DNSName(fqdn), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    cert_path = os.path.join(directory, "server.pem")
    key_path = os.path.join(directory, "server.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    thumb = hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()
    return cert_path, key_path, thumb


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        print("request %s" % self.path, flush=True)
        with lock:
            mode = state["mode"]
        length = int(self.headers.get("Content-Length", "0"))
        if mode == "refuse":
            self.answer(403)
            self.close_connection = True
            return
        if mode == "stall":
            while True:
                with lock:
                    if state["mode"] != "stall":
                        break
                time.sleep(0.05)
            self.close_connection = True
            return
        if mode == "close-mid":
            self.rfile.read(length // 2)
            self.close_connection = True
            self.connection.close()
            return
        body = self.rfile.read(length)
        if len(body) != length:
            self.close_connection = True
            return
        if mode == "hold":
            print("holding %d" % length, flush=True)
            while True:
                with lock:
                    if state["mode"] != "hold":
                        break
                time.sleep(0.02)
        with lock:
            state["count"] += 1
            n = state["count"]
        path = os.path.join(self.server.directory, "upload-%d.bin" % n)
        with open(path, "wb") as f:
            f.write(body)
        name = self.headers.get("X-Bundle-Name", "-")
        print("upload %d %d %s %s" % (n, length, name, path), flush=True)
        self.answer(200)

    def answer(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    # Stopped by the host like the other peers: a clean exit.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--fqdn", default="manager.test")
    args = parser.parse_args()
    cert_path, key_path, thumb = make_cert(args.dir, args.fqdn)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    server = Server(("127.0.0.1", 0), Handler)
    server.directory = args.dir
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    # The stop signal is blocked in the server's threads (they inherit the mask), so it always
    # reaches this thread, which alone runs its handler: taken by another thread it would leave
    # this one blocked on its standard input.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    threading.Thread(target=server.serve_forever, daemon=True).start()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    print("listening %d %s %s" % (server.server_address[1], thumb, cert_path), flush=True)
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["mode"] and len(words) == 2:
            with lock:
                state["mode"] = words[1]
            print("mode %s" % words[1], flush=True)
        elif words[:1] == ["quit"]:
            break
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
