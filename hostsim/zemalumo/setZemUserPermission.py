#!/usr/bin/env python3
"""setZemUserPermission.py --remove: takes the helper user's permissions away (simulated).

Appends "permission ARGS" to $ZEM_TOOL_LOG when it is set; never ends when $ZEM_TOOL_STALL names
it ("permission", or "all"); exits with $ZEM_TOOL_EXIT (default 0). With $ZEM_TOOL_IGNORE_TERM set,
a stall ignores SIGTERM too.
"""

import os
import signal
import sys
import time

log = os.environ.get("ZEM_TOOL_LOG")
if log:
    with open(log, "a") as f:
        f.write("permission %s\n" % " ".join(sys.argv[1:]))
if os.environ.get("ZEM_TOOL_STALL") in ("permission", "all"):
    if os.environ.get("ZEM_TOOL_IGNORE_TERM"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        time.sleep(60)
sys.exit(int(os.environ.get("ZEM_TOOL_EXIT", "0")))
