#!/usr/bin/env python3
"""Runs Linux programs on behalf of Windows test programs running under wine.

The Windows tests read their archives back with the same Linux peers as the Linux tests (7-Zip,
bsdtar, unzip, Python's zipfile, sha256sum), which a program inside wine cannot start. This
service listens on 127.0.0.1; the tests' run_command sends one JSON request per connection:
  {"argv": [...], "env": {...}, "stdin": base64, "cwd": "..."}   or   {"which": "name"}
and gets {"exit_code": n, "out": base64, "err": base64} back. Windows paths in the arguments and
the working folder (C:\\..., Z:\\...) are turned into the Linux paths wine maps them to.

Usage: host-commands.py PORT_FILE   (writes the chosen port to PORT_FILE, serves until killed)
"""
import base64
import json
import os
import re
import shutil
import socketserver
import subprocess
import sys

PREFIX = os.environ.get("WINEPREFIX", "")
DRIVE_PATH = re.compile(r"^(-[A-Za-z]*)?([A-Za-z]):[\\/](.*)$", re.S)


def to_host_path(arg):
    m = DRIVE_PATH.match(arg)
    if not m:
        return arg
    flag, drive, rest = m.group(1) or "", m.group(2).lower(), m.group(3)
    root = os.path.realpath(os.path.join(PREFIX, "dosdevices", drive + ":"))
    return flag + os.path.join(root, rest.replace("\\", "/"))


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        request = json.loads(self.rfile.readline().decode("utf-8"))
        if "which" in request:
            reply = {"exit_code": 0 if shutil.which(request["which"]) else 1, "out": "", "err": ""}
        else:
            env = dict(os.environ)
            env.update(request.get("env") or {})
            cwd = to_host_path(request["cwd"]) if request.get("cwd") else None
            argv = [to_host_path(a) for a in request["argv"]]
            try:
                done = subprocess.run(argv, input=base64.b64decode(request.get("stdin", "")),
                                      capture_output=True, env=env, cwd=cwd, timeout=600)
                reply = {"exit_code": done.returncode if done.returncode >= 0 else 128 - done.returncode,
                         "out": base64.b64encode(done.stdout).decode(),
                         "err": base64.b64encode(done.stderr).decode()}
            except FileNotFoundError as e:
                reply = {"exit_code": 127, "out": "", "err": base64.b64encode(str(e).encode()).decode()}
        self.wfile.write((json.dumps(reply) + "\n").encode("utf-8"))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    with Server(("127.0.0.1", 0), Handler) as server:
        with open(sys.argv[1] + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(sys.argv[1] + ".tmp", sys.argv[1])
        server.serve_forever()


if __name__ == "__main__":
    main()
