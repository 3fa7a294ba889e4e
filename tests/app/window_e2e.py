#!/usr/bin/env python3
"""End-to-end test of the program's window under a virtual X server.

Starts the real program, clicks "開始" and "終了" as a user would, fetches a page through the
proxy from an origin server on a loopback port, and closes the window while a client holds a
connection open: the program must end and the client's connection must be closed. Saves a
screenshot of the window as a PNG, and beside it window-tip.png: the window with the tip of the
port field, shown while the pointer rests there (with a client connected and a page relayed).

Usage: window_e2e.py PROGRAM SCREENSHOT_PNG
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from e2e_support import (PageOrigin, expect_exit_closes, fail, fetch, find_window, listening,
                         start_display, wait_for)

PROXY_PORT = 8080
BUTTON1 = (160 + 75 // 2, 8 + 25 // 2)  # "開始", window-relative
BUTTON2 = (160 + 75 // 2, 36 + 25 // 2)  # "終了"
FIELD = (92 + 61 // 2, 8 + 21 // 2)  # the port
PAGE = b"<html><body>through the proxy</body></html>\n"


def click(env, window, point):
    subprocess.run(["xdotool", "mousemove", "--window", window, str(point[0]), str(point[1]),
                    "click", "1"], env=env, check=True)


def visible_windows(env):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "."], env=env,
                           capture_output=True, text=True)
    return set(found.stdout.split())


def geometry(env, window):
    """(x, y, width, height) of a window on the screen."""
    shown = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                           capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in shown.split())
    return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))


def save_tip_picture(env, window, picture):
    """Rests the pointer on the port field until its tip shows; saves the screen's part that
    holds the window and the tip."""
    before = visible_windows(env)
    subprocess.run(["xdotool", "mousemove", "--window", window, str(FIELD[0]), str(FIELD[1])],
                   env=env, check=True)
    tip = wait_for("the tip of the port field", lambda: visible_windows(env) - before).pop()
    boxes = [geometry(env, window), geometry(env, tip)]
    left = min(box[0] for box in boxes)
    top = min(box[1] for box in boxes)
    right = max(box[0] + box[2] for box in boxes)
    bottom = max(box[1] + box[3] for box in boxes)
    crop = "%dx%d+%d+%d" % (right - left, bottom - top, left, top)
    subprocess.run(["import", "-window", "root", "-crop", crop, "+repage", picture], env=env,
                   check=True)
    print("tip screenshot:", picture, flush=True)


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    program, screenshot = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("Xvfb", "xdotool", "import", "curl", "dbus-run-session"):
        if not shutil.which(tool):
            fail(tool + " is not installed (./tools/test.sh installs it)")
    if listening(PROXY_PORT):
        fail("port %d is already in use" % PROXY_PORT)

    origin = PageOrigin(PAGE)
    origin_port = origin.port

    xvfb, display = start_display()
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
               XDG_RUNTIME_DIR=tempfile.mkdtemp(prefix="quenstral-run-"))
    env.pop("WAYLAND_DISPLAY", None)
    # The X keyboard library copies atom names with strndup from buffers that are not
    # NUL-terminated, which is correct (strndup reads at most n bytes) but which the sanitizer's
    # strict_string_checks reports. Only that option is turned off, and only for this process.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].replace("strict_string_checks=1",
                                                          "strict_string_checks=0")
    # A desktop session has a session bus; without one, the toolkit's bus library tries to
    # start one through the X server and keeps what it allocated for that to the end.
    app = subprocess.Popen(["dbus-run-session", "--", program], env=env, start_new_session=True)
    held = None
    try:
        window = find_window(env)
        if listening(PROXY_PORT):
            fail("the proxy listens before any click")

        click(env, window, BUTTON1)
        wait_for("the proxy to listen", lambda: listening(PROXY_PORT))
        fetch("http://127.0.0.1:%d" % PROXY_PORT, "http://127.0.0.1:%d/page.html" % origin_port, PAGE,
              seconds=20)

        click(env, window, BUTTON2)
        wait_for("the port to close", lambda: not listening(PROXY_PORT))
        print("stopped: the port is closed", flush=True)

        # The picture of the window, with the captions drawn.
        os.makedirs(os.path.dirname(screenshot), exist_ok=True)
        subprocess.run(["import", "-window", window, screenshot], env=env, check=True)
        print("screenshot:", screenshot, flush=True)

        click(env, window, BUTTON1)
        wait_for("the proxy to listen again", lambda: listening(PROXY_PORT))
        held = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=10)
        held.sendall(b"Help\r\n")
        held.settimeout(10)
        if not held.recv(4096).startswith(b"100"):
            fail("no help listing on the held connection")
        fetch("http://127.0.0.1:%d" % PROXY_PORT, "http://127.0.0.1:%d/page.html" % origin_port, PAGE,
              seconds=20)
        save_tip_picture(env, window, os.path.join(os.path.dirname(screenshot), "window-tip.png"))

        expect_exit_closes(display, window, app, held, exit_seconds=30, read_seconds=5)
        if listening(PROXY_PORT):
            fail("the port is still open after exit")
    finally:
        if held:
            held.close()
        if app.poll() is None:
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
        xvfb.terminate()
        xvfb.wait()
        origin.close()
    print("1 passed, 0 failed", flush=True)


if __name__ == "__main__":
    main()
