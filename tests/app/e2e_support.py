"""What the end-to-end tests of the program's window share: waiting with a deadline, probing
a loopback port, a virtual X server, asking an X window to close, a one-page origin, and an
nginx origin with a plain and a TLS port."""

import ctypes
import http.server
import os
import socket
import subprocess
import threading
import time


def fail(message):
    print("FAIL:", message, flush=True)
    raise SystemExit(1)


def wait_for(what, condition, seconds=15.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def listening(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def start_display():
    """A virtual X server on a free display number; answers (process, display name).

    It does not reset when its last client leaves: a reset drops a client connecting meanwhile
    (the program starting while a short-lived xdotool call ends), which then cannot open the
    display at all."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 15
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        xvfb.kill()
        fail("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def find_window(env, name="^Quenstral$", seconds=15.0):
    def search():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                               env=env, capture_output=True, text=True)
        ids = found.stdout.split()
        return ids[0] if ids else None
    return wait_for("the window", search, seconds)


def close_window(display, window):
    """Asks the window to close, as the window manager's close button does."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        fail("cannot open the display " + display)
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window)
    event.xclient.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(connection, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(connection)
    x11.XCloseDisplay(connection)


def expect_exit_closes(display, window, app, held, exit_seconds, read_seconds):
    """Closes the window while the held client connection is open: the program must end with
    code 0 and the client must see its connection end, closed or reset (on Windows the exit
    resets live connections, so that the port is free at once for the next start)."""
    close_window(display, window)
    try:
        code = app.wait(timeout=exit_seconds)
    except subprocess.TimeoutExpired:
        fail("the program did not end after its window closed")
    if code != 0:
        fail("the program ended with %d" % code)
    rest = b""
    held.settimeout(read_seconds)
    how = "closed"
    while True:
        try:
            chunk = held.recv(4096)
        except ConnectionResetError:
            how = "reset"
            break
        if not chunk:
            break
        rest += chunk
        if len(rest) > 65536:
            fail("the held connection was not closed")
    print("%s: the program ended and %s the held connection" % (how, how), flush=True)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PageOrigin:
    """An origin server on a loopback port of the system's choice that answers every GET with
    one HTML page; serves from a thread of its own until closed."""

    def __init__(self, page):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d/page.html" % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class NginxOrigin:
    """nginx serving `files` (name -> bytes) on a plain and a TLS loopback port, with a
    self-signed certificate for 127.0.0.1 in `work`/server.pem."""

    def __init__(self, work, files):
        self.work = work
        self.files = files
        self.http_port = self.https_port = None
        self.process = None
        self.certificate = os.path.join(work, "server.pem")

    def __enter__(self):
        w = self.work
        for sub in ("www", "tmp", "logs"):
            os.makedirs(os.path.join(w, sub), exist_ok=True)
        # nginx's workers read the files under another user.
        for folder in (w, os.path.join(w, "www")):
            os.chmod(folder, 0o755)
        for name, content in self.files.items():
            with open(os.path.join(w, "www", name), "wb") as f:
                f.write(content)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", w + "/server.key", "-out", self.certificate],
                       check=True, capture_output=True)
        self.http_port, self.https_port = free_port(), free_port()
        with open(w + "/nginx.conf", "w") as f:
            f.write(f"""worker_processes 1;
pid {w}/nginx.pid;
error_log {w}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {w}/tmp/body;
  proxy_temp_path {w}/tmp/proxy;
  fastcgi_temp_path {w}/tmp/fastcgi;
  uwsgi_temp_path {w}/tmp/uwsgi;
  scgi_temp_path {w}/tmp/scgi;
  types {{ text/html html; application/octet-stream bin; }}
  server {{
    listen 127.0.0.1:{self.http_port};
    root {w}/www;
  }}
  server {{
    listen 127.0.0.1:{self.https_port} ssl;
    root {w}/www;
    ssl_certificate {w}/server.pem;
    ssl_certificate_key {w}/server.key;
  }}
}}
""")
        self.process = subprocess.Popen(
            ["nginx", "-p", w, "-c", w + "/nginx.conf", "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in (self.http_port, self.https_port):
            wait_for("nginx on port %d" % port, lambda: listening(port) or self.process.poll() is not None)
            if self.process.poll() is not None:
                fail("nginx did not start; see " + w + "/logs/error.log")
        return self

    def __exit__(self, *exception):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


def fetch(proxy, url, expected, extra=(), seconds=60):
    """Fetches url with curl through the proxy; fails unless exactly the expected bytes come."""
    fetched = subprocess.run(["curl", "-sS", "--max-time", str(seconds), "-x", proxy, *extra, url],
                             capture_output=True)
    if fetched.returncode != 0 or fetched.stdout != expected:
        fail("%s through %s: rc %d, %d bytes (%d expected), %r %r" %
             (url, proxy, fetched.returncode, len(fetched.stdout), len(expected),
              fetched.stdout[:200], fetched.stderr[-300:]))
    print("fetched %s through %s: %d bytes, exact" % (url, proxy, len(expected)), flush=True)
