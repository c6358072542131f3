#!/usr/bin/env python3
"""Starts the real desktop program under its own Xvfb and drives it through
the test control socket (TROVADEX_TEST_CONTROL).

usage: desktop_test.py PATH-TO-Trovadex SCENARIO ARTIFACT-DIR
scenarios: startup, second_start, foreign_origin, system_proxy, signal, browser,
first_frames, hidden_page, hidden_resume, plugins, plugin_facilities, dev_server
(signal and hidden_resume also need PX_STANDIN_CORE, the stand-in core's path;
hidden_resume PX_STANDIN_PANEL, PX_STANDIN_STORAGE and PX_SEAL too; dev_server
PX_FRONTEND_DIR, the front end's sources with their packages, and a program
built with PX_DEV_FRONTEND, in a network namespace of its own)
"""
import base64
import glob
import http.server
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import framebuffer  # noqa: E402
from ports import free_port  # noqa: E402
import control_socket  # noqa: E402

PROGRAM, SCENARIO, ARTIFACTS = sys.argv[1], sys.argv[2], sys.argv[3]
KEY = bytes.fromhex("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210")
HERE = os.path.dirname(os.path.abspath(__file__))
# Every wait below only ends a hang: the program runs under the sanitizers,
# often beside a whole test run that starts its browsers and builds at once.
HANG_LIMIT = 300
# The program's own limits on its peers, raised so that a loaded machine (the
# first minute of a full test run) cannot turn a stand-in that answers at
# once into one that timed out.
LOADED_MACHINE_LIMITS = {"core_check_timeout_ms": 120000, "core_ready_timeout_ms": 120000,
                         "probe_timeout_ms": 90000, "site_fetch_timeout_ms": 90000,
                         "connect_timeout_ms": 90000}


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


class World:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="px-desktop-e2e-")
        self.env = dict(os.environ)
        for name in ("TROVADEX_LOG", "LANG", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "run")):
            path = os.path.join(self.work, sub)
            os.makedirs(path, mode=0o700)
            self.env[var] = path
        # The desktop's proxy settings live in this world's own key file.
        self.env["GSETTINGS_BACKEND"] = "keyfile"
        self.control = os.path.join(self.work, "run", "control.sock")
        self.env["TROVADEX_TEST_CONTROL"] = self.control
        # The hidden window keeps its page unless a scenario asks otherwise:
        # the scenarios that hide it look at the same page afterwards.
        self.env["TROVADEX_HIDDEN_PAGE_RELEASE_S"] = "86400"
        # GTK and WebKit keep caches for the whole process; their leaks are not ours.
        # The toolkit comes with the desktop module (dlopen), so its thread-local
        # storage is dynamic, and the leak checker of GCC 12 crashes reading
        # that of this glibc: thread-local storage is not scanned here.
        self.env["LSAN_OPTIONS"] = "suppressions=%s/desktop_lsan.supp:print_suppressions=0:use_tls=0" % HERE
        self.env["UBSAN_OPTIONS"] = ":".join(filter(None, (
            self.env.get("UBSAN_OPTIONS"), "suppressions=%s/desktop_ubsan.supp" % HERE)))
        self.operator = os.path.join(self.work, "operator.json")
        with open(self.operator, "w") as f:
            json.dump(dict(LOADED_MACHINE_LIMITS, log_scramble_key=KEY.hex()), f)
        self.xvfb = None
        self.procs = []
        self.peers = []
        self.program = PROGRAM
        self.start_display()

    def start_display(self, *extra):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp", *extra],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.time() + 20
        while not number.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        if not number.strip():
            fail("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def restart_display(self, *extra):
        self.xvfb.kill()
        self.xvfb.wait()
        self.start_display(*extra)

    def command(self, *args):
        base = [self.program, "--operator-config", self.operator, *args]
        if shutil.which("dbus-run-session"):
            return ["dbus-run-session", "--", *base]
        return base

    def start(self, *args):
        out = open(os.path.join(self.work, "stdout-%d" % len(self.procs)), "w")
        err = open(os.path.join(self.work, "stderr-%d" % len(self.procs)), "w")
        # A process group of its own, so that the clean-up ends the program,
        # its web processes and the session bus of dbus-run-session together.
        proc = subprocess.Popen(self.command(*args), env=self.env, stdout=out, stderr=err,
                                start_new_session=True)
        self.procs.append(proc)
        return proc

    def stderr(self, index=0):
        with open(os.path.join(self.work, "stderr-%d" % index)) as f:
            return f.read()

    def ask(self, request, timeout=HANG_LIMIT):
        data = control_socket.exchange(self.control, request, timeout)
        if not data:
            # The program closed the control socket without an answer: it ended.
            code = self.procs[-1].poll() if self.procs else None
            fail("no answer to %s; the program %s:\n%s\n%s" % (
                request.get("op"), "ended with %s" % code if code is not None else "is still running",
                self.stderr(len(self.procs) - 1)[-3000:], "\n".join(self.log_messages()[-30:])))
        return json.loads(data.decode())

    def eval(self, script):
        reply = self.ask({"op": "eval", "script": script})
        if reply.get("error") == "timed out":
            # A script sent while the page navigates may never come back; a
            # wait_for asks again, anything else fails on the exception.
            raise TimeoutError("eval timed out (%s)" % script)
        if not reply.get("ok"):
            fail("eval failed: %s (%s)" % (reply, script))
        return reply.get("value")

    def wait_for(self, what, predicate, timeout=HANG_LIMIT):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = predicate()
                if last:
                    return last
            except (OSError, ValueError) as e:  # socket not there yet
                last = e
            if self.procs and self.procs[0].poll() is not None:
                fail("the program ended early (%s) while waiting for %s:\n%s"
                     % (self.procs[0].returncode, what, self.stderr()))
            time.sleep(0.1)
        stderr = self.stderr(len(self.procs) - 1)[-3000:] if self.procs else ""
        fail("timed out waiting for %s (last: %r); the program's output:\n%s\n%s%s" % (
            what, last, stderr, "\n".join(
                "%s %s %s" % (r.get("timestamp", ""), r.get("level", ""), r["fields"].get("message", ""))
                for r in self.log_records()[-30:]), self.standin_core_runs()))

    def wait_for_front_end(self):
        self.wait_for("the control socket", lambda: os.path.exists(self.control))
        self.wait_for("the front end to render", lambda: self.eval(
            "const r = document.getElementById('root');"
            "return document.readyState === 'complete' && r !== null && r.childElementCount > 0;"))

    def log_files(self):
        return sorted(glob.glob(os.path.join(self.env["XDG_CONFIG_HOME"], "com.core.Trovadex", "logs", "*.log")))

    def log_records(self, paths=None):
        records = []
        for path in self.log_files() if paths is None else paths:
            with open(path) as f:
                for line in f:
                    raw = base64.b64decode(line.strip())
                    plain = bytes(b ^ KEY[i % len(KEY)] for i, b in enumerate(raw))
                    records.append(json.loads(plain.decode()))
        return records

    def standin_core_runs(self):
        # When and how the stand-in core was run: a check or a start that
        # never came back shows here.
        state = self.env.get("STANDIN_CORE_STATE_DIR")
        path = os.path.join(state, "invocations.jsonl") if state else None
        if not path or not os.path.exists(path):
            return ""
        with open(path) as f:
            return "\nthe stand-in core's runs (%s):\n%s" % (time.strftime("%H:%M:%S"), f.read())

    def log_messages(self, paths=None):
        return [r["fields"].get("message", "") for r in self.log_records(paths)]

    def quit_through_tray(self, proc):
        self.ask({"op": "tray", "id": "quit"})
        try:
            code = proc.wait(timeout=HANG_LIMIT)
        except subprocess.TimeoutExpired:
            fail("the program did not exit after the tray's quit")
        if code != 0:
            fail("exit code %d after the tray's quit:\n%s" % (code, self.stderr()))

    def close(self):
        for proc in self.procs:
            # The whole group, even where its first process has ended: what
            # that process started may still run.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        for peer in self.peers:
            peer.kill()
            peer.wait()
        if self.xvfb:
            self.xvfb.kill()
            self.xvfb.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def png_colours(path):
    """The number of distinct colours of an 8-bit RGB(A) PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("the snapshot is not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = header[0], header[1], header[2], header[3]
    if depth != 8 or colour not in (2, 6):
        fail("unexpected PNG format %s" % (header,))
    bpp = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    colours = set()
    pos = 0
    for _ in range(height):
        kind = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        for x in range(0, stride, bpp * 4):  # every fourth pixel is plenty
            colours.add(bytes(line[x:x + 3]))
        prev = line
    return width, height, len(colours)


def invoke(world, cmd, args=None):
    return world.eval(
        "const r = await window.webkit.messageHandlers.trovadex.postMessage(%s); return r;"
        % json.dumps({"cmd": cmd, "args": args or {}}))


def in_order(messages, expected):
    at = 0
    for message in messages:
        if at < len(expected) and message == expected[at]:
            at += 1
    return at == len(expected)


def window_call(world, cmd):
    reply = invoke(world, "plugin:window|" + cmd, {"label": "main"})
    return json.loads(reply["body"]) if reply["ok"] else None


def scaled_size(world):
    """The window's size once the page's own start-up scaling has resized it:
    the front end's design size (1100x720) scaled to take at most 60% of the
    screen, within 0.5 to 1.25."""
    factor = window_call(world, "scale_factor") or 1
    screen = window_call(world, "current_monitor")["size"]
    share = max(1100 / (screen["width"] / factor), 720 / (screen["height"] / factor))
    scale = min(1.25, max(0.5, 0.6 / share if share > 0.6 else 1))
    want = {"width": math.floor(1100 * scale + 0.5), "height": math.floor(720 * scale + 0.5)}
    return world.wait_for("the window at the page's scale %s" % want,
                          lambda: window_call(world, "inner_size") == want and want)


def watch_events(world, *names):
    """Records in window.__seen every event the shell hands the main page,
    and listens to the names (the shell keeps events of a name that has
    kept ones until the page listens to it)."""
    world.eval(
        "window.__seen = []; const s = window.__TROVADEX_SHELL__; const d = s.dispatch.bind(s);"
        "s.dispatch = (e, p) => { window.__seen.push([e, p]); d(e, p); };"
        "for (const event of %s) await window.webkit.messageHandlers.trovadex.postMessage("
        "{cmd: 'plugin:event|listen', args: {event}}); return true;" % json.dumps(list(names)))


def scenario_startup(world):
    proc = world.start()
    world.wait_for_front_end()
    size = scaled_size(world)
    os.makedirs(ARTIFACTS, exist_ok=True)
    shot = os.path.join(ARTIFACTS, "desktop-main-window.png")

    def painted_snapshot():
        # The view may still be catching up with the resize or its first paint.
        reply = world.ask({"op": "snapshot", "path": shot})
        if not reply.get("ok"):
            fail("no snapshot: %s" % reply)
        width, height, colours = png_colours(shot)
        whole = (width, height) == (size["width"], size["height"])
        return (width, height, colours) if whole and colours >= 4 else None
    width, height, colours = world.wait_for("a painted snapshot of the whole window", painted_snapshot)
    if width < 200 or height < 200:
        fail("the snapshot is %dx%d, the window %s" % (width, height, size))

    # The page's calls reach the dispatcher and come back as the bridge encodes them.
    checks = [
        ("get_version", {}, {"ok": True, "body": '"1.0.0"'}),
        ("get_traffic_stats", {}, {"ok": True,
                                   "body": '{"upload":0,"download":0,"upload_speed":0,"download_speed":0}'}),
        ("GET_VERSION", {}, {"ok": False, "body": '"Command GET_VERSION not found"'}),
        ("select_proxy", {"group": "G"}, {"ok": False, "body": json.dumps(
            "invalid args `proxy` for command `select_proxy`: command select_proxy missing required key proxy")}),
        ("plugin:app|version", {}, {"ok": True, "body": '"0.2.2"'}),
        ("plugin:window|maximize", {}, {"ok": False, "body": '"Command plugin:window|maximize not allowed by ACL"'}),
        ("plugin:clipboard|write_text", {"text": "x"},
         {"ok": False, "body": '"Command plugin:clipboard|write_text not allowed by ACL"'}),
        # The program's own plugin answers through the same channel.
        ("plugin:vpn|waitForNetworkPermission", {}, {"ok": True, "body": '{"success":true}'}),
        ("plugin:vpn|startVpn", {}, {"ok": False, "body": '"E2002: VPN service only available on Android"'}),
        ("plugin:vpn|start_vpn", {}, {"ok": False, "body": '"Command plugin:vpn|start_vpn not allowed by ACL"'}),
    ]
    for cmd, args, expected in checks:
        got = invoke(world, cmd, args)
        if got != expected:
            fail("%s: expected %s, got %s" % (cmd, expected, got))
    scale = invoke(world, "plugin:window|scale_factor", {"label": "main"})
    if not scale["ok"] or json.loads(scale["body"]) != 1:
        fail("scale_factor: %s" % scale)
    monitor = invoke(world, "plugin:window|current_monitor", {"label": "main"})
    size = json.loads(monitor["body"])["size"] if monitor["ok"] else None
    if size != {"width": 1024, "height": 768}:
        fail("current_monitor: %s" % monitor)
    if not invoke(world, "plugin:window|set_size", {"label": "main", "value": {"Logical": {"width": 900, "height": 650}}})["ok"]:
        fail("set_size refused")
    # The window takes the size once the display server has answered the
    # request, and the state kept at exit is the size the window has then.
    world.wait_for("the window at the size set",
                   lambda: window_call(world, "inner_size") == {"width": 900, "height": 650})

    # The toolkit draws in the desktop's theme: the program's empty theme of
    # the start is gone once the page's process has started, and no process
    # of the engine inherited its name from the environment.
    menu = world.ask({"op": "state"}).get("toolkit_menu_background", "")
    if not re.fullmatch(r"#[0-9a-f]{6}ff", menu):
        fail("the toolkit's menus have no opaque background: %r" % menu)
    pages = web_processes(program_pid(world, proc))
    if not pages:
        fail("no web process below the program")
    for page in pages:
        with open("/proc/%d/environ" % page, "rb") as f:
            if any(v.startswith(b"GTK_THEME=") for v in f.read().split(b"\0")):
                fail("the web process inherited a theme name")

    # Files come from the embedded table with their types; other paths are not found.
    served = world.eval(
        "const a = await fetch('/app-icon.png'); const b = await fetch('/assets/missing-00000000.js');"
        "return [a.status, a.headers.get('content-type'), b.status];")
    if served != [200, "image/png", 404]:
        fail("asset serving: %s" % served)

    # The page cannot navigate the main window away from the front end.
    # Nothing marks a refusal the page never got as far as asking for, so this
    # can only miss a late navigation, never fail a sound program.
    world.eval("location.href = 'http://127.0.0.1:9/elsewhere'; return true;")
    time.sleep(0.5)
    uri = world.ask({"op": "state"})["uri"]
    if not uri.startswith("trovadex://app/"):
        fail("the main window left the front end: %s" % uri)

    world.quit_through_tray(proc)
    messages = world.log_messages()
    expected = [
        "Qelvolink starting...",
        "Global AppHandle initialized",
        "Initializing system tray...",
        "System tray initialized successfully",
        "Main window shown",
        "Deep link handler registered for pexoraapp:// scheme",
        "[NetworkMonitor] Stopped",
        "[NetworkMonitor] Started",
        "Network monitor started",
        "Tray: Quit requested",
        "Application exiting, cleaning up...",
        "Cleanup completed",
    ]
    if not in_order(messages, expected):
        fail("start-up and exit lines out of order:\n%s" % "\n".join(messages))
    # The GeoIP task runs beside the later steps; the build tree has the
    # database beside the program, as an installed program has.
    if not in_order(messages, ["Global AppHandle initialized", "GeoIP database initialized"]):
        fail("no GeoIP outcome after the application handle:\n%s" % "\n".join(messages))
    if "Logger initialized, log_dir: " not in world.stderr():
        fail("no logger line on standard error")
    entry = os.path.join(world.env["XDG_DATA_HOME"], "applications", "com.core.Trovadex-pexoraapp.desktop")
    with open(entry) as f:
        if "MimeType=x-scheme-handler/pexoraapp;" not in f.read():
            fail("the desktop entry does not handle the scheme")
    with open(os.path.join(world.env["XDG_CONFIG_HOME"], "mimeapps.list")) as f:
        if "x-scheme-handler/pexoraapp=com.core.Trovadex-pexoraapp.desktop" not in f.read():
            fail("the scheme is not registered in mimeapps.list")
    with open(os.path.join(world.env["XDG_CONFIG_HOME"], "com.core.Trovadex", ".window-state.json")) as f:
        state = json.load(f)["main"]
        if (state["width"], state["height"]) != (900, 650):
            fail("window state not kept: %s" % state)


def deep_link_imports(world):
    return [e[1] for e in world.eval("return window.__seen;") if e[0] == "deep-link-import"]


def scenario_second_start(world):
    # A link of the program's scheme needs no "//", at the first start as at a later one.
    proc = world.start("pexoraapp:import?url=https%3A%2F%2Fsub.test%2Ffirst&name=First")
    world.wait_for_front_end()
    watch_events(world, "deep-link-import", "window-visibility")
    first = '{"name":"First","url":"https://sub.test/first"}'
    world.wait_for("the first start's deep-link event", lambda: deep_link_imports(world) == [first])
    world.ask({"op": "close"})
    world.wait_for("the window to hide", lambda: not world.ask({"op": "state"})["visible"])
    presented = world.ask({"op": "state"})["presented"]

    link = "pexoraapp://import?url=https%3A%2F%2Fsub.test%2Fs%3Ftoken%3Dsecret777&name=My+Sub"
    second = world.start(link)
    try:
        code = second.wait(timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        fail("the second start did not end")
    if code != 0:
        fail("the second start ended with %d: %s" % (code, world.stderr(1)))
    world.wait_for("the window to come back", lambda: world.ask({"op": "state"})["visible"])
    if world.ask({"op": "state"})["presented"] <= presented:
        fail("the second start did not focus the main window")
    seen = world.wait_for("the deep-link event", lambda: deep_link_imports(world)[1:])
    if seen != ['{"name":"My Sub","url":"https://sub.test/s?token=secret777"}']:
        fail("deep-link-import payload: %s" % seen)
    plain = world.start("pexoraapp:import?url=https%3A%2F%2Fsub.test%2Fplain")
    if plain.wait(timeout=HANG_LIMIT) != 0:
        fail("the third start ended with %d: %s" % (plain.returncode, world.stderr(2)))
    seen = world.wait_for("the deep-link event without //", lambda: deep_link_imports(world)[2:])
    if seen != ['{"name":null,"url":"https://sub.test/plain"}']:
        fail("deep-link-import payload of the link without //: %s" % seen)
    visibility = [e[1] for e in world.eval("return window.__seen;") if e[0] == "window-visibility"]
    if '{"visible":false}' not in visibility:
        fail("closing did not report the window hidden: %s" % visibility)

    world.quit_through_tray(proc)
    messages = world.log_messages()
    if any("secret777" in m for m in messages):
        fail("the link's token reached the log")
    if not in_order(messages, ["Main window hidden to tray (linux)", "Received deep link: pexoraapp://import?url=***&name=***"]):
        fail("deep-link lines missing:\n%s" % "\n".join(messages))


class QuietPages(http.server.BaseHTTPRequestHandler):
    """A loopback page server that keeps out of the test's output."""

    def send_page(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ForeignPage(QuietPages):
    def do_GET(self):
        # It offers the event entry point the front end would, to see whether
        # the shell delivers anything to it.
        body = (b"<!doctype html><title>elsewhere</title><p>another origin</p><script>"
                b"window.__got = []; window.__TROVADEX_SHELL__ = { dispatch(e, p) { window.__got.push(e); } };"
                b"</script>")
        self.send_page(body)


def scenario_foreign_origin(world):
    server = http.server.HTTPServer(("127.0.0.1", 0), ForeignPage)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/page" % server.server_port
    proc = world.start()
    world.wait_for_front_end()
    world.ask({"op": "load", "url": url})
    world.wait_for("the foreign page", lambda: world.eval(
        "return location.href === %s && document.readyState === 'complete';" % json.dumps(url)))
    for cmd in ("get_version", "plugin:window|scale_factor"):
        got = world.eval(
            "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trovadex;"
            "if (!h) return 'no handler';"
            "return await h.postMessage(%s);" % json.dumps({"cmd": cmd, "args": {}}))
        if got != "no handler" and got != {"ok": False, "body": json.dumps("Command %s not allowed by ACL" % cmd)}:
            fail("a page of another origin got an answer to %s: %s" % (cmd, got))
    # Events go to the embedded front end only.
    world.ask({"op": "tray_click"})
    world.ask({"op": "state"})  # the event, if any, was queued before this answer
    time.sleep(0.3)  # and before the script below, so this is only extra room
    got = world.eval("return window.__got;")
    if got != []:
        fail("a page of another origin received events: %s" % got)
    world.quit_through_tray(proc)
    server.shutdown()


def gsettings(world, *args):
    out = subprocess.run(["gsettings", *args], env=world.env, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return out.stdout.strip()


def proxy_setting(world):
    return (gsettings(world, "get", "org.gnome.system.proxy", "mode"),
            gsettings(world, "get", "org.gnome.system.proxy.http", "host"),
            gsettings(world, "get", "org.gnome.system.proxy.http", "port"))


def scenario_system_proxy(world):
    # The program's own proxy is cleared at exit, after its guard stopped.
    proc = world.start()
    world.wait_for_front_end()
    reply = invoke(world, "enable_system_proxy")
    if reply != {"ok": True, "body": "null"}:
        fail("enable_system_proxy: %s" % reply)
    if proxy_setting(world) != ("'manual'", "'127.0.0.1'", "7890"):
        fail("the proxy was not written: %s\n%s" % (proxy_setting(world), "\n".join(world.log_messages()[-20:])))
    world.quit_through_tray(proc)
    if proxy_setting(world)[0] != "'none'":
        fail("the program's proxy outlived it: %s\n%s" % (proxy_setting(world), "\n".join(world.log_messages()[-30:])))
    expected = ["Application exiting, cleaning up...", "[ProxyGuard] Stopped", "Clearing system proxy",
                "System proxy cleared", "Cleanup completed"]
    if not in_order(world.log_messages(), expected):
        fail("exit lines out of order:\n%s" % "\n".join(world.log_messages()))

    # A proxy the user set stays as it is.
    gsettings(world, "set", "org.gnome.system.proxy.http", "host", "10.0.0.5")
    gsettings(world, "set", "org.gnome.system.proxy.http", "port", "3128")
    gsettings(world, "set", "org.gnome.system.proxy", "mode", "manual")
    world.procs.clear()  # the first run has ended; watch the second
    proc = world.start()
    world.wait_for_front_end()
    world.quit_through_tray(proc)
    if proxy_setting(world) != ("'manual'", "'10.0.0.5'", "3128"):
        fail("the user's own proxy was changed: %s" % (proxy_setting(world),))


def descendants(pid):
    """The processes below pid, nearest first."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop(0)
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                kids = [int(c) for c in f.read().split()]
        except OSError:
            continue
        found.extend(kids)
        todo.extend(kids)
    return found


def program_pid(world, proc):
    """The program's own pid: the test may start it under dbus-run-session.
    Looked for below the process the test started, since the other window
    tests run their programs at the same time."""
    def is_program(pid):
        try:
            return os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(world.program)
        except OSError:
            return False
    if is_program(proc.pid):
        return proc.pid
    pids = [p for p in descendants(proc.pid) if is_program(p)]
    if len(pids) != 1:
        fail("looked for one program process below %d, found %s" % (proc.pid, pids))
    return pids[0]


def beside_standin_core(world):
    """The program copied with the stand-in core beside it, where it looks
    for its core; the app's folder."""
    app = os.path.join(world.work, "app")
    os.makedirs(os.path.join(app, "resources"))
    shutil.copy(PROGRAM, os.path.join(app, "Trovadex"))
    # The window's module is looked for beside the executable.
    module = "trovadex-desktop.so"
    os.symlink(os.path.join(os.path.dirname(os.path.abspath(PROGRAM)), module), os.path.join(app, module))
    os.symlink(os.environ["PX_STANDIN_CORE"], os.path.join(app, "mihomo"))
    for name in ("geoip.metadb", "geosite.dat"):
        with open(os.path.join(app, "resources", name), "w") as f:
            f.write("stand-in %s\n" % name)
    world.program = os.path.join(app, "Trovadex")
    world.env["STANDIN_CORE_STATE_DIR"] = os.path.join(world.work, "standin")
    os.makedirs(world.env["STANDIN_CORE_STATE_DIR"])
    return app


def subscription_on_free_ports():
    """The fixture subscription with ports of its own."""
    with open(os.path.join(HERE, "..", "px-config", "fixtures", "sub.yaml")) as f:
        text = f.read()
    text = re.sub(r"^mixed-port:.*$", "mixed-port: %d" % free_port(), text, flags=re.M)
    return re.sub(r"^external-controller:.*$", "external-controller: 127.0.0.1:%d" % free_port(), text,
                  flags=re.M)


def scenario_signal(world):
    # SIGTERM with a running core and the system proxy set: the tray quit's
    # clean-up runs, the core goes, the proxy is cleared, the exit is 0.
    app = beside_standin_core(world)
    data = os.path.join(world.env["XDG_CONFIG_HOME"], "com.core.Trovadex")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "sub.yaml"), "w") as f:
        f.write(subscription_on_free_ports())

    proc = world.start()
    world.wait_for_front_end()
    patch = {"patch": {"proxy": {"mixed_port": free_port(), "controller_port": free_port()}}}
    for cmd, args in (("patch_settings", patch), ("start_core", None), ("enable_system_proxy", None)):
        reply = invoke(world, cmd, args)
        if not reply.get("ok"):
            fail("%s: %s" % (cmd, reply))
    if proxy_setting(world)[0] != "'manual'":
        fail("the proxy was not written: %s" % (proxy_setting(world),))
    cores = subprocess.run(["pgrep", "-f", "^%s -d" % os.path.join(app, "mihomo")], stdout=subprocess.PIPE,
                           text=True).stdout.split()
    if len(cores) != 1:
        fail("expected one core, found %s" % cores)

    os.kill(program_pid(world, proc), signal.SIGTERM)
    try:
        code = proc.wait(timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        fail("the program did not end after SIGTERM:\n%s" % "\n".join(world.log_messages()[-20:]))
    if code != 0:
        fail("exit code %d after SIGTERM:\n%s" % (code, world.stderr()))
    if os.path.exists("/proc/%s" % cores[0]):
        fail("the core outlived the program")
    if proxy_setting(world)[0] != "'none'":
        fail("the proxy outlived the program: %s\n%s" % (proxy_setting(world), "\n".join(world.log_messages()[-30:])))
    expected = ["Received SIGTERM, exiting", "Application exiting, cleaning up...", "[ProxyGuard] Stopped",
                "System proxy cleared", "Cleanup completed"]
    if not in_order(world.log_messages(), expected):
        fail("exit lines out of order:\n%s" % "\n".join(world.log_messages()[-30:]))


def web_processes(pid):
    """The web engine's page processes below pid."""
    found = []
    for kid in descendants(pid):
        try:
            with open("/proc/%d/comm" % kid) as f:
                if f.read().startswith("WebKitWebProces"):
                    found.append(kid)
        except OSError:
            pass
    return found


def scenario_hidden_page(world):
    # Hidden in the tray, the window lets its page go (the web process ends);
    # shown again, it loads the front end anew, which answers as before. Twice,
    # so a release after a reload works as the first one.
    world.env["TROVADEX_HIDDEN_PAGE_RELEASE_S"] = "0"
    proc = world.start()
    world.wait_for_front_end()
    # Below the process started (the program, or dbus-run-session above it).
    pid = proc.pid
    if not web_processes(pid):
        fail("no web process below the program")

    def front_end_rendered():
        # The page is being replaced: a script may find no page to run in.
        reply = world.ask({"op": "eval", "script":
                           "const r = document.getElementById('root');"
                           "return document.readyState === 'complete' && r !== null && r.childElementCount > 0"
                           " && window.__old_page !== true;"})
        return reply.get("ok") and reply.get("value")

    for round in (1, 2):
        world.eval("window.__old_page = true; return true;")
        world.ask({"op": "close"})
        world.wait_for("the hidden page to be released (round %d)" % round,
                       lambda: world.ask({"op": "state"})["page_released"])
        world.wait_for("the web process to end (round %d)" % round, lambda: not web_processes(pid))
        world.ask({"op": "tray", "id": "show_window"})
        world.wait_for("the window to show (round %d)" % round, lambda: world.ask({"op": "state"})["visible"])
        world.wait_for("the front end loaded anew (round %d)" % round, front_end_rendered)
        if world.ask({"op": "state"})["page_released"]:
            fail("the shown window still counts its page released")
        if not web_processes(pid):
            fail("no web process below the program after showing again")
        got = invoke(world, "get_version")
        if got != {"ok": True, "body": '"1.0.0"'}:
            fail("get_version after showing again: %s" % got)
        if not world.ask({"op": "state"})["uri"].startswith("trovadex://app/"):
            fail("the page shown again is not the front end: %s" % world.ask({"op": "state"})["uri"])

    # The program also ends cleanly while its page is released.
    world.ask({"op": "close"})
    world.wait_for("the hidden page to be released before quitting",
                   lambda: world.ask({"op": "state"})["page_released"])
    world.quit_through_tray(proc)
    messages = world.log_messages()
    released = [m for m in messages if m in ("Hidden window: page released",
                                             "Window shown: reloading the released page")]
    if released != ["Hidden window: page released", "Window shown: reloading the released page"] * 2 + [
            "Hidden window: page released"]:
        fail("release and reload lines: %s" % released)


def start_peer(world, name, args):
    """A stand-in peer; its first line ("listening ...") split in words."""
    out = os.path.join(world.work, name + ".out")
    peer = subprocess.Popen(args, stdout=open(out, "w"), stderr=subprocess.STDOUT)
    world.peers.append(peer)

    def first_line():
        with open(out) as f:
            line = f.readline()
        if peer.poll() is not None:
            fail("%s ended: %s" % (name, open(out).read()))
        return line.split() if line.endswith("\n") else None
    return world.wait_for("%s to listen" % name, first_line, timeout=60)


def start_account_world(world):
    """The stand-in panel with one account and the fixture subscription, and
    the object storage whose site document names it; the operator file that
    points discovery there. The panel's request log, the storage's log and
    the panel's address."""
    panel_dir = os.path.join(world.work, "panel")
    os.makedirs(panel_dir)
    subscription = os.path.join(world.work, "subscription.yaml")
    with open(subscription, "w") as f:
        f.write(subscription_on_free_ports())
    panel_url = start_peer(world, "panel", [
        os.environ["PX_STANDIN_PANEL"], "--state-dir", panel_dir, "--subscription", subscription,
        "--account", "user@panel.test:secret-pass"])[1]
    ca = os.path.join(world.work, "ca")
    subprocess.run(["bash", os.path.join(HERE, "..", "standins", "tls", "make_test_ca.sh"), ca],
                   stdout=subprocess.DEVNULL, check=True)
    storage_dir = os.path.join(world.work, "storage")
    os.makedirs(storage_dir)
    storage_log = os.path.join(world.work, "storage.log")
    storage_port = start_peer(world, "storage", [
        os.environ["PX_STANDIN_STORAGE"], "--root", storage_dir, "--tls", os.path.join(ca, "server.pem"),
        os.path.join(ca, "server.key"), "--log", storage_log])[1]
    site_key = "5a" * 32

    def seal(text):
        return subprocess.run([os.environ["PX_SEAL"], "seal", "--key", site_key], input=text.encode(),
                              stdout=subprocess.PIPE, check=True).stdout.decode().strip()
    with open(os.path.join(storage_dir, "site.txt"), "w") as f:
        f.write(seal(json.dumps({"domain": [panel_url]})))
    with open(world.operator, "w") as f:
        json.dump(dict(LOADED_MACHINE_LIMITS, site_document_key=site_key,
                       oss_link_list=seal(json.dumps(["https://127.0.0.1:%s/site.txt" % storage_port])),
                       extra_ca_file=os.path.join(ca, "ca.pem"), doh_resolvers=[], udp_resolvers=[],
                       log_scramble_key=KEY.hex()), f)
    return os.path.join(panel_dir, "requests.jsonl"), storage_log, panel_url


def lines_of(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


# Driving the front end as a user does: by its test ids, through the DOM.
PAGE_HELPERS = (
    "const byId = (id) => document.querySelector('[data-testid=\"' + id + '\"]');"
    "const fill = (id, value) => { const el = byId(id); if (!el) return false;"
    " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);"
    " el.dispatchEvent(new Event('input', {bubbles: true})); return true; };"
    "const click = (el) => { if (!el || el.disabled) return false; el.click(); return true; };")


def on_page(world, script):
    """The script's value, or None while the page is not there to run it."""
    reply = world.ask({"op": "eval", "script": PAGE_HELPERS + script})
    return reply.get("value") if reply.get("ok") else None


def page_view(world):
    """What the page shows: its view, the open panel, the connection card's
    state and title."""
    return on_page(world,
                   "const v = document.querySelector('[data-view]');"
                   "const panel = document.querySelector('section.overlay-panel');"
                   "const card = byId('connection-card');"
                   "const title = card && card.querySelector('.card-title');"
                   "return {view: v && v.getAttribute('data-view'),"
                   " panel: panel && panel.getAttribute('data-testid'),"
                   " connection: card && card.getAttribute('data-state'),"
                   " node: title && title.textContent};")


def painted_shot(world, path):
    # An opening panel fades in: the picture is of the panel once it is in.
    world.wait_for("the panels settled", lambda: on_page(
        world, "return [...document.querySelectorAll('section.overlay-panel')]"
               ".every((p) => getComputedStyle(p).opacity === '1');"))

    def painted():
        reply = world.ask({"op": "snapshot", "path": path})
        return reply.get("ok") and png_colours(path)[2] >= 8
    world.wait_for("a painted snapshot (%s)" % os.path.basename(path), painted)


def scenario_hidden_resume(world):
    # Hidden past its release delay the window lets its page go; a deep link
    # from a second start meanwhile is kept for the page, and the page loaded
    # anew comes back to the view the user left (signed in, the settings
    # panel, connected to the node chosen) without discovery or the
    # subscription's download again.
    requests, storage_log, panel_url = start_account_world(world)
    beside_standin_core(world)
    world.env["TROVADEX_HIDDEN_PAGE_RELEASE_S"] = "3"
    proc = world.start()
    world.wait_for_front_end()
    os.makedirs(ARTIFACTS, exist_ok=True)
    patch = {"patch": {"proxy": {"mixed_port": free_port(), "controller_port": free_port()}}}
    if not invoke(world, "patch_settings", patch).get("ok"):
        fail("patch_settings refused")
    on_page(world, "localStorage.setItem('Trovadex-language', 'en');"
                   "localStorage.setItem('important_notice_shown_1', String(Date.now())); return true;")

    world.wait_for("the sign-in form", lambda: on_page(world, "return fill('email', 'user@panel.test')"
                                                      " && click(byId('login-next'));"))
    world.wait_for("the password step", lambda: on_page(world, "return fill('password', 'secret-pass')"
                                                       " && click(byId('sign-in'));"))
    world.wait_for("the main screen", lambda: (page_view(world) or {}).get("view") == "app")
    # The panel's notice, where it shows over a fresh main screen.
    on_page(world, "const n = document.querySelector('.notice-dialog');"
                   "return click(n && n.querySelector('button'));")
    # A click on the country opens its nodes (and closes them again).
    world.wait_for("the node list", lambda: on_page(
        world, "const n = document.querySelector('[data-node=\"Japan 02\"] .node-connect');"
               "if (n) return click(n); const c = document.querySelector('[data-country=\"JP\"]');"
               "if (c && !c.classList.contains('open')) c.click(); return false;"))
    world.wait_for("the connection to Japan 02", lambda: page_view(world)["connection"] == "connected"
                   and page_view(world)["node"] == "Japan 02")
    # The card shows the connection once the core runs; the road ends with
    # the system proxy set.
    world.wait_for("the system proxy set", lambda: json.loads(
        invoke(world, "get_proxy_status")["body"])["systemProxyEnabled"])
    painted_shot(world, os.path.join(ARTIFACTS, "desktop-resume-connected.png"))
    world.wait_for("the settings panel", lambda: on_page(world, "return click(byId('nav-settings'));"))
    world.wait_for("the settings panel open", lambda: page_view(world)["panel"] == "panel-settings")
    before = page_view(world)
    painted_shot(world, os.path.join(ARTIFACTS, "desktop-resume-before.png"))

    def first_start_work(lines):
        return [line for line in lines if json.loads(line)["path"] in (
            "/api/v1/guest/comm/config", "/api/v1/client/subscribe")]
    # The first start did that work: what is looked for below is not missing
    # for want of a start that asks.
    if not lines_of(storage_log) or len(first_start_work(lines_of(requests))) < 2:
        fail("the first start did not discover and download: %s %s" % (
            lines_of(storage_log), first_start_work(lines_of(requests))))
    fetched, asked = len(lines_of(storage_log)), len(lines_of(requests))

    world.eval("window.__old_page = true; return true;")
    world.ask({"op": "close"})
    world.wait_for("the hidden page to be released", lambda: world.ask({"op": "state"})["page_released"])

    link = "pexoraapp://import?url=https%3A%2F%2Fsub.test%2Fs%3Ftoken%3Dsecret777&name=My+Sub"
    second = world.start(link)
    try:
        code = second.wait(timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        fail("the second start did not end")
    if code != 0:
        fail("the second start ended with %d: %s" % (code, world.stderr(1)))
    world.wait_for("the window to come back", lambda: world.ask({"op": "state"})["visible"])
    world.wait_for("the page loaded anew", lambda: on_page(
        world, "return window.__old_page !== true && document.readyState === 'complete';"))
    world.wait_for("the view left before hiding (%s)" % before, lambda: page_view(world) == before)

    # The link waits for a listener of its name.
    watch_events(world, "deep-link-import")
    seen = world.wait_for("the deep-link event", lambda: [
        e for e in world.eval("return window.__seen;") if e[0] == "deep-link-import"])
    if [e[1] for e in seen] != ['{"name":"My Sub","url":"https://sub.test/s?token=secret777"}']:
        fail("deep-link-import: %s" % seen)

    # What the start flow would have asked for has had time to be asked.
    time.sleep(5)
    if page_view(world) != before:
        fail("the view changed after the reload: %s, before %s" % (page_view(world), before))
    painted_shot(world, os.path.join(ARTIFACTS, "desktop-resume-after.png"))
    # Under the panel, the connection as it was.
    on_page(world, "return click(byId('nav-settings'));")
    world.wait_for("the panel closed", lambda: page_view(world) == dict(before, panel=None))
    painted_shot(world, os.path.join(ARTIFACTS, "desktop-resume-after-connected.png"))
    if len(lines_of(storage_log)) != fetched:
        fail("the reloaded page fetched the site document: %s" % lines_of(storage_log)[fetched:])
    again = first_start_work(lines_of(requests)[asked:])
    if again:
        fail("the reloaded page asked the panel for the first start's work: %s" % again)
    paid_while_released(world, requests, panel_url)
    world.quit_through_tray(proc)
    messages = world.log_messages()
    # The second start shows the window (the page starts loading anew), then
    # hands over the link: no page runs to take it.
    if not in_order(messages, ["Hidden window: page released", "Window shown: reloading the released page",
                               "Received deep link: pexoraapp://import?url=***&name=***"]):
        fail("release, link and reload lines:\n%s" % "\n".join(messages))


def paid_while_released(world, requests, panel_url):
    # An order waiting for its QR payment when the window hides is paid while
    # no page runs; the page loaded when the window shows polls it again, says
    # it is paid and reads the user and the subscription anew.
    world.wait_for("the settings panel", lambda: on_page(world, "return click(byId('nav-settings'));"))
    world.wait_for("the account without a plan", lambda: on_page(
        world, "const p = byId('account-plan'); return p && p.textContent;") == "Free")
    world.wait_for("the shop", lambda: on_page(world, "return click(byId('service-shop'));"))
    world.wait_for("the plan chosen", lambda: on_page(world, "return click(byId('plan-1'));"))
    world.wait_for("the order made", lambda: on_page(world, "return click(byId('buy-now'));"))
    world.wait_for("the QR method chosen", lambda: on_page(
        world, "const m = byId('method-2'); if (m && !m.classList.contains('active')) click(m);"
               " return m !== null && m.classList.contains('active');"))
    world.wait_for("the payment confirmed", lambda: on_page(world, "return click(byId('confirm-payment'));"))
    world.wait_for("the payment's code", lambda: on_page(world, "return byId('payment-qr') !== null;"))
    trade_no = on_page(world, "return byId('order-no').textContent;")
    painted_shot(world, os.path.join(ARTIFACTS, "desktop-resume-qr.png"))

    world.eval("window.__old_page = true; return true;")
    world.ask({"op": "close"})
    world.wait_for("the hidden page to be released again", lambda: world.ask({"op": "state"})["page_released"])
    asked = len(lines_of(requests))
    # the payment provider tells the panel, with no page there to see it
    request = urllib.request.Request(panel_url + "/api/v1/guest/payment/notify/standin/p1", method="POST",
                                     data=json.dumps({"trade_no": trade_no}).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as answer:
        if answer.status != 200:
            fail("the panel did not take the payment: %s" % answer.status)
    world.ask({"op": "tray", "id": "show_window"})
    world.wait_for("the page loaded anew after the payment", lambda: on_page(
        world, "return window.__old_page !== true && document.readyState === 'complete';"))
    world.wait_for("the payment's success", lambda: on_page(
        world, "return [...document.querySelectorAll('[data-testid=\"toast\"]')]"
               ".some((t) => t.textContent.includes(%s));" % json.dumps("Order %s paid" % trade_no)))
    # the page came back to the shop; the settings name the plan
    world.wait_for("the panel left before hiding", lambda: page_view(world)["panel"] == "panel-shop")
    world.wait_for("the settings panel after the payment", lambda: on_page(world, "return click(byId('nav-settings'));"))
    world.wait_for("the new plan named", lambda: on_page(
        world, "return byId('account-plan').textContent;") == "Basic")
    painted_shot(world, os.path.join(ARTIFACTS, "desktop-resume-paid.png"))
    # the poll asked for the order, then the user and the subscription followed
    paths = [json.loads(line)["path"] for line in lines_of(requests)[asked:]]
    if not in_order(paths, ["/api/v1/user/order/detail", "/api/v1/user/info"]) \
            or "/api/v1/client/subscribe" not in paths:
        fail("after the payment the page asked the panel for: %s" % paths)


def scenario_plugins(world):
    # The plugin commands the page's capability grants are served by the
    # shell within their scopes: the file system within the download folder,
    # the opener for its address schemes, dialogs answered by the user, tray
    # icons of the page's own, events, and the process's restart.
    downloads = os.path.join(world.env["HOME"], "Downloads")
    os.makedirs(os.path.join(downloads, "deeper"))
    with open(os.path.join(world.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    proc = world.start()
    world.wait_for_front_end()

    def call(cmd, args=None):
        reply = invoke(world, "plugin:" + cmd, args)
        return reply["ok"], json.loads(reply["body"])
    note = os.path.join(downloads, "note.txt")
    checks = [
        ("path|resolve_directory", {"directory": 7}, (True, downloads)),
        ("fs|write_text_file", {"path": "note.txt", "data": "hello", "options": {"baseDir": 7}}, (True, None)),
        ("fs|read_text_file", {"path": note}, (True, "hello")),
        ("fs|exists", {"path": "deeper", "options": {"baseDir": 7}}, (True, True)),
        ("fs|read_text_file", {"path": "/etc/hostname"}, (False, "forbidden path: /etc/hostname")),
        ("fs|write_text_file", {"path": "deeper/x.txt", "data": "x", "options": {"baseDir": 7}},
         (False, "forbidden path: deeper/x.txt")),
        ("fs|read_dir", {"path": downloads + "/../.."}, (False, "forbidden path: %s/../.." % downloads)),
        ("opener|open_url", {"url": "file:///etc/passwd"}, (False, "Not allowed to open url file:///etc/passwd")),
        ("opener|reveal_item_in_dir", {"path": "relative/file"},
         (False, "the path relative/file is not absolute")),
        ("app|bundle_type", {}, (True, None)),
        ("notification|is_permission_granted", {}, (True, True)),
        ("tray|new", {"options": {"id": "extra", "tooltip": "Extra tip"}}, None),
    ]
    for cmd, args, expected in checks:
        got = call(cmd, args)
        if expected is not None and got != expected:
            fail("%s %s: expected %s, got %s" % (cmd, args, expected, got))
    ok, version = call("app|shell_version")
    if not ok or not re.fullmatch(r"\d+\.\d+\.\d+", version):
        fail("shell_version: %s %s" % (ok, version))
    with open(note) as f:
        if f.read() != "hello":
            fail("the written file differs")
    if os.path.exists(os.path.join(downloads, "deeper", "x.txt")):
        fail("a file was written outside the scope")

    # The page's own tray icon, by its resource id.
    if world.ask({"op": "tray_state", "id": "extra"}) != {"ok": True, "exists": True, "visible": True,
                                                          "tooltip": "Extra tip", "title": ""}:
        fail("the page's tray icon: %s" % world.ask({"op": "tray_state", "id": "extra"}))
    ok, rid = call("tray|get_by_id", {"id": "extra"})
    if call("tray|set_tooltip", {"rid": rid, "tooltip": "Changed"}) != (True, None) or \
            world.ask({"op": "tray_state", "id": "extra"})["tooltip"] != "Changed":
        fail("set_tooltip: %s" % world.ask({"op": "tray_state", "id": "extra"}))
    if call("tray|remove_by_id", {"id": "extra"}) != (True, None) or \
            world.ask({"op": "tray_state", "id": "extra"})["exists"]:
        fail("the page's tray icon was not removed")
    if not world.ask({"op": "tray_state", "id": "main"})["exists"]:
        fail("the program's own tray icon went with the page's")

    # Events the page emits come back to its listeners.
    watch_events(world, "page-note")
    call("event|emit", {"event": "page-note", "payload": {"n": 1}})
    world.wait_for("the page's own event", lambda: ["page-note", '{"n":1}'] in world.eval("return window.__seen;"))

    # Dialogs answer when the user does.
    def ask_later(cmd, args):
        world.eval("window.__answer = undefined; window.webkit.messageHandlers.trovadex.postMessage(%s)"
                   ".then((r) => { window.__answer = r; }); return true;"
                   % json.dumps({"cmd": "plugin:" + cmd, "args": args}))

    def answer():
        got = world.eval("return window.__answer === undefined ? null : window.__answer;")
        return got and (got["ok"], json.loads(got["body"]))
    ask_later("dialog|ask", {"title": "Question", "message": "Go on?", "kind": "warning"})
    dialog = world.wait_for("the question", lambda: world.ask({"op": "state"})["dialog"])
    if dialog != {"title": "Question", "file_chooser": False, "text": "Go on?"}:
        fail("the question's dialog: %s" % dialog)
    world.ask({"op": "dialog", "response": "accept"})
    if world.wait_for("the answer", answer) != (True, True):
        fail("ask: %s" % (answer(),))
    ask_later("dialog|open", {"options": {"title": "Pick a file", "defaultPath": downloads}})
    dialog = world.wait_for("the file dialog", lambda: world.ask({"op": "state"})["dialog"])
    if dialog["title"] != "Pick a file" or not dialog["file_chooser"]:
        fail("the file dialog: %s" % dialog)
    world.ask({"op": "dialog", "response": "accept", "path": note})
    if world.wait_for("the chosen file", answer) != (True, note):
        fail("open: %s" % (answer(),))
    ask_later("dialog|open", {"options": {"title": "Cancelled"}})
    world.wait_for("the second file dialog", lambda: world.ask({"op": "state"})["dialog"])
    world.ask({"op": "dialog", "response": "cancel"})
    if world.wait_for("the cancelled dialog's answer", answer) != (True, None):
        fail("a cancelled open: %s" % (answer(),))

    # A restart ends the program as the tray's quit does and starts it again
    # in the same process. The start clears the day's log file: a second name
    # for it keeps what the run before wrote.
    pid = program_pid(world, proc)
    [log] = world.log_files()
    before = os.path.join(world.work, "before-restart.log")
    os.link(log, before)
    # The page goes with the restart, so the answer to the script that asks
    # for it may be lost, time out or never come: the restart below shows
    # whether the call was made.
    try:
        control_socket.exchange(world.control, {"op": "eval", "script":
                                "window.webkit.messageHandlers.trovadex.postMessage("
                                "{cmd: 'plugin:process|restart', args: {}}); return true;"}, HANG_LIMIT)
    except OSError:
        pass
    world.wait_for("the program started again", lambda: world.log_files() and not os.path.samefile(
        world.log_files()[0], before) and "Qelvolink starting..." in world.log_messages())

    def front_end_again():
        # The control socket comes and goes with the program in between.
        data = control_socket.exchange(world.control, {"op": "eval", "script":
                                       "const r = document.getElementById('root');"
                                       "return r !== null && r.childElementCount > 0;"}, 30)
        return data and json.loads(data.decode()).get("value")
    world.wait_for("the front end of the program started again", front_end_again)
    if program_pid(world, proc) != pid:
        fail("the program started again in another process")
    if not in_order(world.log_messages([before]), ["Application exiting, cleaning up...", "Cleanup completed",
                                                   "Application restarting"]):
        fail("no clean-up before the restart:\n%s" % "\n".join(world.log_messages([before])))
    world.quit_through_tray(proc)


def scenario_plugin_facilities(world):
    # The window, image and menu commands answer from the real display: its
    # monitor, a picture decoded from the download folder, a popup menu and
    # the window's menu bar, whose chosen entries reach the page. The whole
    # screen is kept in a file, so that the pictures show the menus too.
    fbdir = os.path.join(world.work, "fb")
    os.makedirs(fbdir)
    world.restart_display("-fbdir", fbdir)
    downloads = os.path.join(world.env["HOME"], "Downloads")
    os.makedirs(downloads)
    with open(os.path.join(world.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    with open(os.path.join(downloads, "badge.png"), "wb") as f:
        f.write(framebuffer._png(5, 3, [bytes([200, 30, 30] * 5)] * 3))
    proc = world.start()
    world.wait_for_front_end()
    os.makedirs(ARTIFACTS, exist_ok=True)

    def call(cmd, args=None):
        reply = invoke(world, "plugin:" + cmd, args)
        body = json.loads(reply["body"])
        if not reply["ok"]:
            fail("%s %s: %s" % (cmd, args, body))
        return body

    def screen(name):
        path = os.path.join(ARTIFACTS, name)
        framebuffer.write_png(path, framebuffer.read_frame(os.path.join(fbdir, "Xvfb_screen0")))
        return path

    # The display's one monitor, 1024 by 768 at scale 1.
    monitors = call("window|available_monitors")
    if len(monitors) != 1 or monitors[0]["size"] != {"width": 1024, "height": 768} or \
            monitors[0]["position"] != {"x": 0, "y": 0} or monitors[0]["scaleFactor"] != 1 or \
            monitors[0]["workArea"]["size"]["width"] > 1024:
        fail("available_monitors: %s" % monitors)
    if call("window|monitor_from_point", {"x": 1000, "y": 700}) != monitors[0] or \
            call("window|monitor_from_point", {"x": 1024, "y": 10}) is not None:
        fail("monitor_from_point")
    cursor = call("window|cursor_position")
    if not (0 <= cursor["x"] <= 1024 and 0 <= cursor["y"] <= 768):
        fail("cursor_position: %s" % cursor)
    facts = {k: call("window|" + k, {"label": "main"}) for k in (
        "is_always_on_top", "is_closable", "is_enabled", "is_fullscreen", "is_resizable", "theme")}
    if facts != {"is_always_on_top": False, "is_closable": True, "is_enabled": True,
                 "is_fullscreen": False, "is_resizable": True, "theme": "light"}:
        fail("the window's facts: %s" % facts)
    gsettings(world, "set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark")
    world.wait_for("the dark colour scheme", lambda: call("window|theme") == "dark")
    if call("window|get_all_windows") != ["main"] or \
            call("webview|get_all_webviews") != [{"windowLabel": "main", "label": "main"}]:
        fail("the windows and their web views")

    # A picture from the download folder, and one from its bytes.
    rid = call("image|from_path", {"path": os.path.join(downloads, "badge.png")})
    if call("image|size", {"rid": rid}) != {"width": 5, "height": 3} or \
            call("image|rgba", {"rid": rid})[:4] != [200, 30, 30, 255]:
        fail("the picture read from its file")
    with open(os.path.join(downloads, "badge.png"), "rb") as f:
        again = call("image|from_bytes", {"bytes": list(f.read())})
    if call("image|size", {"rid": again}) != {"width": 5, "height": 3}:
        fail("the picture from its bytes")

    # A popup at a point of the window; its entries' choices reach the page.
    watch_events(world, "menu-event")
    menu = call("menu|new", {"kind": "Menu", "handler": "__CHANNEL__:1", "options": {"items": [
        {"id": "connect", "text": "&Connect", "accelerator": "CmdOrCtrl+K"},
        {"item": "Separator"},
        {"id": "auto", "text": "Auto select", "checked": False},
        {"id": "badge", "text": "With a badge", "icon": rid},
        {"text": "More", "items": [{"id": "deep", "text": "Deep"}]},
        {"item": "Quit"}]}})
    call("menu|popup", {"rid": menu[0], "kind": "Menu", "window": None,
                        "at": {"Logical": {"x": 40, "y": 60}}})
    shown = world.wait_for("the popup menu", lambda: world.ask({"op": "menu"})["popup"])
    if [e.get("text") for e in shown] != ["Connect", None, "Auto select", "With a badge", "More"] or \
            shown[2].get("checked") is not False or shown[4]["items"][0]["text"] != "Deep":
        fail("the popup's entries: %s" % shown)
    popup_shot = screen("desktop-menu-popup.png")
    world.ask({"op": "menu", "activate": ["Connect"]})
    world.wait_for("the chosen entry's event",
                   lambda: ["menu-event", '{"id":"connect"}'] in world.eval("return window.__seen;"))
    world.wait_for("the popup closed", lambda: world.ask({"op": "menu"})["popup"] is None)
    call("menu|popup", {"rid": menu[0], "kind": "Menu"})
    world.wait_for("the popup at the pointer", lambda: world.ask({"op": "menu"})["popup"])
    world.ask({"op": "menu", "activate": ["Auto select"]})
    world.wait_for("the check entry's event",
                   lambda: ["menu-event", '{"id":"auto"}'] in world.eval("return window.__seen;"))
    auto = call("menu|get", {"rid": menu[0], "kind": "Menu", "id": "auto"})
    if call("menu|is_checked", {"rid": auto[0]}) is not True:
        fail("the check entry was not checked by its choice")

    # The window's menu bar above the page, which moves down under it.
    before = call("webview|webview_position", {"label": "main"})
    bar = call("menu|new", {"kind": "Menu", "options": {"items": [
        {"text": "&File", "items": [{"id": "open", "text": "&Open", "accelerator": "CmdOrCtrl+O"}]}]}})
    if call("menu|set_as_window_menu", {"rid": bar[0], "window": None}) is not None:
        fail("a first window menu has no predecessor")
    entries = world.wait_for("the menu bar", lambda: world.ask({"op": "menu"})["bar"])
    if [e["text"] for e in entries] != ["File"]:
        fail("the bar's entries: %s" % entries)
    world.wait_for("the page under the bar",
                   lambda: call("webview|webview_position", {"label": "main"})["y"] > before["y"])
    size = call("webview|webview_size", {"label": "main"})
    if size["width"] <= 0 or size["height"] <= 0:
        fail("webview_size: %s" % size)
    bar_shot = screen("desktop-window-menu.png")
    world.ask({"op": "menu", "bar": True, "activate": ["File", "Open"]})
    world.wait_for("the bar entry's event",
                   lambda: ["menu-event", '{"id":"open"}'] in world.eval("return window.__seen;"))
    # The page goes on working under the bar.
    if call("app|version") != "0.2.2":
        fail("the page's calls after the bar came")
    for shot in (popup_shot, bar_shot):
        width, height, colours = png_colours(shot)
        if (width, height) != (1024, 768) or colours < 8:
            fail("the screen picture %s is %dx%d with %d colours" % (shot, width, height, colours))
    world.quit_through_tray(proc)


class BrowserPages(QuietPages):
    """The pages the in-app browser is sent to: two pages that keep site
    data, and a redirect to the second."""

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/two")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path not in ("/one", "/two"):
            self.send_error(404)
            return
        name = path[1:]
        colour = "#2f6fdf" if name == "one" else "#df6f2f"
        body = ("<!doctype html><title>%s</title>"
                "<body style='margin:0;background:%s;color:#fff;font:32px sans-serif'>"
                "<h1 style='margin:40px'>Page %s</h1><p style='margin:40px;background:#fff;color:#000'>in-app browser</p>"
                "<script>localStorage.setItem('kept', '%s'); sessionStorage.setItem('s', '1');"
                "document.cookie = 'visit=%s; path=/';</script>" % (name, colour, name, name, name)).encode()
        self.send_page(body)


def scenario_browser(world):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BrowserPages)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_port
    proc = world.start()
    world.wait_for_front_end()

    def command(cmd, args=None):
        reply = invoke(world, cmd, args)
        body = json.loads(reply["body"])
        return reply["ok"], body

    def page(label, script):
        reply = world.ask({"op": "eval", "label": label, "script": script})
        if reply.get("error") == "timed out":
            raise TimeoutError("eval timed out (%s)" % script)
        if not reply.get("ok"):
            raise ValueError("eval in the browser failed: %s" % reply)
        return reply.get("value")

    def at(label, url):
        state = world.ask({"op": "state", "label": label})
        loaded = state.get("uri") == url and page(label, "return document.readyState;") == "complete"
        return state if loaded else None

    one = base + "/one?token=secret55"
    ok, label = command("open_browser", {"url": one})
    if not ok or not label.startswith("isolated_browser_"):
        fail("open_browser: %s %s" % (ok, label))
    state = world.wait_for("page one in the browser window", lambda: at(label, one))
    if state["title"] != "Qelvolink Proxy Browser" or (state["width"], state["height"]) != (420, 650):
        fail("the browser window was not made from the configuration: %s" % state)
    if command("get_browser_status") != (True, "open"):
        fail("status after open: %s" % (command("get_browser_status"),))
    # Both windows carry the application's small icon.
    if state["icon"] != [16, 16] or world.ask({"op": "state"})["icon"] != [16, 16]:
        fail("window icons: browser %s, main %s" % (state["icon"], world.ask({"op": "state"})["icon"]))

    # The browser window's focus reaches the main window's page as the main
    # window's own does.
    world.ask({"op": "focus"})
    world.wait_for("the main window focused", lambda: world.ask({"op": "state"})["focused"])
    watch_events(world, "window-visibility")
    # What was kept for the page before it listened has come with the listen.
    world.eval("window.__seen = []; return true;")
    world.ask({"op": "focus", "label": label})
    world.wait_for("the browser window focused", lambda: world.ask({"op": "state", "label": label})["focused"])
    world.wait_for("window-visibility from the browser window's focus", lambda: [
        e for e in world.eval("return window.__seen;") if e == ["window-visibility", '{"visible":true}']],
        timeout=60)

    # The page has no way to the program's commands.
    got = page(label,
               "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.trovadex;"
               "if (!h) return 'no handler';"
               "return await Promise.race([h.postMessage({cmd: 'get_version', args: {}}),"
               " new Promise((r) => setTimeout(() => r('no answer'), 3000))]);")
    if got != "no handler":
        fail("the browser's page reached the program: %s" % got)

    os.makedirs(ARTIFACTS, exist_ok=True)
    shot = os.path.join(ARTIFACTS, "desktop-browser-window.png")

    def painted():
        reply = world.ask({"op": "snapshot", "label": label, "path": shot})
        if not reply.get("ok"):
            return None
        width, height, colours = png_colours(shot)
        return (width, height) if colours >= 3 and width >= 360 else None
    world.wait_for("a painted snapshot of the browser window", painted)

    two = base + "/two"
    if command("browser_navigate", {"url": two}) != (True, None):
        fail("browser_navigate refused")
    world.wait_for("page two", lambda: at(label, two))
    if command("browser_get_url") != (True, two):
        fail("browser_get_url after navigating: %s" % (command("browser_get_url"),))
    if command("browser_go_back") != (True, None):
        fail("browser_go_back refused")
    world.wait_for("page one again", lambda: at(label, one))

    if command("browser_execute_script", {"script": "document.title = 'scripted';"}) != (True, None):
        fail("browser_execute_script refused")
    world.wait_for("the script's effect", lambda: page(label, "return document.title;") == "scripted")
    # A script that throws in the page is still handed over: the call answers
    # null, what ran before the throw stays done, and the page takes the next.
    got = command("browser_execute_script", {"script": "document.title = 'thrown'; throw new Error('x');"})
    if got != (True, None):
        fail("browser_execute_script with a throwing script: %s" % (got,))
    world.wait_for("the throwing script's effect", lambda: page(label, "return document.title;") == "thrown")
    if command("browser_execute_script", {"script": "document.title = 'after';"}) != (True, None):
        fail("browser_execute_script after a throwing script refused")
    world.wait_for("the next script's effect", lambda: page(label, "return document.title;") == "after")

    # Clearing site data empties the page's storage and its cookies.
    # Both pages of the origin wrote them; the one restored by going back may
    # not have run its script again.
    kept = page(label, "return [localStorage.getItem('kept'), sessionStorage.getItem('s'), document.cookie];")
    if kept[0] not in ("one", "two") or kept[1] != "1" or kept[2] != "visit=" + kept[0]:
        fail("the page kept no data to clear: %s" % kept)
    ok, result = command("clear_browser_session")
    if not ok or result["success"] is not True or result["cleaned_types"] != ["All"]:
        fail("clear_browser_session: %s" % result)
    world.wait_for("the site data cleared", lambda: page(
        label, "return localStorage.length === 0 && sessionStorage.length === 0 && document.cookie === '';"))

    # A redirect ends at the address the page is at.
    command("browser_navigate", {"url": base + "/redirect"})
    world.wait_for("the redirected page", lambda: at(label, two))
    if command("browser_get_url") != (True, two):
        fail("browser_get_url after a redirect: %s" % (command("browser_get_url"),))

    if command("close_browser") != (True, None):
        fail("close_browser refused")
    world.wait_for("the browser window to close",
                   lambda: world.ask({"op": "state", "label": label})["exists"] is False)
    if command("get_browser_status") != (True, "idle"):
        fail("status after close: %s" % (command("get_browser_status"),))

    # Closed by hand: reported open until the next open makes a new window.
    ok, again = command("open_browser", {"url": one})
    world.wait_for("the second window", lambda: at(again, one))
    world.ask({"op": "close", "label": again})
    world.wait_for("the window closed by hand",
                   lambda: world.ask({"op": "state", "label": again})["exists"] is False)
    if command("is_browser_open") != (True, True):
        fail("a window closed by hand is no longer reported open")
    ok, body = command("browser_go_back")
    if ok or "Browser window not found" not in json.loads(body)["message"]:
        fail("browser_go_back on a closed window: %s %s" % (ok, body))
    ok, third = command("open_browser")
    if not ok or third == again:
        fail("open after a close by hand: %s %s" % (ok, third))
    world.wait_for("the blank window", lambda: world.ask({"op": "state", "label": third}).get("exists"))

    world.quit_through_tray(proc)
    server.shutdown()
    messages = world.log_messages()
    if any("secret55" in m for m in messages):
        fail("the page address's token reached the log")
    expected = ["Opening isolated browser, url: Some(\"%s/one?token=***\")" % base,
                "Isolated browser window created: %s" % label,
                "Browser navigating to: %s" % two,
                "Closing isolated browser",
                "Isolated browser window closed: %s" % label,
                "Non-main window closing: %s" % again,
                "Browser window was closed externally, resetting state"]
    if not in_order(messages, expected):
        fail("browser lines out of order:\n%s" % "\n".join(messages))
    # The close asked for by the command passes the window's handler too.
    if "Non-main window closing: %s" % label not in messages:
        fail("no closing line for the window closed by the command:\n%s" % "\n".join(messages))


class ScreenSampler(threading.Thread):
    """Reads the display's framebuffer file over and over from before the
    program starts, keeping every frame that differs from the one before."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.frames, self.reads = path, [], 0
        self.halt = threading.Event()
        self.error = None

    def run(self):
        last = None
        start = time.time()
        try:
            while not self.halt.is_set():
                frame = framebuffer.read_frame(self.path, time.time() - start)
                self.reads += 1
                digest = frame.digest()
                if digest != last:
                    self.frames.append(frame)
                    last = digest
                time.sleep(0.002)
        except Exception as e:  # reported by the test, not lost in the thread
            self.error = e


def near(colour, want, slack=6):
    return all(abs(a - b) <= slack for a, b in zip(colour, want))


def sample_start(world, root):
    """Starts the program on a fresh display whose root window is black or
    white and samples the screen until the front end has rendered and a
    few more reads were made; returns the program and the distinct frames."""
    fbdir = os.path.join(world.work, "fb-" + root)
    os.makedirs(fbdir, exist_ok=True)
    world.restart_display("-fbdir", fbdir, "-br" if root == "black" else "-wr")
    sampler = ScreenSampler(os.path.join(fbdir, "Xvfb_screen0"))
    sampler.start()
    world.wait_for("the first read of the screen", lambda: sampler.reads > 0 or sampler.error)
    proc = world.start()
    world.wait_for_front_end()
    enough = sampler.reads + 40
    world.wait_for("screen reads past the first page frames", lambda: sampler.reads >= enough or sampler.error)
    sampler.halt.set()
    sampler.join()
    if sampler.error:
        fail("reading the framebuffer: %r" % sampler.error)
    return proc, sampler.frames


def check_frames(frames, background, forbidden, what, sheet):
    """Every frame: the pixels the forbidden test picks (the other kind of
    brightness than the theme's, the root window's colour excluded) stay
    below 2 % of the screen; at least one frame shows the window in the
    theme's background."""
    os.makedirs(ARTIFACTS, exist_ok=True)
    keep = frames if len(frames) <= 16 else [frames[i * (len(frames) - 1) // 15] for i in range(16)]
    framebuffer.write_contact_sheet(os.path.join(ARTIFACTS, sheet), keep)
    shown = False
    for n, frame in enumerate(frames):
        samples = list(frame.grid(4))
        bad = sum(1 for _, _, c in samples if forbidden(c))
        theme = sum(1 for _, _, c in samples if near(c, background))
        if bad > len(samples) // 50:
            framebuffer.write_png(os.path.join(ARTIFACTS, "bad-" + sheet), frame)
            fail("%s: frame %d of %d (%.2f s after the first read) has %d of %d sampled pixels of the "
                 "wrong brightness" % (what, n, len(frames), frame.at, bad, len(samples)))
        shown = shown or theme > len(samples) // 4
    if not shown:
        fail("%s: no frame of %d shows the window in the theme's background %s"
             % (what, len(frames), background))


def scenario_first_frames(world):
    # A first start knows no theme but the default, a light one: on a white
    # root no frame may be dark (the page's own first paint included).
    light = (244, 243, 247)
    proc, frames = sample_start(world, "white")
    check_frames(frames, light, lambda c: framebuffer.luma(c) < 100 and c != (255, 255, 255),
                 "light theme", "desktop-first-frames-light.png")

    # The user picks a dark theme; the window learns its colour from the page.
    world.eval("localStorage.setItem('Trovadex-theme-index', '1'); location.reload(); return true;")
    kept = os.path.join(world.env["XDG_CONFIG_HOME"], "com.core.Trovadex", ".window-background")

    def kept_colour():
        try:
            with open(kept) as f:
                return f.read().strip()
        except FileNotFoundError:
            return None
    world.wait_for("the dark theme's colour kept", lambda: kept_colour() == "#140e1b")
    world.quit_through_tray(proc)
    # The waits watch the first program of the list: the next start is it.
    world.procs.remove(proc)

    # The next start is dark from the first frame on: on a black root no
    # frame may be light.
    dark = (20, 14, 27)
    proc, frames = sample_start(world, "black")
    check_frames(frames, dark, lambda c: framebuffer.luma(c) > 128, "dark theme",
                 "desktop-first-frames-dark.png")
    world.quit_through_tray(proc)


def dev_server_page():
    with urllib.request.urlopen("http://127.0.0.1:1420/", timeout=10) as reply:
        return reply.read().decode()


def scenario_dev_server(world):
    """The development build started with TROVADEX_DEV_SERVER=1 shows the
    page of the front end's development server (npm run dev, port 1420) and
    treats it as the front end."""
    frontend = os.environ.get("PX_FRONTEND_DIR", "")
    if not os.path.isdir(os.path.join(frontend, "node_modules")) or not shutil.which("npm"):
        print("SKIP: no front-end packages to run the development server with")
        sys.exit(77)
    log = open(os.path.join(world.work, "dev-server.log"), "w")
    server = subprocess.Popen(["npm", "run", "dev", "--", "--clearScreen", "false"], cwd=frontend,
                              stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        def serving():
            if server.poll() is not None:
                with open(log.name) as f:
                    fail("the development server ended (%s):\n%s" % (server.returncode, f.read()))
            return "/@vite/client" in dev_server_page()
        world.wait_for("the development server on port 1420", serving)

        world.env["TROVADEX_DEV_SERVER"] = "1"
        proc = world.start()
        world.wait_for_front_end()
        # The development server's own page: its address and the client
        # script it adds to the page it serves, which the built page lacks.
        page = world.eval("return [location.href, document.querySelector("
                          "'script[src=\"/@vite/client\"]') !== null];")
        if page != ["http://127.0.0.1:1420/", True]:
            fail("the window does not show the development server's page: %s" % page)
        # It is the front end to the shell: its calls are answered, events reach it.
        if invoke(world, "get_version") != {"ok": True, "body": '"1.0.0"'}:
            fail("the development page's call was not answered")
        if window_call(world, "scale_factor") is None:
            fail("the development page's shell command was refused")
        watch_events(world, "window-visibility")
        world.ask({"op": "tray_click"})
        world.wait_for("an event on the development page", lambda: [
            e for e in world.eval("return window.__seen;") if e[0] == "window-visibility"])
        world.quit_through_tray(proc)
    finally:
        try:
            os.killpg(server.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        server.wait()
        log.close()


def main():
    world = World()
    try:
        {"startup": scenario_startup, "second_start": scenario_second_start,
         "foreign_origin": scenario_foreign_origin, "system_proxy": scenario_system_proxy,
         "signal": scenario_signal, "browser": scenario_browser,
         "first_frames": scenario_first_frames, "hidden_page": scenario_hidden_page,
         "hidden_resume": scenario_hidden_resume, "plugins": scenario_plugins,
         "plugin_facilities": scenario_plugin_facilities,
         "dev_server": scenario_dev_server}[SCENARIO](world)
    finally:
        world.close()
    print("ok " + SCENARIO)


if __name__ == "__main__":
    main()
