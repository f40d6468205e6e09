#!/bin/sh
# Installs the npm packages of the browser tests (tests/browser: playwright-core, pinned by its
# lock file) with "npm ci", unless the modules the lock file names are installed already. The
# browser is Debian's chromium (scripts/setup-packages.sh); node and npm (Node.js 20 or later)
# must be on the machine.
#
#   scripts/setup-npm.sh
set -eu
cd "$(dirname "$0")/.."
dir=tests/browser

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "setup-npm: '$tool' not found: the browser tests ($dir) need Node.js 20 or later with npm" >&2
    exit 1
  fi
done
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "setup-npm: Node.js $(node --version) is too old for the browser tests ($dir): 20 or later is needed" >&2
  exit 1
fi

# Every package of the lock file installed at its locked version: nothing to do.
if node -e '
  const fs = require("fs"), path = require("path");
  const dir = process.argv[1];
  const lock = JSON.parse(fs.readFileSync(path.join(dir, "package-lock.json"), "utf8"));
  for (const [where, p] of Object.entries(lock.packages || {})) {
    if (!where) continue;
    try {
      const got = JSON.parse(fs.readFileSync(path.join(dir, where, "package.json"), "utf8"));
      if (got.version !== p.version) process.exit(1);
    } catch { process.exit(1); }
  }' "$dir"; then
  exit 0
fi

echo "setup-npm: npm ci --prefix $dir"
npm ci --prefix "$dir" --no-audit --no-fund
