#!/usr/bin/env python3
"""Checks that the notes under docs/ hang together with the tree.

index    Every page under docs/ is reached from docs/architecture.md by its
         links, directly or through pages it links; every link to a page of
         the tree points at one that exists.
folders  The ```folders block of docs/architecture.md shows the layout: each
         folder it lists exists, and each folder directly under src/ and
         libs/, and each directly under a src/<subsystem>/, is listed. A line lists a folder when its first word ends in
         "/" and starts in the name column (before the descriptions); an
         indented name is below the last less indented one. A "<name>/" part
         stands for any folder there.

Every fault is reported as WHERE: what [check].

Usage: check_docs.py [--root DIR]   (DIR: the project, by default this one)
"""
import argparse
import os
import re
import sys

OVERVIEW = "docs/architecture.md"
# The folders whose every direct subfolder the layout must list.
LISTED_TOPS = ("src", "libs")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)
NAME_COLUMN = 20  # a word starting at this column or later is a description


def links(text):
    """The link targets of a page outside its fenced blocks."""
    return LINK.findall(FENCE.sub("", text))


def check_index(root, problems):
    docs = os.path.join(root, "docs")
    pages = set()
    for dirpath, dirnames, filenames in os.walk(docs):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(".md"):
                pages.add(os.path.relpath(os.path.join(dirpath, name), root))
    if OVERVIEW not in pages:
        problems.append("%s: missing [index]" % OVERVIEW)
        return
    reached = {OVERVIEW}
    todo = [OVERVIEW]
    while todo:
        page = todo.pop()
        text = open(os.path.join(root, page), encoding="utf-8").read()
        for target in links(text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                continue  # another site, or a place on this page
            path = target.split("#", 1)[0]
            rel = os.path.normpath(os.path.join(os.path.dirname(page), path))
            if not os.path.exists(os.path.join(root, rel)):
                problems.append("%s: links %s, which does not exist [index]" % (page, target))
            elif rel in pages and rel not in reached:
                reached.add(rel)
                todo.append(rel)
    for page in sorted(pages - reached):
        problems.append("%s: no link from %s reaches it [index]" % (page, OVERVIEW))


def listed_folders(text):
    block = re.search(r"^```folders\n(.*?)^```", text, re.M | re.S)
    if not block:
        return None
    stack = []  # (indentation, path)
    listed = []
    for line in block.group(1).splitlines():
        stripped = line.lstrip(" ")
        indent = len(line) - len(stripped)
        word = stripped.split(" ", 1)[0]
        if not word or indent >= NAME_COLUMN or not word.endswith("/"):
            continue
        while stack and stack[-1][0] >= indent:
            stack.pop()
        path = (stack[-1][1] if stack else "") + word
        stack.append((indent, path))
        listed.append(path.rstrip("/"))
    return listed


def exists(root, pattern):
    """Whether a folder matches pattern, each "<name>" part any folder."""
    current = [root]
    for part in pattern.split("/"):
        following = []
        for base in current:
            if part.startswith("<") and part.endswith(">"):
                if os.path.isdir(base):
                    following += [os.path.join(base, d) for d in sorted(os.listdir(base))
                                  if os.path.isdir(os.path.join(base, d))]
            elif os.path.isdir(os.path.join(base, part)):
                following.append(os.path.join(base, part))
        current = following
    return bool(current)


def check_folders(root, problems):
    text = open(os.path.join(root, OVERVIEW), encoding="utf-8").read()
    listed = listed_folders(text)
    if listed is None:
        problems.append("%s: has no ```folders block [folders]" % OVERVIEW)
        return
    for folder in listed:
        if not exists(root, folder):
            problems.append("%s/: listed in the layout of %s, not in the tree [folders]" %
                            (folder, OVERVIEW))
    # A "<name>" part of a listed folder stands for any one folder there.
    patterns = [re.compile("/".join("[^/]+" if part.startswith("<") else re.escape(part)
                                    for part in folder.split("/")) + "$") for folder in listed]
    for folder in required_folders(root):
        if not any(p.match(folder) for p in patterns):
            problems.append("%s/: a folder of the tree that the layout of %s does not "
                            "list [folders]" % (folder, OVERVIEW))


def subfolders(root, folder):
    base = os.path.join(root, folder)
    if not os.path.isdir(base):
        return []
    return [folder + "/" + d for d in sorted(os.listdir(base))
            if os.path.isdir(os.path.join(base, d))]


def required_folders(root):
    """The folders the layout must show: each directly under src/ and libs/,
    and each directly under a subsystem of src/."""
    folders = []
    for top in LISTED_TOPS:
        for folder in subfolders(root, top):
            folders.append(folder)
            if top == "src":
                folders += subfolders(root, folder)
    return folders


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = os.path.abspath(parser.parse_args().root)
    problems = []
    check_index(root, problems)
    check_folders(root, problems)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print("docs check: %d fault%s in the notes" %
              (len(problems), "" if len(problems) == 1 else "s"), file=sys.stderr)
        return 1
    print("docs check: every page reached from %s, its layout matches the tree" % OVERVIEW)
    return 0


if __name__ == "__main__":
    sys.exit(main())
