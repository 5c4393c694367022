#!/usr/bin/env python3
"""zemaLumo_py: the management-API helper that the host-switch agent starts and drives.

Usage: zemaLumo.py 1 [--socket PATH] [--state FILE] [--log FILE] [--record DIR] [--host-model FILE]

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
(default $ZEM_LUMO_LOG, so that a helper started by the agent keeps one too) records "start PID",
each request as "request CODE DATA" and "exit" lines.

"rpc_faults" is a list of one-shot faults of numbered RPC calls: {"code": C, "call": N, "action":
"fail", "result": R, "text": T} answers the N-th call of code C (counted from this process's start)
with [R, T]; "action": "stall" reads that call and never answers (a test then kills the helper).
A fault that fired is removed from the state file. --record DIR writes the data of every RPC 11
(a logical-switch bulk) to DIR/rpc11-K.bin, K counting the files already there from 1, before it
is answered. "getAllOpaqueNetworkChecksum()" answers the SHA-256 (hex) of every RPC-11 bulk this
process received, in order, unless "commands" names it.

"command_faults" does the same for text commands: {"name": NAME, "call": N, "action": "fail",
"reply": T} answers the N-th call of NAME (counted from 1 in this process) with T; "delay" with
"seconds": S answers it as usual after S seconds; "stall" reads it and never answers; "die" exits with code 3 without answering (the agent then records "socket read
failed").

The host model (--host-model FILE, default $ZEM_HOST_MODEL; none: the commands below answer "ok")
is one JSON file that the switch-library and overlay stand-ins read too: "switches" maps a switch
id to {"name", "status" ("up"), "params" (its parameter string), "mode", "cpu", "ravlin",
"gateway"... and "vteps": [{"device", "ip", "ipv6", "mac", "endpoint_id", "late_ip"}]}.
"applyDvses(p;p..)" makes or updates one switch per parameter string; "applyVtep(uuid=..|..)"
makes, keeps and removes the switch's kernel NICs and answers in the VTEP reply grammar (a DHCP
address is "" until RPC 12 asks for the NIC, which then answers its "late_ip"); "applyDvsList(
ids..;reset=..;..;deleteTn=..|prev)" removes the switches that are not kept; the mode, CPU,
container-interface and backing commands read and write the same switches; "fetchMMode()"
answers "true" while the model's "maintenance_mode" is true, else "false". The model's
"commands" (a name to a reply) and "backing" (the fetchSmartNICBackingInfoDualDPU reply) are
scripted by tests like the state file's. "checkVmConnection()" answers "ok" unless the model's
"connected_vnics" lists VM NICs still on a network of the product ("connected:" and the list).
scripted by tests like the state file's. The DPU offload commands: "fetchSmartNICEnabledDvsInfo()"
answers the model's "smartnic_enabled" ({switch: true|false}); "applyDvsReplication(id|1)" and
"applyDvsMuxMode(id|0)" set the switch's "replication" and "mux"; "CheckYOXVNICsOnDVSes(id|id)"
answers "ok;" and the listed switches whose "yox_vnics" is set (joined with ",").

The process names itself "zemaLumo_py". SIGTERM and SIGINT remove the socket file and end it.
--ignore-term makes SIGTERM useless (only SIGKILL ends it); --child starts a process of its own
first (a grandchild of the agent, logged as "child PID"), which keeps running until it is killed
(and, with --ignore-term, ignores SIGTERM too). In a sandbox the same two faults come from the
"zemaLumo_py" entry of /etc/tarvex/hostsim/helper-faults.json (a list of "child", "ignore-term").
"""

import argparse
import ctypes
import hashlib
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

DEFAULT_SOCKET = "/etc/tarvex/zemaLumo"
DEFAULT_STATE = "/etc/tarvex/zem-korvel/zemaLumo-state.json"
HELPER_FAULTS = "/etc/tarvex/hostsim/helper-faults.json"
PROCESS_NAME = b"zemaLumo_py"
PR_SET_NAME = 15


def name_process():
    try:
        libc = ctypes.CDLL(None)
        libc.prctl(PR_SET_NAME, ctypes.c_char_p(PROCESS_NAME), 0, 0, 0)
    except OSError:
        pass


def own_faults(name, child, ignore_term):
    """The faults asked of this helper: its flags, and its entry in the sandbox's fault file."""
    faults = {f for f, on in (("child", child), ("ignore-term", ignore_term)) if on}
    try:
        with open(HELPER_FAULTS) as f:
            faults.update(json.load(f).get(name, []))
    except (OSError, ValueError, AttributeError, TypeError):
        pass
    return faults


class Helper:
    def __init__(self, state_path, log_path, record_dir="", model_path=""):
        self.state_path = state_path
        self.log_path = log_path
        self.record_dir = record_dir
        self.model = HostModel(model_path)
        self.command_calls = {}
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
        if name in state.get("commands", {}):
            return state["commands"][name]
        if name == "GetUlvoSNIDFromSNID":
            # The host OS's id of a SmartNIC id: "snic_ulvo_ids" of the state file; "" when unknown.
            return str(state.get("snic_ulvo_ids", {}).get(command_args(text), ""))
        answer = self.model.command(name, command_args(text))
        return "ok" if answer is None else answer

    def take_command_fault(self, text, state):
        """The one-shot fault of this call of the command, removed from the state file; or None."""
        name = text.split("(", 1)[0]
        self.command_calls[name] = self.command_calls.get(name, 0) + 1
        faults = state.get("command_faults", [])
        for fault in faults:
            if fault.get("name") == name and int(fault.get("call", 1)) == self.command_calls[name]:
                faults.remove(fault)
                state["command_faults"] = faults
                write_json(self.state_path, state)
                return fault
        return None

    def take_fault(self, code, state):
        """The one-shot fault of this call of `code`, removed from the state file; or None."""
        faults = state.get("rpc_faults", [])
        call = self.calls.get(code, 0)
        for fault in faults:
            if int(fault.get("code", -1)) == code and int(fault.get("call", -1)) == call:
                faults.remove(fault)
                state["rpc_faults"] = faults
                write_json(self.state_path, state)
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
            late = self.model.late_address(data.decode("utf-8", "replace"))
            if late is not None:
                return 1, late
            return 1, "ip~mask~gw"
        if code == 17:
            return 0, data.decode("utf-8", "replace")
        return 0, ""


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, indent=1, sort_keys=True)
    os.replace(tmp, path)


def command_args(text):
    """The text between the first "(" and the last ")" of a command."""
    if "(" not in text:
        return ""
    inner = text.split("(", 1)[1]
    return inner[:-1] if inner.endswith(")") else inner


def key_values(args):
    """ "k=v|k=v" as a dict (a value keeps any later "=")."""
    out = {}
    for field in args.split("|"):
        if "=" in field:
            k, v = field.split("=", 1)
            out[k] = v
    return out


class HostModel:
    """The host's switches and kernel NICs, kept in one JSON file shared with the stand-ins."""

    def __init__(self, path):
        self.path = path

    def load(self):
        try:
            with open(self.path) as f:
                model = json.load(f)
        except (OSError, ValueError):
            model = {}
        model.setdefault("switches", {})
        return model

    def save(self, model):
        write_json(self.path, model)

    def command(self, name, args):
        """The model's answer to a command, or None when the model has nothing to say."""
        if not self.path:
            return None
        model = self.load()
        scripted = model.get("commands", {})
        if name in scripted:
            return scripted[name]
        handler = HOST_COMMANDS.get(name)
        if handler is None:
            return None
        before = json.dumps(model, sort_keys=True)
        answer = handler(self, model, args)
        # Written only when changed: the stand-ins re-read the whole file after every write.
        if json.dumps(model, sort_keys=True) != before:
            self.save(model)
        return answer

    def late_address(self, data):
        """RPC 12 for a kernel NIC of the model: its DHCP address, given now."""
        if not self.path or not data.startswith("vtepDeviceId="):
            return None
        device = data[len("vtepDeviceId="):].split("|", 1)[0]
        model = self.load()
        for sw in model["switches"].values():
            for nic in sw.get("vteps", []):
                if nic.get("device") == device:
                    if nic.get("late_ip"):
                        nic["ip"] = nic.pop("late_ip")
                        self.save(model)
                    return "%s~%s~%s" % (nic.get("ip", ""), sw.get("subnetMask", ""),
                                         sw.get("defaultGateway", ""))
        return None


def apply_dvses(model, args):
    for params in args.split(";") if args else []:
        fields = params.split("|")
        if len(fields) < 12:
            return "failed: parameter string with %d fields" % len(fields)
        sw = model["switches"].setdefault(fields[0], {})
        sw.update({"name": fields[1], "status": "up", "params": params,
                   "pnics": [p for p in fields[5].split(",") if p]})
        sw.setdefault("vteps", [])
    return "ok"


def next_endpoint(model):
    model["next_endpoint_id"] = model.get("next_endpoint_id", 0) + 1
    return model["next_endpoint_id"]


def apply_vtep(model, args):
    kv = key_values(args)
    sw = model["switches"].get(kv.get("uuid", ""))
    if sw is None:
        return "failed: no host switch %s" % kv.get("uuid", "")
    for key in ("defaultGateway", "subnetMask", "ipv6DefaultGateway", "ipv6PrefixLength"):
        sw[key] = kv.get(key, "")
    dhcp, v6late = kv.get("dhcp") == "1", kv.get("ipv6Dhcp") == "1" or kv.get("ipv6AutoConf") == "1"
    existing = {nic["device"]: nic for nic in sw.get("vteps", [])}
    kept, tokens = [], []
    for entry in kv.get("vtep", "").split(",") if kv.get("vtep") else []:
        parts = (entry.split("~") + ["", "", "", "", ""])[:5]
        device, ip, ipv6 = parts[0], parts[1], parts[2]
        nic = existing.pop(device, None) if device else None
        if nic is None:
            number = next_endpoint(model)
            nic = {"device": device or "knic%d" % (9 + number), "endpoint_id": number,
                   "mac": "02:4b:7d:6b:%02x:%02x" % (number // 256 % 256, number % 256)}
            if dhcp:
                nic["ip"], nic["late_ip"] = "", "10.20.%d.%d" % (number // 250, number % 250 + 2)
        if not dhcp:
            nic["ip"] = ip
        nic["ipv6"] = "" if v6late else ipv6
        kept.append(nic)
        tokens.append("%s~%s~%s~ok~%s" % (nic["device"], nic.get("ip", ""), nic["ipv6"], nic["mac"]))
    for nic in existing.values():
        tokens.append("%s~%s~%s~removed" % (nic["device"], nic.get("ip", ""), nic.get("ipv6", "")))
    sw["vteps"] = kept
    head = ["%s~ok" % sw["defaultGateway"], "%s~ok" % sw["subnetMask"],
            "%s~ok" % sw["ipv6DefaultGateway"], "%s~ok" % sw["ipv6PrefixLength"]]
    return "|".join(head + tokens)


def apply_dvs_list(model, args):
    items = args.split("|", 1)[0].split(";")
    keep = set(i.split("=", 1)[0] for i in items[0].split(",") if i) if items else set()
    reset = "reset=True" in items or "deleteTn=True" in items
    for sid in list(model["switches"]):
        if reset or sid not in keep:
            del model["switches"][sid]
    return "0|ok"


def migrate_to_ls(model, args):
    """migrateToLS(dvsUuid=..|opId=..|..|brakToLs=..|vmuuiddevicepair=..): records each moved kernel
    NIC or VM NIC under the model's "moved" list and answers "ok" (a switch the model lacks fails)."""
    fields = [f.split("=", 1) for f in args.split("|") if "=" in f]
    params = dict((k, v) for k, v in fields if k not in ("brakToLs", "vmuuiddevicepair"))
    dvs = params.get("dvsUuid", "")
    if dvs not in model["switches"]:
        return "failed to move:|no host switch %s" % dvs
    moved = model.setdefault("moved", [])
    for k, v in fields:
        parts = v.split(",")
        if k == "brakToLs":
            moved.append({"switch": dvs, "opId": params.get("opId", ""), "nic": parts[0],
                          "vtep": len(parts) > 4 and parts[4] == "is_vtep"})
        elif k == "vmuuiddevicepair":
            moved.append({"switch": dvs, "opId": params.get("opId", ""), "vm": parts[0]})
    return "ok"


def switch_command(key):
    def handler(model, args):
        sid, _, value = args.partition("|")
        sw = model["switches"].get(sid)
        if sw is None:
            return "failed: no host switch %s" % sid
        sw[key] = value
        return "ok"
    return handler


def ravlin(action):
    def handler(model, args):
        sw = model["switches"].get(args)
        if sw is None:
            return "notFound" if action == "get" else "failed: no host switch %s" % args
        if action == "get":
            return "found" if sw.get("ravlin") else "notFound"
        sw["ravlin"] = action == "create"
        return "ok"
    return handler


def check_vm_connection(model, args):
    connected = model.get("connected_vnics", [])
    if connected:
        return "connected:" + ",".join(connected)
    return "ok"


def query_dvs_list(model, args):
    return "ok|" + ",".join(sorted(model["switches"]))


def query_dvs_names(model, args):
    ids = [i for i in args.split(",") if i]
    known = ["%s|%s" % (i, model["switches"][i]["name"]) for i in ids if i in model["switches"]]
    return "ok;" + ";".join(known)


def smartnic_enabled(model, args):
    """fetchSmartNICEnabledDvsInfo(): "ok;" and "switch|true" or "switch|false" records from the
    model's "smartnic_enabled" map."""
    enabled = model.get("smartnic_enabled", {})
    return "ok;" + ";".join("%s|%s" % (k, "true" if v else "false") for k, v in sorted(enabled.items()))


def yox_vnics(model, args):
    """CheckYOXVNICsOnDVSes(id|id...): "ok;" and the listed switches that have "yox_vnics"."""
    ids = [i for i in args.split("|") if i]
    found = [i for i in ids if model["switches"].get(i, {}).get("yox_vnics")]
    return "ok;" + ",".join(found)


HOST_COMMANDS = {
    "applyDvses": lambda self, m, a: apply_dvses(m, a),
    "applyVtep": lambda self, m, a: apply_vtep(m, a),
    "applyDvsList": lambda self, m, a: apply_dvs_list(m, a),
    "migrateToLS": lambda self, m, a: migrate_to_ls(m, a),
    "applyHostSwitchMode": lambda self, m, a: switch_command("mode")(m, a),
    "applyHostSwitchCpuConfig": lambda self, m, a: switch_command("cpu")(m, a),
    "GetRavlinBrak": lambda self, m, a: ravlin("get")(m, a),
    "CreateRavlinInterface": lambda self, m, a: ravlin("create")(m, a),
    "DeleteRavlinInterface": lambda self, m, a: ravlin("delete")(m, a),
    "fetchSmartNICBackingInfoDualDPU": lambda self, m, a: m.get("backing", "ok;"),
    "queryDvsListWithoutFlag": lambda self, m, a: query_dvs_list(m, a),
    "queryDvsNames": lambda self, m, a: query_dvs_names(m, a),
    "checkVmConnection": lambda self, m, a: check_vm_connection(m, a),
    # Maintenance mode as the datapath tuning's wait sees it: the model's "maintenance_mode".
    "fetchMMode": lambda self, m, a: "true" if m.get("maintenance_mode") else "false",
    "fetchSmartNICEnabledDvsInfo": lambda self, m, a: smartnic_enabled(m, a),
    "applyDvsReplication": lambda self, m, a: switch_command("replication")(m, a),
    "applyDvsMuxMode": lambda self, m, a: switch_command("mux")(m, a),
    "CheckYOXVNICsOnDVSes": lambda self, m, a: yox_vnics(m, a),
}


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
            text = data.decode("utf-8", "replace")
            cfault = helper.take_command_fault(text, state)
            action = cfault.get("action", "fail") if cfault is not None else ""
            if action == "die":
                helper.log("exit")
                os._exit(3)
            stall = action == "stall"
            if action == "delay":
                time.sleep(float(cfault.get("seconds", 1)))
            if action == "fail":
                code, text = 0, str(cfault.get("reply", "failed"))
            else:
                code, text = 0, helper.command(text, state)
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
    parser.add_argument("--log", default=os.environ.get("ZEM_LUMO_LOG", ""))
    parser.add_argument("--record", default="")
    parser.add_argument("--host-model", default=os.environ.get("ZEM_HOST_MODEL", ""))
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--ignore-term", action="store_true")
    args = parser.parse_args()
    name_process()
    helper = Helper(args.state, args.log, args.record, args.host_model)
    faults = own_faults(PROCESS_NAME.decode(), args.child, args.ignore_term)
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

    signal.signal(signal.SIGTERM, signal.SIG_IGN if "ignore-term" in faults else stop)
    signal.signal(signal.SIGINT, stop)
    if "child" in faults:
        # Started once SIGTERM's disposition is set: an ignored SIGTERM passes to it.
        child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True:\n    time.sleep(3600)\n",
                                  "zemaLumo_py-child"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        helper.log("child %d" % child.pid)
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
