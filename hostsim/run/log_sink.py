#!/usr/bin/env python3
"""log_sink.py SOCKET: binds a Unix datagram socket at SOCKET (the sandbox's /dev/log) and
prints every syslog record that arrives, one a line, until SIGTERM. SIGINT is ignored, so that
a Ctrl-C meant for the agent still lets the sink print the agent's last lines. When standard
output goes away (a pager or tee ended by the same Ctrl-C) the sink still reads every record:
a writer to /dev/log would block once nobody reads. A record saying that something "failed to
start" (a helper of the agent) is repeated on standard error, marked, so that it is not lost
among the others."""
import os
import signal
import socket
import sys


def main():
    if len(sys.argv) != 2:
        print("usage: log_sink.py SOCKET", file=sys.stderr)
        return 2
    path = sys.argv[1]
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    os.chmod(path, 0o666)
    out = sys.stdout
    while True:
        data = sock.recv(65536)
        text = data.decode("utf-8", "replace").rstrip("\n")
        if "failed to start" in text:
            try:
                sys.stderr.write("scripts/run: *** A HELPER DID NOT START: " + text + "\n")
                sys.stderr.flush()
            except OSError:
                pass
        if out is None:
            continue
        try:
            out.write(text + "\n")
            out.flush()
        except OSError:
            out = None


if __name__ == "__main__":
    sys.exit(main())
