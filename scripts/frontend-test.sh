#!/usr/bin/env bash
# The web front end's checks from a clean clone: npm ci, typecheck, unit
# tests, production build, then the browser tests against the headless
# program with the stand-in core beside it.
#
#   scripts/frontend-test.sh [PATH-TO-Trovadex [PATH-TO-standin_core]]
#
# Without arguments the binaries are taken from build/asan. Needs Node 18.19+
# with npm (the npm registry reachable for npm ci) and Debian's chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "frontend-test: $*" >&2; exit 1; }

program=$(realpath -e "${1:-${TROVADEX_BIN:-$root/build/asan/src/Trovadex}}" 2>/dev/null) \
  || fail "no Trovadex binary; pass its path or build the asan preset"
standin=$(realpath -e "${2:-${STANDIN_CORE:-$root/build/asan/tests/standins/standin_core}}" 2>/dev/null) \
  || fail "no standin_core binary; pass its path or build the asan preset"
[ -x "$program" ] || fail "$program is not executable"
[ -x "$standin" ] || fail "$standin is not executable"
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
step "npm ci"
npm ci --no-audit --no-fund
step "typecheck"
npm run --silent typecheck
step "unit tests"
npx vitest run
step "production build"
npm run --silent build
step "browser tests"
TROVADEX_BIN=$program STANDIN_CORE=$standin CHROMIUM_PATH=$chromium \
  npx vitest run --config vitest.e2e.config.ts
echo
echo "frontend-test: all checks passed"
