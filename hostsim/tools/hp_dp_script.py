#!/usr/bin/env python3
"""The host's datapath tuning script, scripted: "hp_dp_script.py [--state DIR] -d SWITCH".

Answers per switch from DIR/hp_dp_script.json:
  {"switches": {"SWITCH": [[code, stdout, stderr], ...]}, "default": [code, stdout, stderr]}
A list of answers is taken one per call (the last one is kept); a switch without an entry gets
"default" (exit 0, no output). The answer "stall" hangs without an answer (a hung script). Every call appends "-d SWITCH" to DIR/hp_dp_script.log; the
per-switch call counts live in DIR/hp_dp_script.calls.json.

DIR is --state, else $ZEM_HOST_TOOLS_STATE, else a "state" folder beside this script when it
exists, else /var/run/tarvex/hostsim/tools.
"""
import argparse
import json
import os
import sys
import time


def state_dir(given):
    if given:
        return given
    env = os.environ.get("ZEM_HOST_TOOLS_STATE")
    if env:
        return env
    beside = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "state")
    if os.path.isdir(beside):
        return beside
    return "/var/run/tarvex/hostsim/tools"


def load(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def save(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", default="")
    parser.add_argument("-d", dest="switch", required=True)
    args = parser.parse_args()
    folder = state_dir(args.state)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "hp_dp_script.log"), "a") as f:
        f.write("-d %s\n" % args.switch)
    script = load(os.path.join(folder, "hp_dp_script.json"), {})
    answers = script.get("switches", {}).get(args.switch)
    if answers is None:
        answer = script.get("default", [0, "", ""])
    else:
        counts_path = os.path.join(folder, "hp_dp_script.calls.json")
        counts = load(counts_path, {})
        n = counts.get(args.switch, 0)
        counts[args.switch] = n + 1
        save(counts_path, counts)
        answer = answers[min(n, len(answers) - 1)] if answers else [0, "", ""]
    if answer == "stall":
        while True:
            time.sleep(3600)
    answer = list(answer) + ["", ""]
    if answer[1]:
        sys.stdout.write(str(answer[1]))
        sys.stdout.flush()
    if answer[2]:
        sys.stderr.write(str(answer[2]))
        sys.stderr.flush()
    return int(answer[0])


if __name__ == "__main__":
    sys.exit(main())
