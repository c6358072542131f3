#!/usr/bin/env python3
"""Proves that scripts/setup.sh installs everything a build and its tests use.

    scripts/check_setup.py shims FOLDER
    scripts/check_setup.py check [--tool-log LOG] BUILD_DIR [BUILD_DIR...]

After a build, every header the compiler read (ninja's dependency log), every
file a link step or a rule named, every shared library the built programs
load, every program the sources name by its path, and every program of
another package that the build and the tests ran (seen through the logging
stand-ins that "shims" writes, first on PATH) must belong to a package that scripts/packages.sh lists, to one of
their dependencies, or to the base system (essential and required
packages). A file of no package, or of a package outside that set, fails the
check with the package's name. PX_SETUP_WITHOUT="pkg ..." leaves packages
out of the list, to show that the check notices.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DPKG = Path("/var/lib/dpkg")

# Where the tests' programs and the scripts that name outside programs live.
TOOL_SOURCES = [
    ("tests", {".sh", ".py", ".cmake", ".txt"}),
    ("scripts", {".sh", ".py"}),
    ("cmake", {".cmake"}),
    ("frontend/scripts", {".mjs", ".js"}),
    ("frontend/e2e", {".ts"}),
]
# C++ sources name the programs they start in string literals only.
CPP_TOOL_SOURCES = ["tests"]


def read_status():
    """Installed packages: name -> fields, and virtual name -> providers."""
    packages, provides = {}, {}
    text = (DPKG / "status").read_text(encoding="utf-8", errors="replace")
    for block in text.split("\n\n"):
        fields, key = {}, None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + line
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        name = fields.get("Package")
        if not name or "install ok installed" not in fields.get("Status", ""):
            continue
        packages[name] = fields
        for item in split_clauses(fields.get("Provides", "")):
            provides.setdefault(item[0], set()).add(name)
    return packages, provides


def split_clauses(text):
    """A Depends-style field as lists of alternative names."""
    out = []
    for clause in text.split(","):
        names = []
        for alt in clause.split("|"):
            alt = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alt).strip()
            if alt:
                names.append(alt.split(":")[0])
        if names:
            out.append(names)
    return out


def closure(roots, packages, provides):
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        fields = packages.get(name, {})
        for field in ("Pre-Depends", "Depends"):
            for alternatives in split_clauses(fields.get(field, "")):
                chosen = []
                for alt in alternatives:
                    if alt in packages:
                        chosen.append(alt)
                    chosen.extend(sorted(provides.get(alt, ())))
                if chosen:
                    todo.append(chosen[0])
    return seen


def file_owners():
    """Every path a package installed -> its package names."""
    owners = {}
    for listing in (DPKG / "info").glob("*.list"):
        name = listing.name[: -len(".list")].split(":")[0]
        for line in listing.read_text(encoding="utf-8", errors="replace").splitlines():
            owners.setdefault(line, set()).add(name)
    return owners


def path_variants(path):
    """The names a file may be listed under on a merged-/usr system."""
    out = {path, os.path.realpath(path)}
    for p in list(out):
        for a, b in (("/usr/lib/", "/lib/"), ("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/"),
                     ("/usr/lib64/", "/lib64/")):
            if p.startswith(a):
                out.add(b + p[len(a):])
            elif p.startswith(b):
                out.add(a + p[len(b):])
    return out


def owners_of(path, owners):
    found = set()
    for p in path_variants(path):
        found |= owners.get(p, set())
    return found


def outside(path, build_dirs):
    real = os.path.realpath(path)
    if real.startswith(str(ROOT) + os.sep):
        return False
    return not any(real.startswith(str(b) + os.sep) for b in build_dirs)


def build_files(build_dir):
    """Headers from ninja's dependency log, and files named in the build rules."""
    files = set()
    deps = subprocess.run(["ninja", "-C", str(build_dir), "-t", "deps"], capture_output=True,
                          text=True, check=True).stdout
    for line in deps.splitlines():
        if line.startswith("    /"):
            files.add(line.strip())
    for name in ("build.ninja", "CMakeFiles/rules.ninja"):
        rules = build_dir / name
        if rules.exists():
            text = rules.read_text(encoding="utf-8", errors="replace")
            for token in re.findall(r"(?<![\w$./-])(/(?:usr|lib|bin|sbin|opt|etc)/[\w.+@/-]+)", text):
                if os.path.isfile(token):
                    files.add(token)
    return files


def loaded_libraries(build_dir):
    libs = set()
    for path in build_dir.rglob("*"):
        if not path.is_file() or not os.access(path, os.X_OK) or path.suffix in {".sh", ".py"}:
            continue
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        out = subprocess.run(["ldd", str(path)], capture_output=True, text=True).stdout
        libs.update(re.findall(r"=> (/\S+)", out))
        libs.update(re.findall(r"^\s+(/\S+) \(", out, flags=re.M))
    return libs


def named_paths():
    """Absolute program paths the scripts, tests and the front end's test world name."""
    found = {}
    for folder, suffixes in TOOL_SOURCES + [(f, {".cpp", ".h"}) for f in CPP_TOOL_SOURCES]:
        for path in (ROOT / folder).rglob("*"):
            if not path.is_file() or path.suffix not in suffixes or "node_modules" in path.parts:
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for token in re.findall(r"(?<![\w.-])(/(?:usr/)?s?bin/[\w.+-]+)", text):
                if os.path.isfile(token):
                    found.setdefault(token, set()).add(path)
    return found


SYSTEM_PATH = ["/usr/sbin", "/usr/bin", "/sbin", "/bin"]


def allowed_packages():
    listed = subprocess.run([str(ROOT / "scripts" / "packages.sh")], capture_output=True,
                            text=True, check=True).stdout.split()
    left_out = set(os.environ.get("PX_SETUP_WITHOUT", "").split())
    listed = [p for p in listed if p not in left_out]
    packages, provides = read_status()
    base = [n for n, f in packages.items()
            if f.get("Essential") == "yes" or f.get("Priority") == "required"]
    return listed, packages, closure(listed + base, packages, provides)


def write_shims(folder):
    """A logging stand-in for every system program outside the allowed packages.

    With the folder first on PATH, a test that runs such a program still runs
    it, and the log (PX_TOOL_LOG) names it for the check after the run.
    """
    _, _, allowed = allowed_packages()
    owners = file_owners()
    folder = Path(folder)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    count = 0
    for directory in SYSTEM_PATH:
        if not os.path.isdir(directory):
            continue
        for entry in sorted(os.listdir(directory)):
            real = os.path.join(directory, entry)
            shim = folder / entry
            if shim.exists() or not os.path.isfile(real) or not os.access(real, os.X_OK):
                continue
            if owners_of(real, owners) & allowed:
                continue
            shim.write_text('#!/bin/sh\n'
                            f'[ -z "$PX_TOOL_LOG" ] || echo "{real}" >> "$PX_TOOL_LOG"\n'
                            f'exec "{real}" "$@"\n')
            shim.chmod(0o755)
            count += 1
    print(f"setup check: {count} programs outside the listed packages are watched")


def check(build_dirs, tool_log):
    listed, packages, allowed = allowed_packages()
    owners = file_owners()
    used = {}  # path -> why it is needed
    for build_dir in build_dirs:
        if not (build_dir / "build.ninja").exists():
            sys.exit(f"setup check: {build_dir} is not a configured build")
        for f in build_files(build_dir):
            if outside(f, build_dirs):
                used.setdefault(f, f"the build in {build_dir.name}")
        for f in loaded_libraries(build_dir):
            if outside(f, build_dirs):
                used.setdefault(f, f"a program built in {build_dir.name}")
    for path, files in named_paths().items():
        names = sorted(str(p.relative_to(ROOT)) for p in files)
        used.setdefault(path, f"named in {', '.join(names[:3])}")
    if tool_log and os.path.exists(tool_log):
        for line in sorted(set(Path(tool_log).read_text().split())):
            used.setdefault(line, "run by the build or the tests")

    problems = []
    for path, why in sorted(used.items()):
        found = owners_of(path, owners)
        if not found:
            problems.append(f"{path} ({why}) belongs to no Debian package")
        elif not found & allowed:
            names = " or ".join(sorted(found))
            problems.append(f"{path} ({why}) comes from {names}, which scripts/packages.sh "
                            f"does not install: add {names} to it")
    for p in listed:
        if p not in packages:
            problems.append(f"{p} is listed in scripts/packages.sh but not installed: "
                            "run scripts/setup.sh")
    if problems:
        print("setup check failed:", file=sys.stderr)
        for line in problems:
            print("  " + line, file=sys.stderr)
        sys.exit(1)
    print(f"setup check: {len(used)} outside files, all from the {len(listed)} listed packages "
          f"or what they depend on")


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "shims":
        write_shims(args[1])
        return
    if args and args[0] == "check":
        args = args[1:]
        tool_log = None
        if len(args) >= 2 and args[0] == "--tool-log":
            tool_log, args = args[1], args[2:]
        if args:
            check([Path(d).resolve() for d in args], tool_log)
            return
    sys.exit(__doc__)


if __name__ == "__main__":
    main()
