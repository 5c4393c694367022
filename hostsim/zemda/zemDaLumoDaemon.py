#!/usr/bin/env python3
"""zemDaLumo_py: the discovery helper that the agent's discovery agent starts and asks.

Usage: zemDaLumoDaemon.py 1 [--socket PATH] [--control PATH] [--inventory FILE] [--log FILE]

Serves the helper socket (default "/etc/tarvex/ZemUlvoDiscoveryAgent"). A request is one line,
"FullSync" or "Updates"; the answer is text lines of "key=value" ending with the line "done".
"FullSync" describes the host and every VM of the inventory; "Updates" returns what changed since
the last "Updates" (each change is queued when the inventory is edited); it waits up to
--updates-wait seconds (default 20) for a change and then answers only "done".

The inventory starts from --inventory (default "/etc/tarvex/zem-korvel/zemda-inventory.json" when
that file exists; JSON: {"host": {prop: value}, "vms": [vm...]}, a vm being
{"moid", "extid", "name", "power", "nics": [{"mac", "key", "lport", "ips": [..]}]}) and is edited
through the control socket (--control PATH), one command a line, each answered "ok" or "error ...":
  addvm MOID EXTID NAME MAC DEVKEY LPORT [IP...]   a VM with one NIC enters
  removevm MOID                                    the VM leaves
  power MOID STATE                                 runtime.powerState changes
  powerchanges MOID COUNT                          COUNT such changes at once, poweredOff and
                                                   poweredOn by turns (the last one stays)
  fault none|nodone|close|die|slow SECONDS|endless|longlines
                                                   the next answers misbehave (endless: one line
                                                   without end; longlines: 60000-byte lines
                                                   without end)
  requests                                         "requests N FullSync=A Updates=B"
--log FILE records "start", "request CMD" and "exit" with the process id.

The process names itself "zemDaLumo_py". SIGTERM and SIGINT remove the socket files and end it.
--ignore-term makes SIGTERM useless (only SIGKILL ends it); --child starts a process of its own
first (a grandchild of the agent, logged as "child"), which runs until it is killed (and with
--ignore-term ignores SIGTERM too). In a sandbox the same two faults come from the "zemDaLumo_py"
entry of /etc/tarvex/hostsim/helper-faults.json (a list of "child", "ignore-term"): the agent
gives this helper no environment.
"""

import argparse
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

DEFAULT_SOCKET = "/etc/tarvex/ZemUlvoDiscoveryAgent"
# The inventory the run command leaves for the helper the agent starts (no options then).
DEFAULT_INVENTORY = "/etc/tarvex/zem-korvel/zemda-inventory.json"
HELPER_FAULTS = "/etc/tarvex/hostsim/helper-faults.json"
PROCESS_NAME = b"zemDaLumo_py"
PR_SET_NAME = 15
MAX_REQUEST = 4096


def set_process_name():
    try:
        libc = ctypes.CDLL(None)
        libc.prctl(PR_SET_NAME, ctypes.c_char_p(PROCESS_NAME), 0, 0, 0)
    except OSError:
        pass


def vm_lines(update, vm):
    lines = ["UpdateType=" + update, "ObjectType=VM", "MoId=" + vm["moid"]]
    if vm.get("name"):
        lines.append("Name=" + vm["name"])
    for nic in vm.get("nics", []):
        lines += nic_lines(nic)
    lines.append("ChangeDataStart")
    for prop, value in (("vmExternalId", vm.get("extid", "")), ("config.uuid", vm.get("uuid", "")),
                        ("config.instanceUuid", vm.get("instanceUuid", "")),
                        ("runtime.powerState", vm.get("power", "poweredOn"))):
        if value:
            lines += ["Name=" + prop, "Operation=assign", "Value=" + value]
    lines.append("ChangeDataEnd")
    return lines


def nic_lines(nic):
    lines = ["MacAddress=" + nic["mac"], "MacKey=" + str(nic["key"]), "DevName=eth" + str(nic["key"]),
             "LportAttachmentId=" + nic.get("lport", "None"), "BackingType=opaque", "BackingName=None",
             "BackingPortSwitchUuid=None", "BackingPortPortgroupKey=None", "BackingPortPortKey=None",
             "BackingPortConnectionCookie=None", "config.hardware.device.yoxv2Enabled=false"]
    if nic.get("ips"):
        lines += ["MacKey=" + str(nic["key"]), "ipAddress=" + "".join(ip + " " for ip in nic["ips"])]
    return lines


def host_lines(host):
    lines = ["UpdateType=enter", "ObjectType=Host"]
    for prop, value in sorted(host.items()):
        lines += ["Name=" + prop, "Value=" + value]
    lines.append("ChangeDataEnd")
    return lines


class Inventory:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.host = {"config.network.dnsConfig.fqdn": "host-1.sim", "config.product.version": "8.0.2"}
        self.vms = {}
        self.updates = []
        self.changed = threading.Condition(self.lock)
        if path:
            with open(path) as f:
                data = json.load(f)
            self.host.update(data.get("host", {}))
            for vm in data.get("vms", []):
                self.vms[vm["moid"]] = vm

    def full_sync(self):
        with self.lock:
            lines = host_lines(self.host)
            for vm in self.vms.values():
                lines += vm_lines("enter", vm)
            self.updates = []
            return lines

    def take_updates(self, wait):
        # Long poll: an "Updates" request waits up to `wait` seconds for a change.
        with self.lock:
            if not self.updates:
                self.changed.wait(wait)
            lines, self.updates = self.updates, []
            return lines

    def power_change(self, moid, state):
        # Called with the lock held.
        self.vms[moid]["power"] = state
        self.updates += ["UpdateType=modify", "ObjectType=VM", "MoId=" + moid, "ChangeDataStart",
                         "Name=runtime.powerState", "Operation=assign", "Value=" + state, "ChangeDataEnd"]

    def control(self, words):
        with self.lock:
            if words[0] == "addvm" and len(words) >= 7:
                vm = {"moid": words[1], "extid": words[2], "name": words[3],
                      "nics": [{"mac": words[4], "key": words[5], "lport": words[6], "ips": words[7:]}]}
                self.vms[vm["moid"]] = vm
                self.updates += vm_lines("enter", vm)
                self.changed.notify_all()
                return "ok"
            if words[0] == "removevm" and len(words) == 2 and words[1] in self.vms:
                vm = self.vms.pop(words[1])
                self.updates += ["UpdateType=leave", "ObjectType=VM", "MoId=" + vm["moid"], "ChangeDataEnd"]
                self.changed.notify_all()
                return "ok"
            if words[0] == "power" and len(words) == 3 and words[1] in self.vms:
                self.power_change(words[1], words[2])
                self.changed.notify_all()
                return "ok"
            if words[0] == "powerchanges" and len(words) == 3 and words[1] in self.vms and words[2].isdigit():
                for i in range(int(words[2])):
                    self.power_change(words[1], "poweredOff" if i % 2 == 0 else "poweredOn")
                self.changed.notify_all()
                return "ok"
        return None



def start_thread(target, *args):
    """Starts a daemon thread with the stop signals blocked: only the main thread runs their
    handlers, and a signal another thread took would leave it blocked in its accept."""
    stops = {signal.SIGTERM, signal.SIGINT}
    old = signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    try:
        threading.Thread(target=target, args=args, daemon=True).start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)

class Helper:
    def __init__(self, args):
        self.args = args
        self.inventory = Inventory(args.inventory)
        self.fault = ("none", 0)
        self.counts = {"FullSync": 0, "Updates": 0}
        self.log_file = open(args.log, "a", buffering=1) if args.log else None
        self.listeners = []

    def log(self, *fields):
        if self.log_file is not None:
            self.log_file.write(" ".join([str(fields[0]), "pid=%d" % os.getpid()] + [str(f) for f in fields[1:]])
                                + "\n")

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
        self.listeners.append((sock, path))
        return sock

    def serve(self, sock, handler):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            start_thread(handler, conn)

    @staticmethod
    def read_line(conn, pending):
        while b"\n" not in pending[0]:
            chunk = conn.recv(4096)
            if not chunk:
                return None
            pending[0] += chunk
            if len(pending[0]) > MAX_REQUEST:
                return None
        line, _, rest = pending[0].partition(b"\n")
        pending[0] = rest
        return line.decode(errors="replace")

    def answer(self, conn, lines):
        kind, arg = self.fault
        if kind == "die":
            self.log("exit", "die")
            os._exit(3)
        if kind == "slow":
            time.sleep(arg)
        if kind == "endless":
            try:
                while True:
                    conn.sendall(b"x" * 65536)
            except OSError:
                return
        if kind == "longlines":
            try:
                while True:
                    conn.sendall(b"x" * 60000 + b"\n")
            except OSError:
                return
        if kind == "close":
            half = lines[: max(1, len(lines) // 2)]
            conn.sendall(("\n".join(half) + "\n").encode())
            conn.close()
            return
        if kind != "nodone":
            lines = lines + ["done"]
        conn.sendall(("\n".join(lines) + "\n").encode())

    def helper_conn(self, conn):
        pending = [b""]
        try:
            while True:
                line = self.read_line(conn, pending)
                if line is None:
                    break
                self.log("request", line)
                if line == "FullSync":
                    self.counts["FullSync"] += 1
                    self.answer(conn, self.inventory.full_sync())
                elif line == "Updates":
                    self.counts["Updates"] += 1
                    self.answer(conn, self.inventory.take_updates(self.args.updates_wait))
                else:
                    conn.sendall(b"done\n")
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def control_conn(self, conn):
        pending = [b""]
        try:
            while True:
                line = self.read_line(conn, pending)
                if line is None:
                    break
                words = line.split()
                reply = "error empty command"
                if words and words[0] == "fault" and len(words) >= 2:
                    arg = float(words[2]) if len(words) > 2 else 0
                    self.fault = (words[1], arg)
                    reply = "ok"
                elif words and words[0] == "requests":
                    reply = "requests %d FullSync=%d Updates=%d" % (
                        sum(self.counts.values()), self.counts["FullSync"], self.counts["Updates"])
                elif words:
                    reply = self.inventory.control(words) or "error bad command: " + line
                conn.sendall((reply + "\n").encode())
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self, *_):
        for sock, path in self.listeners:
            try:
                os.unlink(path)
            except OSError:
                pass
        self.log("exit")
        os._exit(0)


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
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", nargs="?", default="1")
    parser.add_argument("--socket", default=DEFAULT_SOCKET)
    parser.add_argument("--control")
    parser.add_argument("--inventory")
    parser.add_argument("--log")
    parser.add_argument("--updates-wait", type=float, default=20.0)
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--ignore-term", action="store_true")
    args = parser.parse_args()
    if args.inventory is None and os.path.exists(DEFAULT_INVENTORY):
        args.inventory = DEFAULT_INVENTORY
    set_process_name()
    helper = Helper(args)
    faults = own_faults("zemDaLumo_py", args.child, args.ignore_term)
    signal.signal(signal.SIGTERM, signal.SIG_IGN if "ignore-term" in faults else helper.stop)
    if "child" in faults:
        # Started once SIGTERM's disposition is set: an ignored SIGTERM passes to it.
        child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True:\n    time.sleep(3600)\n",
                                  "zemDaLumo_py-child"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        helper.log("child", child.pid)
    signal.signal(signal.SIGINT, helper.stop)
    main_sock = helper.listen(args.socket)
    if args.control:
        control = helper.listen(args.control)
        start_thread(helper.serve, control, helper.control_conn)
    helper.log("start")
    helper.serve(main_sock, helper.helper_conn)


if __name__ == "__main__":
    sys.exit(main())
