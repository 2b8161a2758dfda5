#!/usr/bin/env python3
"""Terminal client benchmark: in an 80x24 pty, the time to the first
complete screen, the time from a key to its echo and the peak memory of
`cli-feedback`, beside a tiny ncurses program and `less` on a 100-line
file, all in one run.

Usage: bench.py BIN NCURSES_PROGRAM TEXT_FILE [runs] [keys]
"""
import json
import os
import pty
import select
import shutil
import signal
import socket
import statistics
import struct
import sys
import tempfile
import time
import fcntl
import termios

ROWS, COLS = 24, 80


def spawn(argv, env):
    t0 = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
        os.execve(argv[0], argv, env)
    return pid, fd, t0


class Screen:
    """What a program wrote to its pty, with arrival times."""

    def __init__(self, fd):
        self.fd = fd
        self.data = bytearray()
        self.last = 0.0

    def pump(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            return False
        if not chunk:
            return False
        self.data += chunk
        self.last = time.perf_counter()
        return True

    def wait_for(self, marker, start=0, timeout=10.0):
        """Waits until `marker` was written; a tuple of markers waits for
        all of them, for text a renderer writes in pieces (it moves the
        cursor between the runs of one line)."""
        markers = marker if isinstance(marker, tuple) else (marker,)
        end = time.perf_counter() + timeout
        while any(self.data.find(m, start) < 0 for m in markers):
            if time.perf_counter() > end:
                raise RuntimeError("no %r on the screen" % (marker,))
            self.pump(0.05)
        return time.perf_counter()

    def settle(self, quiet=0.05):
        """Time of the last byte before `quiet` seconds of silence."""
        while self.pump(quiet):
            pass
        return self.last


def pieces(text):
    """Markers for text the client draws: its renderer places each wide
    character on its own (a cursor move after each), so the characters are
    looked for one by one."""
    return tuple(ch.encode() for ch in text if not ch.isspace())


def peak_rss(pid):
    """The program's own peak resident memory in MB (VmHWM starts anew at
    exec, so the forked Python it began as does not count)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def finish(pid, fd, quit_bytes):
    rss = peak_rss(pid)
    try:
        os.write(fd, quit_bytes)
    except OSError:
        pass
    deadline = time.time() + 5
    while True:
        wpid, status, ru = os.wait4(pid, os.WNOHANG)
        if wpid == pid:
            break
        if time.time() > deadline:
            os.kill(pid, signal.SIGKILL)
            _, status, ru = os.wait4(pid, 0)
            break
        # Drained while it ends; read only what is there (a read with
        # nothing to read would wait for ever).
        try:
            r, _, _ = select.select([fd], [], [], 0.02)
            if r:
                os.read(fd, 65536)
        except OSError:
            time.sleep(0.01)
    os.close(fd)
    return rss


def echo_times(scr, fd, keys):
    times = []
    for _ in range(keys):
        scr.settle(0.01)
        start = len(scr.data)
        t = time.perf_counter()
        os.write(fd, b"x")
        got = scr.wait_for(b"x", start)
        times.append((got - t) * 1000)
    return times


def run_ours(binary, keys):
    tmp = tempfile.mkdtemp(prefix="tovik-bench-")
    env = {"PATH": "/usr/bin:/bin", "HOME": tmp, "TMPDIR": tmp, "LANG": "C.UTF-8", "TERM": "xterm-256color"}
    pid, fd, t0 = spawn([binary, "cli-feedback", "--session-id", "1", "--project-name", "bench"], env)
    scr = Screen(fd)
    scr.wait_for(pieces("F1 帮助"))
    first = (scr.settle() - t0) * 1000
    # The port file lies in the user's private folder under the bench's
    # own TMPDIR, wherever the client keeps it there.
    port_file = None
    while port_file is None:
        for root, _, files in os.walk(tmp):
            if "tovik-cli-1.port" in files:
                port_file = os.path.join(root, "tovik-cli-1.port")
        if port_file is None:
            scr.pump(0.01)
    port = None
    while port is None:
        try:
            port = int(open(port_file).read())
        except ValueError:  # not written whole yet
            scr.pump(0.01)
    sock = socket.create_connection(("127.0.0.1", port))
    body = json.dumps({"text": "# bench\nsummary", "type": "summary"}).encode()
    start = len(scr.data)
    sock.sendall(struct.pack(">I", len(body)) + body)
    scr.wait_for(pieces("反馈输入"), start)
    echoes = echo_times(scr, fd, keys)
    rss = finish(pid, fd, b"\x03")
    sock.close()
    shutil.rmtree(tmp)
    return first, echoes, rss


def run_ncurses(program, keys):
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TERM": "xterm-256color"}
    pid, fd, t0 = spawn([program], env)
    scr = Screen(fd)
    scr.wait_for(b"ncurses ready")
    first = (scr.settle() - t0) * 1000
    echoes = echo_times(scr, fd, keys)
    rss = finish(pid, fd, b"q")
    return first, echoes, rss


def run_less(text_file, keys):
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TERM": "xterm-256color", "LESSHISTFILE": "-"}
    pid, fd, t0 = spawn(["/usr/bin/less", text_file], env)
    scr = Screen(fd)
    scr.wait_for(b"line 023")
    first = (scr.settle() - t0) * 1000
    os.write(fd, b"/")  # the search prompt echoes what is typed
    scr.wait_for(b"/", len(scr.data))
    echoes = echo_times(scr, fd, keys)
    # Ctrl+U empties the search prompt, a backspace on it cancels the
    # search, and q quits.
    rss = finish(pid, fd, b"\x15\x08q")
    return first, echoes, rss


def main():
    binary, ncurses, text = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 15
    keys = int(sys.argv[5]) if len(sys.argv) > 5 else 40
    results = {"ours": ([], [], []), "ncurses": ([], [], []), "less": ([], [], [])}
    for _ in range(runs):
        for name, fn, arg in (("ours", run_ours, binary), ("ncurses", run_ncurses, ncurses), ("less", run_less, text)):
            first, echoes, rss = fn(arg, keys)
            results[name][0].append(first)
            results[name][1].extend(echoes)
            results[name][2].append(rss)

    def med(v):
        return statistics.median(v)

    print("80x24 pty, %d runs, %d keys per run (medians)" % (runs, keys))
    print("%-10s %14s %14s %14s" % ("", "first screen", "key to echo", "peak RSS"))
    for name in ("ours", "ncurses", "less"):
        f, e, r = results[name]
        print("%-10s %11.2f ms %11.3f ms %11.1f MB" % (name, med(f), med(e), max(r)))
    of, oe, orss = med(results["ours"][0]), med(results["ours"][1]), max(results["ours"][2])
    nf, ne = med(results["ncurses"][0]), med(results["ncurses"][1])
    lf, le = med(results["less"][0]), med(results["less"][1])
    print()
    print("first screen: %.2f ms vs ncurses %.2f ms: ratio %.2f (goal <= 3): %s; vs less %.2f ms: ratio %.2f"
          % (of, nf, of / nf, "met" if of <= 3 * nf else "NOT met", lf, of / lf))
    print("key to echo: %.3f ms vs ncurses %.3f ms: +%.3f ms (goal <= +1 ms): %s; vs less %.3f ms"
          % (oe, ne, oe - ne, "met" if oe <= ne + 1.0 else "NOT met", le))
    print("peak RSS: %.1f MB (goal < 10 MB): %s; ncurses %.1f MB, less %.1f MB"
          % (orss, "met" if orss < 10 else "NOT met", max(results["ncurses"][2]), max(results["less"][2])))


if __name__ == "__main__":
    main()
