#!/usr/bin/env bash
# Installs the dependencies, builds fleetsim twice (normal, and with Address-
# and UndefinedBehaviorSanitizer) and runs the whole test suite on both.
# The two builds are the presets "dev" (build/) and "asan" (build-asan/) of
# CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")/.."

FLEETSIM_DEPS_EXTRA="fuzz valgrind format" bash scripts/install-deps.sh

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

build() {  # preset
  cmake --preset "$1" -DFLEETSIM_WERROR=$werror >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

build dev
build asan

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
# The C++ sources stay in the layout of .clang-format (scripts/format.sh
# applies it); FLEETSIM_FORMAT_CHECK=0 skips the check.
if [ "${FLEETSIM_FORMAT_CHECK:-1}" = "1" ]; then
  echo "== format"
  bash scripts/format.sh --check || status=1
fi
echo "== tests (normal build)"
ctest --preset dev -j "$jobs" || status=1
echo "== tests (sanitizer build)"
ctest --preset asan -j "$jobs" || status=1
echo "== fuzz targets (seed corpora replayed, 5 s of search each)"
bash scripts/fuzz.sh --ci || status=1
exit $status
