#!/usr/bin/env bash
# Installs the Debian packages that the build, tests, benchmarks and fuzzing need,
# and those named as arguments (what one make target alone needs).
# Does nothing (and prints nothing) when all of them are present.
set -euo pipefail

packages=(
  nftables
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libsodium-dev liblmdb-dev libdeflate-dev libzstd-dev libasio-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libcurl4-gnutls-dev
  libsecret-1-dev libgtest-dev libgmock-dev libbenchmark-dev
  librust-blake3-dev b3sum lmdb-utils libmimalloc-dev curl libturbojpeg0-dev jq python3 time
  libminiupnpc-dev libnatpmp-dev
  # The port-mapping test's router: its NAT, and the UPnP IGD and NAT-PMP
  # program alone (the `miniupnpd` package would add a system service).
  nftables miniupnpd-nftables
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# No package's service starts on this machine while it installs: a policy
# that refuses every start, for as long as this runs, when there is none.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
