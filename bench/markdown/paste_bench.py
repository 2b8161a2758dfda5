#!/usr/bin/env python3
"""A 100 KB paste into the line-mode client's editor in an 80x24 pty: the
time from the first byte written until the last character's echo is on
the terminal, the paste arriving as plain key events (lines ended by CR, as
a terminal without bracketed paste sends them) and as one bracketed paste.
The floor is `cat` in raw mode echoing the same bytes in the same kind of
pty.

Usage: paste_bench.py BIN [runs]
"""
import fcntl
import json
import os
import pty
import select
import signal
import socket
import struct
import sys
import tempfile
import termios
import time

ROWS, COLS = 24, 80
MARK = b"ENDMARK"


def paste_bytes(size=100 * 1024):
    line = b"".join(bytes([97 + (i % 26)]) for i in range(99)) + b"\r"
    out = bytearray()
    while len(out) + len(line) < size - len(MARK):
        out += line
    return bytes(out) + MARK


def spawn(argv, env):
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
        os.execve(argv[0], argv, env)
    fl = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, fl | os.O_NONBLOCK)
    return pid, fd


def read_until(fd, buf, marker, start, timeout=20.0):
    end = time.perf_counter() + timeout
    while buf.find(marker, start) < 0:
        left = end - time.perf_counter()
        if left <= 0:
            raise RuntimeError("no %r from the program" % marker)
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                buf += os.read(fd, 65536)
            except BlockingIOError:
                pass


def feed(fd, buf, data):
    """Writes `data` while reading what comes back; the time the echo of
    MARK is complete, counted from the first byte written."""
    start = len(buf)
    t0 = time.perf_counter()
    off = 0
    while off < len(data) or buf.find(MARK, start) < 0:
        want_w = [fd] if off < len(data) else []
        r, w, _ = select.select([fd], want_w, [], 20.0)
        if not r and not w:
            raise RuntimeError("stalled")
        if r:
            try:
                buf += os.read(fd, 65536)
            except BlockingIOError:
                pass
        if w:
            try:
                off += os.write(fd, data[off : off + 4096])
            except BlockingIOError:
                pass
    return (time.perf_counter() - t0) * 1000


def stop(pid, fd):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    os.close(fd)


def client_run(binary, data, bracketed):
    tmp = tempfile.mkdtemp(prefix="tovik-bench-")
    env = dict(os.environ, TMPDIR=tmp, TERM="xterm-256color", LANG="C.UTF-8")
    sid = str(900000 + os.getpid())
    pid, fd = spawn([binary, "cli-feedback", "--legacy", "--session-id", sid, "--project-name", "bench"], env)
    buf = bytearray()
    try:
        read_until(fd, buf, "等待 AI".encode(), 0)
        port_file = os.path.join(tmp, "tovik-cli-%s.port" % sid)
        port = int(open(port_file).read())
        sock = socket.create_connection(("127.0.0.1", port))
        body = json.dumps({"text": "bench", "type": "summary"}).encode()
        sock.sendall(struct.pack(">I", len(body)) + body)
        read_until(fd, buf, b"> ", 0)
        payload = b"\x1b[200~" + data + b"\x1b[201~" if bracketed else data
        ms = feed(fd, buf, payload)
        sock.close()
        return ms
    finally:
        stop(pid, fd)
        for f in os.listdir(tmp):
            os.unlink(os.path.join(tmp, f))
        os.rmdir(tmp)


def cat_run(data):
    pid, fd = spawn(["/bin/sh", "-c", "stty raw -echo; echo READY; exec cat"], dict(os.environ))
    buf = bytearray()
    try:
        read_until(fd, buf, b"READY", 0)
        return feed(fd, buf, data)
    finally:
        stop(pid, fd)


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    data = paste_bytes()
    best = lambda f: min(f() for _ in range(runs))
    floor = best(lambda: cat_run(data))
    keys = best(lambda: client_run(binary, data, False))
    paste = best(lambda: client_run(binary, data, True))
    goal = 100.0
    print("paste of %d bytes, best of %d runs" % (len(data), runs))
    print("%-34s %9s %9s %7s  %s" % ("", "figure", "floor", "ratio", "goal (<= 100 ms)"))
    for name, ms in (("line editor, key events", keys), ("line editor, bracketed paste", paste)):
        print("%-34s %7.1fms %7.1fms %6.1fx  %s" % (name, ms, floor, ms / floor, "met" if ms <= goal else "NOT met"))


if __name__ == "__main__":
    main()
