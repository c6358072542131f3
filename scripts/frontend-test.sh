#!/usr/bin/env bash
# The web front end's checks from a clean clone: npm ci, typecheck, unit
# tests, production build, then the browser tests against the headless
# program with the stand-in core beside it, the stand-in panel and stand-in
# HTTPS object storage naming it.
#
#   scripts/frontend-test.sh [Trovadex [standin_core [standin_storage [standin_panel [px_seal]]]]]
#
# A binary not given comes from its environment variable (TROVADEX_BIN,
# STANDIN_CORE, STANDIN_STORAGE, STANDIN_PANEL, PX_SEAL), else from build/asan.
# FRONTEND_DIST names a production build to test instead of making one.
# Needs Node 18.19+ with npm (the npm registry reachable for npm ci), openssl
# for the test CA, python3 for the end-to-end tests' port helper and Debian's
# chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "frontend-test: $*" >&2; exit 1; }

# binary NAME GIVEN DEFAULT: the absolute path of an executable, or a clear stop.
binary() {
  local path
  path=$(realpath -e "${2:-$3}" 2>/dev/null) || fail "no $1 binary at ${2:-$3}; pass its path or build the asan preset"
  [ -f "$path" ] && [ -x "$path" ] || fail "$path is not an executable file"
  printf '%s' "$path"
}
asan=$root/build/asan
program=$(binary Trovadex "${1:-${TROVADEX_BIN:-}}" "$asan/src/Trovadex")
standin=$(binary standin_core "${2:-${STANDIN_CORE:-}}" "$asan/tests/standins/standin_core")
storage=$(binary standin_storage "${3:-${STANDIN_STORAGE:-}}" "$asan/tests/standin_storage")
panel=$(binary standin_panel "${4:-${STANDIN_PANEL:-}}" "$asan/tests/standin_panel")
seal=$(binary px_seal "${5:-${PX_SEAL:-}}" "$asan/tests/px_seal")
command -v openssl > /dev/null || fail "openssl is missing (Debian package openssl), needed for the test CA"
command -v python3 > /dev/null || fail "python3 is missing (Debian package python3), needed to pick the core's ports"
chromium=${CHROMIUM_PATH:-/usr/bin/chromium}
[ -x "$chromium" ] || fail "no Chromium at $chromium (Debian package chromium)"
command -v node > /dev/null || fail "node is missing (Debian package nodejs)"
node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>18||(a===18&&b>=19)?0:1)' \
  || fail "node $(node --version) is too old; 18.19 or later is needed"

cd "$root/frontend"
# Never a browser download: the tests drive Debian's Chromium.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
export npm_config_audit=false npm_config_fund=false npm_config_update_notifier=false

step() { printf '\n== %s\n' "$*"; }
# npm ci only where node_modules does not already hold what the lock file
# names (the build writes the same marker after its own npm ci).
lock_sha=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ "$(cat node_modules/.installed-lock-sha256 2> /dev/null)" != "$lock_sha" ]; then
  step "npm ci"
  npm ci --no-audit --no-fund
  printf '%s' "$lock_sha" > node_modules/.installed-lock-sha256
else
  step "npm ci: node_modules already match package-lock.json"
fi
step "typecheck"
npm run --silent typecheck
step "unit tests"
npx vitest run
# The program's build has made the production build already; it is built here
# only when none is given.
if [ -n "${FRONTEND_DIST:-}" ] && [ -f "$FRONTEND_DIST/index.html" ]; then
  step "production build: $FRONTEND_DIST"
  export FRONTEND_DIST
else
  step "production build"
  npm run --silent build
  unset FRONTEND_DIST
fi
step "browser tests"
TROVADEX_BIN=$program STANDIN_CORE=$standin STANDIN_STORAGE=$storage STANDIN_PANEL=$panel PX_SEAL=$seal \
  CHROMIUM_PATH=$chromium npx vitest run --config vitest.e2e.config.ts
echo
echo "frontend-test: all checks passed"
