#!/usr/bin/env python3
"""check_doc_commands.py [--build DIR] [FILE...]: runs every command of the indented command blocks
of README.md and docs/running.md (or the FILEs) from the checkout's root, and says which failed.

- `scripts/run [--edge|--smartnic]` lines start that run on the build's programs (ZEM_RUN_NO_BUILD=1,
  ZEM_RUN_BUILD=DIR), wait for it to come up and stop it with SIGINT; its status must be 0.
- Every other command runs against one plain `scripts/run` started first: ROOT and
  /tmp/zem-run.XXXXXX name that run's root and `scripts/appctl` gets `-r ROOT` (other runs may be
  up). A block is one shell script (its lines share variables); one that fails is tried again for
  up to 40 s, while the agent may still be connecting to the peer it needs.
- A command written with `sudo` fails: the documents say once that their commands run as root,
  and a fresh machine may have no `sudo` (this runs as root, so it would not see that).
- `scripts/test` lines are not run here: they run every test, this one too (CI runs them).
- A block whose first word is no command (the README's layout) is not a command block.
Exit status: the number of failed commands (0: every command ran)."""
import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
# The bring-up's last step: a host without SmartNICs starts its transport-node proxy client, a host
# with SmartNICs waits for their applications first.
BRING_UP = re.compile(r"No remote proxies\. Starting TNProxyClient|Waiting for SN apps to connect")
RUNNING = "scripts/run: [5/5] running"
RETRY_FOR = 40.0


def blocks(path):
    """The indented blocks of a markdown file: lists of their lines, dedented."""
    out, current, previous_blank = [], None, True
    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("    ") and (current is not None or previous_blank):
                if current is None:
                    current = []
                current.append(line[4:])
            else:
                if current:
                    out.append(current)
                current = None
            previous_blank = line.strip() == ""
    if current:
        out.append(current)
    return out


def commands_of(block):
    """The block's command lines, a line with an open quote joined with the next."""
    out, pending = [], ""
    for line in block:
        pending = line if not pending else pending + "\n" + line
        try:
            shlex.split(pending, comments=True)
        except ValueError:
            continue
        if pending.strip():
            out.append(pending)
        pending = ""
    return out


def first_word(command):
    words = shlex.split(command, comments=True)
    return words[0] if words else ""


def uses_sudo(command):
    """Whether a line of the command starts with `sudo`."""
    return any(line.split()[:1] == ["sudo"] for line in command.split("\n"))


def is_command(word):
    if not word:
        return False
    if re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", word):
        return True
    if "/" in word:
        path = os.path.join(HERE, word)
        return os.path.isfile(path) and os.access(path, os.X_OK)
    return shutil.which(word) is not None


def run_args(command):
    """The arguments of a `scripts/run` line; None for any other line."""
    words = shlex.split(command, comments=True)
    return words[1:] if words and words[0] == "scripts/run" else None


class Run:
    """One scripts/run on the build's programs, its output in a file."""

    def __init__(self, build, args, out):
        env = dict(os.environ, ZEM_RUN_NO_BUILD="1", ZEM_RUN_BUILD=build)
        self.out = out
        with open(out, "w") as f:
            self.proc = subprocess.Popen(["bash", os.path.join(HERE, "scripts/run")] + args, cwd=HERE,
                                         stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                         env=env, start_new_session=True)

    def output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def up(self, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            text = self.output()
            if RUNNING in text and BRING_UP.search(text):
                return True
            time.sleep(0.5)
        return False

    def root(self):
        m = re.search(r"host directories in (/tmp/zem-run\.[A-Za-z0-9]+)", self.output())
        return m.group(1) if m else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            return self.proc.wait()


def against(command, root):
    """The command as it runs against the run at `root`."""
    command = command.replace("/tmp/zem-run.XXXXXX", root)
    command = re.sub(r"\bROOT\b", root, command)
    return re.sub(r"scripts/appctl (?!-r )", "scripts/appctl -r %s " % root, command)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "build"))
    parser.add_argument("files", nargs="*", default=["README.md", "docs/running.md"])
    args = parser.parse_args()
    scratch = os.environ.get("TMPDIR", "/tmp")
    starters, scripts = [], []
    failed = 0
    for name in args.files:
        for block in blocks(os.path.join(HERE, name)):
            commands = commands_of(block)
            words = shlex.split(commands[0], comments=True) if commands else []
            # A block is told by the command after a `sudo` (its line fails below).
            if words[:1] == ["sudo"]:
                words = words[1:]
            if not words or not is_command(words[0]):
                continue
            rest = []
            for command in commands:
                if uses_sudo(command):
                    print("FAILED: %s: written with sudo (say once that the commands run as root): %s"
                          % (name, command))
                    failed += 1
                    continue
                if run_args(command) is not None:
                    starters.append((name, command))
                elif first_word(command) == "scripts/test":
                    print("skipped (runs every test; CI runs it): %s: %s" % (name, command))
                else:
                    rest.append(command)
            if rest:
                scripts.append((name, "\n".join(rest)))

    agent = Run(args.build, [], os.path.join(scratch, "doc-commands-run.out"))
    if not agent.up():
        print("FAILED: scripts/run did not come up:\n" + agent.output()[-3000:])
        agent.stop()
        return 1
    root = agent.root()
    for name, script in scripts:
        text = against(script, root)
        deadline = time.monotonic() + RETRY_FOR
        while True:
            try:
                done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=HERE, timeout=90,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True)
                ok, detail = done.returncode == 0, done.stdout[-1500:] + done.stderr[-1500:]
            except subprocess.TimeoutExpired:
                ok, detail = False, "timed out after 90 s"
            if ok or time.monotonic() >= deadline:
                break
            time.sleep(2)
        print("%s: %s: %s" % ("ok" if ok else "FAILED", name, script.replace("\n", "\n    ")))
        if not ok:
            failed += 1
            print("    " + detail.replace("\n", "\n    "))
    status = agent.stop()
    for name, command in starters:
        if not run_args(command):
            ok = status == 0
            detail = "" if ok else "status %d:\n%s" % (status, agent.output()[-3000:])
        else:
            run = Run(args.build, run_args(command), os.path.join(scratch, "doc-commands-run-2.out"))
            came_up = run.up()
            code = run.stop()
            ok = came_up and code == 0
            detail = "" if ok else "up %s, status %d:\n%s" % (came_up, code, run.output()[-3000:])
        print("%s: %s: %s" % ("ok" if ok else "FAILED", name, command))
        if not ok:
            failed += 1
            print("    " + detail.replace("\n", "\n    "))
    return failed


if __name__ == "__main__":
    sys.exit(main())
