#!/usr/bin/env bash
# Installs what is missing, builds, prepares a data directory under the checkout and
# starts the node on a loopback port (default 127.0.0.1:6060; override with LISTEN=host:port).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release castellavor_node
data_dir="$PWD/runtime-data"
listen=${LISTEN:-127.0.0.1:6060}
if [ ! -f "$data_dir/castellavor.db" ]; then
  # Prints the generated admin password once; keep it.
  build/release/castellavor_node init --data-dir "$data_dir" --db "$data_dir/castellavor.db" --listen "$listen"
fi
exec build/release/castellavor_node serve --data-dir "$data_dir" --db "$data_dir/castellavor.db" --listen "$listen"
