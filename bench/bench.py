#!/usr/bin/python3
"""Side-by-side benchmark of the proxy: direct, the peer proxy (tinyproxy) and ours.

Everything runs on loopback: nginx is the origin (a 1 KiB and a 20 MiB file over HTTP and over
HTTPS with a certificate made at run time, and a location that reads a POSTed body whole and
answers 200), a byte source of this script stands behind raw CONNECT tunnels, tinyproxy is the
peer and quenstral_bench_proxy is ours. Each workload runs for the three variants one after
the other, in a rotating order, over several rounds; the report gives the medians and each
round's ratios, and a bar chart of the ratios.

Usage: bench.py run --proxy PATH --work DIR --docs DIR [--rounds N] [--only KEY[,KEY...]]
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
TIME_BUDGET = 420  # seconds for the rounds; the set-up and the report come on top

# The figures for the peers we do not run: Squid's throughput as a share of direct,
# measured side by side with direct on this machine.
SQUID_SHARE = {
    "get1k_c16": 4120 / 17300,
    "get1k_c64": 4120 / 17300,  # only -c 16 was measured; the same share is the bar
    "get20m": 572 / 1410,
    "tunnel": 970 / 3040,
}

VARIANTS = ["direct", "tinyproxy", "ours"]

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
    ("idle_rss", "RSS per idle client connection", "KiB", False, ["tinyproxy", "ours"]),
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
        self.source_port, self.peer_port, self.ours_port = free_port(), free_port(), free_port()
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
            f.write(f"""Port {self.peer_port}
Listen 127.0.0.1
Timeout 600
MaxClients 1024
LogFile "{w}/logs/tinyproxy.log"
LogLevel Error
PidFile "{w}/tinyproxy.pid"
Allow 127.0.0.1
ViaProxyName "tinyproxy"
""")
        self.start("nginx", ["nginx", "-p", w, "-c", f"{w}/nginx.conf", "-g", "daemon off;"])
        self.start("source", [sys.executable, os.path.abspath(__file__), "source", str(self.source_port),
                              str(TUNNEL)])
        self.peer = self.start("tinyproxy", ["tinyproxy", "-d", "-c", f"{w}/tinyproxy.conf"])
        self.ours = self.start("ours", [self.proxy_program, str(self.ours_port)])
        for name, port in (("nginx", self.http_port), ("nginx", self.https_port), ("source", self.source_port),
                           ("tinyproxy", self.peer_port), ("ours", self.ours_port)):
            if not wait_accepting(port):
                raise RuntimeError(f"{name} does not accept on port {port}; see {w}/{name}.log")

    def proxy_port(self, variant):
        return {"tinyproxy": self.peer_port, "ours": self.ours_port}.get(variant)

    def proxy_pid(self, variant):
        return {"tinyproxy": self.peer.pid, "ours": self.ours.pid}[variant]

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
        if key == "get1k_c16":
            return self.ab(variant, 16)
        if key == "get1k_c64":
            return self.ab(variant, 64)
        return getattr(self, key)(variant)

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


def ratio_rows(results):
    """Per round: ours / tinyproxy, ours / direct, tinyproxy / direct (as measured)."""
    rows = {}
    for key, *_rest, variants in run_workloads(results):
        r = results[key]
        rounds = len(r["ours"])
        rows[key] = {
            "ours/tinyproxy": [r["ours"][i] / r["tinyproxy"][i] if r["tinyproxy"][i] else float("nan")
                               for i in range(rounds)],
        }
        if "direct" in variants:
            rows[key]["ours/direct"] = [r["ours"][i] / r["direct"][i] for i in range(rounds)]
            rows[key]["tinyproxy/direct"] = [r["tinyproxy"][i] / r["direct"][i] for i in range(rounds)]
    return rows


def targets(results, ratios):
    med = {k: {v: statistics.median(vals) for v, vals in r.items()} for k, r in results.items()}
    rmed = {k: {n: statistics.median(vals) for n, vals in r.items()} for k, r in ratios.items()}
    out = []
    for key in ("get1k_c16", "get1k_c64"):
        if key not in results:
            continue
        a = rmed[key]["ours/tinyproxy"]
        b = rmed[key]["ours/direct"]
        out.append((f"{dict((w[0], w[1]) for w in WORKLOADS)[key]}: at least 1.5x tinyproxy and at least Squid",
                    f"ours/tinyproxy {a:.2f}; ours/direct {b:.3f} vs Squid's {SQUID_SHARE[key]:.3f}",
                    a >= 1.5 and b >= SQUID_SHARE[key]))
    if "get20m" in results:
        b = rmed["get20m"]["ours/direct"]
        out.append(("GET 20 MiB: at least Squid's throughput",
                    f"ours/direct {b:.3f} vs Squid's {SQUID_SHARE['get20m']:.3f}", b >= SQUID_SHARE["get20m"]))
    if "https20m" in results:
        b = rmed["https20m"]["ours/direct"]
        out.append(("20 MiB HTTPS through CONNECT: at least 0.8x direct", f"ours/direct {b:.3f}", b >= 0.8))
    if "tunnel" in results:
        b = rmed["tunnel"]["ours/direct"]
        out.append(("raw CONNECT tunnel: at least Squid's throughput",
                    f"ours/direct {b:.3f} vs Squid's {SQUID_SHARE['tunnel']:.3f}", b >= SQUID_SHARE["tunnel"]))
    if "firstbyte" in results:
        d = med["firstbyte"]["ours"] - med["firstbyte"]["direct"]
        out.append(("first byte through CONNECT: within 1 ms of direct",
                    f"ours {med['firstbyte']['ours']:.2f} ms, direct {med['firstbyte']['direct']:.2f} ms "
                    f"(+{d:.2f} ms)", d <= 1.0))
    if "idle_rss" in results:
        a, b = med["idle_rss"]["ours"], med["idle_rss"]["tinyproxy"]
        out.append(("RSS per idle connection: at most tinyproxy's", f"ours {a:.1f} KiB, tinyproxy {b:.1f} KiB",
                    a <= b))
    return med, out


def write_report(bench):
    results = bench.results
    ratios = ratio_rows(results)
    med, checks = targets(results, ratios)
    rounds = len(next(iter(results.values()))["ours"])
    lines = [
        "# Benchmark: direct, tinyproxy and Quenstral side by side",
        "",
        "Made by `./bench/run.sh`. All on loopback of one machine "
        f"({os.cpu_count()} cores, shared): nginx as origin (one worker), tinyproxy "
        f"{bench.peer_version} as the peer, `quenstral_bench_proxy` as ours. Each workload runs for every "
        f"variant in turn, in a rotating order, over {rounds} rounds ({bench.elapsed:.0f} s). "
        "Absolute figures are noisy on a shared machine; the per-round ratios are the fair comparison.",
        "",
        "## Medians",
        "",
        "| workload | unit | direct (no proxy) | tinyproxy | ours | ours ÷ tinyproxy | ours ÷ direct |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for key, title, unit, higher, variants in run_workloads(results):
        m = med[key]
        direct = f"{m['direct']:,.1f}" if "direct" in m else ""
        od = f"{statistics.median(ratios[key]['ours/direct']):.3f}" if "ours/direct" in ratios[key] else ""
        lines.append(f"| {title} | {unit} | {direct} | {m['tinyproxy']:,.1f} | {m['ours']:,.1f} | "
                     f"{statistics.median(ratios[key]['ours/tinyproxy']):.2f} | {od} |")
    lines += ["", "For ms and KiB lower is better; for the others higher is better.", "",
              "## Targets", ""]
    if checks:
        lines += ["| target | measured (medians of per-round ratios) | met |", "|---|---|---|"]
    else:
        lines.append("No target covers the workloads of this run.")
    for name, measured, ok in checks:
        lines.append(f"| {name} | {measured} | {'yes' if ok else '**no**'} |")
    lines += ["", "Squid's shares of direct come from the figures measured side by side on this machine "
              "for the issue (Squid is not run here): GET 1 KiB 4,120 of 17,300 requests/s (used for -c 64 "
              "too), GET 20 MiB 572 of 1,410 MiB/s, raw tunnel 970 of 3,040 MiB/s.", "",
              "## Per-round ratios", ""]
    lines += ["| workload | ratio | " + " | ".join(f"round {i + 1}" for i in range(rounds)) + " |",
              "|---|---|" + "---:|" * rounds]
    for key, title, *_rest in run_workloads(results):
        for name, values in ratios[key].items():
            lines.append(f"| {title} | {name} | " + " | ".join(f"{v:.3f}" for v in values) + " |")
    lines += ["", "## Raw figures per round", ""]
    lines += ["| workload | variant | " + " | ".join(f"round {i + 1}" for i in range(rounds)) + " |",
              "|---|---|" + "---:|" * rounds]
    for key, title, unit, _h, variants in run_workloads(results):
        for v in variants:
            lines.append(f"| {title} ({unit}) | {v} | " + " | ".join(f"{x:,.2f}" for x in results[key][v]) + " |")
    lines += ["", "![ratios](benchmark.png)", "",
              "What was changed for these figures, and why the targets not met are out of reach in this "
              "design: [benchmark-notes.md](benchmark-notes.md).", ""]
    os.makedirs(bench.docs, exist_ok=True)
    with open(os.path.join(bench.docs, "benchmark.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(bench.work, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    draw_chart(bench, ratios, med)
    return checks


def draw_chart(bench, ratios, med):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels, peer, ours, squid = [], [], [], []
    for key, title, unit, higher, variants in run_workloads(bench.results):
        if "direct" not in variants:
            continue
        p = statistics.median(ratios[key]["tinyproxy/direct"])
        o = statistics.median(ratios[key]["ours/direct"])
        if not higher:  # time: direct's time over the proxy's, so that higher is better here too
            p, o = 1 / p, 1 / o
        labels.append(SHORT_TITLES[key])
        peer.append(p)
        ours.append(o)
        squid.append(SQUID_SHARE.get(key))

    if "idle_rss" in med:
        fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5.2), gridspec_kw={"width_ratios": [6, 1.3]})
    else:
        fig, left = plt.subplots(1, 1, figsize=(max(7, 1.7 * len(labels) + 2), 5.2))
        right = None
    x = range(len(labels))
    width = 0.38
    left.bar([i - width / 2 for i in x], peer, width, label="tinyproxy", color="#9a9a9a")
    left.bar([i + width / 2 for i in x], ours, width, label="Quenstral", color="#2a6fb0")
    for i, s in enumerate(squid):
        if s is not None:
            left.plot([i - width, i + width], [s, s], color="#c03030", linewidth=2,
                      label="Squid (issue's figures)" if i == 0 else None)
    left.axhline(1.0, color="black", linewidth=0.8, linestyle="--")
    left.set_xticks(list(x))
    left.set_xticklabels(labels, fontsize=8)
    left.set_ylabel("share of direct (no proxy), higher is better")
    left.set_title("Speed through the proxy, median of per-round ratios")
    left.legend(fontsize=8)
    for i, (p, o) in enumerate(zip(peer, ours)):
        left.text(i - width / 2, p, f"{p:.2f}", ha="center", va="bottom", fontsize=7)
        left.text(i + width / 2, o, f"{o:.2f}", ha="center", va="bottom", fontsize=7)

    if right is None:
        fig.tight_layout()
        fig.savefig(os.path.join(bench.docs, "benchmark.png"), dpi=110)
        return
    rss = med["idle_rss"]
    right.bar([0, 1], [rss["tinyproxy"], rss["ours"]], 0.6, color=["#9a9a9a", "#2a6fb0"])
    right.set_xticks([0, 1])
    right.set_xticklabels(["tinyproxy", "Quenstral"], fontsize=8)
    right.set_ylabel("KiB, lower is better")
    right.set_title("RSS per idle\nclient connection", fontsize=10)
    for i, v in enumerate([rss["tinyproxy"], rss["ours"]]):
        right.text(i, v, f"{v:.1f}", ha="center", va="bottom", fontsize=8)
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
    args = parser.parse_args()
    if args.command == "source":
        serve_source(args.port, args.size)
        return 0

    if args.only is not None:
        unknown = [key for key in args.only if key not in {w[0] for w in WORKLOADS}]
        if unknown or not args.only:
            parser.error(f"--only: unknown workload {','.join(unknown)}; known: "
                         + ",".join(w[0] for w in WORKLOADS))
    bench = Bench(os.path.abspath(args.proxy), os.path.abspath(args.work), os.path.abspath(args.docs), args.rounds,
                  args.only)
    bench.peer_version = run(["tinyproxy", "-v"]).split()[-1]
    try:
        bench.set_up()
        bench.run_rounds()
    finally:
        bench.stop_all()
    checks = write_report(bench)
    print(f"wrote {bench.docs}/benchmark.md and benchmark.png")
    for name, measured, ok in checks:
        print(f"  {'met ' if ok else 'MISS'}  {name}: {measured}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
