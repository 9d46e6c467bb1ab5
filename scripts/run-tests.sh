#!/usr/bin/env bash
# Installs what is needed, builds and runs every test.
#   scripts/run-tests.sh              normal build (build/)
#   scripts/run-tests.sh --sanitize   address + undefined-behaviour sanitizers (build-sanitize/)
#   scripts/run-tests.sh --threads    the tests of the runs that read on several threads, under the
#                                     thread sanitizer (build-thread/)
# The tests run with a temporary folder of their own ($TMPDIR): whatever they
# leave in it is listed and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
[ "${1:-}" = "--sanitize" ] && preset=sanitize
[ "${1:-}" = "--threads" ] && preset=thread
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"

temp=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-tests-XXXXXX")
trap 'rm -rf "$temp"' EXIT
status=0
TMPDIR="$temp" ctest --preset "$preset" || status=$?
left=$(find "$temp" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
if [ -n "$left" ]; then
  echo "FAILED: the tests left these in the temporary folder:" >&2
  sed 's/^/  /' <<<"$left" >&2
  status=1
fi
exit "$status"
