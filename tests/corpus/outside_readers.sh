#!/usr/bin/env bash
# Recovers the shared sample files and has outside readers judge the targets.
#   outside_readers.sh strict KESTROVA SHARED WORK
#     every target recovered from every sample, and from each kind of damage
#     done to five of them, is read by a strict outside reader (a PST SDK
#     built with full validation) without an error
#   outside_readers.sh fidelity KESTROVA SHARED WORK
#     the targets of the samples that libpff reads keep their sources' values:
#     at least 99.9% of the values, every message, 99.5% of the named ones,
#     and no more added values than 0.1% of them
# Exit 77 (skipped) when the shared samples are not there.
set -uo pipefail
mode=$1 kestrova=$2 shared=$3 work=$4
samples=$shared/samples
[ -d "$samples" ] || { echo "no shared samples at $samples"; exit 77; }
rm -rf "$work/$mode" && mkdir -p "$work/$mode"
export XDG_CONFIG_HOME=$work/$mode/config XDG_DATA_HOME=$work/$mode/data

# recover SOURCE DIR: the target's path, or nothing when none was written.
recover() {
  mkdir -p "$2"
  timeout 600 "$kestrova" recover "$1" -o "$2" --quiet > "$2/log" 2>&1
  ls "$2"/Repair/*.pst 2>/dev/null | head -1
}

status=0
if [ "$mode" = strict ]; then
  walk=$work/pstsdk-walk
  tool=$shared/tools/pstsdk-walk
  if [ ! -x "$walk" ] || [ "$tool/walk.cpp" -nt "$walk" ]; then
    bash "$tool/build.sh" "$tool/sdk" "$walk" > "$work/pstsdk-walk.log" 2>&1 || { cat "$work/pstsdk-walk.log"; exit 1; }
  fi
  judge() {  # judge NAME TARGET
    if ! "$walk" "$2" > "$work/$mode/$1.walk" 2>&1; then
      echo "FAILED $1: the strict reader met errors in $2"; grep '^error' "$work/$mode/$1.walk" | head -5; status=1
    fi
  }
  count=0
  for s in "$samples"/*.pst "$samples"/*.ost; do
    n=$(basename "$s")
    t=$(recover "$s" "$work/$mode/$n") || true
    [ -n "$t" ] && { judge "$n" "$t"; count=$((count + 1)); }
  done
  for s in aspose-Outlook-3M.pst pst2john-2003-compressable-quickbrownfox.pst epfromer-pstextractortest.ost \
           tika-testPST-2M.pst iped-test-sample.pst; do
    for kind in trunc90 trunc50 nbtroot bbtroot header flips hole64k lastpages; do
      d=$work/$mode/$s.$kind
      mkdir -p "$d"
      python3 "$shared/tools/damage.py" "$kind" "$samples/$s" "$d/source.pst" 7
      t=$(recover "$d/source.pst" "$d") || true
      [ -n "$t" ] && { judge "$s.$kind" "$t"; count=$((count + 1)); }
    done
  done
  echo "$count targets read by the strict reader"
  exit $status
fi

if [ "$mode" = fidelity ]; then
  python3 -c 'import pypff' 2>/dev/null || /usr/bin/python3 -c 'import pypff' || { echo "no libpff Python module"; exit 1; }
  results=$work/$mode/results.txt
  : > "$results"
  for s in "$samples"/*.pst "$samples"/*.ost; do
    n=$(basename "$s")
    t=$(recover "$s" "$work/$mode/$n") || true
    [ -n "$t" ] || continue
    line=$(python3 "$shared/tools/fidelity.py" "$s" "$t" 2>/dev/null | head -1)
    [ -n "$line" ] && echo "$n: $line" >> "$results"
  done
  cat "$results"
  python3 - "$results" <<'PY'
import re, sys
kept = total = paired = messages = nkept = ntotal = added = 0
for line in open(sys.argv[1]):
    m = re.search(r'(\d+)/(\d+) property values kept; (\d+)/(\d+) messages paired; named (\d+)/(\d+); added (\d+)', line)
    if m:
        a, b, c, d, e, f, g = map(int, m.groups())
        kept += a; total += b; paired += c; messages += d; nkept += e; ntotal += f; added += g
print(f"in all: {kept}/{total} values kept, {paired}/{messages} messages paired, named {nkept}/{ntotal}, added {added}")
ok = total and kept >= 0.999 * total and paired == messages and nkept >= 0.995 * ntotal and added <= 0.001 * total
sys.exit(0 if ok else 1)
PY
  exit $?
fi
echo "unknown mode $mode"; exit 2
