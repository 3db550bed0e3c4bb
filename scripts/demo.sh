#!/usr/bin/env bash
# Runs a small fleet against a bundled local XMPP server (being built).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null && cmake --build build -j "$(nproc)"
echo "fleetsim is built at build/fleetsim; the bundled demo server is not wired up yet." >&2
