#!/usr/bin/env python3
"""The headless program against the stand-in core on 5,000 proxies.

Two figures, each beside a reference from the same run:
- BM_StartCoreToStatusEvent: start_core over the bridge until its
  core-status-change event arrives, beside the stand-in's own configuration
  check and start (until its controller answers) on the same file, plus the
  wait that the program's readiness schedule (an attempt at once, then
  pauses of 100 ms doubling to 2 s) adds for a core ready at that moment:
  the schedule's first attempt at or after it. Cold is
  the program's first start; warm the median of the starts that follow a
  stop_core (WARM of them, after the memory figure); "ms" is the median of
  the first starts of COLD programs (five unless told), each in a fresh
  home: a single start varies by a third on a busy machine. The reference is
  the median of the stand-in's runs, one after each start of the program
  (cold or warm), so that both sides see the same load; each side is
  timed from the moment it is asked (the invoke, the check's exec) to the
  moment this script sees it ready (the event, the answer of /version), the
  stand-in's controller polled every millisecond.
- BM_AnonMemoryAfterLargeCalls: the back end's anonymous PSS (Pss_Anon of
  /proc/PID/smaps_rollup) 60 s after start_core, get_proxy_groups,
  get_nodes_grouped_by_country and get_connections, beside the same process's
  idle figure before the calls.

usage: live_program_bench.py PATH-TO-Trovadex PATH-TO-standin_core [--settle S] [--cold N]
       [--warm N] [--skip-memory]
"""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from ports import free_port  # noqa: E402

PROXIES = 5000
COUNTRIES = ["香港", "日本", "US", "Singapore", "台湾", "Germany", "UK", "Korea"]


def subscription(mixed, controller):
    lines = [
        f"mixed-port: {mixed}",
        "allow-lan: false",
        "mode: rule",
        "log-level: warning",
        f"external-controller: 127.0.0.1:{controller}",
        "secret: bench-secret",
        "proxies:",
    ]
    names = []
    for i in range(PROXIES):
        name = f"{COUNTRIES[i % len(COUNTRIES)]} {i:04d}"
        names.append(name)
        lines += [
            f'  - name: "{name}"',
            "    type: ss",
            f"    server: n{i}.example.net",
            f"    port: {10000 + i % 50000}",
            "    cipher: aes-128-gcm",
            f"    password: pass-{i}",
            "    udp: true",
        ]
    quoted = ", ".join(json.dumps(n, ensure_ascii=False) for n in names)
    lines += [
        "proxy-groups:",
        "  - name: Proxy",
        "    type: select",
        f'    proxies: ["Auto", {quoted}]',
        "  - name: Auto",
        "    type: url-test",
        "    url: https://www.gstatic.com/generate_204",
        "    interval: 300",
        f"    proxies: [{quoted}]",
        "rules:",
        "  - MATCH,Proxy",
    ]
    return "\n".join(lines) + "\n"


def anon_kib(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as f:
        for line in f:
            m = re.match(r"(\w+):\s+(\d+) kB", line)
            if m:
                out[m.group(1)] = int(m.group(2))
    return out.get("Anonymous", 0), out.get("Pss_Anon", 0)


class Program:
    def __init__(self, url, token):
        self.url, self.token = url, token
        self.events = []  # (arrival, name, data)
        self.stream_open = threading.Event()

    def invoke(self, name, args=None, timeout=120):
        body = json.dumps(args if args is not None else {}).encode()
        req = urllib.request.Request(
            f"{self.url}/invoke/{name}", data=body, method="POST",
            headers={"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def listen(self):
        req = urllib.request.Request(f"{self.url}/events",
                                     headers={"Authorization": f"Bearer {self.token}"})

        def run():
            with urllib.request.urlopen(req, timeout=600) as r:
                name = None
                for raw in r:
                    line = raw.decode("utf-8").rstrip("\n")
                    if "stream open" in line:
                        self.stream_open.set()
                    if line.startswith("event: "):
                        name = line[7:]
                    elif line.startswith("data: ") and name:
                        self.events.append((time.monotonic(), name, json.loads(line[6:])))
                        name = None

        threading.Thread(target=run, daemon=True).start()
        if not self.stream_open.wait(30):
            raise SystemExit("the event stream did not open")


def wait_for(cond, what, timeout=60.0):
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.001)


def standin_reference(standin, runtime_yaml, work):
    """The stand-in's own check and start on the program's file, on ports of
    its own: the check until it exits, then the run until /version answers."""
    text = open(runtime_yaml, encoding="utf-8").read()
    port = free_port()
    for key in ("port", "socks-port", "mixed-port", "redir-port", "tproxy-port"):
        text = re.sub(rf"^{key}:.*$", f"{key}: {free_port()}", text, flags=re.M)
    text = re.sub(r"^external-controller:.*$", f"external-controller: 127.0.0.1:{port}", text,
                  flags=re.M)
    os.makedirs(work)
    ref_dir = os.path.join(work, "reference")
    shutil.copytree(os.path.dirname(runtime_yaml), ref_dir,
                    ignore=shutil.ignore_patterns("logs", "*.log"))
    config = os.path.join(ref_dir, "reference.yaml")
    with open(config, "w", encoding="utf-8") as f:
        f.write(text)
    secret = re.search(r"^secret: *(\S*)", text, re.M)
    headers = {}
    if secret and secret.group(1).strip("'\""):
        headers["Authorization"] = "Bearer " + secret.group(1).strip("'\"")
    env = dict(os.environ, STANDIN_CORE_STATE_DIR=os.path.join(work, "reference-state"))
    os.makedirs(env["STANDIN_CORE_STATE_DIR"], exist_ok=True)
    started = time.monotonic()
    subprocess.run([standin, "-t", "-d", ref_dir, "-f", config], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    checked = time.monotonic()
    core = subprocess.Popen([standin, "-d", ref_dir, "-f", config], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def answers():
            try:
                req = urllib.request.Request(f"http://127.0.0.1:{port}/version", headers=headers)
                with urllib.request.urlopen(req, timeout=1) as r:
                    return r.status == 200
            except OSError:
                return False
        wait_for(answers, "the stand-in's controller")
        ready = time.monotonic()
    finally:
        core.send_signal(signal.SIGTERM)
        core.wait(10)
    return (checked - started) * 1000, (ready - checked) * 1000


def schedule_ready_ms(ready_ms):
    """When the readiness wait's schedule first finds a core that has been
    ready since ready_ms after the wait began."""
    at, pause = 0.0, 100.0
    while at < ready_ms:
        at += pause
        pause = min(pause * 2, 2000.0)
    return at


def report(name, **counters):
    print(name.ljust(40) + "  " + " ".join(f"{k}={v:.4g}" if isinstance(v, float) else f"{k}={v}"
                                          for k, v in counters.items()), flush=True)


def run_program(program, standin, settle, warm, memory):
    """One program in a fresh home: its first start_core (cold), the memory
    figure when asked, then warm starts, each side by a reference run."""
    work = tempfile.mkdtemp(prefix="px-live-bench-")
    proc = None
    try:
        app = os.path.join(work, "app")
        os.makedirs(os.path.join(app, "resources"))
        shutil.copy(program, os.path.join(app, "Trovadex"))
        os.symlink(standin, os.path.join(app, "mihomo"))
        for f in ("geoip.metadb", "geosite.dat"):
            with open(os.path.join(app, "resources", f), "w") as out:
                out.write(f"stand-in {f}\n")
        root = os.path.join(work, "home")
        conf = os.path.join(root, "config", "com.core.Trovadex")
        state = os.path.join(root, "standin")
        os.makedirs(conf)
        os.makedirs(state)
        mixed, controller = free_port(), free_port()
        sub = subscription(mixed, controller)
        for name in ("sub.yaml", "sub.data"):
            with open(os.path.join(conf, name), "w", encoding="utf-8") as f:
                f.write(sub)
        env = {k: v for k, v in os.environ.items() if k not in ("LANG", "TROVADEX_LOG")}
        env.update(HOME=root, XDG_CONFIG_HOME=os.path.join(root, "config"),
                   XDG_CACHE_HOME=os.path.join(root, "cache"), STANDIN_CORE_STATE_DIR=state)
        stdout = open(os.path.join(work, "stdout"), "w+")
        proc = subprocess.Popen([os.path.join(app, "Trovadex"), "--headless", "--bridge",
                                 "127.0.0.1:0"], env=env, stdout=stdout,
                                stderr=subprocess.DEVNULL)

        def announced():
            stdout.seek(0)
            line = stdout.readline()
            return line if line.endswith("\n") else None
        _, url, token = wait_for(announced, "the bridge line").split()
        p = Program(url, token)
        p.invoke("patch_settings", {"patch": {"proxy": {"mixed_port": mixed,
                                                        "controller_port": controller}}})
        p.listen()
        time.sleep(3)  # start-up settles
        idle_anon, idle_pss = anon_kib(proc.pid)

        def start_core():
            started = time.monotonic()
            p.invoke("start_core")
            event = wait_for(lambda: next((t for t, n, d in p.events
                                           if t >= started and n == "core-status-change"
                                           and d.get("coreRunning")), None),
                             "the core status event")
            return (event - started) * 1000

        references = []

        def reference():
            references.append(standin_reference(standin, os.path.join(conf, "runtime.yaml"),
                                                os.path.join(work, f"reference-{len(references)}")))

        cold_ms = start_core()
        reference()

        if memory:
            timings = {}
            for name in ("get_proxy_groups", "get_nodes_grouped_by_country", "get_connections"):
                t = time.monotonic()
                p.invoke(name)
                timings[name] = (time.monotonic() - t) * 1000
            _, after_calls = anon_kib(proc.pid)
            time.sleep(settle)
            anon, pss = anon_kib(proc.pid)
            report("BM_AnonMemoryAfterLargeCalls", pss_anon_MiB=pss / 1024,
                   ref_MiB=idle_pss / 1024, ratio=pss / idle_pss, goal=1.5,
                   anonymous_MiB=anon / 1024, idle_anonymous_MiB=idle_anon / 1024,
                   right_after_calls_MiB=after_calls / 1024, settle_s=settle,
                   **{k + "_ms": v for k, v in timings.items()})

        warm_runs = []
        for _ in range(warm):
            p.invoke("stop_core")
            warm_runs.append(start_core())
            reference()
        p.invoke("stop_core")
        return cold_ms, warm_runs, references
    finally:
        if proc is not None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(work, ignore_errors=True)


def main():
    program, standin = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])

    def option(name, default, kind):
        return kind(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default
    settle = option("--settle", 60.0, float)
    cold = max(1, option("--cold", 5, int))
    warm = option("--warm", 4, int)
    memory = "--skip-memory" not in sys.argv

    # The first program gives the memory figure and the warm starts; each
    # further one a cold start of its own.
    cold_runs, warm_runs, references = [], [], []
    for i in range(cold):
        c, w, r = run_program(program, standin, settle, warm if i == 0 else 0, memory and i == 0)
        cold_runs.append(c)
        warm_runs += w
        references += r
    # One run of either side on a loaded machine varies by a third: the
    # medians, the reference's by its sum.
    check_ms, run_ms = sorted(references, key=sum)[len(references) // 2]
    ready_ms = schedule_ready_ms(run_ms)
    ref_ms = check_ms + ready_ms
    cold_ms = statistics.median(cold_runs)
    counters = dict(ms=cold_ms, ref_ms=ref_ms, ratio=cold_ms / ref_ms, goal=1.3)
    if warm_runs:
        warm_ms = statistics.median(warm_runs)
        counters.update(warm_ms=warm_ms, warm_ratio=warm_ms / ref_ms)
    counters.update(ref_check_ms=check_ms, ref_start_ms=run_ms,
                    ref_schedule_wait_ms=ready_ms - run_ms,
                    cold_runs_ms="/".join(f"{v:.0f}" for v in cold_runs),
                    warm_runs_ms="/".join(f"{v:.0f}" for v in warm_runs),
                    ref_runs_ms="/".join(f"{c + schedule_ready_ms(r):.0f}" for c, r in references))
    report("BM_StartCoreToStatusEvent", **counters)


if __name__ == "__main__":
    main()
