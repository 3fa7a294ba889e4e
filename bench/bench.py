#!/usr/bin/python3
"""Side-by-side benchmark of the proxy: direct, the peer proxies and ours.

Everything runs on loopback: nginx is the origin (a 1 KiB and a 20 MiB file over HTTP and over
HTTPS with a certificate made at run time, and a location that reads a POSTed body whole and
answers 200), a byte source of this script stands behind raw CONNECT tunnels; the peers are
tinyproxy, Squid (no cache, its default persistent server connections) and Traffic Server twice
(no cache; once with its default reuse of origin connections, once with that reuse off, which
is what ours does: one origin connection per request). Ours is measured twice: the proxy
server alone (quenstral_bench_proxy, "ours") and the window program ("window"), started under
its own virtual X server and session bus, its "開始" button clicked, serving on port 8080. Each
workload runs for every variant one after the other, in a rotating order, over several rounds;
the proxies' CPU time (/proc/PID/stat) is read before and after each timed run. The report
gives the medians and the medians of each round's paired ratios, a bar chart of the ratios, and
the system calls per relayed GET (strace -c -f over sequential GETs, outside the timed runs).

Usage: bench.py run --proxy PATH [--window PATH] --work DIR --docs DIR [--rounds N]
                    [--only KEY[,KEY...]]
       bench.py report --work DIR --docs DIR   (the report again, from a run's results.json)
       bench.py port-free   (exits 1 with a message when the window program's port is taken)
       bench.py source PORT SIZE     (the byte source; started by run)
--only runs (and reports) only the workloads named, e.g. --only post3m; all by default.
Without --window the window program is left out.
"""

import argparse
import json
import os
import re
import signal
import socket
import ssl
import shutil
import statistics
import subprocess
import sys
import threading
import time

KIB = 1024
MIB = 1024 * 1024
SMALL = 1 * KIB
LARGE = 20 * MIB
TUNNEL = 100 * MIB
# curl asks for "100 Continue" before sending a body above 1 MiB (Expect: 100-continue), and
# waits a second for it before sending anyway: this size shows whether a proxy answers it.
POST_BODY = 3 * MIB
POSTS_PER_ROUND = 5
POST_TIME_LIMIT = 20  # seconds for the POSTs of one variant in one round (at least 3 are made)
IDLE_CONNECTIONS = 200
HTTPS_CPU_DOWNLOADS = 10
TIME_BUDGET = 600  # seconds for the rounds; the set-up and the report come on top

SYSCALL_GETS = 200  # sequential GETs of the 1 KiB file counted under strace

PEERS = ["tinyproxy", "squid", "ats", "ats_noreuse"]
OURS = ["ours", "window"]  # the proxy server alone, and the window program
PROXIES = PEERS + OURS
VARIANTS = ["direct"] + PROXIES
PEER_TITLES = {"tinyproxy": "tinyproxy", "squid": "Squid", "ats": "Traffic Server",
               "ats_noreuse": "Traffic Server, no origin reuse", "ours": "ours, bench proxy",
               "window": "ours, window program"}
# How the targets name each of ours in one row.
OURS_LABELS = {"ours": "bench", "window": "window"}

# The window program serves on this port only; its buttons, window-relative, are those that the
# end-to-end test of the window clicks.
WINDOW_PORT = 8080
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
# Traffic Server's records set in each of its run roots, on top of the package's configuration.
ATS_RECORDS = {
    "proxy.config.http.cache.http": "INT 0",
    "proxy.config.log.logging_enabled": "INT 0",
    "proxy.config.url_remap.remap_required": "INT 0",
    "proxy.config.reverse_proxy.enabled": "INT 0",
    "proxy.config.http.connect_ports": "STRING *",
}

# The proxy's CPU time per unit of each workload: key -> (unit, units per timed run).
CPU_UNITS = {
    "get1k_c16": ("µs per request", lambda: 4000 / 1000.0),  # ms over thousands = µs each
    "get1k_c64": ("µs per request", lambda: 4000 / 1000.0),
    "get20m": ("ms per MiB", lambda: 3 * LARGE / MIB),
    "https20m": ("ms per MiB", lambda: 3 * LARGE / MIB),
    "tunnel": ("ms per MiB", lambda: 2 * TUNNEL / MIB),
}

SHORT_TITLES = {
    "get1k_c16": "GET 1 KiB\nab -c 16",
    "get1k_c64": "GET 1 KiB\nab -c 64",
    "get20m": "GET 20 MiB\ncurl -x",
    "https20m": "20 MiB HTTPS\nthrough CONNECT",
    "tunnel": "raw tunnel\n100 MiB",
    "firstbyte": "first byte, HTTPS\n(direct ms ÷ ms)",
    "post3m": "POST 3 MiB, curl -x\n(direct ms ÷ ms)",
}

# key, title, unit, higher is better, which variants run it
WORKLOADS = [
    ("get1k_c16", "GET 1 KiB, ab -c 16", "requests/s", True, VARIANTS),
    ("get1k_c64", "GET 1 KiB, ab -c 64", "requests/s", True, VARIANTS),
    ("get20m", "GET 20 MiB through curl -x", "MiB/s", True, VARIANTS),
    ("https20m", "20 MiB over HTTPS through CONNECT", "MiB/s", True, VARIANTS),
    ("tunnel", "raw CONNECT tunnel, 100 MiB", "MiB/s", True, VARIANTS),
    ("firstbyte", "first byte of a 1 KiB HTTPS GET through CONNECT", "ms", False, VARIANTS),
    ("post3m", "POST 3 MiB through curl -x (Expect: 100-continue)", "ms", False, VARIANTS),
    ("https_cpu", "proxy CPU per 20 MiB HTTPS tunnel", "ms", False, PROXIES),
    ("idle_rss", "RSS per idle client connection", "KiB", False, PROXIES),
]


# ---------------------------------------------------------------- byte source


def serve_source(port, size):
    """Sends size bytes to every connection, then closes it."""
    block = memoryview(bytes(range(256)) * (MIB // 256))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)

    def serve(conn):
        with conn:
            try:
                left = size
                while left > 0:
                    piece = block[: min(left, len(block))]
                    conn.sendall(piece)
                    left -= len(piece)
                conn.shutdown(socket.SHUT_WR)
                conn.settimeout(10)
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


# ---------------------------------------------------------------- helpers


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_accepting(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def port_taken(port):
    """Why the window program could not listen on port (IPv4 and IPv6, every address), or None
    when it could."""
    for family, address, name in ((socket.AF_INET, "0.0.0.0", "IPv4"), (socket.AF_INET6, "::", "IPv6")):
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                probe.bind((address, port))
            except OSError as error:
                return (f"port {port} is in use ({name}: {error.strerror}); the window program serves "
                        f"on it: stop what listens there (ss -ltnp 'sport = :{port}' names it) and run again")
    return None


def program_child(parent, program):
    """The PID of parent's child process that runs program, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == parent and os.path.realpath(f"/proc/{entry}/exe") == program:
                return int(entry)
        except (OSError, ValueError, IndexError):
            continue
    return None


def run(args, timeout=120):
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({done.returncode}): {done.stderr.strip()[:400]}")
    return done.stdout


def cpu_ms(pid):
    """User plus system CPU time of a process so far, in milliseconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def read_tunnel_answer(sock):
    """Reads the proxy's answer block up to its empty line; returns the bytes after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(4096)
        if not piece:
            raise RuntimeError("proxy closed the tunnel before answering")
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    if b" 200 " not in head.split(b"\r\n", 1)[0] + b" ":
        raise RuntimeError("tunnel refused: " + head.split(b"\r\n", 1)[0].decode(errors="replace"))
    return rest


# ---------------------------------------------------------------- the bench


class Bench:
    def __init__(self, proxy_program, work, docs, rounds, only=None, window_program=None):
        self.proxy_program = proxy_program
        self.window_program = window_program
        self.work = work
        self.docs = docs
        self.rounds = rounds
        self.processes = []
        self.window = None  # (X display, X window id, session bus runner) while the window runs
        present = [v for v in VARIANTS if v != "window" or window_program]
        self.proxies = [p for p in PROXIES if p in present]
        self.workloads = [(key, title, unit, higher, [v for v in variants if v in present])
                          for key, title, unit, higher, variants in WORKLOADS if only is None or key in only]
        self.results = {key: {v: [] for v in variants} for key, *_rest, variants in self.workloads}
        self.cpu = {key: {v: [] for v in self.proxies} for key, *_rest in self.workloads if key in CPU_UNITS}
        self.syscalls = {}
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}

    # ------------------------------------------------ set-up

    def start(self, name, args, env=None, **options):
        log = open(os.path.join(self.work, name + ".log"), "w")
        process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=env or self.env, start_new_session=True, **options)
        self.processes.append((name, process))
        return process

    def start_window(self):
        """The window program on a virtual X server of its own with a session bus of its own, as a
        desktop has them; "開始" clicked and port 8080 accepting. Its PID (the program's, not the
        session bus runner's) goes to self.pids["window"]."""
        from e2e_support import find_window
        from window_e2e import BUTTON1, click

        read_end, write_end = os.pipe()
        # No reset when the last client leaves: it would drop the program connecting meanwhile.
        xvfb = self.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24",
                                   "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as numbers:
            while not number.endswith(b"\n"):
                piece = numbers.read(1)
                if not piece:
                    break
                number += piece
        if not number.strip():
            raise RuntimeError(f"Xvfb did not start (exit {xvfb.poll()}); see {self.work}/xvfb.log")
        display = ":" + number.decode().strip()
        runtime = os.path.join(self.work, "window-runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(self.env, DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime)
        env.pop("WAYLAND_DISPLAY", None)
        session = self.start("window", ["dbus-run-session", "--", self.window_program], env=env)
        end = time.monotonic() + 15
        pid = None
        while pid is None and session.poll() is None and time.monotonic() < end:
            pid = program_child(session.pid, self.window_program)
            time.sleep(0.05)
        if pid is None:
            raise RuntimeError(f"the window program did not start; see {self.work}/window.log")
        self.pids["window"] = pid
        window = find_window(env)
        self.window = (display, window, session)
        taken = port_taken(WINDOW_PORT)  # by something else, or by the program before any click
        if taken:
            raise RuntimeError(taken)
        click(env, window, BUTTON1)
        if not wait_accepting(WINDOW_PORT, 15):
            raise RuntimeError(f"the window program does not accept on port {WINDOW_PORT} after its "
                               f"\"開始\" click; see {self.work}/window.log")
        print(f"window program: PID {pid} on display {display}, serving on port {WINDOW_PORT}", flush=True)

    def stop_window(self):
        """Closes the window as its close button does and waits a while for the program to end;
        stop_all ends whatever is left."""
        if self.window is None:
            return
        display, window, session = self.window
        self.window = None
        if session.poll() is not None:
            return
        try:
            from e2e_support import close_window
            close_window(display, window)
            session.wait(timeout=15)
        except (Exception, SystemExit) as error:  # the display gone, or no end in time
            print(f"the window program did not end on closing its window ({error}); ending it", flush=True)

    def stop_all(self):
        self.stop_window()
        # Each process leads a group of its own; the whole group is ended, also when its leader
        # has ended already (the window program is a child of its session bus runner).
        for name, process in reversed(self.processes):
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for name, process in reversed(self.processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()

    def set_up(self):
        w = self.work
        taken = self.window_program and port_taken(WINDOW_PORT)
        if taken:
            raise RuntimeError(taken)
        for sub in ("www", "tmp", "logs"):
            os.makedirs(os.path.join(w, sub), exist_ok=True)
        with open(os.path.join(w, "www/1k.bin"), "wb") as f:
            f.write(os.urandom(SMALL))
        with open(os.path.join(w, "www/20m.bin"), "wb") as f:
            f.write(os.urandom(LARGE))
        with open(os.path.join(w, "post3m.bin"), "wb") as f:
            f.write(os.urandom(POST_BODY))
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", f"{w}/server.key", "-out", f"{w}/server.pem"])

        self.http_port, self.https_port = free_port(), free_port()
        self.source_port, self.ours_port = free_port(), free_port()
        self.peer_ports = {peer: free_port() for peer in PEERS}
        ats_roots = {peer: self.ats_root(peer) for peer in ("ats", "ats_noreuse")}
        with open(f"{w}/nginx.conf", "w") as f:
            f.write(f"""worker_processes 1;
pid {w}/nginx.pid;
error_log {w}/logs/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {w}/tmp/body;
  proxy_temp_path {w}/tmp/proxy;
  fastcgi_temp_path {w}/tmp/fastcgi;
  uwsgi_temp_path {w}/tmp/uwsgi;
  scgi_temp_path {w}/tmp/scgi;
  types {{ application/octet-stream bin; }}
  server {{
    listen 127.0.0.1:{self.http_port};
    root {w}/www;
    location / {{ }}
    # Reads the POSTed body whole (in memory) before it passes the request, without the body,
    # to /posted, and says how many request bytes it read (line, header and body).
    location = /post {{
      client_max_body_size 16m;
      client_body_buffer_size 4m;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_pass http://127.0.0.1:{self.http_port}/posted;
      add_header X-Request-Length $request_length always;
    }}
    location = /posted {{ return 200 "posted\n"; }}
  }}
  server {{
    listen 127.0.0.1:{self.https_port} ssl;
    root {w}/www;
    ssl_certificate {w}/server.pem;
    ssl_certificate_key {w}/server.key;
  }}
}}
""")
        # The Debian defaults, except that CONNECT may go to any port (no ConnectPort lines)
        # and that more clients may come at once than the idle-connection count.
        with open(f"{w}/tinyproxy.conf", "w") as f:
            f.write(f"""Port {self.peer_ports['tinyproxy']}
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogFile "{w}/logs/tinyproxy.log"
LogLevel Error
PidFile "{w}/tinyproxy.pid"
Allow 127.0.0.1
ViaProxyName "tinyproxy"
""")
        # No cache and no access log; CONNECT to any port from loopback; everything else as
        # Squid has it by default (persistent connections to servers among it). One process
        # (-N), so that its CPU time is one process's. Started as root it works as the user
        # "proxy", which must be able to write its logs.
        os.chmod(f"{w}/logs", 0o777)
        with open(f"{w}/squid.conf", "w") as f:
            f.write(f"""http_port 127.0.0.1:{self.peer_ports['squid']}
http_access allow localhost
http_access deny all
cache deny all
cache_mem 0 MB
access_log none
cache_log {w}/logs/squid-cache.log
pid_filename none
coredump_dir {w}/tmp
max_filedescriptors 4096
shutdown_lifetime 1 seconds
""")
        self.start("nginx", ["nginx", "-p", w, "-c", f"{w}/nginx.conf", "-g", "daemon off;"])
        self.start("source", [sys.executable, os.path.abspath(__file__), "source", str(self.source_port),
                              str(TUNNEL)])
        self.pids = {
            "tinyproxy": self.start("tinyproxy", ["tinyproxy", "-d", "-c", f"{w}/tinyproxy.conf"]).pid,
            "squid": self.start("squid", ["squid", "-N", "-f", f"{w}/squid.conf"]).pid,
            "ours": self.start("ours", [self.proxy_program, str(self.ours_port)]).pid,
        }
        for peer, root in ats_roots.items():
            self.pids[peer] = self.start(peer, ["traffic_server", f"--run-root={root}/runroot.yaml"]).pid
        for name, port in (("nginx", self.http_port), ("nginx", self.https_port), ("source", self.source_port),
                           *self.peer_ports.items(), ("ours", self.ours_port)):
            if not wait_accepting(port):
                raise RuntimeError(f"{name} does not accept on port {port}; see {w}/{name}.log")
        if self.window_program:
            self.start_window()

    def ats_root(self, peer):
        """A run root for one Traffic Server: the package's configuration copied, then the port,
        no cache, no logs, no remap rules needed, no reverse proxy, CONNECT to any port; as root it
        stays root (#-1). The instance "ats_noreuse" opens a new origin connection per request."""
        root = os.path.join(self.work, peer)
        for sub in ("etc", "run", "log", "cache"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        run(["cp", "-r", "/etc/trafficserver/.", f"{root}/etc/"])
        records = dict(ATS_RECORDS)
        records["proxy.config.http.server_ports"] = f"STRING {self.peer_ports[peer]}"
        if os.geteuid() == 0:
            records["proxy.config.admin.user_id"] = "STRING #-1"
        if peer == "ats_noreuse":
            records["proxy.config.http.keep_alive_enabled_out"] = "INT 0"
        with open(f"{root}/etc/records.config") as f:
            kept = [line for line in f
                    if not any(re.match(r"\s*CONFIG\s+" + re.escape(name) + r"\s", line) for name in records)]
        with open(f"{root}/etc/records.config", "w") as f:
            f.writelines(kept + [f"CONFIG {name} {value}\n" for name, value in records.items()])
        with open(f"{root}/etc/storage.config", "w") as f:
            f.write(f"{root}/cache 64M\n")
        with open(f"{root}/runroot.yaml", "w") as f:
            f.write("".join(f"{name}: {path}\n" for name, path in (
                ("prefix", root), ("exec_prefix", "/usr"), ("bindir", "/usr/bin"), ("sbindir", "/usr/sbin"),
                ("sysconfdir", f"{root}/etc"), ("datadir", f"{root}/cache"), ("includedir", "/usr/include"),
                ("libdir", "/usr/lib/trafficserver"), ("libexecdir", "/usr/lib/trafficserver/modules"),
                ("localstatedir", root), ("runtimedir", f"{root}/run"), ("logdir", f"{root}/log"),
                ("cachedir", f"{root}/cache"))))
        return root

    def proxy_port(self, variant):
        return {**self.peer_ports, "ours": self.ours_port, "window": WINDOW_PORT}.get(variant)

    def proxy_pid(self, variant):
        return self.pids[variant]

    # ------------------------------------------------ workloads

    def ab(self, variant, concurrency):
        requests = 4000
        args = ["ab", "-q", "-r", "-s", "30", "-n", str(requests), "-c", str(concurrency)]
        if variant != "direct":
            args += ["-X", f"127.0.0.1:{self.proxy_port(variant)}"]
        out = run(args + [f"http://127.0.0.1:{self.http_port}/1k.bin"])
        failed = int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
        complete = int(re.search(r"Complete requests:\s+(\d+)", out).group(1))
        if failed or complete != requests:
            raise RuntimeError(f"ab through {variant}: {failed} failed, {complete} complete")
        return float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))

    def curl(self, variant, url, expected, fields, extra=()):
        args = ["curl", "-sS", "--fail", "-o", "/dev/null", "--max-time", "60", "-w",
                "%{size_download} " + fields, *extra]
        if variant != "direct":
            args += ["-x", f"http://127.0.0.1:{self.proxy_port(variant)}"]
        values = run(args + [url]).split()
        if int(values[0]) != expected:
            raise RuntimeError(f"curl through {variant}: {values[0]} bytes instead of {expected}")
        return [float(v) for v in values[1:]]

    def get20m(self, variant):
        speeds = [self.curl(variant, f"http://127.0.0.1:{self.http_port}/20m.bin", LARGE, "%{speed_download}")[0]
                  for _ in range(3)]
        return statistics.median(speeds) / MIB

    def https20m(self, variant):
        extra = ["-k"]  # through a proxy, https goes through a CONNECT tunnel
        speeds = [self.curl(variant, f"https://127.0.0.1:{self.https_port}/20m.bin", LARGE, "%{speed_download}",
                            extra)[0] for _ in range(3)]
        return statistics.median(speeds) / MIB

    def https_cpu(self, variant):
        """The proxy's CPU time per 20 MiB downloaded over HTTPS through it, mean of several."""
        pid = self.proxy_pid(variant)
        before = cpu_ms(pid)  # counted in clock ticks (10 ms): ten downloads make it finer
        for _ in range(HTTPS_CPU_DOWNLOADS):
            self.curl(variant, f"https://127.0.0.1:{self.https_port}/20m.bin", LARGE, "%{speed_download}", ["-k"])
        return (cpu_ms(pid) - before) / HTTPS_CPU_DOWNLOADS

    def firstbyte(self, variant):
        extra = ["-k"]  # through a proxy, https goes through a CONNECT tunnel
        times = [self.curl(variant, f"https://127.0.0.1:{self.https_port}/1k.bin", SMALL,
                           "%{time_starttransfer}", extra)[0] for _ in range(15)]
        return statistics.median(times) * 1000.0

    def post3m(self, variant):
        """Milliseconds per POST of a 3 MiB body with curl's defaults, median of a few."""
        url = f"http://127.0.0.1:{self.http_port}/post"
        args = ["curl", "-sS", "-v", "--fail", "-o", "/dev/null", "--max-time", "30", "-D", "-",
                "--data-binary", f"@{self.work}/post3m.bin",
                "-w", "\nresult %{http_code} %{size_upload} %{time_total}\n"]
        if variant != "direct":
            args += ["-x", f"http://127.0.0.1:{self.proxy_port(variant)}"]
        times = []
        started = time.monotonic()
        while len(times) < POSTS_PER_ROUND and (len(times) < 3 or time.monotonic() - started < POST_TIME_LIMIT):
            done = subprocess.run(args + [url], capture_output=True, text=True, timeout=60, env=self.env)
            if done.returncode != 0:
                raise RuntimeError(f"POST through {variant} failed ({done.returncode}): {done.stderr.strip()[-400:]}")
            # The check that the workload is what it claims: curl asked for 100 Continue ...
            if not re.search(r"^> Expect: 100-continue\r?$", done.stderr, re.M | re.I):
                raise RuntimeError(f"POST through {variant}: curl sent no Expect: 100-continue")
            # ... sent the whole body, got 200, and the origin read it all.
            code, uploaded, total = re.search(r"^result (\d+) (\d+) ([\d.]+)$", done.stdout, re.M).groups()
            read = re.search(r"^X-Request-Length: (\d+)", done.stdout, re.M | re.I)
            if code != "200" or int(uploaded) != POST_BODY:
                raise RuntimeError(f"POST through {variant}: HTTP {code}, {uploaded} of {POST_BODY} bytes sent")
            if not read or not POST_BODY < int(read.group(1)) < POST_BODY + 16 * KIB:
                raise RuntimeError(f"POST through {variant}: the origin read "
                                   f"{read.group(1) if read else 'an unknown count of'} bytes")
            times.append(float(total) * 1000.0)
        return statistics.median(times)

    def tunnel(self, variant):
        speeds = []
        for _ in range(2):
            buffer = bytearray(MIB)
            started = time.perf_counter()
            if variant == "direct":
                sock = socket.create_connection(("127.0.0.1", self.source_port))
                got = 0
            else:
                sock = socket.create_connection(("127.0.0.1", self.proxy_port(variant)))
                target = f"127.0.0.1:{self.source_port}"
                sock.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
                got = len(read_tunnel_answer(sock))
            with sock:
                sock.settimeout(60)
                while True:
                    n = sock.recv_into(buffer)
                    if n == 0:
                        break
                    got += n
            elapsed = time.perf_counter() - started
            if got != TUNNEL:
                raise RuntimeError(f"tunnel through {variant}: {got} bytes instead of {TUNNEL}")
            speeds.append(TUNNEL / MIB / elapsed)
        return statistics.median(speeds)

    def idle_rss(self, variant):
        pid = self.proxy_pid(variant)
        port = self.proxy_port(variant)

        def settled():
            last, same, end = None, 0, time.monotonic() + 5
            time.sleep(0.3)
            while time.monotonic() < end:
                rss = vm_rss_kib(pid)
                same = same + 1 if rss == last else 0
                if same >= 3:
                    break
                last = rss
                time.sleep(0.1)
            return vm_rss_kib(pid)

        before = settled()
        sockets = []
        try:
            for _ in range(IDLE_CONNECTIONS):
                sockets.append(socket.create_connection(("127.0.0.1", port)))
            after = settled()
        finally:
            for s in sockets:
                s.close()
        time.sleep(0.3)  # let the workers of the closed connections end before the next workload
        return max(after - before, 0) / IDLE_CONNECTIONS

    def measure(self, key, variant):
        """The workload's figure; with CPU_UNITS for the key, also the proxy's CPU per unit."""
        timed = key in CPU_UNITS and variant != "direct"
        before = cpu_ms(self.proxy_pid(variant)) if timed else 0.0
        if key == "get1k_c16":
            value = self.ab(variant, 16)
        elif key == "get1k_c64":
            value = self.ab(variant, 64)
        else:
            value = getattr(self, key)(variant)
        if timed:
            self.cpu[key][variant].append((cpu_ms(self.proxy_pid(variant)) - before) / CPU_UNITS[key][1]())
        return value

    # ------------------------------------------------ system calls

    def relay_gets(self, port, count):
        request = (f"GET http://127.0.0.1:{self.http_port}/1k.bin HTTP/1.0\r\n"
                   f"Host: 127.0.0.1:{self.http_port}\r\n\r\n").encode()
        for _ in range(count):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                sock.sendall(request)
                data = b""
                while True:
                    piece = sock.recv(65536)
                    if not piece:
                        break
                    data += piece
            if not data.startswith(b"HTTP/1.") or b" 200 " not in data.split(b"\r\n", 1)[0] + b" " \
                    or len(data) < SMALL:
                raise RuntimeError(f"GET through port {port}: {data[:80]!r}")

    def count_syscalls(self):
        """strace -c -f on each proxy while SYSCALL_GETS sequential GETs of 1 KiB pass through it:
        {proxy: {call: calls per GET}}. Idle activity of the proxy during the count is included."""
        self.syscalls = {}
        if not shutil.which("strace"):
            print("strace not found: no system call counts", flush=True)
            return
        for proxy in self.proxies:
            out = os.path.join(self.work, f"strace-{proxy}.txt")
            self.relay_gets(self.proxy_port(proxy), 5)  # warm
            tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(self.proxy_pid(proxy))],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            # strace reports each thread it attached to; wait until it has attached.
            time.sleep(1.0)
            self.relay_gets(self.proxy_port(proxy), SYSCALL_GETS)
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=30)
            counts = {}
            with open(out) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) >= 5 and fields[0][0].isdigit() and not fields[-1].startswith("total"):
                        counts[fields[-1]] = int(fields[3]) / SYSCALL_GETS
            self.syscalls[proxy] = counts
            print(f"system calls per GET, {proxy}: {sum(counts.values()):.1f}", flush=True)

    # ------------------------------------------------ rounds

    def run_rounds(self):
        started = time.monotonic()
        for round_index in range(self.rounds):
            if round_index >= 3 and time.monotonic() - started > TIME_BUDGET * round_index / self.rounds + 60:
                print(f"stopping after {round_index} rounds: over the time budget", flush=True)
                break
            for key, title, unit, _higher, variants in self.workloads:
                shift = round_index % len(variants)
                order = variants[shift:] + variants[:shift]
                for variant in order:
                    value = self.measure(key, variant)
                    self.results[key][variant].append(value)
                print(f"round {round_index + 1}: {title}: " +
                      ", ".join(f"{v} {self.results[key][v][-1]:.1f}" for v in variants) + f" {unit}", flush=True)
        self.elapsed = time.monotonic() - started


# ---------------------------------------------------------------- report


def run_workloads(results):
    """The entries of WORKLOADS that were run, in their order, each with the variants it ran."""
    return [(key, title, unit, higher, [v for v in variants if v in results[key]])
            for key, title, unit, higher, variants in WORKLOADS if key in results]


def ours_in(values):
    """Those of ours that have figures in values (keyed by variant)."""
    return [o for o in OURS if o in values]


def proxies_in(values):
    """The proxies that have figures in values (keyed by variant), in their order."""
    return [p for p in PROXIES if p in values]


def paired(values, a, b):
    """Per round, values[a] / values[b]."""
    return [values[a][i] / values[b][i] if values[b][i] else float("nan")
            for i in range(min(len(values[a]), len(values[b])))]


def ratio_rows(results):
    """Per round, paired: each of ours / each peer, the window program / the bench proxy, and
    each proxy / direct (as measured)."""
    rows = {}
    for key, *_rest, variants in run_workloads(results):
        r = results[key]
        rows[key] = {f"{o}/{peer}": paired(r, o, peer) for o in ours_in(r) for peer in PEERS if peer in variants}
        if len(ours_in(r)) == 2:
            rows[key]["window/ours"] = paired(r, "window", "ours")
        if "direct" in variants:
            for proxy in proxies_in(r):
                rows[key][f"{proxy}/direct"] = paired(r, proxy, "direct")
    return rows


def median(values):
    return statistics.median(values) if values else float("nan")


def targets(bench, ratios):
    """The medians, and the targets: [(target, measured, met)]. A target about ours is one row
    with the figures of the bench proxy and of the window program, met only when both meet it."""
    results, cpu = bench.results, bench.cpu
    med = {k: {v: median(vals) for v, vals in r.items()} for k, r in results.items()}
    rmed = {k: {n: median(vals) for n, vals in r.items()} for k, r in ratios.items()}
    cmed = {k: {o: {n: median(paired(c, o, n)) for n in PEERS} for o in ours_in(c)} for k, c in cpu.items()}
    titles = {w[0]: w[1] for w in WORKLOADS}
    out = []

    def each_of_ours(target, ours, measure, note=""):
        """measure(o) -> (text, met) for each of ours."""
        figures = [measure(o) for o in ours]
        out.append((target, "; ".join(f"{OURS_LABELS[o]} {text}" for o, (text, _met) in zip(ours, figures)) + note,
                    bool(figures) and all(met for _text, met in figures)))

    for key in ("get1k_c16", "get1k_c64"):
        if key in results:
            r, ours = rmed[key], ours_in(results[key])
            each_of_ours(f"{titles[key]}: at least 0.85x Traffic Server without origin reuse", ours,
                         lambda o: (f"÷ Traffic Server no reuse {r[f'{o}/ats_noreuse']:.2f} "
                                    f"(÷ with reuse {r[f'{o}/ats']:.2f})", r[f"{o}/ats_noreuse"] >= 0.85))
            each_of_ours(f"{titles[key]}: at least 1.2x Squid and tinyproxy", ours,
                         lambda o: (f"÷ Squid {r[f'{o}/squid']:.2f}, ÷ tinyproxy {r[f'{o}/tinyproxy']:.2f}",
                                    r[f"{o}/squid"] >= 1.2 and r[f"{o}/tinyproxy"] >= 1.2))
        if key in cpu:
            c = cpu[key]
            each_of_ours(f"proxy CPU per request, {titles[key]}: at most 1.2x Traffic Server's without origin reuse",
                         ours_in(c), lambda o: (f"{median(c[o]):.0f} µs (paired ratio "
                                                f"{cmed[key][o]['ats_noreuse']:.2f})", cmed[key][o]["ats_noreuse"] <= 1.2),
                         f"; Traffic Server no reuse {median(c['ats_noreuse']):.0f} µs")
    each_of_ours("system calls per relayed GET: at most 22", ours_in(bench.syscalls),
                 lambda o: (f"{sum(bench.syscalls[o].values()):.1f}", sum(bench.syscalls[o].values()) <= 22))
    for key, floor in (("get20m", 1.1), ("tunnel", 1.3), ("https20m", 1.0)):
        if key in results:
            r = rmed[key]

            def lowest(o):
                worst = min(PEERS, key=lambda p: r[f"{o}/{p}"])
                return f"lowest ÷ {PEER_TITLES[worst]} {r[f'{o}/{worst}']:.2f}", r[f"{o}/{worst}"] >= floor
            each_of_ours(f"{titles[key]}: at least {floor}x every peer", ours_in(results[key]), lowest)
        if key in cpu:
            c = cpu[key]

            def highest(o):
                worst = max(PEERS, key=lambda p: cmed[key][o][p])
                return (f"{median(c[o]):.2f} ms/MiB, highest paired ratio ÷ {PEER_TITLES[worst]} "
                        f"{cmed[key][o][worst]:.2f}", cmed[key][o][worst] <= 1.0)
            each_of_ours(f"proxy CPU per MiB, {titles[key]}: at most every peer's", ours_in(c), highest)
    for key, floor in (("https20m", 0.8), ("tunnel", 0.75)):
        if key in results:
            r = rmed[key]
            each_of_ours(f"{titles[key]}: at least {floor}x direct", ours_in(results[key]),
                         lambda o: (f"÷ direct {r[f'{o}/direct']:.3f}", r[f"{o}/direct"] >= floor),
                         f" (Squid's {r['squid/direct']:.3f})")
    if "https_cpu" in results:
        r, m = rmed["https_cpu"], med["https_cpu"]

        def highest_tunnel(o):
            worst = max(PEERS, key=lambda p: r[f"{o}/{p}"])
            return (f"{m[o]:.1f} ms, highest paired ratio ÷ {PEER_TITLES[worst]} {r[f'{o}/{worst}']:.2f}",
                    r[f"{o}/{worst}"] <= 1.0)
        each_of_ours("proxy CPU per 20 MiB HTTPS tunnel: at most every peer's", ours_in(results["https_cpu"]),
                     highest_tunnel)
    if "firstbyte" in results:
        m = med["firstbyte"]
        each_of_ours("first byte through CONNECT: within 1 ms of direct", ours_in(m),
                     lambda o: (f"{m[o]:.2f} ms (+{m[o] - m['direct']:.2f} ms)", m[o] - m["direct"] <= 1.0),
                     f"; direct {m['direct']:.2f} ms")
    if "idle_rss" in results:
        m = med["idle_rss"]
        each_of_ours("RSS per idle connection: at most tinyproxy's", ours_in(m),
                     lambda o: (f"{m[o]:.1f} KiB", m[o] <= m["tinyproxy"]),
                     f"; tinyproxy {m['tinyproxy']:.1f} KiB, Squid {m['squid']:.1f} KiB")
    return med, out


def ours_cells(rm, pattern, ours, digits=2):
    """One table cell with the ratio named pattern (with {o}) for each of ours, comma-separated."""
    return ", ".join(f"{rm[pattern.format(o=o)]:.{digits}f}" for o in ours if pattern.format(o=o) in rm)


def write_report(bench):
    results = bench.results
    ratios = ratio_rows(results)
    med, checks = targets(bench, ratios)
    rounds = len(next(iter(results.values()))["ours"])
    proxies = proxies_in({v for r in results.values() for v in r})
    ours = ours_in(proxies)
    both = len(ours) == 2
    v = bench.peer_versions
    lines = [
        "# Benchmark: direct, tinyproxy, Squid, Traffic Server and Quenstral side by side",
        "",
        "Made by `./bench/run.sh`. All on loopback of one machine "
        f"({os.cpu_count()} cores, shared): nginx as origin (one worker), tinyproxy {v['tinyproxy']}, "
        f"Squid {v['squid']} (no cache, one process) and Traffic Server {v['ats']} (no cache, no logs; "
        "\"Traffic Server\" with its default reuse of origin connections, \"no reuse\" with "
        "`proxy.config.http.keep_alive_enabled_out 0`, one origin connection per request as ours) "
        "as the peers; ours is `quenstral_bench_proxy` (the proxy server alone, \"bench proxy\")"
        + (f" and the window program (\"window program\": `quenstral` on a virtual X server of its own, "
           f"its \"開始\" button clicked, serving on port {WINDOW_PORT})" if both else "")
        + ". Each workload runs for every "
        f"variant in turn, in a rotating order, over {rounds} rounds ({bench.elapsed:.0f} s). "
        "Absolute figures are noisy on a shared machine; the medians of the per-round ratios are the fair "
        "comparison. The direct figures of each round (under \"Raw figures\") show the machine's load "
        "in that round: a round where direct is slow too is a slow round, not a slow proxy.",
        "",
        "## Medians",
        "",
        "| workload | unit | direct (no proxy) | " + " | ".join(PEER_TITLES[p] for p in proxies) + " | "
        + " | ".join(f"ours ÷ {PEER_TITLES[p]}" for p in PEERS) + " | ours ÷ direct |"
        + (" window ÷ bench |" if both else ""),
        "|---|---|" + "---:|" * (2 + len(proxies) + len(PEERS) + both),
    ]
    for key, title, unit, higher, variants in run_workloads(results):
        m = med[key]
        rm = {n: median(v) for n, v in ratios[key].items()}
        direct = f"{m['direct']:,.1f}" if "direct" in m else ""
        lines.append(f"| {title} | {unit} | {direct} | " + " | ".join(f"{m[p]:,.1f}" if p in m else "" for p in proxies)
                     + " | " + " | ".join(ours_cells(rm, f"{{o}}/{p}", ours) for p in PEERS)
                     + f" | {ours_cells(rm, '{o}/direct', ours, 3)} |"
                     + (f" {ours_cells(rm, 'window/ours', ['window'], 3)} |" if both else ""))
    lines += ["", "For ms and KiB lower is better; for the others higher is better. The ratio columns are "
              "medians of the per-round ratios, not ratios of the medians"
              + ("; where an \"ours ÷\" cell holds two figures, the first is the bench proxy's and the second "
                 "the window program's." if both else "."), ""]
    if bench.cpu:
        lines += ["## Proxy CPU time per request and per MiB", "",
                  "User plus system CPU time of the proxy's process (/proc/PID/stat; for the window program its "
                  "own process, all threads) over each timed run, divided by its requests or MiB; lower is "
                  "better. Ratios: medians of the per-round ratios, two figures as above.", "",
                  "| workload | unit | " + " | ".join(PEER_TITLES[p] for p in proxies) + " | "
                  + " | ".join(f"ours ÷ {PEER_TITLES[p]}" for p in PEERS) + " |"
                  + (" window ÷ bench |" if both else ""),
                  "|---|---|" + "---:|" * (len(proxies) + len(PEERS) + both)]
        titles = {w[0]: w[1] for w in WORKLOADS}
        for key, c in bench.cpu.items():
            rm = {f"{o}/{p}": median(paired(c, o, p)) for o in ours_in(c) for p in PEERS}
            if both:
                rm["window/ours"] = median(paired(c, "window", "ours"))
            lines.append(f"| {titles[key]} | {CPU_UNITS[key][0]} | "
                         + " | ".join(f"{median(c[p]):,.2f}" if p in c else "" for p in proxies) + " | "
                         + " | ".join(ours_cells(rm, f"{{o}}/{p}", ours) for p in PEERS) + " |"
                         + (f" {ours_cells(rm, 'window/ours', ['window'])} |" if both else ""))
        lines.append("")
    if bench.syscalls:
        traced = ours_in(bench.syscalls)
        calls = sorted({c for o in traced for c in bench.syscalls[o]},
                       key=lambda c: [-bench.syscalls[o].get(c, 0) for o in traced] + [c])
        lines += ["## System calls per relayed GET", "",
                  f"`strace -c -f` attached to each proxy while {SYSCALL_GETS} sequential GETs of the 1 KiB file "
                  "(HTTP/1.0, one connection each) pass through it, outside the timed runs; the counts divided "
                  "by the GETs. They include what the proxy does on its own meanwhile (Traffic Server's event "
                  "threads wake every few milliseconds, Squid's loop too, the window program's event loop), so "
                  "the peers' figures are upper bounds.", "",
                  "| proxy | calls per GET |", "|---|---:|"]
        for p in proxies_in(bench.syscalls):
            lines.append(f"| {PEER_TITLES[p]} | {sum(bench.syscalls[p].values()):.1f} |")
        lines += ["", "Ours, call by call:", "", "| call | " + " | ".join(PEER_TITLES[o] for o in traced) + " |",
                  "|---|" + "---:|" * len(traced)]
        lines += [f"| `{c}` | " + " | ".join(f"{bench.syscalls[o].get(c, 0):.2f}" for o in traced) + " |"
                  for c in calls]
        lines.append("")
    lines += ["## Targets", ""]
    if checks:
        lines += ["| target | measured (medians of per-round ratios) | met |", "|---|---|---|"]
    else:
        lines.append("No target covers the workloads of this run.")
    for name, measured, ok in checks:
        lines.append(f"| {name} | {measured} | {'yes' if ok else '**no**'} |")
    if checks and both:
        lines += ["", "\"bench\" is the bench proxy, \"window\" the window program; a target is met only when "
                  "both meet it."]
    lines += ["", "## Per-round ratios", ""]
    lines += ["| workload | ratio | " + " | ".join(f"round {i + 1}" for i in range(rounds)) + " |",
              "|---|---|" + "---:|" * rounds]
    for key, title, *_rest in run_workloads(results):
        for name, values in ratios[key].items():
            lines.append(f"| {title} | {name} | " + " | ".join(f"{v:.3f}" for v in values) + " |")
    for key, c in bench.cpu.items():
        for o in ours_in(c):
            for p in PEERS:
                lines.append(f"| CPU, {dict((w[0], w[1]) for w in WORKLOADS)[key]} | {o}/{p} | "
                             + " | ".join(f"{v:.3f}" for v in paired(c, o, p)) + " |")
    lines += ["", "## Raw figures per round", ""]
    lines += ["| workload | variant | " + " | ".join(f"round {i + 1}" for i in range(rounds)) + " |",
              "|---|---|" + "---:|" * rounds]
    for key, title, unit, _h, variants in run_workloads(results):
        for v in variants:
            lines.append(f"| {title} ({unit}) | {v} | " + " | ".join(f"{x:,.2f}" for x in results[key][v]) + " |")
    for key, c in bench.cpu.items():
        for v in proxies_in(c):
            lines.append(f"| CPU, {dict((w[0], w[1]) for w in WORKLOADS)[key]} ({CPU_UNITS[key][0]}) | {v} | "
                         + " | ".join(f"{x:,.2f}" for x in c[v]) + " |")
    lines += ["", "![ratios](benchmark.png)", "",
              "What was changed for these figures, and why the targets not met are out of reach in this "
              "design: [benchmark-notes.md](benchmark-notes.md).", ""]
    os.makedirs(bench.docs, exist_ok=True)
    with open(os.path.join(bench.docs, "benchmark.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(bench.work, "results.json"), "w") as f:
        json.dump({"results": results, "cpu": bench.cpu, "syscalls": bench.syscalls,
                   "peer_versions": bench.peer_versions, "elapsed": bench.elapsed}, f, indent=1)
    draw_chart(bench, ratios, med, proxies)
    return checks


def draw_chart(bench, ratios, med, proxies):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {"tinyproxy": "#9a9a9a", "squid": "#c08040", "ats": "#6a9a50", "ats_noreuse": "#a8cf8e",
               "ours": "#2a6fb0", "window": "#8fbbe6"}
    short = {"tinyproxy": "tinyproxy", "squid": "Squid", "ats": "TS", "ats_noreuse": "TS no\nreuse",
             "ours": "ours,\nbench", "window": "ours,\nwindow"}
    labels, shares = [], {p: [] for p in proxies}
    for key, title, unit, higher, variants in run_workloads(bench.results):
        if "direct" not in variants:
            continue
        labels.append(SHORT_TITLES[key])
        for proxy in proxies:
            v = median(ratios[key][f"{proxy}/direct"])
            shares[proxy].append(v if higher else 1 / v)  # time: direct's over the proxy's

    side = [(k, med[k]) for k in ("https_cpu", "idle_rss") if k in med]
    side += [(f"cpu_{k}", {p: median(c[p]) for p in proxies}) for k, c in bench.cpu.items()
             if k in ("get1k_c16", "get20m")]
    if side:
        fig, axes = plt.subplots(1, 1 + len(side), figsize=(14 + 2.1 * len(side), 5.6),
                                 gridspec_kw={"width_ratios": [6] + [1.6] * len(side)})
        left, others = axes[0], axes[1:]
    else:
        fig, left = plt.subplots(1, 1, figsize=(max(8, 2.4 * len(labels) + 2), 5.6))
        others = []
    x = range(len(labels))
    width = 0.8 / len(proxies)
    for n, proxy in enumerate(proxies):
        offset = (n - (len(proxies) - 1) / 2) * width
        left.bar([i + offset for i in x], shares[proxy], width, label=PEER_TITLES[proxy], color=colours[proxy])
        for i, v in enumerate(shares[proxy]):
            left.text(i + offset, v, f"{v:.2f}", ha="center", va="bottom", fontsize=5, rotation=90)
    left.axhline(1.0, color="black", linewidth=0.8, linestyle="--")
    left.set_xticks(list(x))
    left.set_xticklabels(labels, fontsize=8)
    left.set_ylabel("share of direct (no proxy), higher is better")
    left.set_title("Speed through the proxy, median of per-round ratios")
    left.legend(fontsize=7)

    side_titles = {"https_cpu": "proxy CPU per 20 MiB\nHTTPS tunnel (ms)",
                   "idle_rss": "RSS per idle\nclient connection (KiB)",
                   "cpu_get1k_c16": "proxy CPU per\nGET 1 KiB (µs), ab -c 16",
                   "cpu_get20m": "proxy CPU per MiB,\nGET 20 MiB (ms)"}
    for axis, (key, figures) in zip(others, side):
        shown = [p for p in proxies if p in figures]
        values = [figures[p] for p in shown]
        axis.bar(range(len(shown)), values, 0.6, color=[colours[p] for p in shown])
        axis.set_xticks(range(len(shown)))
        axis.set_xticklabels([short[p] for p in shown], fontsize=6, rotation=60)
        axis.set_ylabel("lower is better")
        axis.set_title(side_titles[key], fontsize=8)
        for i, v in enumerate(values):
            axis.text(i, v, f"{v:.1f}", ha="center", va="bottom", fontsize=6)
    fig.tight_layout()
    fig.savefig(os.path.join(bench.docs, "benchmark.png"), dpi=110)


# ---------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    source = sub.add_parser("source")
    source.add_argument("port", type=int)
    source.add_argument("size", type=int)
    go = sub.add_parser("run")
    go.add_argument("--proxy", required=True)
    go.add_argument("--window", help="the window program (quenstral); measured on port %d" % WINDOW_PORT)
    go.add_argument("--work", required=True)
    go.add_argument("--docs", required=True)
    go.add_argument("--rounds", type=int, default=5)
    go.add_argument("--only", type=lambda text: text.split(","), default=None,
                    help="comma-separated workload keys to run (all by default): "
                         + ",".join(w[0] for w in WORKLOADS))
    sub.add_parser("port-free")
    again = sub.add_parser("report")
    again.add_argument("--work", required=True)
    again.add_argument("--docs", required=True)
    args = parser.parse_args()
    if args.command == "source":
        serve_source(args.port, args.size)
        return 0
    if args.command == "port-free":
        taken = port_taken(WINDOW_PORT)
        if taken:
            print(taken, file=sys.stderr)
            return 1
        return 0
    if args.command == "report":
        with open(os.path.join(args.work, "results.json")) as f:
            saved = json.load(f)
        bench = Bench(None, os.path.abspath(args.work), os.path.abspath(args.docs), 0,
                      [key for key in saved["results"]])
        bench.results, bench.cpu, bench.syscalls = saved["results"], saved["cpu"], saved["syscalls"]
        bench.peer_versions, bench.elapsed = saved["peer_versions"], saved["elapsed"]
        for name, measured, ok in write_report(bench):
            print(f"  {'met ' if ok else 'MISS'}  {name}: {measured}")
        return 0

    if args.only is not None:
        unknown = [key for key in args.only if key not in {w[0] for w in WORKLOADS}]
        if unknown or not args.only:
            parser.error(f"--only: unknown workload {','.join(unknown)}; known: "
                         + ",".join(w[0] for w in WORKLOADS))
    bench = Bench(os.path.abspath(args.proxy), os.path.abspath(args.work), os.path.abspath(args.docs), args.rounds,
                  args.only, os.path.realpath(args.window) if args.window else None)
    bench.peer_versions = {"tinyproxy": run(["tinyproxy", "-v"]).split()[-1],
                           "squid": re.search(r"Version (\S+)", run(["squid", "-v"])).group(1),
                           "ats": re.search(r"Server (\S+)", run(["traffic_server", "-V"])).group(1)}
    # Ended from outside, it stops what it started as on Ctrl-C: the window program and its X
    # server among them, so that port 8080 is free again.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    signal.signal(signal.SIGHUP, signal.default_int_handler)
    try:
        bench.set_up()
        bench.run_rounds()
        bench.count_syscalls()
    finally:
        bench.stop_all()
    checks = write_report(bench)
    print(f"wrote {bench.docs}/benchmark.md and benchmark.png")
    for name, measured, ok in checks:
        print(f"  {'met ' if ok else 'MISS'}  {name}: {measured}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
