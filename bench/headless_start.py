#!/usr/bin/env python3
"""The headless start: from exec to the bridge line on standard output,
beside an empty program linked to exactly the shared libraries the headless
executable needs (checked with ldd), and, for context, the empty program
with the GUI libraries as well.

usage: headless_start.py TROVADEX EMPTY_HEADLESS EMPTY_GUI [RUNS]

Each figure is the median of RUNS starts (default 21), the three programs
taken in turn so that a change of the machine's load touches them alike.
The program runs in a fresh home of its own (one warm-up start first makes
its files), and is stopped with SIGTERM after its line.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

GOAL = 1.5


def libraries(path):
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    return sorted(line.split()[0] for line in out.splitlines() if line.strip())


def first_line_ms(argv, env, stop=False):
    started = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    line = proc.stdout.readline()
    elapsed = (time.perf_counter() - started) * 1000
    if stop:
        proc.send_signal(signal.SIGTERM)
    proc.stdout.close()
    if proc.wait(timeout=120) != 0 or not line:
        sys.exit(f"{argv[0]} ended with {proc.returncode} (line {line!r})")
    return elapsed, line.decode()


def main():
    program, empty, empty_gui = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 21
    needed, reference = libraries(program), libraries(empty)
    if needed != reference:
        sys.exit("the reference does not link the program's libraries:\n  only the program: "
                 f"{sorted(set(needed) - set(reference))}\n  only the reference: "
                 f"{sorted(set(reference) - set(needed))}")
    gui = libraries(empty_gui)
    home = tempfile.mkdtemp(prefix="px-headless-start-")
    try:
        env = dict(os.environ)
        for name in ("TROVADEX_LOG", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        for var in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
            env[var] = os.path.join(home, var.lower())
        headless = [program, "--headless", "--bridge", "127.0.0.1:0"]
        _, line = first_line_ms(headless, env, stop=True)
        if not line.startswith("bridge http://127.0.0.1:"):
            sys.exit(f"unexpected first line {line!r}")
        times = {"program": [], "empty": [], "gui": []}
        for _ in range(runs):
            times["program"].append(first_line_ms(headless, env, stop=True)[0])
            times["empty"].append(first_line_ms([empty], env)[0])
            times["gui"].append(first_line_ms([empty_gui], env)[0])
    finally:
        shutil.rmtree(home, ignore_errors=True)
    ms = {k: statistics.median(v) for k, v in times.items()}
    ratio = ms["program"] / ms["empty"]
    print(f"BM_HeadlessStart  ms={ms['program']:.1f} ref_ms={ms['empty']:.1f} "
          f"ratio={ratio:.2f} goal={GOAL} libraries={len(needed)} runs={runs}"
          f"{'' if ratio <= GOAL else '  (goal not met)'}")
    print(f"  old reference (empty program with the GUI libraries): gui_ref_ms={ms['gui']:.1f} "
          f"libraries={len(gui)}")
    print(f"  load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
