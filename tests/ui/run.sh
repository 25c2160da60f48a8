#!/usr/bin/env bash
# Runs the page tests (node --test) in headless Chromium. Exits 77, which CTest reports as skipped,
# when Node.js, the test packages (scripts/install-deps installs them) or Chromium are missing; under
# CI=true, where they are installed, that is a failure.
set -euo pipefail
cd "$(dirname "$0")"

skip() {
  if [[ "${CI:-}" == "true" ]]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"
  exit 77
}

command -v node >/dev/null || skip "node is not installed; run scripts/install-deps"
[[ -f node_modules/playwright-core/package.json ]] ||
  skip "tests/ui/node_modules is missing; run scripts/install-deps (npm ci in tests/ui)"
chromium=${TOLVANE_CHROMIUM:-/usr/bin/chromium}
[[ -x "$chromium" ]] || skip "$chromium is missing; run scripts/install-deps"

exec node --test "$@"
