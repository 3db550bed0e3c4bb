#!/usr/bin/env bash
# Installs every build, test and demo dependency from Debian's packages.
# Idempotent: packages already present are skipped, and apt is not touched at
# all when nothing is missing.
set -euo pipefail

# What building the fleetsim program alone needs; deploy/Dockerfile installs
# exactly this list in its build stage (tests/e2e/test_deploy_manifest.py
# checks that the two agree).
BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libssl-dev libexpat1-dev nlohmann-json3-dev
)
# What the tests, benchmarks and the demo need on top.
TEST_PACKAGES=(
  libgtest-dev libbenchmark-dev
  openssl ca-certificates
  prosody lua-sec
  python3 python3-slixmpp python3-yaml
  prometheus
)
PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
# Extra groups on request: FLEETSIM_DEPS_EXTRA="bench fuzz"; format is for
# scripts/format.sh, lint for it and scripts/tidy.sh.
for extra in ${FLEETSIM_DEPS_EXTRA:-}; do
  case "$extra" in
    bench) PACKAGES+=(ejabberd) ;;
    fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
    valgrind) PACKAGES+=(valgrind) ;;
    format) PACKAGES+=(clang-format-14) ;;
    lint) PACKAGES+=(clang-format-14 clang-tidy-14) ;;
    *) echo "install-deps: unknown extra group '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
# policy-rc.d keeps the packaged servers (prosody, ejabberd, prometheus) from starting as
# system services: the tests and the demo run their own throwaway instances.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
  "${SUDO[@]}" chmod +x "$policy"
  created_policy=1
fi
status=0
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
if [ $created_policy -eq 1 ]; then
  "${SUDO[@]}" rm -f "$policy"
fi
exit $status
