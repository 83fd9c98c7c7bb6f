#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plainly, once under
# AddressSanitizer and UndefinedBehaviorSanitizer. The browser tests check pages and scripts, which
# the sanitizers do not see into, so they run in the plain build only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(( $(nproc) > 2 ? $(nproc) : 2 ))
for flavour in release sanitize; do
  echo "== $flavour build"
  scripts/build.sh "$flavour"
  echo "== $flavour tests"
  skip=()
  [[ $flavour == sanitize ]] && skip=(-E 'Browser')
  (cd "build/$flavour" && ctest --output-on-failure --timeout 900 -j "$jobs" "${skip[@]}")
done
