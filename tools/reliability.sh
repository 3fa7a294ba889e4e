#!/usr/bin/env bash
# Runs the long versions of the reliability suites and the fuzz targets, and writes
# docs/reliability.md: what was tried, the figures of this run, and whether each held.
#  - builds a g++ tree, an AddressSanitizer + UndefinedBehaviorSanitizer tree, a
#    ThreadSanitizer tree and the fuzz tree (in $QUENSTRAL_BUILD_ROOT, default build/);
#  - runs tests/reliability/* with QUENSTRAL_LONG=1 (full sizes: 100 GETs up to 50 MB,
#    50 tunnels, 100 stop/start cycles, 1,000 idle tunnels, 16 held bodies of 16 MiB ...), the
#    stop/start cycles again under ASan and TSan, and every fuzz target for FUZZ_SECONDS
#    (default 60) seconds;
#  - exits non-zero when anything failed (the report is written all the same).
# Runs in about 10 to 20 minutes on two cores (most of it building and fuzzing).
set -uo pipefail
cd "$(dirname "$0")/.."
root=${QUENSTRAL_BUILD_ROOT:-build}
fuzz_seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc)
log_dir="$root/reliability-logs"
mkdir -p "$log_dir"
rm -f "$log_dir"/*.log "$log_dir"/results.txt

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

suites=(ProxyLostBytesTest ProxyOverloadTest ProxyHostileTest ProxyShortageTest ProxyMisuseTest)

configure() { # dir targets compiler extra-args... (targets: space-separated, empty for all)
  local dir=$1 targets=$2 cxx=$3; shift 3
  cmake -S . -B "$root/$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENSTRAL_WERROR=ON -DQUENSTRAL_APP=OFF "$@" >/dev/null &&
    cmake --build "$root/$dir" -j "$jobs" ${targets:+--target $targets} >"$log_dir/build-$dir.log" 2>&1
}
status=0
started=$(date +%s)

# One line per run into results.txt: "RUN <name> <passed|failed> <seconds>", and the
# suites' own "RELIABILITY <key> <value>" lines prefixed with the run's name.
run() { # name command...
  local name=$1; shift
  local t0 outcome
  t0=$(date +%s)
  if "$@" >"$log_dir/$name.log" 2>&1; then outcome=passed; else outcome=failed; status=1; fi
  echo "RUN $name $outcome $(($(date +%s) - t0))" >>"$log_dir/results.txt"
  grep '^RELIABILITY ' "$log_dir/$name.log" | sed "s/^RELIABILITY /$name /" >>"$log_dir/results.txt"
  echo "== $name: $outcome"
}

echo "== building"
configure plain "${suites[*]}" g++ || { echo "plain build failed"; exit 1; }
configure asan ProxyOverloadTest clang++ -DQUENSTRAL_SANITIZE=address,undefined || { echo "asan build failed"; exit 1; }
configure tsan ProxyOverloadTest clang++ -DQUENSTRAL_SANITIZE=thread -DQUENSTRAL_THREADED_TESTS_ONLY=ON ||
  { echo "tsan build failed"; exit 1; }
configure fuzz "" clang++ -DQUENSTRAL_SANITIZE=address,undefined -DQUENSTRAL_FUZZ=ON -DQUENSTRAL_TESTS=OFF -DQUENSTRAL_APP=OFF ||
  { echo "fuzz build failed"; exit 1; }

for suite in "${suites[@]}"; do
  run "$suite" env QUENSTRAL_LONG=1 "$root/plain/tests/$suite"
done
run "asan-cycles" env QUENSTRAL_LONG=1 "$root/asan/tests/ProxyOverloadTest" --gtest_filter='*StopStart*'
run "tsan-cycles" env QUENSTRAL_LONG=1 "$root/tsan/tests/ProxyOverloadTest" --gtest_filter='*StopStart*'

for target in "$root"/fuzz/fuzz/*Fuzz; do
  name=$(basename "$target")
  mkdir -p "$root/fuzz/fuzz/corpus/$name"
  run "fuzz-$name" "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$log_dir/" \
      -print_final_stats=1 "$root/fuzz/fuzz/corpus/$name" "fuzz/corpus/$name"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log_dir/fuzz-$name.log" | tail -1)
  echo "fuzz-$name inputs ${runs:-0}" >>"$log_dir/results.txt"
  echo "fuzz-$name seconds $fuzz_seconds" >>"$log_dir/results.txt"
  # The differential target's own figures: "differential <key> <value>" and
  # "differential class <name> <value>" at its exit.
  sed -n 's/^differential class \([^ ]*\) \([0-9]*\)$/class_\1 \2/p; s/^differential \(inputs\|agree\) \([0-9]*\)$/differential_\1 \2/p' \
      "$log_dir/fuzz-$name.log" | sed "s/^/fuzz-$name /" >>"$log_dir/results.txt"
done

python3 - "$log_dir/results.txt" "$(($(date +%s) - started))" "$(git rev-parse --short HEAD)" <<'EOF' >docs/reliability.md
import sys, datetime
results, total, commit = sys.argv[1], int(sys.argv[2]), sys.argv[3]
runs, figures = {}, {}
for line in open(results):
    parts = line.split()
    if parts[0] == "RUN":
        runs[parts[1]] = (parts[2], parts[3])
    elif len(parts) >= 3:
        figures[(parts[0], parts[1])] = parts[2]

def fig(run, key, unit=""):
    value = figures.get((run, key))
    if value is None:
        return "not measured"
    if unit == "MB":
        return f"{int(value) / 1e6:,.1f} MB"
    return f"{int(value):,}{unit}" if value.lstrip('-').isdigit() else value

def per_mib(run, grown, sent):
    a, b = figures.get((run, grown)), figures.get((run, sent))
    if a is None or b is None or int(b) == 0:
        return "not measured"
    return f"{int(a) / (int(b) / 1048576):,.1f}"

def held(run):
    outcome = runs.get(run, ("not run", "0"))[0]
    return "yes" if outcome == "passed" else "**NO** (" + outcome + ")"

rows = [
    ("Connections held open at once while GET, CONNECT and HEAD requests kept being served",
     fig("ProxyOverloadTest", "connections_held") + " held, " +
     fig("ProxyOverloadTest", "requests_served_while_held") + " requests served meanwhile (open file limit " +
     fig("ProxyOverloadTest", "open_file_limit") + ")", "ProxyOverloadTest"),
    ("Scheduler thread limit reached: listener waits, service resumes",
     "CPU " + fig("ProxyOverloadTest", "thread_limit_cpu_ms_per_s") + " ms per second while held", "ProxyOverloadTest"),
    ("Out of descriptors (child process with every descriptor taken): relay closed, no spin, service resumes",
     fig("ProxyShortageTest", "descriptor_shortage_reports") + " accept failures reported, CPU " +
     fig("ProxyShortageTest", "descriptor_shortage_cpu_ms_per_s") + " ms per second", "ProxyShortageTest"),
    ("Threads refused by the system (child process): no spin, service resumes",
     fig("ProxyShortageTest", "thread_refusal_reports") + " refusals reported, CPU " +
     fig("ProxyShortageTest", "thread_refusal_cpu_ms_per_s") + " ms per second", "ProxyShortageTest"),
    ("Stop/start cycles while 4 clients hammer with relays, tunnels and HEAD (g++ build)",
     fig("ProxyOverloadTest", "stop_start_cycles") + " cycles, " + fig("ProxyOverloadTest", "requests_during_cycles") +
     " requests completed, " + fig("ProxyOverloadTest", "requests_cut_by_stops") + " cut cleanly by stops", "ProxyOverloadTest"),
    ("The same cycles under AddressSanitizer + UndefinedBehaviorSanitizer",
     fig("asan-cycles", "stop_start_cycles") + " cycles, " + fig("asan-cycles", "requests_during_cycles") + " requests completed", "asan-cycles"),
    ("The same cycles under ThreadSanitizer",
     fig("tsan-cycles", "stop_start_cycles") + " cycles, " + fig("tsan-cycles", "requests_during_cycles") + " requests completed", "tsan-cycles"),
    ("Concurrent GET answers of random sizes, with and without Content-Length, checked by count and hash",
     fig("ProxyLostBytesTest", "get_answers_checked") + " answers, " + fig("ProxyLostBytesTest", "get_bytes_checked", "MB") +
     " (largest " + fig("ProxyLostBytesTest", "get_max_size_bytes", "MB") + ")", "ProxyLostBytesTest"),
    ("Concurrent tunnels with random traffic both ways, either side closing, checked by count and hash",
     fig("ProxyLostBytesTest", "tunnels_checked") + " tunnels, " + fig("ProxyLostBytesTest", "tunnel_bytes_checked", "MB"), "ProxyLostBytesTest"),
    ("Hostile clients: lines over 16,384 bytes, heads at and over 64 KiB and 256 lines, a POST announcing 2 GB and "
     "sending 10 bytes, slow clients, garbage, clients vanishing mid-answer",
     "heads at the limits relayed, one byte or line over answered 431; 2 GB POST grew memory by " +
     fig("ProxyHostileTest", "post_2GB_rss_growth_KiB") + " KiB", "ProxyHostileTest"),
    ("Header flood: two-byte header lines after a request line, for as long as the proxy takes them",
     fig("ProxyHostileTest", "header_flood_bytes_sent", "MB") + " sent, answered 431; memory grew by " +
     per_mib("ProxyHostileTest", "header_flood_rss_growth_KiB", "header_flood_bytes_sent") + " KiB per MiB sent",
     "ProxyHostileTest"),
    ("Silent clients (silent, half a head, a byte every 50 ms) with the head limit set to 500 ms",
     "all released, the slowest after " + fig("ProxyHostileTest", "silent_client_release_ms_at_500ms_limit") + " ms",
     "ProxyHostileTest"),
    ("A client that resets while the origin is silent",
     "noticed, origin connection closed after " + fig("ProxyHostileTest", "gone_client_noticed_ms") + " ms",
     "ProxyHostileTest"),
    ("Faulty origins: refused, unresolvable, silent, resetting, closing inside the header block or before its length",
     fig("ProxyHostileTest", "origin_faults_injected") + " faults injected, each worker ended; cut answers: reset seen in " +
     fig("ProxyHostileTest", "cut_answers_reset_seen") + " of " + fig("ProxyHostileTest", "cut_answers"),
     "ProxyHostileTest"),
    ("Endless origin body without Content-Length, relayed in order",
     fig("ProxyHostileTest", "endless_body_bytes_checked", "MB") + " checked, memory grew by " +
     fig("ProxyHostileTest", "endless_body_rss_growth_KiB") + " KiB", "ProxyHostileTest"),
    ("Requests hidden in the bodies of methods not relayed (PUT, PATCH, DELETE, OPTIONS; by length and in "
     "chunks; framings that cannot be read one way): a POST, a GET and a CONNECT for a loopback service in each",
     fig("ProxyMisuseTest", "requests_in_bodies_sent") + " bodies, " +
     fig("ProxyMisuseTest", "requests_in_bodies_reached") + " connections reached the service", "ProxyMisuseTest"),
    ("Requests aimed at the proxy's own port: a 16 KB request line nesting its address, GET, POST and CONNECT "
     "(loopback, unspecified, IPv6, IPv4-mapped, one-number and shortened addresses)",
     fig("ProxyMisuseTest", "self_target_answered_403") + " of " + fig("ProxyMisuseTest", "self_target_requests") +
     " answered 403; threads added: " + fig("ProxyMisuseTest", "self_target_peak_threads_added") + " at the peak, " +
     fig("ProxyMisuseTest", "self_target_threads_added") + " once idle", "ProxyMisuseTest"),
    ("Chunked bodies held open by a trailer sent a byte at a time (" + fig("ProxyMisuseTest", "held_bodies_connections") +
     " connections of " + fig("ProxyMisuseTest", "held_bodies_body_MiB") + " MiB each, head limit 1.5 s)",
     "memory grew by " + fig("ProxyMisuseTest", "held_bodies_rss_growth_KiB") + " KiB (heap " +
     fig("ProxyMisuseTest", "held_bodies_heap_growth_KiB") + " KiB), " +
     fig("ProxyMisuseTest", "held_bodies_temp_disk_KiB") + " KiB in temporary files; " +
     fig("ProxyMisuseTest", "held_bodies_ended") + " ended, the slowest " +
     fig("ProxyMisuseTest", "held_bodies_slowest_end_ms") + " ms after its last chunk; no origin reached",
     "ProxyMisuseTest"),
    ("Idle CONNECT tunnels to a loopback listener",
     fig("ProxyMisuseTest", "idle_tunnels") + " tunnels, CPU " +
     fig("ProxyMisuseTest", "idle_tunnel_cpu_us_per_s_per_1000") + " µs per second per 1,000 tunnels; the stop ended "
     "them all in " + fig("ProxyMisuseTest", "idle_tunnels_stop_ms") + " ms", "ProxyMisuseTest"),
]
for run in sorted(r for r in runs if r.startswith("fuzz-")):
    name = run[5:]
    figure = fig(run, "inputs") + " inputs in " + fig(run, "seconds") + " s"
    if name == "FramingDifferentialFuzz":
        classes = sorted((key[6:], value) for (r, key), value in figures.items() if r == run and key.startswith("class_"))
        figure += ("; read by the proxy and the reference parser: " + fig(run, "differential_inputs") + " compared, " +
                   fig(run, "differential_agree") + " alike, known classes: " +
                   (", ".join(f"{name} {int(value):,}" for name, value in classes) or "none"))
    rows.append((f"Fuzz target {name}" + (" (live proxy on loopback, served check after every input)" if name == "ProxyWireFuzz" else "") +
                 (" (each input read by the proxy's framing and by the system's HTTP/1.x parser; a difference "
                  "outside the known classes is a failure)" if name == "FramingDifferentialFuzz" else ""),
                 figure, run))

print("# Reliability report")
print()
print(f"Written by `tools/reliability.sh` (commit {commit}, {datetime.date.today().isoformat()}, "
      f"{total // 60} min {total % 60} s). Every figure below comes from that run; re-run the command to "
      "renew it. The bounded versions of the same suites run in `tools/test.sh`.")
print()
print("| What was tried | Figures of this run | Held |")
print("|---|---|---|")
for what, figure, run in rows:
    print(f"| {what} | {figure} | {held(run)} |")
print()
print("\"Held\" means the suite passed: no crash, sanitizer report, hang or lost byte; every client got")
print("exact bytes or a closed connection; every worker ended; memory stayed bounded by what peers sent.")
EOF
echo "== wrote docs/reliability.md"
exit $status
