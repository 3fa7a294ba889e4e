#!/usr/bin/env python3
"""End-to-end test of quenstral.exe under Wine and a virtual X server.

Starts the real Windows program, checks where its window lies and how big its client area is,
clicks "開始" while another program holds the port (the error box must say so), then clicks it
with the port free and fetches a page from nginx through the proxy, over both loopback
addresses, and an HTTPS page through a CONNECT tunnel, byte for byte; clicks "終了" (the
port must close) and closes the window while a client holds a connection open: the program
must end and the client's connection must be closed; before that, with the client connected,
the pointer rests on the port field and the window's tooltip must show. Saves pictures of the
window, of its tip and of the error box as PNG files; the picture of the window must show the program's icon (the 16 x 16
image of ICON_FILE) in its title bar. Before all that, a first start with the port held: while
its error box is up the main window gets WM_CLOSE (as Windows' restart of programs during an
installation sends it), and the program must end by itself within a few seconds.

The program runs in the Wine session for windows of wine_session.py (its own prefix, on a
virtual X server).

Usage: window_wine_e2e.py PROGRAM ICON_FILE PROBE PREFIX ARTIFACTS_DIR
  PROBE is the Windows program that reads the windows from inside (tests/app/WindowProbe.cpp).
"""

import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile

from e2e_support import NginxOrigin, expect_exit_closes, fail, fetch, find_window, listening, wait_for
from wine_session import WineSession

PROXY_PORT = 8080
CLIENT_SIZE = (241, 67)
BUTTON1 = (160 + 75 // 2, 8 + 25 // 2)  # "開始", client-relative
BUTTON2 = (160 + 75 // 2, 36 + 25 // 2)  # "終了"
FIELD = (92 + 61 // 2, 8 + 21 // 2)  # the port
# The title bar's icon is drawn at the small icon size; a faithful drawing of the icon's image
# differs from it by rounding at most, a different icon by far more.
ICON_SIZE = 16
ICON_DIFFERENCE = 8.0
BUSY_TEXT = "Could not bind socket. Address and port are already in use."
# A close while the error box is up ends the program within this, with no click.
CLOSE_UNDER_BOX_SECONDS = 10
FILES = {
    "index.html": b"<html><body>through the proxy under Wine</body></html>\n",
    # Every byte value, in an order that shows a byte lost, doubled or moved.
    "page.bin": random.Random(17).randbytes(1 << 20),
}
def probe(session, probe_program, what):
    """The probe's "key: value" lines as a dictionary."""
    code, output = session.run([probe_program, what], timeout=90)
    if code != 0:
        fail("the probe found no %s (exit %d): %r" % (what, code, output))
    facts = {}
    for line in output.splitlines():
        key, _, value = line.partition(": ")
        facts[key.strip()] = value.rstrip("\r")
    return facts


def click(env, origin, point):
    subprocess.run(["xdotool", "mousemove", str(origin[0] + point[0]), str(origin[1] + point[1]),
                    "click", "1"], env=env, check=True)


def other_window(env, window):
    """A shown X window titled "Quenstral" other than the main one (the error box)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quenstral$"],
                           env=env, capture_output=True, text=True)
    others = [w for w in found.stdout.split() if w != window]
    return others[0] if others else None


def listening_on_both():
    return listening(PROXY_PORT, "127.0.0.1") and listening(PROXY_PORT, "::1")


def closed_on_both():
    return not listening(PROXY_PORT, "127.0.0.1") and not listening(PROXY_PORT, "::1")


def red_pixels(env, window, picture):
    """Saves a picture of the X window and counts its strongly red pixels (an error icon)."""
    subprocess.run(["import", "-window", window, picture], env=env, check=True)
    raw = subprocess.run(["convert", picture, "-depth", "8", "rgb:-"], capture_output=True,
                         check=True).stdout
    return sum(1 for i in range(0, len(raw) - 2, 3)
               if raw[i] > 170 and raw[i + 1] < 90 and raw[i + 2] < 90)


def pam_pixels(picture):
    """(width, height, depth, bytes) of a picture, read through ImageMagick as a PAM file."""
    raw = subprocess.run(["convert", picture, "-depth", "8", "pam:-"], capture_output=True,
                         check=True).stdout
    end = raw.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    header = dict(line.split(b" ", 1) for line in raw[:end].splitlines()[1:-1])
    return int(header[b"WIDTH"]), int(header[b"HEIGHT"]), int(header[b"DEPTH"]), raw[end:]


def title_bar_icon(screenshot, icon_file):
    """Where the icon's 16 x 16 image best matches the left end of the window's title bar, and
    by how much its opaque pixels differ there on average, per colour (0 to 255)."""
    width, height, depth, shot = pam_pixels(screenshot)
    size, _, icon_depth, icon = pam_pixels(icon_file + "[0]")
    if size != ICON_SIZE or icon_depth != 4:
        fail("the icon file's first image is %d pixels wide with %d channels" % (size, icon_depth))
    opaque = [(i % size, i // size, icon[4 * i:4 * i + 3]) for i in range(size * size)
              if icon[4 * i + 3] == 255]
    best = (256.0, None)
    for top in range(0, min(height, 32) - size + 1):
        for left in range(0, min(width, 64) - size + 1):
            total = 0
            for x, y, colour in opaque:
                at = ((top + y) * width + left + x) * depth
                total += sum(abs(shot[at + c] - colour[c]) for c in range(3))
            if total / (3 * len(opaque)) < best[0]:
                best = (total / (3 * len(opaque)), (left, top))
    return best


def close_under_error_box(session, program, probe_program, log_path):
    """With the IPv4 port held by another program, starts the program, clicks "開始", and once
    the error box is up asks the main window to close: the box, the window and the program
    must end by themselves, with exit code 0 and no port left open."""
    env = session.env
    app = None
    try:
        with open(log_path, "wb") as log:
            app = session.start([program], stdout=log, stderr=subprocess.STDOUT)
        window = find_window(env, seconds=90)
        client = [int(v) for v in probe(session, probe_program, "window")["client"].split()]
        click(env, (client[0], client[1]), BUTTON1)
        wait_for("the error box", lambda: other_window(env, window), 30)
        code, output = session.run([probe_program, "close"], timeout=90)
        if code != 0:
            fail("the probe could not send WM_CLOSE (exit %d): %r" % (code, output))
        try:
            code = app.wait(timeout=CLOSE_UNDER_BOX_SECONDS)
        except subprocess.TimeoutExpired:
            fail("the program did not end within %d s of WM_CLOSE while its error box was up" %
                 CLOSE_UNDER_BOX_SECONDS)
        if code != 0:
            fail("the program closed under its error box ended with %d" % code)
        if listening(PROXY_PORT, "::1"):
            fail("the IPv6 port is open after the program ended")
        wait_for("the program's windows to go", lambda: not other_window(env, None), 15)
        print("close under the error box: the program ended by itself", flush=True)
    finally:
        if app and app.poll() is None:
            app.kill()
            app.wait()


def main():
    if len(sys.argv) != 6:
        fail(__doc__)
    program, icon_file, probe_program, prefix, artifacts = (
        os.path.abspath(a) for a in sys.argv[1:])
    if not os.path.exists(program):
        fail("no program at " + program)
    for tool in ("Xvfb", "xdotool", "import", "convert", "curl", "nginx", "openssl"):
        if not shutil.which(tool):
            fail(tool + " is not installed (./tools/test.sh installs it)")
    if listening(PROXY_PORT) or listening(PROXY_PORT, "::1"):
        fail("port %d is already in use" % PROXY_PORT)
    os.makedirs(artifacts, exist_ok=True)

    work = tempfile.mkdtemp(prefix="quenstral-wine-e2e-")
    os.chmod(work, 0o755)  # nginx's workers reach their files through it
    app = None
    held = None
    busy = None
    try:
        with WineSession(prefix) as session, \
             NginxOrigin(os.path.join(work, "origin"), FILES) as origin:
            env = session.env
            # Another program holds the IPv4 port before the first click.
            busy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # Binds over closed connections of an earlier run still waiting on the port; a
            # listener holds it all the same.
            busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            busy.bind(("127.0.0.1", PROXY_PORT))
            busy.listen(1)

            close_under_error_box(session, program, probe_program,
                                  os.path.join(artifacts, "quenstral-wine-close.log"))

            with open(os.path.join(artifacts, "quenstral-wine.log"), "wb") as log:
                app = session.start([program], stdout=log, stderr=subprocess.STDOUT)
            window = find_window(env, seconds=90)

            place = probe(session, probe_program, "window")
            frame = [int(v) for v in place["frame"].split()]
            client = [int(v) for v in place["client"].split()]
            if place.get("caption") != "Quenstral":
                fail("caption %r" % place.get("caption"))
            if frame[:2] != [0, 0]:
                fail("the window's frame is at %r, not at (0, 0)" % frame[:2])
            if tuple(client[2:]) != CLIENT_SIZE:
                fail("the client area is %r, not %r" % (client[2:], CLIENT_SIZE))
            origin_xy = (client[0], client[1])
            print("window: frame at (0, 0), client area %dx%d at %r on the screen" %
                  (client[2], client[3], origin_xy), flush=True)
            if listening(PROXY_PORT, "::1"):
                fail("the proxy listens before any click")

            click(env, origin_xy, BUTTON1)
            box_window = wait_for("the error box", lambda: other_window(env, window), 30)
            # The box may show before it has painted its icon.
            box_picture = os.path.join(artifacts, "error-box-windows.png")
            wait_for("the error box's error icon (red)",
                     lambda: red_pixels(env, box_window, box_picture) >= 20, 15)
            box = probe(session, probe_program, "box")
            if box.get("caption") != "Quenstral" or box.get("text") != BUSY_TEXT:
                fail("the error box: %r" % box)
            if box.get("icon") != "yes":
                fail("the error box has no icon")
            print("busy port: error box %r, %r" % (box["caption"], box["text"]), flush=True)
            wait_for("the error box to close", lambda: not other_window(env, window), 30)
            if listening(PROXY_PORT, "::1"):
                fail("a failed start left the IPv6 port open")
            busy.close()
            busy = None

            click(env, origin_xy, BUTTON1)
            wait_for("the proxy to listen on 127.0.0.1 and ::1", listening_on_both, 30)
            print("started: listening on 127.0.0.1:%d and [::1]:%d" % (PROXY_PORT, PROXY_PORT),
                  flush=True)
            plain = "http://127.0.0.1:%d/" % origin.http_port
            secure = "https://127.0.0.1:%d/" % origin.https_port
            fetch("http://127.0.0.1:%d" % PROXY_PORT, plain + "page.bin", FILES["page.bin"])
            fetch("http://[::1]:%d" % PROXY_PORT, plain + "index.html", FILES["index.html"])
            fetch("http://127.0.0.1:%d" % PROXY_PORT, secure + "page.bin", FILES["page.bin"],
                  ("--cacert", origin.certificate))

            click(env, origin_xy, BUTTON2)
            wait_for("the port to close", closed_on_both, 30)
            print("stopped: the port is closed", flush=True)

            screenshot = os.path.join(artifacts, "window-windows.png")
            subprocess.run(["import", "-window", window, screenshot], env=env, check=True)
            print("screenshot:", screenshot, flush=True)
            difference, place = title_bar_icon(screenshot, icon_file)
            if difference > ICON_DIFFERENCE:
                fail("the title bar does not show the program's icon: the closest match at %r "
                     "is off by %.1f per colour" % (place, difference))
            print("title bar: the program's icon at %r (off by %.1f per colour)" %
                  (place, difference), flush=True)

            click(env, origin_xy, BUTTON1)
            wait_for("the proxy to listen again", listening_on_both, 30)
            held = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=20)
            held.sendall(b"Help\r\n")
            held.settimeout(20)
            if not held.recv(4096).startswith(b"100"):
                fail("no help listing on the held connection")

            # The pointer rests on the port field: the system's tooltip shows the window's tip.
            subprocess.run(["xdotool", "mousemove", str(origin_xy[0] + FIELD[0]),
                            str(origin_xy[1] + FIELD[1])], env=env, check=True)
            tip = [int(v) for v in probe(session, probe_program, "tip")["tip"].split()]
            right = max(tip[2], frame[2])
            bottom = max(tip[3], frame[3])
            tip_picture = os.path.join(artifacts, "window-tip-windows.png")
            subprocess.run(["import", "-window", "root", "-crop", "%dx%d+0+0" % (right, bottom),
                            "+repage", tip_picture], env=env, check=True)
            print("tip: shown at %r; screenshot: %s" % (tip, tip_picture), flush=True)

            expect_exit_closes(session.display, window, app, held, exit_seconds=60, read_seconds=10)
            if listening(PROXY_PORT) or listening(PROXY_PORT, "::1"):
                fail("the port is still open after exit")
    finally:
        for connection in (held, busy):
            if connection:
                connection.close()
        # The session's end has ended the program with the rest of its prefix.
        if app and app.poll() is None:
            app.kill()
            app.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed", flush=True)


if __name__ == "__main__":
    main()
