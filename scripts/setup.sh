#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Idempotent: does nothing when everything is present.
set -euo pipefail

packages=(g++ cmake make libssl-dev openssl nlohmann-json3-dev libgtest-dev git iproute2
          python3 gzip dpkg-dev file binutils groff-base man-db systemd lintian clang-format clang-tidy-16
          ccache etcd-server libcurl4-openssl-dev nftables)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
