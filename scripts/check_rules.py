#!/usr/bin/env python3
"""Checks the written rules of docs/architecture.md beside the layers.

platform-only   The system's headers (POSIX, Linux and glibc's own, Win32, the
                desktop toolkit) and its direct calls (fork, exec, spawn,
                popen, dlopen; paths under /proc; reads of environment
                variables other than the program's own) appear only in the
                homes of the ```platform block of docs/architecture.md.
private-header  A header in a private folder of that block is included only
                by the files of that folder.
standard-only   The files of a standard-only folder, outside its homes,
                include the C++ standard library and the folder's own files
                alone.
event-name      The program emits events by the names of
                src/events/event_names.h; no other file writes an event name
                out.
error-helper    A lower failure becomes the general runtime failure through
                px::runtime_error_from or px::runtime_error_with_display,
                never by AppError::e3003(x.reason()) or (x.display()) by hand.
test-setter     No file names a *_for_testing function: a service takes its
                collaborators at construction, and a test builds its own.

Every breach is reported as FILE:LINE: what [rule]. The files checked are
those of check_layers.py (src/, libs/, helper-service/, plugins/).

Usage: check_rules.py [--root DIR]   (DIR: the project, by default this one)
"""
import argparse
import bisect
import fnmatch
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written into the tree it checks
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402  (the same files, and how an include resolves)

EVENT_NAMES = "src/events/event_names.h"
# The files that emit events to the page: the program, not the libraries.
EVENT_TOPS = ("src/", "plugins/")
# Where the named error helpers themselves are written.
ERROR_HELPERS = "libs/px-utils/src/app_error.cpp"

RULES = {
    "platform-only": "the system's headers and calls only in {homes}",
    "private-header": "a header of {private} is included only by its own folder",
    "standard-only": "the files of {standard}, outside their homes, include the C++ "
                     "standard library and their own files alone",
    "event-name": "events are named by the constants of " + EVENT_NAMES,
    "error-helper": "a lower failure becomes E3003 through px::runtime_error_from or "
                    "px::runtime_error_with_display",
    "test-setter": "collaborators are handed in at construction; no setter for tests",
}

# The system's headers, by their folder or their name.
SYSTEM_FOLDERS = ("sys", "linux", "asm", "asm-generic", "bits", "gnu", "arpa", "netinet",
                  "net", "netpacket", "gtk", "gdk", "gio", "glib", "webkit2", "X11",
                  "libayatana-appindicator")
SYSTEM_NAMES = set("""
    aio.h alloca.h byteswap.h cpio.h dirent.h dlfcn.h elf.h endian.h err.h error.h execinfo.h
    fcntl.h features.h fmtmsg.h fnmatch.h ftw.h getopt.h glob.h grp.h iconv.h ifaddrs.h
    langinfo.h libgen.h link.h malloc.h mntent.h monetary.h mqueue.h ndbm.h netdb.h nl_types.h
    paths.h poll.h pthread.h pty.h pwd.h regex.h resolv.h sched.h search.h semaphore.h shadow.h
    spawn.h strings.h stropts.h sysexits.h syslog.h tar.h termios.h ulimit.h unistd.h utime.h
    utmp.h utmpx.h wordexp.h
    glib.h glib-object.h gio.h
    accctrl.h aclapi.h afunix.h bcrypt.h combaseapi.h commctrl.h conio.h dbghelp.h direct.h
    io.h iphlpapi.h knownfolders.h lmcons.h mswsock.h ntstatus.h objbase.h ole2.h oleauto.h
    process.h propsys.h psapi.h ras.h raserror.h sddl.h shellapi.h shlobj.h shlwapi.h
    shtypes.h tlhelp32.h userenv.h versionhelpers.h ws2def.h ws2ipdef.h ws2tcpip.h wtsapi32.h
""".split())

# The C++ standard library's headers (C++23).
STANDARD_HEADERS = set("""
    algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv
    chrono cinttypes climits clocale cmath codecvt compare complex concepts condition_variable
    coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar
    cwctype deque exception execution expected filesystem flat_map flat_set format forward_list
    fstream functional future generator initializer_list iomanip ios iosfwd iostream istream
    iterator latch limits list locale map mdspan memory memory_resource mutex new numbers numeric
    optional ostream print queue random ranges ratio regex scoped_allocator semaphore set
    shared_mutex source_location span spanstream sstream stack stacktrace stdexcept stdfloat
    stop_token streambuf string string_view strstream syncstream system_error thread tuple
    type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
    version
""".split())

# A free function of the system called, globally or through std::, never a
# member or another namespace's function of the same name (see free_call).
SYSTEM_CALL = re.compile(r"\b(fork|vfork|execv|execve|execvp|execvpe|execl|execle|execlp|"
                         r"fexecve|posix_spawn|posix_spawnp|popen|dlopen|dlmopen|dlsym|"
                         r"dlclose|system)\s*\(")
GETENV = re.compile(r"\b(?:secure_getenv|getenv|_wgetenv)\s*\(\s*(?:u8|L)?\"([^\"\\]*)\"")
QUALIFIED = re.compile(r"(?:^|[^\w:])(?:std)?::$|[\w:.>]$")
ENV_CONSTANT = re.compile(r"\b(k\w*Env)\s*(?:=|\{)\s*(?:u8|L)?\"([^\"\\]*)\"")
INCLUDE = re.compile(r"^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"\n]+)[>\"]", re.M)
EMIT = re.compile(r"(?<![\w])(emit_event|emit)\s*\(\s*(?:[^,()\";{}]+,\s*)?(?:u8)?\"([^\"\\]*)\"")
EVENT_CONSTANT = re.compile(r"constexpr\s+std::string_view\s+(k\w+)\s*=\s*\"([^\"\\]*)\"")
TEST_SETTER = re.compile(r"\b(\w+_for_testing)\b")
HAND_WRAP = re.compile(r"\be3003\s*\(\s*([\w:.\->*()\[\]\s]*?)\.\s*(reason|display)\s*\(\s*\)\s*\)")


SPECIAL = re.compile(r"//|/\*|[\"']")
STRING_END = {'"': re.compile(r'"|\n|\\.', re.S), "'": re.compile(r"'|\n|\\.", re.S)}


def lex(text):
    """The text with its comments blanked, the same with the strings' contents
    blanked too, and the string literals as (offset, value); lines and offsets
    stay where they were."""
    code = list(text)
    bare = list(text)
    literals = []
    i, n = 0, len(text)

    def blank(target, start, end):
        for k in range(start, end):
            if target[k] != "\n":
                target[k] = " "

    while True:
        found = SPECIAL.search(text, i)
        if not found:
            break
        i = found.start()
        c = found.group(0)
        if c == "//":
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(code, i, end)
            blank(bare, i, end)
            i = end
            continue
        if c == "/*":
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(code, i, end)
            blank(bare, i, end)
            i = end
            continue
        word = re.search(r"\w*$", text[max(0, i - 3):i]).group(0)
        if c == '"' and word.endswith("R"):
            raw = re.match(r'"([^()\\ ]{0,16})\(', text[i:i + 20])
            if raw:
                close = text.find(")" + raw.group(1) + '"', i)
                close = n if close < 0 else close
                literals.append((i, text[i + len(raw.group(0)):close]))
                end = min(n, close + len(raw.group(1)) + 2)
                blank(bare, i + 1, end - 1)
                i = end
                continue
        if c == "'" and word and word not in ("L", "u", "U", "u8"):
            i += 1  # a digit separator
            continue
        j = i + 1
        while True:
            stop = STRING_END[c].search(text, j)
            if not stop or stop.group(0) in (c, "\n"):
                j = stop.start() if stop else n
                break
            j = stop.end()
        if c == '"':
            literals.append((i, text[i + 1:j]))
        blank(bare, i + 1, j)
        i = j + 1
    return "".join(code), "".join(bare), literals


def read_rules(root):
    text = open(os.path.join(root, "docs", "architecture.md"), encoding="utf-8").read()
    block = re.search(r"^```platform\n(.*?)^```", text, re.M | re.S)
    if not block:
        sys.exit("check_rules: docs/architecture.md has no ```platform block")
    rules = {"home": [], "private": [], "standard-only": [], "own-variable": []}
    for line in block.group(1).splitlines():
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if words[0] not in rules:
            sys.exit("check_rules: the ```platform block has no kind %r" % words[0])
        rules[words[0]].extend(words[1:])
    return rules


def within(path, folders):
    """The first of the folders (a "*" stands for one name) that holds path."""
    for folder in folders:
        pattern = re.escape(folder).replace(r"\*", "[^/]+")
        if re.match(pattern + "(/|$)", path):
            return folder
    return None


def free_call(text, start):
    """Whether the name at start is called globally or through std::."""
    before = text[max(0, start - 6):start]
    qualified = QUALIFIED.search(before)
    return not qualified or qualified.group(0).endswith("::")


def is_system_header(name):
    lower = name.lower()
    if "/" in name:
        return name.split("/", 1)[0] in SYSTEM_FOLDERS
    return lower in SYSTEM_NAMES or lower.startswith("win") and lower.endswith(".h")


class Checker:
    def __init__(self, root):
        self.root = root
        self.rules = read_rules(root)
        self.roots = check_layers.include_roots(root)
        self.events = self.read_event_names()
        self.problems = {}

    def read_event_names(self):
        path = os.path.join(self.root, EVENT_NAMES)
        if not os.path.isfile(path):
            sys.exit("check_rules: %s is missing" % EVENT_NAMES)
        code, _, _ = lex(open(path, encoding="utf-8").read())
        return {value: name for name, value in EVENT_CONSTANT.findall(code)}

    def report(self, rel, line, what, rule):
        # One breach per line: the first rule that names it.
        self.problems.setdefault((rel, line), "%s:%d: %s [%s]" % (rel, line, what, rule))

    def own_variable(self, name):
        return any(fnmatch.fnmatchcase(name, own) for own in self.rules["own-variable"])

    def check(self, path):
        rel = os.path.relpath(path, self.root)
        text = open(path, encoding="utf-8", errors="replace").read()
        code, bare, literals = lex(text)
        starts = [0] + [m.end() for m in re.finditer("\n", text)]

        def line_of(offset):
            return bisect.bisect_right(starts, offset)

        home = within(rel, self.rules["home"])
        standard = None if home else within(rel, self.rules["standard-only"])
        for match in INCLUDE.finditer(code):
            line = line_of(match.start())
            kind, name = match.groups()
            target = None
            if kind == '"':
                target = check_layers.resolve(self.root, path, name, self.roots)
            shown = "<%s>" % name if kind == "<" else '"%s"' % name
            if target is None and is_system_header(name) and not home:
                self.report(rel, line, "includes the system header %s outside the platform "
                            "layer" % shown, "platform-only")
            private = target and within(target, self.rules["private"])
            if private and within(rel, [private]) is None:
                self.report(rel, line, "includes %s, private to %s/" % (target, private),
                            "private-header")
            if standard and kind == "<" and name not in STANDARD_HEADERS:
                self.report(rel, line, "includes %s, not of the C++ standard library" % shown,
                            "standard-only")
            if standard and kind == '"' and within(target or "", [standard]) is None:
                self.report(rel, line, "includes %s, not a file of %s/" %
                            (target or shown, standard), "standard-only")
        if not home:
            for match in SYSTEM_CALL.finditer(bare):
                if not free_call(bare, match.start()):
                    continue
                self.report(rel, line_of(match.start()), "calls the system's %s() outside the "
                            "platform layer" % match.group(1), "platform-only")
            for match in GETENV.finditer(code):
                if free_call(code, match.start()) and not self.own_variable(match.group(1)):
                    self.report(rel, line_of(match.start()), "reads the system's variable %s "
                                "outside the platform layer" % match.group(1), "platform-only")
            for match in ENV_CONSTANT.finditer(code):
                if not self.own_variable(match.group(2)):
                    self.report(rel, line_of(match.start()), "names the system's variable %s "
                                "(%s) outside the platform layer" % match.groups()[::-1],
                                "platform-only")
            for offset, value in literals:
                if value == "/proc" or value.startswith("/proc/"):
                    self.report(rel, line_of(offset), 'reads the system path "%s" outside the '
                                "platform layer" % value, "platform-only")
        if rel.startswith(EVENT_TOPS) and rel != EVENT_NAMES:
            for match in EMIT.finditer(code):
                self.report(rel, line_of(match.start()), 'emits the event "%s" by a bare string'
                            % match.group(2), "event-name")
            for offset, value in literals:
                if value in self.events:
                    self.report(rel, line_of(offset), 'writes out the event name "%s" (%s)' %
                                (value, self.events[value]), "event-name")
        if rel != ERROR_HELPERS:
            for match in HAND_WRAP.finditer(code):
                helper = "runtime_error_from" if match.group(2) == "reason" else \
                    "runtime_error_with_display"
                self.report(rel, line_of(match.start()), "wraps %s's %s in E3003 by hand; "
                            "use px::%s" % (" ".join(match.group(1).split()), match.group(2),
                                            helper), "error-helper")
        for match in TEST_SETTER.finditer(code):
            self.report(rel, line_of(match.start()), "names the test setter %s" % match.group(1),
                        "test-setter")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = os.path.abspath(parser.parse_args().root)
    checker = Checker(root)
    files = 0
    for path in check_layers.sources(root):
        checker.check(path)
        files += 1
    names = {
        "homes": ", ".join(checker.rules["home"]),
        "private": " and ".join(checker.rules["private"]),
        "standard": " and ".join(checker.rules["standard-only"]),
    }
    if checker.problems:
        for key in sorted(checker.problems):
            print(checker.problems[key], file=sys.stderr)
        count = len(checker.problems)
        print("rules check: %d breach%s of the written rules (docs/architecture.md, "
              "\"Checked rules\"):" % (count, "" if count == 1 else "es"), file=sys.stderr)
        broken = sorted({p.rsplit("[", 1)[1][:-1] for p in checker.problems.values()})
        for rule in broken:
            print("  %s: %s" % (rule, RULES[rule].format(**names)), file=sys.stderr)
        return 1
    print("rules check: %d files keep %s" % (files, ", ".join(RULES)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
