#!/usr/bin/env bash
# Configures and builds the tree build/release: scripts/build.sh [release|sanitize] [ninja targets and options...]
# "release" builds the plain node and tests (or the targets named); "sanitize" their sanitized twin
# in the same tree (build/release/sanitized), which reuses the plain build's compiled test code.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
case "$flavour" in
  release) targets=() ;;
  sanitize) targets=(sanitized) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
if [ ! -f build/release/build.ninja ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build/release -- "${targets[@]}" "$@"
