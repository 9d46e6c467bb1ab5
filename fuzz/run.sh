#!/usr/bin/env bash
# Builds the sanitizer preset and fuzzes the reader.
#   fuzz/run.sh [SECONDS] [extra libFuzzer flags...]     (SECONDS defaults to 60)
# New inputs go to build-sanitize/fuzz/corpus (kept between runs); crashes,
# leaks and timeouts to build-sanitize/fuzz/artifacts/. JOBS=N fuzzes in N
# processes (libFuzzer's -fork mode).
set -euo pipefail

seconds=${1:-60}
[[ $# -gt 0 ]] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset sanitize >/dev/null
cmake --build build-sanitize -j"$(nproc)" --target fuzz_reader fuzz_seeds

out=build-sanitize/fuzz
mkdir -p "$out/corpus" "$out/artifacts"
flags=(-max_total_time="$seconds" -max_len=262144 -timeout=20 -rss_limit_mb=2560
       -artifact_prefix="$out/artifacts/" -print_final_stats=1)
if [[ -n "${JOBS:-}" && "${JOBS}" -gt 1 ]]; then
  flags+=(-fork="$JOBS" -ignore_crashes=1)
fi
exec "$out/fuzz_reader" "${flags[@]}" "$@" "$out/corpus" "$out/seeds"
