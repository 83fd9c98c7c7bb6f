#!/usr/bin/env bash
# Installs, with apt, every package the node and its tests need that is not there yet.
# Quick when nothing is missing: it only asks dpkg.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev libargon2-dev nlohmann-json3-dev libgtest-dev
  zlib1g-dev  # gzip for the large answers
  libidn2-dev  # internationalised host names
  sqlite3 curl openssl ca-certificates iproute2 iputils-ping iptables unzip zip
  dnsmasq-base python3-pyftpdlib python3-cryptography openssh-client openssh-server
  socat ptunnel-ng sshpass
  qpdf poppler-utils python3-openpyxl
  wireguard-tools wireguard-go
  tar gzip xz-utils util-linux
  chromium-headless-shell nodejs python3 python3-pil iperf3
  nginx  # the reverse proxy the panel suggests, run by a test in its own namespace
  wrk  # one client's flood through that proxy, in the same test
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # iperf3's package offers a system-wide server on port 5201; the node and its tests start
  # their own, so it is declined here and, should the package enable it anyway, disabled again.
  echo "iperf3 iperf3/start_daemon boolean false" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [[ " ${missing[*]} " == *" iperf3 "* ]] && systemctl is-enabled --quiet iperf3.service 2>/dev/null; then
    systemctl disable --now iperf3.service || true
  fi
  # nginx's package serves port 80 of the machine as soon as it is installed; the test starts its own.
  if [[ " ${missing[*]} " == *" nginx "* ]] && systemctl is-enabled --quiet nginx.service 2>/dev/null; then
    systemctl disable --now nginx.service || true
  fi
fi

# The browser tests drive the Debian headless Chromium through playwright-core, pinned by the lockfile.
browser_dir="$(dirname "$0")/../tests/browser"
if [ ! -f "$browser_dir/node_modules/playwright-core/package.json" ]; then
  # Some nodejs builds carry npm themselves; Debian's own ships it as a package of its own.
  if ! command -v npm >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
  fi
  echo "installing the browser test driver"
  (cd "$browser_dir" && npm ci --no-audit --no-fund --ignore-scripts)
fi
