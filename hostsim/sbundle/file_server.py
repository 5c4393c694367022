#!/usr/bin/python3
"""Simulated SSH file server (SFTP and the scp sink), on paramiko.

    file_server.py --dir DIR --user USER --password-file FILE

Listens on 127.0.0.1 (a free port) with a fresh RSA host key and accepts one user with the
password read from FILE. Paths are taken below DIR ("/up/b.tgz" is DIR/up/b.tgz). Prints
"listening PORT SHA256:FINGERPRINT", then "upload PROTO SIZE PATH" for every file stored and
"login-refused USER" for a refused login (the password is never written). Stops at the end of
standard input or on "quit".
"""
import argparse
import base64
import hashlib
import os
import signal
import socket
import sys
import threading

import paramiko


def fingerprint(key):
    return "SHA256:" + base64.b64encode(hashlib.sha256(key.asbytes()).digest()).decode().rstrip("=")


class Root:
    def __init__(self, directory):
        self.directory = os.path.realpath(directory)

    def path(self, name):
        full = os.path.realpath(os.path.join(self.directory, name.lstrip("/")))
        if full != self.directory and not full.startswith(self.directory + os.sep):
            raise PermissionError(name)
        return full


class Server(paramiko.ServerInterface):
    def __init__(self, user, password):
        self.user = user
        self.password = password
        self.exec_command = None
        self.exec_ready = threading.Event()

    def check_auth_password(self, username, password):
        if username == self.user and password == self.password:
            return paramiko.AUTH_SUCCESSFUL
        print("login-refused %s" % username, flush=True)
        return paramiko.AUTH_FAILED

    def get_allowed_auths(self, username):
        return "password"

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_exec_request(self, channel, command):
        self.exec_command = command.decode(errors="replace")
        self.exec_ready.set()
        return self.exec_command.startswith("scp -t ")


class Handle(paramiko.SFTPHandle):
    def __init__(self, path, f):
        super().__init__(0)
        self.path = path
        self.writefile = f
        self.readfile = f

    def close(self):
        super().close()
        print("upload sftp %d %s" % (os.path.getsize(self.path), self.path), flush=True)


class Sftp(paramiko.SFTPServerInterface):
    root = None

    def open(self, path, flags, attr):
        try:
            full = self.root.path(path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            f = open(full, "wb")
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno or 13)
        return Handle(full, f)

    def stat(self, path):
        try:
            return paramiko.SFTPAttributes.from_stat(os.stat(self.root.path(path)))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno or 2)

    lstat = stat


def scp_sink(channel, root, directory):
    def read_line():
        data = b""
        while not data.endswith(b"\n"):
            byte = channel.recv(1)
            if not byte:
                raise EOFError()
            data += byte
        return data.decode()

    channel.sendall(b"\0")
    header = read_line()
    mode, size, name = header[1:].rstrip("\n").split(" ", 2)
    size = int(size)
    if "/" in name:
        raise PermissionError(name)
    full = root.path(os.path.join(directory, name))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    channel.sendall(b"\0")
    left = size
    with open(full, "wb") as f:
        while left > 0:
            chunk = channel.recv(min(65536, left))
            if not chunk:
                raise EOFError()
            f.write(chunk)
            left -= len(chunk)
    channel.recv(1)
    channel.sendall(b"\0")
    print("upload scp %d %s" % (size, full), flush=True)


def serve(conn, host_key, root, user, password):
    transport = paramiko.Transport(conn)
    transport.add_server_key(host_key)
    Sftp.root = root
    transport.set_subsystem_handler("sftp", paramiko.SFTPServer, Sftp)
    server = Server(user, password)
    try:
        transport.start_server(server=server)
        channel = transport.accept(20)
        if channel is None:
            return
        if server.exec_ready.wait(2) and server.exec_command.startswith("scp -t "):
            status = 0
            try:
                scp_sink(channel, root, server.exec_command[len("scp -t "):])
            except (OSError, EOFError, ValueError):
                status = 1
            channel.send_exit_status(status)
            channel.close()
        while transport.is_active():
            transport.join(0.2)
    except (paramiko.SSHException, EOFError, OSError):
        pass
    finally:
        transport.close()


def main():
    # Stopped by the host like the other peers: a clean exit.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    args = parser.parse_args()
    with open(args.password_file) as f:
        password = f.read().rstrip("\n")
    host_key = paramiko.RSAKey.generate(2048)
    root = Root(args.dir)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, host_key, root, args.user, password), daemon=True).start()

    # The stop signal is blocked in the serving threads (they inherit the mask), so it always
    # reaches this thread, which alone runs its handler.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    threading.Thread(target=accept_loop, daemon=True).start()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    print("listening %d %s" % (listener.getsockname()[1], fingerprint(host_key)), flush=True)
    for line in sys.stdin:
        if line.strip() == "quit":
            break
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
