#!/usr/bin/python3
"""Simulated upload script of the agent's support bundle (and its capture features).

    sbundle-upload.py [BUNDLE_PATH] < REQUEST

REQUEST is one JSON object: "local_path", "generate_id", "manager_info" and, for a file server,
"file_server_info". The file named by BUNDLE_PATH (else by "local_path") goes
  - to a file server (SSH on "server":"port", host key checked against "ssh_fingerprint",
    password login, SFTP or the scp sink, stored as "uri"); the report starts with "FS";
  - else to the manager by HTTPS POST to "manager_info" "server":"port" at "manager_uri"
    (default "/api/v1/support-bundle"), the server's certificate checked by its SHA-256
    "thumbprint", or against "manager_cacert" (a PEM text or a list of them) with the host name
    checked against the "fqdn" list when "fqdn_required" is true.
Exit status: 0 uploaded; 1 the server answered with an error; 2 the server could not be reached
or the transfer broke off; 3 the server's certificate did not check; 4 the file server refused
the login; 5 the file server's host key did not match; 6 a malformed request. Neither the
password nor the generate id is ever written out.
"""
import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import sys

TIMEOUT = 5.0


def fail(status, text):
    sys.stderr.write(text + "\n")
    sys.exit(status)


def ssh_fingerprint(key):
    digest = hashlib.sha256(key.asbytes()).digest()
    return "SHA256:" + base64.b64encode(digest).decode().rstrip("=")


def to_file_server(path, info):
    import paramiko  # only the file-server form needs it

    server = info.get("server", "")
    port = int(info.get("port", 22))
    uri = info.get("uri", "")
    proto = info.get("protocol", {})
    name = proto.get("name", "sftp")
    auth = proto.get("authentication_scheme", {})
    try:
        sock = socket.create_connection((server, port), timeout=TIMEOUT)
    except OSError as e:
        fail(2, "file server %s:%d unreachable: %s" % (server, port, e.strerror or e))
    transport = paramiko.Transport(sock)
    try:
        transport.start_client(timeout=TIMEOUT)
        key = transport.get_remote_server_key()
        if ssh_fingerprint(key) != proto.get("ssh_fingerprint", ""):
            fail(5, "file server host key %s does not match the expected fingerprint" % ssh_fingerprint(key))
        try:
            transport.auth_password(auth.get("username", ""), auth.get("password", ""))
        except paramiko.AuthenticationException:
            fail(4, "file server refused the login")
        if name == "scp":
            scp_send(transport, path, uri)
        else:
            sftp = paramiko.SFTPClient.from_transport(transport)
            sftp.put(path, uri)
            sftp.close()
    except paramiko.SSHException as e:
        fail(2, "file server transfer failed: %s" % e)
    except OSError as e:
        fail(2, "file server transfer failed: %s" % e)
    finally:
        transport.close()
    print("FS upload complete: %s://%s:%d%s" % (name, server, port, uri))


def scp_send(transport, path, uri):
    directory, _, name = uri.rpartition("/")
    channel = transport.open_session(timeout=TIMEOUT)
    channel.settimeout(TIMEOUT)
    channel.exec_command("scp -t %s" % (directory or "."))

    def ack():
        if channel.recv(1) != b"\0":
            raise OSError("scp sink refused the file")

    ack()
    size = os.path.getsize(path)
    channel.sendall(("C0644 %d %s\n" % (size, name)).encode())
    ack()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(65536)
            if not chunk:
                break
            channel.sendall(chunk)
    channel.sendall(b"\0")
    ack()
    channel.shutdown_write()
    status = channel.recv_exit_status()
    channel.close()
    if status != 0:
        raise OSError("scp sink ended with status %d" % status)


def manager_context(info):
    cacert = info.get("manager_cacert")
    if cacert is None:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return ctx, None
    pems = cacert if isinstance(cacert, list) else [cacert]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cadata="\n".join(str(p) for p in pems))
    hostname = None
    if info.get("fqdn_required"):
        fqdns = info.get("fqdn", "").split()
        if not fqdns:
            fail(3, "an FQDN is required but none was given")
        hostname = fqdns[0]
    else:
        ctx.check_hostname = False
    return ctx, hostname


def to_manager(path, request):
    info = request.get("manager_info", {})
    server = info.get("server", "")
    port = int(info.get("port", 443))
    uri = info.get("manager_uri", "/api/v1/support-bundle")
    ctx, hostname = manager_context(info)
    conn = http.client.HTTPSConnection(server, port, timeout=TIMEOUT, context=ctx)
    try:
        conn.connect()
        if hostname is not None:
            # The certificate is checked against the FQDN instead of the address connected to.
            conn.sock.close()
            raw = socket.create_connection((server, port), timeout=TIMEOUT)
            conn.sock = ctx.wrap_socket(raw, server_hostname=hostname)
        der = conn.sock.getpeercert(binary_form=True)
        thumb = info.get("thumbprint", "").replace(":", "").lower()
        if thumb and hashlib.sha256(der).hexdigest() != thumb:
            fail(3, "manager certificate does not match the thumbprint")
        size = os.path.getsize(path)
        conn.putrequest("POST", uri)
        conn.putheader("Content-Type", "application/octet-stream")
        conn.putheader("Content-Length", str(size))
        conn.putheader("X-Bundle-Name", os.path.basename(path))
        conn.putheader("X-Generate-Id", request.get("generate_id", ""))
        conn.endheaders()
        with open(path, "rb") as f:
            while True:
                chunk = f.read(65536)
                if not chunk:
                    break
                conn.send(chunk)
        answer = conn.getresponse()
        answer.read()
    except ssl.SSLCertVerificationError as e:
        fail(3, "manager certificate did not check: %s" % e.verify_message)
    except (OSError, http.client.HTTPException) as e:
        fail(2, "upload to the manager failed: %s" % (e.__class__.__name__))
    finally:
        conn.close()
    if answer.status != 200:
        fail(1, "manager answered %d" % answer.status)
    print("Bundle %s uploaded to manager %s" % (os.path.basename(path), server))


def main():
    try:
        request = json.loads(sys.stdin.read())
    except ValueError as e:
        fail(6, "malformed upload request: %s" % e.msg)
    if not isinstance(request, dict):
        fail(6, "malformed upload request: not an object")
    path = sys.argv[1] if len(sys.argv) > 1 else request.get("local_path", "")
    if not os.path.isfile(path):
        fail(6, "no file to upload at %s" % path)
    if "file_server_info" in request:
        to_file_server(path, request["file_server_info"])
    else:
        to_manager(path, request)
    return 0


if __name__ == "__main__":
    sys.exit(main())
