#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file in a
# build's compile_commands.json (default build/; any configure writes it) and
# exits 1 on any finding. Takes a few minutes; not part of scripts/test.sh.
#
#   scripts/tidy.sh [BUILD_DIR]    TIDY_JOBS=N to limit the parallel runs
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy.sh: $build/compile_commands.json is missing: configure first (cmake --preset dev)" >&2
  exit 2
fi
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "tidy.sh: run-clang-tidy not found (FLEETSIM_DEPS_EXTRA=lint scripts/install-deps.sh)" >&2
  exit 2
fi
binary=$(command -v clang-tidy-14 || command -v clang-tidy)

# Asio enables its coroutine support from the compiler's version macros,
# which under clang with libstdc++ say nothing; name it, as fuzz/ does.
"$tidy" -quiet -p "$build" -j "${TIDY_JOBS:-$(nproc)}" -clang-tidy-binary "$binary" \
  -extra-arg=-DASIO_HAS_CO_AWAIT=1 "$(pwd)/(src|tests|bench)/"
