#!/usr/bin/env python3
"""zem-lumo: the host-management helper that the agent keeps running.

Serves one Unix stream socket per --socket path (default: the LLDP helper socket
"/etc/tarvex/zem-korvel/LldpLumo"). Every request on a socket is the command text,
one line feed, then the data bytes. Every reply is an 8-byte header (two unsigned
32-bit words in host byte order: unused, data length) followed by the data.

Commands:
  rpcping           reply "pong"
  rpcquery          reply the data unchanged (or the host model's neighbour table, below)
  bulk <n>          reply n bytes of "x"
  silent            no reply at all
  stall <n>         announce n bytes, send half of them, then stop answering
  die               exit at once (exit code 3), as a crashed helper would
Anything else gets the error reply "error: rpc command unknown: <command>".

Scripted answers: --rpcquery-reply FILE makes "rpcquery" reply the file's bytes (read anew for
every request) instead of echoing; --rpcquery-silent makes it give no reply at all.

The host's neighbours: with a host model (--host-model FILE, default $ZEM_HOST_MODEL) whose
"lldp_neighbours" lists the neighbours the host's NICs see, "rpcquery" answers the neighbour
table (the model read anew for every request) as a host's LLDP helper does, encoded as the
LLDP interfaces message's bytes: one length-delimited field 1 per neighbour, holding 1 the
local interface, 2 the chassis id, 3 the port id, 4 the system name and 5 the port
description (strings; "protoc --decode_raw" shows them). The agent relays these bytes as they
are. Each entry of the list: {"interface", "chassis_id", "port_id", "system_name",
"port_description"}.

Options for tests of the agent: --log FILE appends one line per event ("start",
"accept", "request", "exit") with the process id; --stdout-bytes N prints N bytes to
standard output before the sockets are served; --ignore-term ignores SIGTERM; --child starts a
process of its own first (a grandchild of the agent, logged as "child"), which runs until it is
killed (and with --ignore-term ignores SIGTERM too). In a sandbox the same two faults come from
the "zem-lumo" entry of /etc/tarvex/hostsim/helper-faults.json (a list of "child", "ignore-term").

The process names itself "zem-lumo" (as the host lists it). One thread serves all
sockets; SIGTERM and SIGINT end it after removing its socket files.
"""

import argparse
import ctypes
import json
import os
import selectors
import signal
import socket
import struct
import subprocess
import sys
import time

DEFAULT_SOCKET = "/etc/tarvex/zem-korvel/LldpLumo"
PROCESS_NAME = b"zem-lumo"
PR_SET_NAME = 15
MAX_REQUEST = 1 << 20
HELPER_FAULTS = "/etc/tarvex/hostsim/helper-faults.json"


def encode_field(number, data):
    """One length-delimited protobuf field."""
    key = number << 3 | 2
    out = bytearray()
    for value in (key, len(data)):
        while value > 0x7F:
            out.append(value & 0x7F | 0x80)
            value >>= 7
        out.append(value)
    return bytes(out) + data


NEIGHBOUR_FIELDS = (("interface", 1), ("chassis_id", 2), ("port_id", 3), ("system_name", 4),
                    ("port_description", 5))


def neighbour_table(model_path):
    """The encoded neighbour table of the host model; None without a model or neighbours."""
    if not model_path:
        return None
    try:
        with open(model_path) as f:
            neighbours = json.load(f).get("lldp_neighbours")
    except (OSError, ValueError, AttributeError):
        return None
    if not isinstance(neighbours, list):
        return None
    table = b""
    for entry in neighbours:
        if not isinstance(entry, dict):
            continue
        record = b"".join(encode_field(number, str(entry[name]).encode())
                          for name, number in NEIGHBOUR_FIELDS if name in entry)
        table += encode_field(1, record)
    return table


class Helper:
    def __init__(self, args):
        self.args = args
        self.log_file = open(args.log, "a", buffering=1) if args.log else None
        self.selector = selectors.DefaultSelector()
        self.listeners = {}
        self.stopping = False

    def log(self, event, *fields):
        if self.log_file is None:
            return
        parts = [event, "pid=%d" % os.getpid()] + [str(f) for f in fields]
        self.log_file.write(" ".join(parts) + "\n")

    def listen(self, path):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        directory = os.path.dirname(path)
        if directory:
            os.makedirs(directory, exist_ok=True)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        sock.listen(16)
        sock.setblocking(False)
        self.listeners[sock] = path
        self.selector.register(sock, selectors.EVENT_READ, ("listen", path))

    def close_all(self):
        for sock, path in list(self.listeners.items()):
            try:
                os.unlink(path)
            except OSError:
                pass
            sock.close()
        self.listeners.clear()

    @staticmethod
    def reply(conn, data):
        conn.setblocking(True)
        conn.sendall(struct.pack("=II", 0, len(data)) + data)
        conn.setblocking(False)

    def handle(self, conn, path, request):
        line, _, data = request.partition(b"\n")
        words = line.decode("utf-8", "replace").split()
        command = words[0] if words else ""
        self.log("request", path, command, len(data))
        if command == "rpcping":
            self.reply(conn, b"pong")
        elif command == "rpcquery" and self.args.rpcquery_silent:
            pass
        elif command == "rpcquery" and self.args.rpcquery_reply:
            with open(self.args.rpcquery_reply, "rb") as f:
                self.reply(conn, f.read())
        elif command == "rpcquery":
            table = neighbour_table(self.args.host_model)
            self.reply(conn, data if table is None else table)
        elif command == "bulk" and len(words) == 2 and words[1].isdigit():
            self.reply(conn, b"x" * int(words[1]))
        elif command == "silent":
            pass
        elif command == "stall" and len(words) == 2 and words[1].isdigit():
            size = int(words[1])
            conn.setblocking(True)
            conn.sendall(struct.pack("=II", 0, size) + b"s" * (size // 2))
            self.log("stalled", path)
            while not self.stopping:
                time.sleep(0.1)
        elif command == "die":
            self.log("exit", "code=3")
            os._exit(3)
        else:
            self.reply(conn, ("error: rpc command unknown: %s" % command).encode())

    def run(self):
        for path in self.args.socket or [DEFAULT_SOCKET]:
            self.listen(path)
        self.log("ready", *self.listeners.values())
        while not self.stopping:
            for key, _ in self.selector.select(timeout=0.2):
                kind, path = key.data
                if kind == "listen":
                    try:
                        conn, _ = key.fileobj.accept()
                    except BlockingIOError:
                        continue
                    conn.setblocking(False)
                    self.selector.register(conn, selectors.EVENT_READ, ("conn", path))
                    self.log("accept", path)
                    continue
                conn = key.fileobj
                try:
                    request = conn.recv(MAX_REQUEST)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    request = b""
                if not request:
                    self.selector.unregister(conn)
                    conn.close()
                    self.log("close", path)
                    continue
                try:
                    self.handle(conn, path, request)
                except OSError as err:
                    self.log("reply-failed", path, err.errno)
                    self.selector.unregister(conn)
                    conn.close()
        self.close_all()
        self.log("exit", "code=0")


def own_faults(name, child, ignore_term):
    """The faults asked of this helper: its flags, and its entry in the sandbox's fault file."""
    faults = {f for f, on in (("child", child), ("ignore-term", ignore_term)) if on}
    try:
        with open(HELPER_FAULTS) as f:
            faults.update(json.load(f).get(name, []))
    except (OSError, ValueError, AttributeError, TypeError):
        pass
    return faults


def main():
    parser = argparse.ArgumentParser(description="zem-lumo host-management helper")
    parser.add_argument("--socket", action="append", help="Unix socket path to serve (repeatable)")
    parser.add_argument("--log", help="append an event line per start, connection and request")
    parser.add_argument("--stdout-bytes", type=int, default=0, help="print this many bytes first")
    parser.add_argument("--rpcquery-reply", help="reply this file's bytes to rpcquery")
    parser.add_argument("--rpcquery-silent", action="store_true", help="never answer rpcquery")
    parser.add_argument("--host-model", default=os.environ.get("ZEM_HOST_MODEL", ""),
                        help="answer rpcquery with this host model's LLDP neighbours")
    parser.add_argument("--ignore-term", action="store_true", help="ignore SIGTERM")
    parser.add_argument("--child", action="store_true", help="start a process that runs until killed")
    args = parser.parse_args()
    faults = own_faults(PROCESS_NAME.decode(), args.child, args.ignore_term)

    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_NAME, PROCESS_NAME, 0, 0, 0)
    except (OSError, AttributeError):
        pass

    helper = Helper(args)
    helper.log("start", *(args.socket or [DEFAULT_SOCKET]))

    def on_stop(signum, _frame):
        helper.log("signal", signum)
        helper.stopping = True

    signal.signal(signal.SIGINT, on_stop)
    signal.signal(signal.SIGTERM, signal.SIG_IGN if "ignore-term" in faults else on_stop)
    if "child" in faults:
        # Started once SIGTERM's disposition is set: an ignored SIGTERM passes to it.
        child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True:\n    time.sleep(3600)\n",
                                  "zem-lumo-child"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        helper.log("child", child.pid)

    if args.stdout_bytes > 0:
        chunk = b"zem-lumo output line\n"
        left = args.stdout_bytes
        out = sys.stdout.buffer
        while left > 0:
            out.write(chunk[:left])
            left -= len(chunk)
        out.flush()
        helper.log("printed", args.stdout_bytes)

    helper.run()


if __name__ == "__main__":
    main()
