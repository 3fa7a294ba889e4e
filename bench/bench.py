#!/usr/bin/python3
"""Side-by-side benchmark of the proxy: direct, the peer proxies and ours.

Everything runs on loopback: nginx is the origin (a 1 KiB and a 20 MiB file over HTTP and over
HTTPS with a certificate made at run time, and a location that reads a POSTed body whole and
answers 200), a byte source of this script stands behind raw CONNECT tunnels; the peers are
tinyproxy, Squid (no cache, its default persistent server connections) and Traffic Server twice
(no cache; once with its default reuse of origin connections, once with that reuse off, which
is what ours does: one origin connection per request), and quenstral_bench_proxy is ours. Each
workload runs for every variant one after the other, in a rotating order, over several rounds;
the proxies' CPU time (/proc/PID/stat) is read before and after each timed run. The report
gives the medians and the medians of each round's paired ratios, a bar chart of the ratios, and
the system calls per relayed GET (strace -c -f over sequential GETs, outside the timed runs).

Usage: bench.py run --proxy PATH --work DIR --docs DIR [--rounds N] [--only KEY[,KEY...]]
       bench.py report --work DIR --docs DIR   (the report again, from a run's results.json)
       bench.py source PORT SIZE     (the byte source; started by run)
--only runs (and reports) only the workloads named, e.g. --only post3m; all by default.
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
PROXIES = PEERS + ["ours"]
VARIANTS = ["direct"] + PROXIES
PEER_TITLES = {"tinyproxy": "tinyproxy", "squid": "Squid", "ats": "Traffic Server",
               "ats_noreuse": "Traffic Server, no origin reuse", "ours": "Quenstral"}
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
    def __init__(self, proxy_program, work, docs, rounds, only=None):
        self.proxy_program = proxy_program
        self.work = work
        self.docs = docs
        self.rounds = rounds
        self.processes = []
        self.workloads = [w for w in WORKLOADS if only is None or w[0] in only]
        self.results = {key: {v: [] for v in variants} for key, *_rest, variants in self.workloads}
        self.cpu = {key: {v: [] for v in PROXIES} for key, *_rest in self.workloads if key in CPU_UNITS}
        self.syscalls = {}
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}

    # ------------------------------------------------ set-up

    def start(self, name, args):
        log = open(os.path.join(self.work, name + ".log"), "w")
        process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=self.env, start_new_session=True)
        self.processes.append((name, process))
        return process

    def stop_all(self):
        for name, process in reversed(self.processes):
            if process.poll() is None:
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
        return {**self.peer_ports, "ours": self.ours_port}.get(variant)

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
        for proxy in PROXIES:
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
    """The entries of WORKLOADS that were run, in their order."""
    return [w for w in WORKLOADS if w[0] in results]


def paired(values, a, b):
    """Per round, values[a] / values[b]."""
    return [values[a][i] / values[b][i] if values[b][i] else float("nan")
            for i in range(min(len(values[a]), len(values[b])))]


def ratio_rows(results):
    """Per round, paired: ours / each peer, and each proxy / direct (as measured)."""
    rows = {}
    for key, *_rest, variants in run_workloads(results):
        r = results[key]
        rows[key] = {f"ours/{peer}": paired(r, "ours", peer) for peer in PEERS if peer in variants}
        if "direct" in variants:
            for proxy in PROXIES:
                rows[key][f"{proxy}/direct"] = paired(r, proxy, "direct")
    return rows


def median(values):
    return statistics.median(values) if values else float("nan")


def targets(bench, ratios):
    results, cpu = bench.results, bench.cpu
    med = {k: {v: median(vals) for v, vals in r.items()} for k, r in results.items()}
    rmed = {k: {n: median(vals) for n, vals in r.items()} for k, r in ratios.items()}
    cmed = {k: {n: median(paired(c, "ours", n)) for n in PEERS} for k, c in cpu.items()}
    titles = {w[0]: w[1] for w in WORKLOADS}
    out = []
    for key in ("get1k_c16", "get1k_c64"):
        if key in results:
            t, s, a = rmed[key]["ours/tinyproxy"], rmed[key]["ours/squid"], rmed[key]["ours/ats_noreuse"]
            out.append((f"{titles[key]}: at least 0.85x Traffic Server without origin reuse",
                        f"ours/Traffic Server, no reuse {a:.2f} (with reuse {rmed[key]['ours/ats']:.2f})",
                        a >= 0.85))
            out.append((f"{titles[key]}: at least 1.5x tinyproxy and at least Squid",
                        f"ours/tinyproxy {t:.2f}, ours/Squid {s:.2f}", t >= 1.5 and s >= 1.0))
        if key in cpu:
            c = cmed[key]["ats_noreuse"]
            out.append((f"proxy CPU per request, {titles[key]}: at most 1.2x Traffic Server's without origin reuse",
                        f"ours {median(cpu[key]['ours']):.0f} µs, Traffic Server no reuse "
                        f"{median(cpu[key]['ats_noreuse']):.0f} µs (paired ratio {c:.2f})", c <= 1.2))
    if "ours" in bench.syscalls:
        n = sum(bench.syscalls["ours"].values())
        out.append(("system calls per relayed GET: at most 22", f"{n:.1f}", n <= 22))
    for key, floor in (("get20m", 1.1), ("tunnel", 1.3), ("https20m", 1.0)):
        if key in results:
            worst = min(PEERS, key=lambda p: rmed[key][f"ours/{p}"])
            w = rmed[key][f"ours/{worst}"]
            out.append((f"{titles[key]}: at least {floor}x every peer",
                        f"lowest: ours/{PEER_TITLES[worst]} {w:.2f}", w >= floor))
        if key in cpu:
            worst = max(PEERS, key=lambda p: cmed[key][p])
            w = cmed[key][worst]
            out.append((f"proxy CPU per MiB, {titles[key]}: at most every peer's",
                        f"ours {median(cpu[key]['ours']):.2f} ms/MiB; highest paired ratio: ours/{PEER_TITLES[worst]} "
                        f"{w:.2f}", w <= 1.0))
    if "https20m" in results:
        d = rmed["https20m"]["ours/direct"]
        out.append(("20 MiB HTTPS through CONNECT: at least 0.8x direct",
                    f"ours/direct {d:.3f} (Squid's {rmed['https20m']['squid/direct']:.3f})", d >= 0.8))
    if "tunnel" in results:
        d = rmed["tunnel"]["ours/direct"]
        out.append(("raw CONNECT tunnel: at least 0.75x direct",
                    f"ours/direct {d:.3f} (Squid's {rmed['tunnel']['squid/direct']:.3f})", d >= 0.75))
    if "https_cpu" in results:
        worst = max(PEERS, key=lambda p: rmed["https_cpu"][f"ours/{p}"])
        s = rmed["https_cpu"][f"ours/{worst}"]
        out.append(("proxy CPU per 20 MiB HTTPS tunnel: at most every peer's",
                    f"ours {med['https_cpu']['ours']:.1f} ms; highest paired ratio: ours/{PEER_TITLES[worst]} {s:.2f}",
                    s <= 1.0))
    if "firstbyte" in results:
        d = med["firstbyte"]["ours"] - med["firstbyte"]["direct"]
        out.append(("first byte through CONNECT: within 1 ms of direct",
                    f"ours {med['firstbyte']['ours']:.2f} ms, direct {med['firstbyte']['direct']:.2f} ms "
                    f"(+{d:.2f} ms)", d <= 1.0))
    if "idle_rss" in results:
        a, b = med["idle_rss"]["ours"], med["idle_rss"]["tinyproxy"]
        out.append(("RSS per idle connection: at most tinyproxy's", f"ours {a:.1f} KiB, tinyproxy {b:.1f} KiB, "
                    f"Squid {med['idle_rss']['squid']:.1f} KiB", a <= b))
    return med, out


def write_report(bench):
    results = bench.results
    ratios = ratio_rows(results)
    med, checks = targets(bench, ratios)
    rounds = len(next(iter(results.values()))["ours"])
    v = bench.peer_versions
    lines = [
        "# Benchmark: direct, tinyproxy, Squid, Traffic Server and Quenstral side by side",
        "",
        "Made by `./bench/run.sh`. All on loopback of one machine "
        f"({os.cpu_count()} cores, shared): nginx as origin (one worker), tinyproxy {v['tinyproxy']}, "
        f"Squid {v['squid']} (no cache, one process) and Traffic Server {v['ats']} (no cache, no logs; "
        "\"Traffic Server\" with its default reuse of origin connections, \"no reuse\" with "
        "`proxy.config.http.keep_alive_enabled_out 0`, one origin connection per request as ours) "
        "as the peers, `quenstral_bench_proxy` as ours. Each workload runs for every "
        f"variant in turn, in a rotating order, over {rounds} rounds ({bench.elapsed:.0f} s). "
        "Absolute figures are noisy on a shared machine; the medians of the per-round ratios are the fair "
        "comparison. The direct figures of each round (under \"Raw figures\") show the machine's load "
        "in that round: a round where direct is slow too is a slow round, not a slow proxy.",
        "",
        "## Medians",
        "",
        "| workload | unit | direct (no proxy) | " + " | ".join(PEER_TITLES[p] for p in PROXIES) + " | "
        + " | ".join(f"ours ÷ {PEER_TITLES[p]}" for p in PEERS) + " | ours ÷ direct |",
        "|---|---|" + "---:|" * (2 + len(PROXIES) + len(PEERS)),
    ]
    for key, title, unit, higher, variants in run_workloads(results):
        m = med[key]
        rm = {n: median(v) for n, v in ratios[key].items()}
        direct = f"{m['direct']:,.1f}" if "direct" in m else ""
        od = f"{rm['ours/direct']:.3f}" if "ours/direct" in rm else ""
        lines.append(f"| {title} | {unit} | {direct} | " + " | ".join(f"{m[p]:,.1f}" for p in PROXIES) + " | "
                     + " | ".join(f"{rm[f'ours/{p}']:.2f}" for p in PEERS) + f" | {od} |")
    lines += ["", "For ms and KiB lower is better; for the others higher is better. The ratio columns are "
              "medians of the per-round ratios, not ratios of the medians.", ""]
    if bench.cpu:
        lines += ["## Proxy CPU time per request and per MiB", "",
                  "User plus system CPU time of the proxy's process (/proc/PID/stat) over each timed run, "
                  "divided by its requests or MiB; lower is better. Ratios: medians of the per-round ratios.", "",
                  "| workload | unit | " + " | ".join(PEER_TITLES[p] for p in PROXIES) + " | "
                  + " | ".join(f"ours ÷ {PEER_TITLES[p]}" for p in PEERS) + " |",
                  "|---|---|" + "---:|" * (len(PROXIES) + len(PEERS))]
        titles = {w[0]: w[1] for w in WORKLOADS}
        for key, c in bench.cpu.items():
            lines.append(f"| {titles[key]} | {CPU_UNITS[key][0]} | "
                         + " | ".join(f"{median(c[p]):,.2f}" for p in PROXIES) + " | "
                         + " | ".join(f"{median(paired(c, 'ours', p)):.2f}" for p in PEERS) + " |")
        lines.append("")
    if bench.syscalls:
        calls = sorted(bench.syscalls.get("ours", {}), key=lambda c: -bench.syscalls["ours"][c])
        lines += ["## System calls per relayed GET", "",
                  f"`strace -c -f` attached to each proxy while {SYSCALL_GETS} sequential GETs of the 1 KiB file "
                  "(HTTP/1.0, one connection each) pass through it, outside the timed runs; the counts divided "
                  "by the GETs. They include what the proxy does on its own meanwhile (Traffic Server's event "
                  "threads wake every few milliseconds, Squid's loop too), so the peers' figures are upper "
                  "bounds.", "",
                  "| proxy | calls per GET |", "|---|---:|"]
        for p in PROXIES:
            if p in bench.syscalls:
                lines.append(f"| {PEER_TITLES[p]} | {sum(bench.syscalls[p].values()):.1f} |")
        lines += ["", "Ours, call by call:", "", "| call | per GET |", "|---|---:|"]
        lines += [f"| `{c}` | {bench.syscalls['ours'][c]:.2f} |" for c in calls]
        lines.append("")
    lines += ["## Targets", ""]
    if checks:
        lines += ["| target | measured (medians of per-round ratios) | met |", "|---|---|---|"]
    else:
        lines.append("No target covers the workloads of this run.")
    for name, measured, ok in checks:
        lines.append(f"| {name} | {measured} | {'yes' if ok else '**no**'} |")
    lines += ["", "## Per-round ratios", ""]
    lines += ["| workload | ratio | " + " | ".join(f"round {i + 1}" for i in range(rounds)) + " |",
              "|---|---|" + "---:|" * rounds]
    for key, title, *_rest in run_workloads(results):
        for name, values in ratios[key].items():
            lines.append(f"| {title} | {name} | " + " | ".join(f"{v:.3f}" for v in values) + " |")
    for key, c in bench.cpu.items():
        for p in PEERS:
            lines.append(f"| CPU, {dict((w[0], w[1]) for w in WORKLOADS)[key]} | ours/{p} | "
                         + " | ".join(f"{v:.3f}" for v in paired(c, "ours", p)) + " |")
    lines += ["", "## Raw figures per round", ""]
    lines += ["| workload | variant | " + " | ".join(f"round {i + 1}" for i in range(rounds)) + " |",
              "|---|---|" + "---:|" * rounds]
    for key, title, unit, _h, variants in run_workloads(results):
        for v in variants:
            lines.append(f"| {title} ({unit}) | {v} | " + " | ".join(f"{x:,.2f}" for x in results[key][v]) + " |")
    for key, c in bench.cpu.items():
        for v in PROXIES:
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
    draw_chart(bench, ratios, med)
    return checks


def draw_chart(bench, ratios, med):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {"tinyproxy": "#9a9a9a", "squid": "#c08040", "ats": "#6a9a50", "ats_noreuse": "#a8cf8e",
               "ours": "#2a6fb0"}
    short = {"tinyproxy": "tinyproxy", "squid": "Squid", "ats": "TS", "ats_noreuse": "TS no\nreuse",
             "ours": "Quenstral"}
    labels, shares = [], {p: [] for p in PROXIES}
    for key, title, unit, higher, variants in run_workloads(bench.results):
        if "direct" not in variants:
            continue
        labels.append(SHORT_TITLES[key])
        for proxy in PROXIES:
            v = median(ratios[key][f"{proxy}/direct"])
            shares[proxy].append(v if higher else 1 / v)  # time: direct's over the proxy's

    side = [(k, med[k]) for k in ("https_cpu", "idle_rss") if k in med]
    side += [(f"cpu_{k}", {p: median(c[p]) for p in PROXIES}) for k, c in bench.cpu.items()
             if k in ("get1k_c16", "get20m")]
    if side:
        fig, axes = plt.subplots(1, 1 + len(side), figsize=(14 + 1.9 * len(side), 5.6),
                                 gridspec_kw={"width_ratios": [6] + [1.5] * len(side)})
        left, others = axes[0], axes[1:]
    else:
        fig, left = plt.subplots(1, 1, figsize=(max(8, 2.2 * len(labels) + 2), 5.6))
        others = []
    x = range(len(labels))
    width = 0.8 / len(PROXIES)
    for n, proxy in enumerate(PROXIES):
        offset = (n - (len(PROXIES) - 1) / 2) * width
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
        values = [figures[p] for p in PROXIES]
        axis.bar(range(len(PROXIES)), values, 0.6, color=[colours[p] for p in PROXIES])
        axis.set_xticks(range(len(PROXIES)))
        axis.set_xticklabels([short[p] for p in PROXIES], fontsize=6, rotation=60)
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
    go.add_argument("--work", required=True)
    go.add_argument("--docs", required=True)
    go.add_argument("--rounds", type=int, default=5)
    go.add_argument("--only", type=lambda text: text.split(","), default=None,
                    help="comma-separated workload keys to run (all by default): "
                         + ",".join(w[0] for w in WORKLOADS))
    again = sub.add_parser("report")
    again.add_argument("--work", required=True)
    again.add_argument("--docs", required=True)
    args = parser.parse_args()
    if args.command == "source":
        serve_source(args.port, args.size)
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
                  args.only)
    bench.peer_versions = {"tinyproxy": run(["tinyproxy", "-v"]).split()[-1],
                           "squid": re.search(r"Version (\S+)", run(["squid", "-v"])).group(1),
                           "ats": re.search(r"Server (\S+)", run(["traffic_server", "-V"])).group(1)}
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
