#!/usr/bin/env python3
"""End-to-end test of quenstral.exe's command line under Wine and a virtual X server.

Refused lines exit with 2 and say why on the standard error the program was given; --version
prints on its standard output. Started as Explorer or a shortcut starts it (no standard
handles, no console), a refused line shows its message and the options in a box instead, and
still exits with 2. --start --port N shows N in the window's field and serves with no click
on N over 127.0.0.1 and ::1, never on 8080; closing the window ends the program with 0.

The program runs in the Wine session for windows of wine_session.py.

Usage: command_line_wine_e2e.py PROGRAM VERSION PROBE PREFIX
  PROBE is the Windows program that reads the windows from inside (tests/app/WindowProbe.cpp).
"""

import os
import shutil
import subprocess
import sys

from e2e_support import (PageOrigin, close_window, fail, fetch, find_window, free_port, listening,
                         wait_for)
from window_wine_e2e import probe
from wine_session import WINE, WineSession

DEFAULT_PORT = 8080
PAGE = b"<html><body>started from the command line under Wine</body></html>\n"

# Each refused line and a part its message must hold (the value it names). The toolkit of the
# Windows program takes no options of its own: Qt's -platform is a stranger there.
REFUSED = [
    (["--port", "0"], '"0"'),
    (["--port", "65536"], '"65536"'),
    (["--port", "abc"], '"abc"'),
    (["--port"], "--port needs"),
    (["--bogus"], '"--bogus"'),
    (["stray"], '"stray"'),
    (["-platform", "offscreen"], '"-platform"'),
]


def run_to_end(session, arguments):
    try:
        done = subprocess.run([WINE] + arguments, env=session.env, capture_output=True,
                              timeout=90)
    except subprocess.TimeoutExpired:
        fail("%r did not end: it made a window?" % arguments[1:])
    return (done.returncode, done.stdout.decode("utf-8", "replace"),
            done.stderr.decode("utf-8", "replace"))


def check_printed_lines(session, program, version):
    for arguments, named in REFUSED:
        code, out, err = run_to_end(session, [program] + arguments)
        if code != 2 or out or named not in err or not err.startswith("quenstral: "):
            fail("%r: exit %d, stdout %r, stderr %r (wanted 2 and a message naming %s)" %
                 (arguments, code, out, err, named))
    print("refused: %d lines, each exit 2 with its message on stderr" % len(REFUSED), flush=True)
    code, out, err = run_to_end(session, [program, "--version"])
    if code != 0 or err or out != "Quenstral %s\r\n" % version:
        fail("--version: exit %d, stdout %r, stderr %r" % (code, out, err))
    print("--version: %r, exit 0" % out.strip(), flush=True)


def check_refusal_box(session, program, probe_program):
    """With no standard handles and no console the refusal shows in a box."""
    starter = session.start([probe_program, "start", "Z:" + program, "--port", "99999"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        code, output = session.run([probe_program, "box"], timeout=90)
        if code != 0:
            fail("no box for a refused line (probe exit %d): %r" % (code, output))
        if ("caption: Quenstral" not in output or 'invalid port "99999"' not in output or
                "--port N" not in output or "icon: yes" not in output):
            fail("the refusal box: %r" % output)
        out, _ = starter.communicate(timeout=90)
    finally:
        if starter.poll() is None:
            starter.kill()
            starter.wait()
    if b"exit: 2" not in out:
        fail("the program refused in a box did not exit with 2: %r" % out)
    print("refused without a console: the message and the options in a box, exit 2", flush=True)


def check_start_on_port(session, program, probe_program, origin_url):
    port = free_port()
    app = session.start([program, "--start", "--port=%d" % port],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = find_window(session.env, seconds=90)
        place = probe(session, probe_program, "window")
        if place.get("field") != str(port):
            fail("the port field shows %r, not %d" % (place.get("field"), port))
        wait_for("the proxy to listen on %d with no click" % port,
                 lambda: listening(port, "127.0.0.1") and listening(port, "::1"), 30)
        fetch("http://127.0.0.1:%d" % port, origin_url, PAGE)
        fetch("http://[::1]:%d" % port, origin_url, PAGE)
        if listening(DEFAULT_PORT) or listening(DEFAULT_PORT, "::1"):
            fail("the proxy listens on %d beside --port %d" % (DEFAULT_PORT, port))
        print("--start --port=%d: the field shows it, served over 127.0.0.1 and ::1 with no "
              "click, nothing on %d" % (port, DEFAULT_PORT), flush=True)
        close_window(session.display, window)
        try:
            code = app.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("the program did not end after its window closed")
        if code != 0:
            fail("the program ended with %d" % code)
        wait_for("the port to close", lambda: not listening(port), 30)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    program, probe_program, prefix = (os.path.abspath(sys.argv[i]) for i in (1, 3, 4))
    version = sys.argv[2]
    for tool in ("Xvfb", "xdotool", "curl"):
        if not shutil.which(tool):
            fail(tool + " is not installed (./tools/test.sh installs it)")
    if listening(DEFAULT_PORT) or listening(DEFAULT_PORT, "::1"):
        fail("port %d is already in use" % DEFAULT_PORT)

    origin = PageOrigin(PAGE)
    origin_url = origin.url
    try:
        with WineSession(prefix) as session:
            check_printed_lines(session, program, version)
            check_refusal_box(session, program, probe_program)
            check_start_on_port(session, program, probe_program, origin_url)
    finally:
        origin.close()
    print("1 passed, 0 failed", flush=True)


if __name__ == "__main__":
    main()
