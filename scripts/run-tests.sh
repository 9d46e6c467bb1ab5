#!/usr/bin/env bash
# Installs what is needed, builds and runs every test.
#   scripts/run-tests.sh              normal build (build/)
#   scripts/run-tests.sh --sanitize   address + undefined-behaviour sanitizers (build-sanitize/)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
[ "${1:-}" = "--sanitize" ] && preset=sanitize
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
