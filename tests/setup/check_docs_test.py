#!/usr/bin/env python3
"""Without an argument: the docs check passes on this tree. With a case: a
copy of the notes and of the tree's folders gets that fault planted, and the
check fails naming it, and nothing else."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_docs.py")
OVERVIEW = "docs/architecture.md"


def run(root, show=True):
    done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True,
                          text=True)
    if show:
        sys.stdout.write(done.stdout + done.stderr)
    return done.returncode, done.stderr


def faults(report):
    return {line for line in report.splitlines() if line.endswith("]")}


def copy_tree(work):
    """docs/ whole, and the folders (only) of the rest of the tree."""
    shutil.copytree(os.path.join(ROOT, "docs"), os.path.join(work, "docs"))
    skip = {".git", "build", "node_modules", "docs"}
    for dirpath, dirnames, _ in os.walk(ROOT):
        dirnames[:] = [d for d in dirnames if d not in skip and not d.startswith("build")]
        for d in dirnames:
            os.makedirs(os.path.join(work, os.path.relpath(os.path.join(dirpath, d), ROOT)))


def edit(work, path, old, new):
    full = os.path.join(work, path)
    text = open(full, encoding="utf-8").read()
    if old not in text:
        sys.exit("FAIL: %s does not hold %r to change" % (path, old))
    open(full, "w", encoding="utf-8").write(text.replace(old, new, 1))


def plant(case, work):
    """Plants the fault; returns the lines the check must print for it."""
    if case == "unlinked_page":
        # A page nobody links, and a page only it links: neither is reached.
        os.makedirs(os.path.join(work, "docs", "internals", "drafts"))
        with open(os.path.join(work, "docs", "internals", "drafts", "orphan.md"), "w") as f:
            f.write("# Orphan\n\nSee [the other](other.md).\n")
        with open(os.path.join(work, "docs", "internals", "drafts", "other.md"), "w") as f:
            f.write("# Other\n")
        return ["docs/internals/drafts/orphan.md: no link from %s reaches it [index]" % OVERVIEW,
                "docs/internals/drafts/other.md: no link from %s reaches it [index]" % OVERVIEW]
    if case == "page_linked_only_from_a_fenced_block":
        # A link written inside a code block is no link.
        edit(work, "docs/internals/logging.md", "# Logging\n",
             "# Logging\n\n```\n[old notes](old-notes.md)\n```\n")
        with open(os.path.join(work, "docs", "internals", "old-notes.md"), "w") as f:
            f.write("# Old notes\n")
        return ["docs/internals/old-notes.md: no link from %s reaches it [index]" % OVERVIEW]
    if case == "broken_link":
        edit(work, "docs/internals/core.md", "# The proxy core\n",
             "# The proxy core\n\nSee [the core's notes](core-notes.md#start).\n")
        return ["docs/internals/core.md: links core-notes.md#start, which does not exist [index]"]
    if case == "listed_folder_missing":
        # A folder the layout shows that the tree does not have, nested and
        # at the top.
        edit(work, OVERVIEW, "  pairing/              the TV side",
             "  telemetry/            usage reports\n  pairing/              the TV side")
        edit(work, OVERVIEW, "bench/                  benchmarks",
             "tools/                  developer tools\nbench/                  benchmarks")
        return ["src/telemetry/: listed in the layout of %s, not in the tree [folders]" % OVERVIEW,
                "tools/: listed in the layout of %s, not in the tree [folders]" % OVERVIEW]
    if case == "unlisted_folder":
        # New folders of the tree that the layout does not show: under src/,
        # under libs/ and under a subsystem of src/. One under a folder the
        # layout shows as "commands/<area>/" is covered by it.
        for folder in ("src/updater", "libs/px-metrics", "src/core/cache", "src/commands/vpn"):
            os.makedirs(os.path.join(work, folder))
        return ["%s/: a folder of the tree that the layout of %s does not list [folders]" %
                (folder, OVERVIEW) for folder in ("src/updater", "libs/px-metrics",
                                                  "src/core/cache")]
    sys.exit("no such case: %s" % case)


def main():
    if len(sys.argv) == 1:
        code, _ = run(ROOT)
        return code
    case = sys.argv[1]
    work = tempfile.mkdtemp()
    try:
        copy_tree(work)
        # What the copy holds already (none once the notes match the tree;
        # docs.check says so) is left out of the count.
        _, report = run(work, show=False)
        before = faults(report)
        expected = plant(case, work)
        code, report = run(work)
        if code == 0:
            sys.exit("FAIL: the check passed with the planted fault")
        found = faults(report)
        for line in expected:
            if line not in found:
                sys.exit("FAIL: the report lacks: %s" % line)
        if found - before != set(expected) or not before <= found:
            sys.exit("FAIL: %d faults reported beside the %d planted" %
                     (len(found - before) - len(expected), len(expected)))
    finally:
        shutil.rmtree(work)
    print("check_docs_test %s: passed" % case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
