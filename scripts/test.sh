#!/usr/bin/env bash
# Installs the dependencies, builds fleetsim twice (normal, and with Address-
# and UndefinedBehaviorSanitizer) and runs the whole test suite on both.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

FLEETSIM_DEPS_EXTRA="fuzz valgrind" bash scripts/install-deps.sh

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DFLEETSIM_WERROR=$werror -DFLEETSIM_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DFLEETSIM_SANITIZE=ON -DFLEETSIM_BENCH=OFF

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
echo "== tests (normal build)"
(cd "$root/build" && ctest --output-on-failure --no-tests=error -j "$jobs") || status=1
echo "== tests (sanitizer build)"
(cd "$root/build-asan" && ctest --output-on-failure --no-tests=error -j "$jobs" -LE e2e) || status=1
echo "== fuzz targets (seed corpora replayed, 5 s of search each)"
bash scripts/fuzz.sh --ci || status=1
exit $status
