#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [release|sanitize] [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DCASTELLAVOR_SANITIZE=ON) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
if [ ! -f "build/$flavour/build.ninja" ]; then
  cmake -S . -B "build/$flavour" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "build/$flavour" -- "$@"
