#!/usr/bin/env python3
"""The desktop window's start and idle costs, each beside the headless
program's as reference:

- exec to the page's first paint (its first-contentful-paint entry, on the
  wall clock the program and this script share), median of several starts,
  beside the same from a bare GTK window with one web view set up as the
  program's (bench/bare_webview.cpp, started in turns with the program: the
  engine's own floor on this machine), and exec to the headless bridge's
  announcement;
- PSS of the program and every process below it (the web engine's) while the
  window is hidden in the tray and idle, beside the headless program's;
- CPU of the web process while the window shows the loading view (from the
  front end's first render on, once the start page has left), and while
  it is hidden (none when the hidden window has ended its page's process);
- after that, showing the window again from the tray to the page's first
  paint, beside the start's exec to first paint.

usage: desktop_window_bench.py PATH-TO-Trovadex [RUNS [PATH-TO-px_bare_webview]]
The bare program is looked for in the build's bench/ folder by default.
Each start gets its own Xvfb, session and accessibility buses (started
before the clock, as a desktop session has them), HOME and XDG directories.
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import control_socket  # noqa: E402

KEY = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210"
FIRST_PAINT_GOAL_MS = 500
HIDDEN_PSS_GOAL_MIB = 150
LOADING_CPU_GOAL = 5.0
IDLE_SETTLE_S = 15
A11Y_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
CPU_WINDOW_S = 5
TICK = os.sysconf("SC_CLK_TCK")


class World:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="px-window-bench-")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("TROVADEX_LOG", "LANG", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY")}
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "run")):
            os.makedirs(os.path.join(self.work, sub), mode=0o700)
            self.env[var] = os.path.join(self.work, sub)
        self.env["GSETTINGS_BACKEND"] = "keyfile"
        # For a sanitizer build: the web engine's own caches and control blocks
        # (see the desktop tests' suppressions); a release build ignores them.
        e2e = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e")
        self.env["LSAN_OPTIONS"] = "suppressions=%s/desktop_lsan.supp:print_suppressions=0" % e2e
        self.env["UBSAN_OPTIONS"] = "suppressions=%s/desktop_ubsan.supp" % e2e
        self.control = os.path.join(self.work, "run", "control.sock")
        self.env["TROVADEX_TEST_CONTROL"] = self.control
        self.operator = os.path.join(self.work, "operator.json")
        with open(self.operator, "w") as f:
            json.dump({"log_scramble_key": KEY}, f)
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"], pass_fds=(write_fd,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        # A session bus as a desktop session has one, started before the clock
        # runs. Its socket is in the world's own folder: the session
        # configuration's is /tmp, where a killed bus leaves it behind.
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:dir=" + self.env["XDG_RUNTIME_DIR"]],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().decode().strip()
        # So is the accessibility bus: a desktop session starts its launcher
        # at login (/etc/xdg/autostart/at-spi-dbus-bus.desktop), and GTK's
        # start asks it for the bus's address.
        self.a11y = None
        if os.path.exists(A11Y_LAUNCHER):
            self.a11y = subprocess.Popen([A11Y_LAUNCHER, "--launch-immediately"], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)
            deadline = time.time() + 30
            while not self.bus_has("org.a11y.Bus"):
                if time.time() > deadline:
                    sys.exit("the accessibility bus did not start")
                time.sleep(0.02)
        self.proc = None

    def bus_has(self, name):
        reply = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:" + name], env=self.env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True).stdout
        return "boolean true" in reply

    def start(self, program, *args):
        exec_at = time.time()
        self.proc = subprocess.Popen([program, "--operator-config", self.operator, *args], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return exec_at

    def ask(self, request):
        return json.loads(control_socket.exchange(self.control, request, 120).decode())

    def eval(self, script):
        reply = self.ask({"op": "eval", "script": script})
        return reply.get("value") if reply.get("ok") else None

    def wait_for(self, what, predicate, limit=120):
        deadline = time.time() + limit
        while time.time() < deadline:
            try:
                value = predicate()
                if value:
                    return value
            except (OSError, ValueError):
                pass
            if self.proc and self.proc.poll() is not None:
                sys.exit("the program ended while waiting for %s" % what)
            time.sleep(0.05)
        sys.exit("timed out waiting for %s" % what)

    def first_paint_at(self):
        """The wall-clock time of the page's first contentful paint, in s."""
        return self.wait_for("the first paint", lambda: self.eval(
            "const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');"
            "return p ? (performance.timeOrigin + p.startTime) / 1000 : null;"))

    def close(self):
        if self.a11y:
            # The launcher with the bus and registry it started.
            try:
                os.killpg(self.a11y.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.a11y.wait()
        for proc in (self.proc, self.bus, self.xvfb):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def tree(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def name(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def web_processes(world):
    return [p for p in tree(world.proc.pid) if name(p).startswith("WebKitWebProces")]


def web_process(world):
    pids = web_processes(world)
    if not pids:
        sys.exit("no web process below the program")
    return pids[0]


def cpu_percent(pid, seconds):
    before, at = cpu_ticks(pid), time.time()
    time.sleep(seconds)
    return 100.0 * (cpu_ticks(pid) - before) / TICK / (time.time() - at)


def on_loading_view(world):
    return world.eval("return document.querySelector('[data-view=\"loading\"], .suspense-fallback') !== null;")


def first_paint_run(program):
    """exec to the first paint of one start, in ms (the program or the bare
    web view, which ignores the arguments)."""
    world = World()
    try:
        exec_at = world.start(program)
        world.wait_for("the control socket", lambda: os.path.exists(world.control))
        return (world.first_paint_at() - exec_at) * 1000
    finally:
        world.close()


def desktop_run(program):
    world = World()
    try:
        exec_at = world.start(program)
        world.wait_for("the control socket", lambda: os.path.exists(world.control))
        paint = world.first_paint_at() - exec_at
        web = web_process(world)
        # The start page paints before the entry script runs; the loading
        # view's cost is counted from React's own first render on, once the
        # start page has left, so the script's start is not taken for it.
        world.wait_for("the front end's first render", lambda: world.eval(
            "return document.getElementById('start-page') === null;"))
        loading = on_loading_view(world)
        shown_cpu = cpu_percent(web, CPU_WINDOW_S)
        loading = loading and on_loading_view(world)
        world.ask({"op": "close"})
        world.wait_for("the window to hide", lambda: not world.ask({"op": "state"})["visible"])
        time.sleep(IDLE_SETTLE_S)
        # The hidden window may have let its page's process go meanwhile.
        hidden_cpu = cpu_percent(web, CPU_WINDOW_S) if web in web_processes(world) else 0.0
        pids = tree(world.proc.pid)
        per_process = {}
        for p in pids:
            per_process[name(p)] = per_process.get(name(p), 0) + pss_kib(p)
        shown_at = time.time()
        world.ask({"op": "tray", "id": "show_window"})
        # A page loaded anew: its first paint; the page kept: when it is visible.
        again = world.wait_for("the page after showing again", lambda: world.eval(
            "const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');"
            "if (performance.timeOrigin / 1000 > %r) return p ? (performance.timeOrigin + p.startTime) / 1000 : null;"
            "return document.visibilityState === 'visible' ? Date.now() / 1000 : null;" % shown_at))
        return {"paint_ms": paint * 1000, "shown_cpu": shown_cpu, "loading": loading,
                "again_ms": (again - shown_at) * 1000,
                "hidden_cpu": hidden_cpu, "hidden_pss": sum(per_process.values()) / 1024,
                "per_process": {k: round(v / 1024, 1) for k, v in per_process.items()}}
    finally:
        world.close()


def headless_run(program):
    world = World()
    try:
        exec_at = world.start(program, "--headless", "--bridge", "127.0.0.1:0")
        line = world.proc.stdout.readline()
        ready = time.time() - exec_at
        if not line:
            sys.exit("the headless program did not announce its bridge")
        time.sleep(IDLE_SETTLE_S)
        pss = sum(pss_kib(p) for p in tree(world.proc.pid)) / 1024
        return {"ready_ms": ready * 1000, "pss": pss}
    finally:
        world.close()


def main():
    program = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    bare_program = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else os.path.join(
        os.path.dirname(program), "..", "bench", "px_bare_webview"))
    # The program and the bare web view in turns, so that both see the same
    # load on a shared machine.
    desktop, bare = [], []
    for _ in range(runs):
        desktop.append(desktop_run(program))
        bare.append(first_paint_run(bare_program))
    headless = [headless_run(program) for _ in range(runs)]
    paint = statistics.median(r["paint_ms"] for r in desktop)
    bare_paint = statistics.median(bare)
    ready = statistics.median(r["ready_ms"] for r in headless)
    pss = statistics.median(r["hidden_pss"] for r in desktop)
    ref_pss = statistics.median(r["pss"] for r in headless)
    shown_cpu = statistics.median(r["shown_cpu"] for r in desktop)
    hidden_cpu = statistics.median(r["hidden_cpu"] for r in desktop)
    again = statistics.median(r["again_ms"] for r in desktop)
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print("machine: %d cores, load average %s at the end" % (os.cpu_count(), load))
    print("BM_DesktopFirstPaint    median %7.0f ms  (runs %s)  ref_ms %.0f (bare web view, runs %s)  ratio %.2f"
          "  goal %d ms  (headless ready %.0f ms)"
          % (paint, ", ".join("%.0f" % r["paint_ms"] for r in desktop), bare_paint,
             ", ".join("%.0f" % b for b in bare), paint / bare_paint, FIRST_PAINT_GOAL_MS, ready))
    print("BM_DesktopHiddenPss     median %7.1f MiB  ref %.1f MiB (headless idle)  ratio %.2f  goal %d MiB"
          % (pss, ref_pss, pss / ref_pss, HIDDEN_PSS_GOAL_MIB))
    print("                        by process (last run): %s" % desktop[-1]["per_process"])
    print("BM_DesktopShowAgain     median %7.0f ms  (runs %s)  ref_ms %.0f (exec to first paint)  ratio %.2f"
          % (again, ", ".join("%.0f" % r["again_ms"] for r in desktop), paint, again / paint))
    print("BM_DesktopLoadingCpu    median %7.1f %% of a core (web process, %d s)  ref %.1f %% (hidden)  goal %.0f %%%s"
          % (shown_cpu, CPU_WINDOW_S, hidden_cpu, LOADING_CPU_GOAL,
             "" if all(r["loading"] for r in desktop) else "  (the view left loading in some run)"))


if __name__ == "__main__":
    main()
