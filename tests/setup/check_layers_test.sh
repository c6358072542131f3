#!/usr/bin/env bash
# The layer check passes on this tree, and fails naming the file, the line
# and the layers when a copy of the tree gets an include that runs back up,
# one that runs sideways within a layer (between two command areas too), or
# a folder with no place.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$root/scripts/check_layers.py" --root "$root"

mkdir -p "$work/docs"
cp "$root/docs/architecture.md" "$work/docs/"
cp -r "$root/src" "$root/libs" "$work/"

expect_refusal() {  # WHAT PATTERN
  if python3 "$root/scripts/check_layers.py" --root "$work" > "$work/out" 2>&1; then
    echo "FAIL: the check passed with $1" >&2
    exit 1
  fi
  cat "$work/out"
  grep -q -- "$2" "$work/out" || { echo "FAIL: the report does not name $1" >&2; exit 1; }
}

# The core reaching up into the start-up code.
printf '#include "program/run.h"\n' >> "$work/src/core/locate.cpp"
expect_refusal "an upward include" \
  "src/core/locate.cpp:[0-9]*: includes src/program/run.h of src/program, a higher layer than src/core"
cp "$root/src/core/locate.cpp" "$work/src/core/locate.cpp"

# A library reaching into the program.
printf '#include "app/command.h"\n' >> "$work/libs/px-utils/src/text.cpp"
expect_refusal "a library including the program" \
  "libs/px-utils/src/text.cpp:[0-9]*: includes src/app/command.h of src/app, a higher layer than libs/px-utils"
cp "$root/libs/px-utils/src/text.cpp" "$work/libs/px-utils/src/text.cpp"

# Two folders of one layer.
printf '#include "shell/bridge/loopback_bridge.h"\n' >> "$work/src/shell/gtk/gtk_shell.cpp"
expect_refusal "a sideways include" \
  "src/shell/gtk/gtk_shell.cpp:[0-9]*: includes src/shell/bridge/loopback_bridge.h of src/shell/bridge, beside src/shell/gtk in its layer"
cp "$root/src/shell/gtk/gtk_shell.cpp" "$work/src/shell/gtk/gtk_shell.cpp"

# One command area calling into another (bodies call services, never
# another area's bodies).
printf '#include "commands/auth/session_commands.h"\n' >> "$work/src/commands/account/shop_commands.cpp"
expect_refusal "an include between two command areas" \
  "src/commands/account/shop_commands.cpp:[0-9]*: includes src/commands/auth/session_commands.h of src/commands/auth, beside src/commands/account in its layer"
cp "$root/src/commands/account/shop_commands.cpp" "$work/src/commands/account/shop_commands.cpp"

# A new folder that the order does not place.
mkdir -p "$work/src/newarea"
printf '// new\n' > "$work/src/newarea/thing.cpp"
expect_refusal "an unplaced folder" "src/newarea/thing.cpp: its folder has no place in the layers"
echo "check_layers_test: passed"
