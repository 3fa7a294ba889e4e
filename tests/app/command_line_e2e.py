#!/usr/bin/env python3
"""End-to-end test of the program's command line, with the real program.

Refused lines (a bad port, a missing value, an unknown option, a stray argument) exit with 2
and say what is wrong on stderr; --help and --version print on stdout and exit with 0. None of
them makes a window: they run with no display at all, where a window would stop the program
with the toolkit's own error. Under a virtual X server: --start serves a page with no click;
--port N (a free port) serves on N over 127.0.0.1 and ::1 and never on 8080, with --start or
after a click on "開始"; --start on a busy port shows the error box and the window stays.
Without a display, Qt's -platform offscreen reaches Qt and the program serves.

Usage: command_line_e2e.py PROGRAM VERSION
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from e2e_support import (PageOrigin, close_window, expect_exit_closes, fail, fetch, find_window,
                         free_port, listening, start_display, wait_for)

DEFAULT_PORT = 8080
BUTTON1 = (160 + 75 // 2, 8 + 25 // 2)  # "開始", window-relative
PAGE = b"<html><body>started from the command line</body></html>\n"

# Each refused line and a part its message must hold (the value it names).
REFUSED = [
    (["--port", "0"], '"0"'),
    (["--port", "65536"], '"65536"'),
    (["--port", "abc"], '"abc"'),
    (["--port"], "--port needs"),
    (["--port=+80"], '"+80"'),
    (["--bogus"], '"--bogus"'),
    (["--start", "stray"], '"stray"'),
    (["--help", "--bogus"], '"--bogus"'),
]


def without_display():
    env = dict(os.environ, QT_QPA_PLATFORM="xcb",
               XDG_RUNTIME_DIR=tempfile.mkdtemp(prefix="quenstral-run-"))
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    return env


def run_to_end(program, arguments, env):
    try:
        done = subprocess.run([program] + arguments, env=env, capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        fail("%r did not end: it made a window?" % arguments)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode(
        "utf-8", "replace")


def check_lines_without_window(program, version):
    env = without_display()
    for arguments, named in REFUSED:
        code, out, err = run_to_end(program, arguments, env)
        if code != 2 or out or named not in err or not err.startswith("quenstral: "):
            fail("%r: exit %d, stdout %r, stderr %r (wanted 2 and a message naming %s)" %
                 (arguments, code, out, err, named))
    print("refused: %d lines, each exit 2 with its message, no window" % len(REFUSED), flush=True)

    code, out, err = run_to_end(program, ["--help"], env)
    if code != 0 or err or not out.startswith("Usage: quenstral") or "--port N" not in out:
        fail("--help: exit %d, stdout %r, stderr %r" % (code, out, err))
    code, out, err = run_to_end(program, ["--version"], env)
    if code != 0 or err or out != "Quenstral %s\n" % version:
        fail("--version: exit %d, stdout %r, stderr %r" % (code, out, err))
    print("--help and --version: exit 0, no window", flush=True)


class Display:
    """A virtual X server and the environment of a program on it."""

    def __enter__(self):
        self.xvfb, self.display = start_display()
        self.env = dict(os.environ, DISPLAY=self.display, QT_QPA_PLATFORM="xcb",
                        XDG_RUNTIME_DIR=tempfile.mkdtemp(prefix="quenstral-run-"))
        self.env.pop("WAYLAND_DISPLAY", None)
        # As in window_e2e.py: the X keyboard library's strndup on buffers without a NUL.
        if "ASAN_OPTIONS" in self.env:
            self.env["ASAN_OPTIONS"] = self.env["ASAN_OPTIONS"].replace(
                "strict_string_checks=1", "strict_string_checks=0")
        self.apps = []
        return self

    def start(self, program, arguments):
        app = subprocess.Popen(["dbus-run-session", "--", program] + arguments, env=self.env,
                               start_new_session=True)
        self.apps.append(app)
        return app, find_window(self.env)

    def __exit__(self, *exception):
        for app in self.apps:
            if app.poll() is None:
                os.killpg(app.pid, signal.SIGKILL)
                app.wait()
        self.xvfb.terminate()
        self.xvfb.wait()


def listening_on_both(port):
    return listening(port, "127.0.0.1") and listening(port, "::1")


def close_and_expect_exit(screen, window, app):
    close_window(screen.display, window)
    try:
        code = app.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail("the program did not end after its window closed")
    if code != 0:
        fail("the program ended with %d" % code)


def other_window(env, window):
    """A shown X window titled "Quenstral" other than the main one (the error box)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quenstral$"],
                           env=env, capture_output=True, text=True)
    others = [w for w in found.stdout.split() if w != window]
    return others[0] if others else None


def check_start_and_port(program, origin_url):
    with Display() as screen:
        # --start alone: 8080, no click.
        app, window = screen.start(program, ["--start"])
        wait_for("the proxy to listen on %d with no click" % DEFAULT_PORT,
                 lambda: listening_on_both(DEFAULT_PORT))
        fetch("http://127.0.0.1:%d" % DEFAULT_PORT, origin_url, PAGE, seconds=20)
        held = socket.create_connection(("127.0.0.1", DEFAULT_PORT), timeout=10)
        try:
            expect_exit_closes(screen.display, window, app, held, exit_seconds=30, read_seconds=5)
        finally:
            held.close()
        print("--start: served on %d with no click" % DEFAULT_PORT, flush=True)

        # --start --port N: N on both families, not 8080.
        port = free_port()
        app, window = screen.start(program, ["--port", str(port), "--start"])
        wait_for("the proxy to listen on %d" % port, lambda: listening_on_both(port))
        fetch("http://127.0.0.1:%d" % port, origin_url, PAGE, seconds=20)
        fetch("http://[::1]:%d" % port, origin_url, PAGE, seconds=20)
        if listening(DEFAULT_PORT) or listening(DEFAULT_PORT, "::1"):
            fail("the proxy listens on %d beside --port %d" % (DEFAULT_PORT, port))
        close_and_expect_exit(screen, window, app)
        print("--start --port %d: served over 127.0.0.1 and ::1, nothing on %d" %
              (port, DEFAULT_PORT), flush=True)

        # --port=N without --start: nothing until the click, which binds N.
        port = free_port()
        app, window = screen.start(program, ["--port=%d" % port])
        if listening(port):
            fail("--port alone started the proxy")
        subprocess.run(["xdotool", "mousemove", "--window", window, str(BUTTON1[0]),
                        str(BUTTON1[1]), "click", "1"], env=screen.env, check=True)
        wait_for("the proxy to listen on %d after the click" % port, lambda: listening_on_both(port))
        if listening(DEFAULT_PORT):
            fail("the click bound %d, not --port %d" % (DEFAULT_PORT, port))
        fetch("http://[::1]:%d" % port, origin_url, PAGE, seconds=20)
        close_and_expect_exit(screen, window, app)
        print("--port=%d: the click binds it" % port, flush=True)

        # --start on a busy port: the error box, as for the click; the window stays.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            app, window = screen.start(program, ["--start", "--port", str(port)])
            box = wait_for("the error box", lambda: other_window(screen.env, window), 30)
            close_window(screen.display, box)
            wait_for("the error box to close", lambda: not other_window(screen.env, window), 15)
        if app.poll() is not None:
            fail("the program ended after the error box (exit %d)" % app.returncode)
        find_window(screen.env)
        if listening(port, "::1"):
            fail("a failed start left the IPv6 port open")
        close_and_expect_exit(screen, window, app)
        print("--start on a busy port: the error box, the window stayed", flush=True)


def check_toolkit_option(program, origin_url):
    """Qt's own options reach Qt, among ours: with no display at all, -platform offscreen
    serves."""
    port = free_port()
    env = without_display()
    env.pop("QT_QPA_PLATFORM")
    app = subprocess.Popen([program, "-style", "fusion", "--start", "-platform", "offscreen",
                            "-reverse", "--port", str(port)],
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the offscreen program to listen on %d" % port,
                 lambda: listening(port) or app.poll() is not None)
        if app.poll() is not None:
            fail("-platform offscreen: the program ended with %d" % app.returncode)
        fetch("http://127.0.0.1:%d" % port, origin_url, PAGE, seconds=20)
    finally:
        app.terminate()
        app.wait(timeout=30)
    print("-platform offscreen, -style fusion, -reverse: passed to Qt, served on %d" % port,
          flush=True)


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    program, version = os.path.abspath(sys.argv[1]), sys.argv[2]
    for tool in ("Xvfb", "xdotool", "curl", "dbus-run-session"):
        if not shutil.which(tool):
            fail(tool + " is not installed (./tools/test.sh installs it)")
    if listening(DEFAULT_PORT) or listening(DEFAULT_PORT, "::1"):
        fail("port %d is already in use" % DEFAULT_PORT)

    origin = PageOrigin(PAGE)
    origin_url = origin.url
    try:
        check_lines_without_window(program, version)
        check_start_and_port(program, origin_url)
        check_toolkit_option(program, origin_url)
    finally:
        origin.close()
    print("1 passed, 0 failed", flush=True)


if __name__ == "__main__":
    main()
