#!/usr/bin/env python3
"""resync.py SECONDS VMCHECK: the host management API's resync script as the agent runs it.

Prints, without a trailing newline, the scripted output: the file named by $ZEM_RESYNC_OUTPUT
(default "/etc/tarvex/zem-korvel/resync-output.txt"), or "ok" when there is none. Exits with
the number in $ZEM_RESYNC_EXIT (default 0). Appends "resync SECONDS VMCHECK" to $ZEM_RESYNC_LOG
when it is set. With $ZEM_RESYNC_STALL set it prints "stalling" and never ends (a hung script);
"ignore-term" also ignores SIGTERM.
"""

import os
import signal
import sys
import time

path = os.environ.get("ZEM_RESYNC_OUTPUT", "/etc/tarvex/zem-korvel/resync-output.txt")
log = os.environ.get("ZEM_RESYNC_LOG")
if log:
    with open(log, "a") as f:
        f.write("resync %s\n" % " ".join(sys.argv[1:]))
stall = os.environ.get("ZEM_RESYNC_STALL")
if stall:
    if stall == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.stdout.write("stalling")
    sys.stdout.flush()
    while True:
        time.sleep(3600)
try:
    with open(path) as f:
        sys.stdout.write(f.read())
except OSError:
    sys.stdout.write("ok")
sys.stdout.flush()
sys.exit(int(os.environ.get("ZEM_RESYNC_EXIT", "0")))
