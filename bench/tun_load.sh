#!/usr/bin/env bash
# tun-helper over one and two lanes with iperf3 and ping, beside the plain veth under it.
# Usage (as root): bench/tun_load.sh [--out FILE] [--seconds 5] [--runs 1] [--streams 1] [--lanes 1,2]
#                  [--pings 200] [--mtu N] [--txqueuelen N] [--cpus LIST] [--node [LABEL=]BINARY]...
# Not part of CI: it wants a quiet machine. Without --node it builds and measures this tree.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench_setup.sh
install_missing_programs iperf3:iperf3 ping:iputils-ping taskset:util-linux ss:iproute2

args=("$@")
if build_unless_given_node "$*" castellavor_node; then
  args+=(--node build/release/castellavor_node)
fi
exec python3 bench/tun_load.py "${args[@]}"
