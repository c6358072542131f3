#!/usr/bin/env bash
# Without an argument: the rules check passes on this tree. With a rule: a
# copy of the tree gets breaches of that rule planted, and the check fails
# naming each by its file, its line and the rule.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check() { python3 "$root/scripts/check_rules.py" --root "$1"; }

if [ $# -eq 0 ]; then
  check "$root"
  exit
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/docs"
cp "$root/docs/architecture.md" "$work/docs/"
cp -r "$root/src" "$root/libs" "$root/helper-service" "$root/plugins" "$work/"

# Appends TEXT to FILE of the copy and notes the refusal the check must
# print for the new line: "FILE:LINE: WHAT [RULE]".
expected=()
plant() {  # RULE FILE TEXT WHAT
  local line
  line=$(($(wc -l < "$work/$2") + 1))
  printf '%s\n' "$3" >> "$work/$2"
  expected+=("$2:$line: $4 [$1]")
}

# The check fails on the copy, naming every planted breach and nothing else.
expect_refusals() {
  if check "$work" > "$work/out" 2>&1; then
    echo "FAIL: the check passed with the planted breaches" >&2
    exit 1
  fi
  cat "$work/out"
  for line in "${expected[@]}"; do
    grep -qxF -- "$line" "$work/out" || { echo "FAIL: the report lacks: $line" >&2; exit 1; }
  done
  local reported
  reported=$(grep -c ': .* \[[a-z-]*\]$' "$work/out")
  [ "$reported" -eq "${#expected[@]}" ] ||
    { echo "FAIL: $reported breaches reported, ${#expected[@]} planted" >&2; exit 1; }
}

case "$1" in
  platform-only)
    # The program outside src/platform/ and src/shell/, and a library outside
    # its src/os/posix/: headers, calls, /proc and the system's variables.
    plant platform-only src/core/locate.cpp '#include <dlfcn.h>' \
      "includes the system header <dlfcn.h> outside the platform layer"
    plant platform-only src/program/run.cpp '#include <sys/mman.h>' \
      "includes the system header <sys/mman.h> outside the platform layer"
    plant platform-only src/system/proxy.cpp '#include <windows.h>' \
      "includes the system header <windows.h> outside the platform layer"
    plant platform-only src/utils/logger.cpp '#include <gio/gio.h>' \
      "includes the system header <gio/gio.h> outside the platform layer"
    plant platform-only libs/px-utils/src/text.cpp '#include <unistd.h>' \
      "includes the system header <unistd.h> outside the platform layer"
    plant platform-only plugins/vpn-plugin/vpn_plugin.cpp '#include <pthread.h>' \
      "includes the system header <pthread.h> outside the platform layer"
    plant platform-only src/core/locate.cpp 'int detach() { return ::fork(); }' \
      "calls the system's fork() outside the platform layer"
    plant platform-only src/core/geodata.cpp \
      'void run(char* const* a) { execvp(a[0], a); }' \
      "calls the system's execvp() outside the platform layer"
    plant platform-only src/program/run.cpp 'void* self() { return dlopen(nullptr, 0); }' \
      "calls the system's dlopen() outside the platform layer"
    plant platform-only src/core/locate.cpp 'const char* kSelf = "/proc/self/exe";' \
      'reads the system path "/proc/self/exe" outside the platform layer'
    plant platform-only libs/px-config/src/settings/settings.cpp \
      'const char* home() { return std::getenv("HOME"); }' \
      "reads the system's variable HOME outside the platform layer"
    plant platform-only src/utils/logger.cpp \
      'inline constexpr std::string_view kRuntimeDirEnv = "XDG_RUNTIME_DIR";' \
      "names the system's variable XDG_RUNTIME_DIR (kRuntimeDirEnv) outside the platform layer"
    ;;
  private-header)
    # A private header of either system, from the shell and from a service.
    plant private-header src/shell/gtk/gtk_shell.cpp '#include "platform/linux/single_instance.h"' \
      "includes src/platform/linux/single_instance.h, private to src/platform/linux/"
    plant private-header src/system/proxy.cpp '#include "platform/windows/wide_text.h"' \
      "includes src/platform/windows/wide_text.h, private to src/platform/windows/"
    plant private-header src/platform/process.h '#include "platform/linux/route_table.h"' \
      "includes src/platform/linux/route_table.h, private to src/platform/linux/"
    ;;
  standard-only)
    # The helper's portable files: a system header, a library of the desktop
    # program's, and the Win32 texts that only its Windows side may use.
    plant standard-only helper-service/src/core_runner.cpp '#include <fmt/format.h>' \
      "includes <fmt/format.h>, not of the C++ standard library"
    plant standard-only helper-service/src/ipc/server.cpp '#include "px/win32/text.h"' \
      "includes libs/px-win32/include/px/win32/text.h, not a file of helper-service/src/"
    plant platform-only helper-service/src/service.cpp '#include <unistd.h>' \
      "includes the system header <unistd.h> outside the platform layer"
    plant platform-only helper-service/src/base/text.cpp 'int detach() { return ::fork(); }' \
      "calls the system's fork() outside the platform layer"
    ;;
  event-name)
    # A bare name at an emit site, and a listed name written out elsewhere.
    plant event-name src/commands/proxy/proxy_commands.cpp \
      'void announce() { app::emit_event("proxy-changed", {}); }' \
      'emits the event "proxy-changed" by a bare string'
    plant event-name src/system/network_monitor.cpp \
      'void tell(Hooks& h) { h.emit(nullptr, "core-status-change", {}); }' \
      'emits the event "core-status-change" by a bare string'
    plant event-name src/auth/panel_context.cpp \
      'const std::string kExpired = "session_expired";' \
      'writes out the event name "session_expired" (kSessionExpired)'
    ;;
  error-helper)
    # The lower failure's reason or display text wrapped by hand.
    plant error-helper src/commands/config/rules.cpp \
      'auto f(const px::AppError& e) { return AppError::e3003(e.reason()); }' \
      "wraps e's reason in E3003 by hand; use px::runtime_error_from"
    plant error-helper src/core/locate.cpp \
      'auto g(P& p) { return px::AppError::e3003(p.error().display()); }' \
      "wraps p.error()'s display in E3003 by hand; use px::runtime_error_with_display"
    ;;
  test-setter)
    # A setter for tests in a service's header and in a library's.
    plant test-setter src/core/manager.h 'void set_clock_for_testing(Clock clock);' \
      "names the test setter set_clock_for_testing"
    plant test-setter libs/px-utils/include/px/utils/log.h \
      'void replace_for_testing(Pipeline pipeline);' \
      "names the test setter replace_for_testing"
    ;;
  *)
    echo "no such rule: $1" >&2
    exit 2
    ;;
esac
expect_refusals
echo "check_rules_test $1: passed"
