#!/usr/bin/env bash
# The status page and the monitor cycle under load, beside nginx and prometheus-blackbox-exporter,
# one monitor's history and exports over a day of snapshots, the upgrade of such a file, the room its
# history takes, a rename while the cycle runs, the admin sections and the server-health page.
# Usage (as root): bench/status_load.sh [--out FILE] [--server-cpus 2,3] [--client-cpus 4,5] [--seconds 3]
#                  [--checks 1000] [--day-snapshots 1443] [--history-rounds 5] [--admin-rounds 30]
#                  [--only http|cycle|history|all] [--node BINARY --cycle-bench BINARY]
#                  [--earlier-node BINARY] [--no-rename]
# Not part of CI: it takes a few minutes and wants a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench_setup.sh
install_missing_programs wrk:wrk nginx:nginx-light prometheus-blackbox-exporter:prometheus-blackbox-exporter \
  iptables:iptables taskset:util-linux sqlite3:sqlite3 curl:curl

args=("$@")
if build_unless_given_node "$*" castellavor_node monitor_cycle_bench; then
  args+=(--node build/release/castellavor_node --cycle-bench build/release/bench/monitor_cycle_bench)
fi
exec python3 bench/status_load.py "${args[@]}"
