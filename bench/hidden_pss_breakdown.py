#!/usr/bin/env python3
"""Where the hidden window's PSS goes: starts the program as
desktop_window_bench.py does, closes the window to the tray, waits the same
15 s and breaks each process's PSS down by mapping (library, heap, unnamed
anonymous memory, shared memory), anonymous pages apart.

Beside the kernel's PSS, which splits a shared page among every process that
maps it (other copies of the engine on the machine, in other containers too,
take their share), it gives the PSS the tree would have alone: each resident
page split only among the tree's own mappings of it and those of its Xvfb and
session bus (from /proc/PID/pagemap; needs root for the page frame numbers).

usage: hidden_pss_breakdown.py PATH-TO-Trovadex [TOP]
"""
import collections
import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_window_bench as bench  # noqa: E402

TOP = int(sys.argv[2]) if len(sys.argv) > 2 else 20
PAGE = 4096


def resident_maps(pid):
    maps, cur = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                start, end = (int(x, 16) for x in parts[0].split("-"))
                cur = {"start": start, "end": end, "path": parts[5] if len(parts) > 5 else "", "rss": 0}
                maps.append(cur)
            elif parts and parts[0] == "Rss:":
                cur["rss"] = int(parts[1])
    return [m for m in maps if m["rss"] > 0]


def present_pages(pid, maps):
    """(mapping index, page frame number, anonymous) of each present page."""
    out = []
    with open("/proc/%d/pagemap" % pid, "rb") as f:
        for i, m in enumerate(maps):
            first, count = m["start"] // PAGE, (m["end"] - m["start"]) // PAGE
            done = 0
            while done < count:
                n = min(1 << 16, count - done)
                f.seek((first + done) * 8)
                for (entry,) in struct.iter_unpack("<Q", f.read(n * 8)):
                    if entry >> 63:
                        out.append((i, entry & ((1 << 55) - 1), not (entry >> 61) & 1))
                done += n
    return out


def kind(path):
    if path == "":
        return "anonymous, unnamed"
    if path.startswith("["):
        return path
    if path.startswith("/memfd:") or "/dev/shm" in path or "SYSV" in path:
        return "shared memory " + path.split()[0]
    return path.rsplit("/", 1)[-1]


def breakdown(tree, neighbours):
    seen, maps_of = collections.Counter(), {}
    for pid in tree + neighbours:
        try:
            maps = resident_maps(pid)
            maps_of[pid] = (maps, present_pages(pid, maps))
        except OSError:
            continue
        for _, pfn, _ in maps_of[pid][1]:
            seen[pfn] += 1
    for pid in tree:
        if pid not in maps_of:
            continue
        maps, pages = maps_of[pid]
        total, anon = collections.Counter(), collections.Counter()
        for i, pfn, is_anon in pages:
            share = PAGE / 1024 / seen[pfn]
            total[kind(maps[i]["path"])] += share
            if is_anon:
                anon[kind(maps[i]["path"])] += share
        yield pid, total, anon


def main():
    world = bench.World()
    try:
        world.start(os.path.abspath(sys.argv[1]))
        world.wait_for("the control socket", lambda: os.path.exists(world.control))
        world.first_paint_at()
        world.ask({"op": "close"})
        world.wait_for("the window to hide", lambda: not world.ask({"op": "state"})["visible"])
        time.sleep(bench.IDLE_SETTLE_S)
        tree = bench.tree(world.proc.pid)
        kernel = {p: bench.pss_kib(p) / 1024 for p in tree}
        rows = list(breakdown(tree, [world.xvfb.pid, world.bus.pid]))
        alone = sum(sum(t.values()) for _, t, _ in rows) / 1024
        print("kernel PSS %.1f MiB, alone %.1f MiB" % (sum(kernel.values()), alone))
        for pid, total, anon in rows:
            print("%s: alone %.1f MiB (anonymous %.1f), kernel PSS %.1f MiB" % (
                bench.name(pid), sum(total.values()) / 1024, sum(anon.values()) / 1024, kernel[pid]))
            for what, kib in total.most_common(TOP):
                print("  %6.1f MiB  anonymous %5.1f  %s" % (kib / 1024, anon[what] / 1024, what))
    finally:
        world.close()


if __name__ == "__main__":
    main()
