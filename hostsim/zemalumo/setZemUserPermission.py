#!/usr/bin/env python3
"""setZemUserPermission.py --remove: takes the helper user's permissions away (simulated).

Appends "permission ARGS" to $ZEM_TOOL_LOG when it is set; exits with $ZEM_TOOL_EXIT (default 0).
"""

import os
import sys

log = os.environ.get("ZEM_TOOL_LOG")
if log:
    with open(log, "a") as f:
        f.write("permission %s\n" % " ".join(sys.argv[1:]))
sys.exit(int(os.environ.get("ZEM_TOOL_EXIT", "0")))
