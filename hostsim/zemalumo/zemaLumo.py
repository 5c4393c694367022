#!/usr/bin/env python3
"""zemaLumo_py: the management-API helper that the host-switch agent starts and drives.

Usage: zemaLumo.py 1 [--socket PATH] [--state FILE] [--log FILE] [--record DIR]

Serves one Unix stream socket (default "/etc/tarvex/zemaLumo"). A request frame is three u32
(host byte order): frame type 1, data length, function code (10 for a text command, an RPC code
otherwise), then the data. A reply is u32 code, i32 text length and the text.

Dialogue: "ping" answers "Uninitialized" until a "login=VERSION|USER|CREDENTIAL" answered "ok",
then "ready"; "loglevel=X" and "option=X" answer "ok". Any other command NAME(args) answers the
state file's "commands"[NAME] (default "ok"); RPC code C answers the state file's "rpc"[C] as
[code, text] (defaults: 12 gives [1, "ip~mask~gw"], 17 echoes the data with code 0, others
[0, ""]). RPC 12 answers per device from "vtep_devices": {"DEVICE": [code, text]} or a list of
such answers taken one per call (the last one repeats); other devices fall back to "rpc".

The state file (JSON, re-read at every request, so a test edits it between calls) may also hold
"fault": "silent" (read the request, never answer), "half" (send half a reply, then nothing),
"die" (exit with code 3 on the next request), "die_on_login", "refuse_login" (login answers
"denied"), "never_ready" (ping answers "Initializing" after the login), "skip_login" (every
ping answers "ready", so no login is asked for); and "flood": N (print N bytes on standard output at start). --log FILE
records "start PID", each request as "request CODE DATA" and "exit" lines.

"rpc_faults" is a list of one-shot faults of numbered RPC calls: {"code": C, "call": N, "action":
"fail", "result": R, "text": T} answers the N-th call of code C (counted from this process's start)
with [R, T]; "action": "stall" reads that call and never answers (a test then kills the helper).
A fault that fired is removed from the state file. --record DIR writes the data of every RPC 11
(a logical-switch bulk) to DIR/rpc11-K.bin, K counting the files already there from 1, before it
is answered. "getAllOpaqueNetworkChecksum()" answers the SHA-256 (hex) of every RPC-11 bulk this
process received, in order, unless "commands" names it.

The process names itself "zemaLumo_py". SIGTERM and SIGINT remove the socket file and end it.
"""

import argparse
import ctypes
import hashlib
import json
import os
import signal
import socket
import struct
import sys

DEFAULT_SOCKET = "/etc/tarvex/zemaLumo"
DEFAULT_STATE = "/etc/tarvex/zem-korvel/zemaLumo-state.json"
PROCESS_NAME = b"zemaLumo_py"
PR_SET_NAME = 15


def name_process():
    try:
        libc = ctypes.CDLL(None)
        libc.prctl(PR_SET_NAME, ctypes.c_char_p(PROCESS_NAME), 0, 0, 0)
    except OSError:
        pass


class Helper:
    def __init__(self, state_path, log_path, record_dir=""):
        self.state_path = state_path
        self.log_path = log_path
        self.record_dir = record_dir
        self.logged_in = False
        self.pings = 0
        self.calls = {}
        self.vtep_calls = {}
        self.bulks = hashlib.sha256()

    def log(self, line):
        if not self.log_path:
            return
        with open(self.log_path, "a") as f:
            f.write(line + "\n")

    def state(self):
        try:
            with open(self.state_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def command(self, text, state):
        fault = state.get("fault", "")
        if text == "ping":
            self.pings += 1
            if fault == "skip_login":
                return "ready"
            if not self.logged_in:
                return "Uninitialized"
            return "Initializing" if fault == "never_ready" else "ready"
        if text.startswith("login="):
            if fault == "die_on_login":
                self.log("exit")
                os._exit(3)
            if fault == "refuse_login":
                return "denied"
            self.logged_in = True
            return "ok"
        if text.startswith("loglevel=") or text.startswith("option="):
            return "ok"
        name = text.split("(", 1)[0]
        if name == "getAllOpaqueNetworkChecksum" and name not in state.get("commands", {}):
            return self.bulks.hexdigest()
        return state.get("commands", {}).get(name, "ok")

    def take_fault(self, code, state):
        """The one-shot fault of this call of `code`, removed from the state file; or None."""
        faults = state.get("rpc_faults", [])
        call = self.calls.get(code, 0)
        for fault in faults:
            if int(fault.get("code", -1)) == code and int(fault.get("call", -1)) == call:
                faults.remove(fault)
                state["rpc_faults"] = faults
                tmp = self.state_path + ".tmp"
                with open(tmp, "w") as f:
                    json.dump(state, f)
                os.replace(tmp, self.state_path)
                return fault
        return None

    def record(self, code, data):
        if code != 11:
            return
        self.bulks.update(data)
        if not self.record_dir:
            return
        count = len([n for n in os.listdir(self.record_dir) if n.startswith("rpc11-")])
        path = os.path.join(self.record_dir, "rpc11-%d.bin" % (count + 1))
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)

    def vtep_address(self, data, state):
        """RPC 12 for one device: "vtep_devices"[device] as [code, text] (a list of answers is
        taken one per call, the last one kept), or None."""
        fields = dict(part.split("=", 1) for part in data.decode("utf-8", "replace").split("|") if "=" in part)
        device = fields.get("vtepDeviceId", "")
        answers = state.get("vtep_devices", {}).get(device)
        if answers is None:
            return None
        if answers and isinstance(answers[0], list):
            n = self.vtep_calls.get(device, 0)
            self.vtep_calls[device] = n + 1
            answers = answers[min(n, len(answers) - 1)]
        return int(answers[0]), str(answers[1])

    def rpc(self, code, data, state):
        if code == 12:
            answer = self.vtep_address(data, state)
            if answer is not None:
                return answer
        answer = state.get("rpc", {}).get(str(code))
        if answer is not None:
            return int(answer[0]), str(answer[1])
        if code == 12:
            return 1, "ip~mask~gw"
        if code == 17:
            return 0, data.decode("utf-8", "replace")
        return 0, ""


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, helper):
    while True:
        header = read_exact(conn, 12)
        if header is None:
            return
        _, length, function = struct.unpack("=III", header)
        data = read_exact(conn, length) if length else b""
        if data is None:
            return
        state = helper.state()
        fault = state.get("fault", "")
        shown = data.decode("utf-8", "replace") if function == 10 else data.hex()
        helper.log("request %d %s" % (function, shown))
        if fault == "die":
            helper.log("exit")
            os._exit(3)
        stall = False
        if function == 10:
            code, text = 0, helper.command(data.decode("utf-8", "replace"), state)
        else:
            helper.calls[function] = helper.calls.get(function, 0) + 1
            fault = helper.take_fault(function, state)
            helper.record(function, data)
            if fault is not None and fault.get("action") == "stall":
                stall = True
                code, text = 0, ""
            elif fault is not None:
                code, text = int(fault.get("result", 1)), str(fault.get("text", ""))
            else:
                code, text = helper.rpc(function, data, state)
        body = text.encode()
        reply = struct.pack("=Ii", code, len(body)) + body
        if fault == "silent" or stall:
            continue
        if fault == "half":
            conn.sendall(reply[: max(1, len(reply) // 2)])
            continue
        conn.sendall(reply)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode")
    parser.add_argument("--socket", default=DEFAULT_SOCKET)
    parser.add_argument("--state", default=DEFAULT_STATE)
    parser.add_argument("--log", default="")
    parser.add_argument("--record", default="")
    args = parser.parse_args()
    name_process()
    helper = Helper(args.state, args.log, args.record)
    flood = int(helper.state().get("flood", 0))
    if flood:
        sys.stdout.write("x" * flood)
        sys.stdout.flush()

    def stop(signum, frame):
        try:
            os.unlink(args.socket)
        except OSError:
            pass
        helper.log("exit")
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        os.unlink(args.socket)
    except OSError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(args.socket)
    sock.listen(4)
    helper.log("start %d" % os.getpid())
    while True:
        conn, _ = sock.accept()
        try:
            serve(conn, helper)
        except OSError:
            pass
        conn.close()


if __name__ == "__main__":
    main()
