#!/usr/bin/env python3
"""Checks that every include of our own code points down the layers.

The layers are the fenced ```layers block of docs/architecture.md: one layer
per line, the top first, each naming its folders. A file may include files of
its own folder and of any folder in a lower layer; never one of a higher
layer, nor one of another folder of its own layer. A folder is the longest
listed path that holds the file; a source file in no listed folder is an
error, so that a new folder gets a place in the order.

Usage: check_layers.py [--root DIR]   (DIR: the project, by default this one)
"""
import argparse
import os
import re
import sys

SOURCE_DIRS = ("src", "libs", "helper-service", "plugins")
SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_layers(root):
    text = open(os.path.join(root, "docs", "architecture.md"), encoding="utf-8").read()
    block = re.search(r"^```layers\n(.*?)^```", text, re.M | re.S)
    if not block:
        sys.exit("check_layers: docs/architecture.md has no ```layers block")
    layers = []
    for line in block.group(1).splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            layers.append(line.split())
    rank = {}
    for index, folders in enumerate(layers):
        for folder in folders:
            if folder in rank:
                sys.exit("check_layers: %s is listed twice" % folder)
            rank[folder] = index
    return rank


def owner(path, rank):
    """The listed folder that holds path (relative to the root), if any."""
    best = None
    for folder in rank:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def include_roots(root):
    roots = [os.path.join(root, "src"), os.path.join(root, "plugins")]
    libs = os.path.join(root, "libs")
    if os.path.isdir(libs):
        for name in sorted(os.listdir(libs)):
            roots.append(os.path.join(libs, name, "include"))
    return roots


def resolve(root, including, name, roots):
    # The helper service's files include from its own src/ first.
    own = []
    helper = os.path.join(root, "helper-service", "src")
    if os.path.abspath(including).startswith(helper + os.sep):
        own = [helper]
    for base in [os.path.dirname(including)] + own + roots:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return os.path.relpath(candidate, root)
    return None  # a system or generated header


def sources(root):
    for top in SOURCE_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in ("build", "node_modules"))
            for filename in sorted(filenames):
                if filename.endswith(SUFFIXES):
                    yield os.path.join(dirpath, filename)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = os.path.abspath(parser.parse_args().root)
    rank = read_layers(root)
    roots = include_roots(root)
    problems = []
    checked = 0
    for path in sources(root):
        rel = os.path.relpath(path, root)
        mine = owner(rel, rank)
        if mine is None:
            problems.append("%s: its folder has no place in the layers" % rel)
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(root, path, match.group(1), roots)
                if target is None:
                    continue
                theirs = owner(target, rank)
                checked += 1
                if theirs is None or theirs == mine:
                    continue
                if rank[theirs] < rank[mine]:
                    problems.append("%s:%d: includes %s of %s, a higher layer than %s" %
                                    (rel, number, target, theirs, mine))
                elif rank[theirs] == rank[mine]:
                    problems.append("%s:%d: includes %s of %s, beside %s in its layer" %
                                    (rel, number, target, theirs, mine))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print("layer check: %d includes run against the layers" % len(problems), file=sys.stderr)
        return 1
    print("layer check: %d includes of our own code, all pointing down" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
