#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each on its seed corpus.
#
#   scripts/fuzz.sh [SECONDS]   each target SECONDS long (default 60), all at once
#   scripts/fuzz.sh --ci        each target a few seconds: the seeds and known
#                               crashers replayed, then a short search
#
# New inputs go to a scratch directory (FUZZ_WORK, default a fresh temp dir),
# never into fuzz/corpus. Prints per target the executions, the coverage
# (libFuzzer's cov: edges and ft: features at the end) and the crashes, with
# the path of each crash artifact. Exits 1 when any target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=60
case "${1:-}" in
  "") ;;
  --ci) seconds=5 ;;
  *[!0-9]*|0) echo "fuzz.sh: expected a whole number of seconds or --ci, not '$1'" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

FLEETSIM_DEPS_EXTRA="fuzz ${FLEETSIM_DEPS_EXTRA:-}" bash scripts/install-deps.sh
build=$root/build-fuzz
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# Quiet unless the build fails; then its output says why.
if ! build_log=$(cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" 2>&1); then
  printf '%s\n' "$build_log" >&2
  echo "fuzz.sh: building the fuzz targets failed" >&2
  exit 1
fi

targets=(fuzz_stream_parser fuzz_json_binding fuzz_credentials fuzz_message_responder
  fuzz_tls13_records)
own_work=0
if [ -n "${FUZZ_WORK:-}" ]; then
  work=$FUZZ_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/fleetsim-fuzz-XXXXXX")
  own_work=1
fi

# Leak checks per input stay on (libFuzzer's default); an input that takes
# more than 10 s counts as a hang and is reported like a crash.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

pids=()
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  cp -r "$root/fuzz/corpus/$name/." "$work/$name/corpus/"
  "$build/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" >"$work/$name/log" 2>&1 &
  pids+=($!)
done

status=0
printf '%-24s %14s %8s %8s %8s\n' target executions cov ft crashes
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  name=${t#fuzz_}
  rc=0
  wait "${pids[$i]}" || rc=$?
  log=$work/$name/log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  stats=$(grep -E '^#[0-9]+.*cov: [0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$stats")
  ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$stats")
  mapfile -t crashes < <(find "$work/$name/artifacts" -type f | sort)
  printf '%-24s %14s %8s %8s %8s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${#crashes[@]}"
  if [ "${#crashes[@]}" -gt 0 ] || [ "$rc" -ne 0 ]; then
    status=1
    for c in "${crashes[@]}"; do echo "  crash artifact: $c"; done
    grep -m1 -E 'fuzz check failed|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" \
      | sed 's/^/  /' || true
    echo "  log: $log (exit status $rc)"
  fi
done
if [ "${1:-}" = "--ci" ] && [ $status -eq 0 ] && [ $own_work -eq 1 ]; then
  rm -rf "$work"
  echo "fuzz.sh: ${seconds}s per target, no crash"
else
  echo "fuzz.sh: ${seconds}s per target; scratch corpora and logs in $work"
fi
exit $status
