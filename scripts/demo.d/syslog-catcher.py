#!/usr/bin/env python3
"""Receives syslog datagrams on a UNIX socket (the demo's private /dev/log)
and appends them, one per line, to a file."""
import os
import socket
import sys

path, out = sys.argv[1], sys.argv[2]
try:
    os.unlink(path)
except FileNotFoundError:
    pass
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
with open(out, "a", buffering=1) as f:
    while True:
        data = s.recv(65536)
        f.write(data.decode(errors="replace").rstrip("\n\0") + "\n")
