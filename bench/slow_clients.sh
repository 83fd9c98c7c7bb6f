#!/usr/bin/env bash
# Slow headers, slow body and slow read (slowhttptest) from 50 addresses, and 10 addresses holding
# 30 idle connections each; then unread 8 MiB bodies, a wrk flood of 400 connections and a local
# account claiming or sharing the operator's address (its silent connections from 300 loopback
# addresses), each straight to the node and through the nginx block its panel suggests, and the
# flood once more through that block without its limit lines. Meanwhile the operator signs in, loads /admin/monitors and saves:
# his answers' count, failures, p50 and max, for this build and optionally an earlier one.
# Usage (as root): bench/slow_clients.sh [--seconds 30] [--out FILE] [--earlier-node BINARY] [--node BINARY]
# Not part of CI: it takes a few minutes per build.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench_setup.sh
install_missing_programs slowhttptest:slowhttptest curl:curl wrk:wrk nginx:nginx setpriv:util-linux

args=("$@")
if build_unless_given_node "$*" castellavor_node; then
  args+=(--node build/release/castellavor_node)
fi
exec python3 bench/slow_clients.py "${args[@]}"
