#!/usr/bin/env bash
# tun-helper over one and two lanes with iperf3 and ping, beside the plain veth under it.
# Usage (as root): bench/tun_load.sh [--out FILE] [--seconds 5] [--runs 1] [--streams 1] [--lanes 1,2]
#                  [--pings 200] [--mtu N] [--txqueuelen N] [--cpus LIST] [--node [LABEL=]BINARY]...
# Not part of CI: it wants a quiet machine. Without --node it builds and measures this tree.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for program in iperf3:iperf3 ping:iputils-ping taskset:util-linux ss:iproute2; do
  command -v "${program%%:*}" >/dev/null || missing+=("${program#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

args=("$@")
if [[ " $* " != *" --node "* ]]; then
  scripts/build.sh release -j3 castellavor_node >/dev/null
  args+=(--node build/release/castellavor_node)
fi
exec python3 bench/tun_load.py "${args[@]}"
