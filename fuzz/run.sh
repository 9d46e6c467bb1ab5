#!/usr/bin/env bash
# Builds the sanitizer preset and runs a fuzz target.
#   fuzz/run.sh [SECONDS] [extra libFuzzer flags...]     (SECONDS defaults to 60)
#   TARGET=fuzz_save fuzz/run.sh 3600                   (default TARGET: fuzz_reader)
# fuzz_reader reads a damaged file in every way the reader offers; fuzz_save
# reads it with the analysis, saves it whole into a PST in memory and checks
# that PST strictly; fuzz_folders does the same with sound files whose folder
# trees it builds from its input (deep chains, wide levels, long, repeated
# and invalid names). New inputs go to build-sanitize/fuzz/corpus-TARGET (kept
# between runs); crashes, leaks, timeouts and findings to
# build-sanitize/fuzz/artifacts-TARGET/. JOBS=N fuzzes in N processes
# (libFuzzer's -fork mode).
set -euo pipefail

seconds=${1:-60}
[[ $# -gt 0 ]] && shift
target=${TARGET:-fuzz_reader}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset sanitize >/dev/null
cmake --build build-sanitize -j6 --target "$target" fuzz_seeds

out=build-sanitize/fuzz
corpus="$out/corpus-$target"
artifacts="$out/artifacts-$target"
# fuzz_folders reads recipes for folder trees, not files: its seeds are its own.
seeds="$out/seeds"
[[ "$target" == fuzz_folders ]] && seeds=fuzz/folder_seeds
# The reader's corpus of earlier runs keeps its old name.
[[ "$target" == fuzz_reader && -d "$out/corpus" && ! -d "$corpus" ]] && mv "$out/corpus" "$corpus"
mkdir -p "$corpus" "$artifacts"
# Each input is written to a file (and the save writes temporary files): in memory when possible.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
flags=(-max_total_time="$seconds" -max_len=262144 -timeout=20 -rss_limit_mb=2560
       -artifact_prefix="$artifacts/" -print_final_stats=1)
if [[ -n "${JOBS:-}" && "${JOBS}" -gt 1 ]]; then
  flags+=(-fork="$JOBS" -ignore_crashes=1)
fi
exec "$out/$target" "${flags[@]}" "$@" "$corpus" "$seeds"
