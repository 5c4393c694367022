#!/usr/bin/python3
"""Simulated support-bundle collect script.

    sbundle-collect.py TARGET_DIR REQUEST CONTENT_FILTER COLLECT_NUMBER COLLECT_FLAG

Writes a bundle into TARGET_DIR and prints its path (or that of a link to it) with a newline.
The bundle's bytes are "bundle REQUEST|FILTER|NUMBER|FLAG\\n" repeated up to its size, so a
test can tell what the script was given. REQUEST holds space-separated directives:
  size=N     bundle size in bytes (default 1024)
  sleep=S    sleep S seconds before writing
  wait=PATH  wait until PATH exists before writing
  pid=PATH   write the script's process id to PATH first
  stderr=N   write N bytes to standard error first
  link=1     print the path of a symbolic link (in TARGET_DIR) to the bundle
  exit=N     exit with status N (nothing printed unless print=1)
  signal=SIG die by signal SIG (TERM, KILL, ...)
  hang=1     never end (until a signal ends it)
"""
import os
import signal
import sys
import time


def main():
    if len(sys.argv) != 6:
        sys.stderr.write("usage: sbundle-collect.py DIR REQUEST FILTER NUMBER FLAG\n")
        return 2
    target, request, content_filter, number, flag = sys.argv[1:6]
    opts = {}
    for word in request.split():
        key, _, value = word.partition("=")
        opts[key] = value
    if "pid" in opts:
        with open(opts["pid"], "w") as f:
            f.write(str(os.getpid()))
    if "stderr" in opts:
        sys.stderr.write("e" * int(opts["stderr"]))
        sys.stderr.flush()
    if "sleep" in opts:
        time.sleep(float(opts["sleep"]))
    if "wait" in opts:
        while not os.path.exists(opts["wait"]):
            time.sleep(0.02)
    if opts.get("hang") == "1":
        while True:
            time.sleep(3600)
    if "signal" in opts:
        os.kill(os.getpid(), getattr(signal, "SIG" + opts["signal"]))
    if "exit" in opts and opts.get("print") != "1":
        return int(opts["exit"])

    size = int(opts.get("size", "1024"))
    unit = ("bundle %s|%s|%s|%s\n" % (request, content_filter, number, flag)).encode()
    data = (unit * (size // len(unit) + 1))[:size]
    name = "sbundle-%d-%d.tgz" % (os.getpid(), int(time.time() * 1000))
    path = os.path.join(target, name)
    with open(path, "wb") as f:
        f.write(data)
    shown = path
    if opts.get("link") == "1":
        shown = os.path.join(target, "link-" + name)
        os.symlink(path, shown)
    sys.stdout.write(shown + "\n")
    return int(opts.get("exit", "0"))


if __name__ == "__main__":
    sys.exit(main())
