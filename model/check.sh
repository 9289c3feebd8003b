#!/usr/bin/env bash
# Checks model/bridge.pml with spin, exhaustively (no bitstate hashing), for
# assertion violations and invalid end states (hangs), in each configuration
# below. Needs spin and gcc (scripts/install-deps.sh installs spin); installs
# nothing itself. Prints one line per configuration; exits non-zero on any
# error, on an incomplete search, or when a tool is missing. For a failing
# configuration the replayed trail is kept and its path printed.
#   bash model/check.sh            all configurations
#   bash model/check.sh c1 c2      only the named ones
set -euo pipefail
cd "$(dirname "$0")"
model="$PWD/bridge.pml"

for tool in spin gcc; do
  if ! command -v "$tool" >/dev/null; then
    echo "model: $tool not found (scripts/install-deps.sh installs spin)" >&2
    exit 2
  fi
done

# name and -D settings. One consumer throughout; NCTL control threads making
# OPS calls each. "blocking": a source read may block until the source is
# interrupted, and the host interrupts once before it releases the bridge.
# "spurious": waits may return without a notify (hangs on a condition wait
# then show as loops, not end states, so the other runs check those).
# Each configuration is expected to pass ("ok") or, for a mutant of the code
# that the model's observers must catch, to fail ("fails").
configs=(
  "c0                 ok    -DNCTL=0"
  "c0-blocking        ok    -DNCTL=0 -DBLOCKING=1"
  "c1                 ok    -DNCTL=1 -DOPS=2"
  "c1-blocking        ok    -DNCTL=1 -DOPS=2 -DBLOCKING=1"
  "c1-spurious        ok    -DNCTL=1 -DOPS=2 -DBLOCKING=1 -DSPURIOUS=1"
  "c2                 ok    -DNCTL=2 -DOPS=1"
  "c2-blocking        ok    -DNCTL=2 -DOPS=1 -DBLOCKING=1"
  "c2-spurious        ok    -DNCTL=2 -DOPS=1 -DBLOCKING=1 -DSPURIOUS=1"
  "c1-no-second-look  fails -DNCTL=1 -DOPS=2 -DNO_SECOND_LOOK=1"
  "c1-poke-first      fails -DNCTL=1 -DOPS=2 -DBLOCKING=1 -DPOKE_BEFORE_FLAG=1"
  "c0-notify-first    fails -DNCTL=0 -DNOTIFY_BEFORE_END=1"
  "c1-flag-unlocked   fails -DNCTL=1 -DOPS=2 -DFLAG_OUTSIDE_MUTEX=1"
  "c1-count-late      fails -DNCTL=1 -DOPS=2 -DBLOCKING=1 -DCOUNT_AFTER_POKE=1"
  "c1-control-first   fails -DNCTL=1 -DOPS=2 -DBLOCKING=1 -DCONTROL_FIRST=1"
)

work=$(mktemp -d "${TMPDIR:-/tmp}/bridge-model.XXXXXX")
failed=0
ran=0
for entry in "${configs[@]}"; do
  read -r name expect defines <<<"$entry"
  if [ $# -gt 0 ]; then
    case " $* " in *" $name "*) ;; *) continue ;; esac
  fi
  ran=$((ran + 1))
  dir="$work/$name"
  mkdir -p "$dir"
  cp "$model" "$dir/bridge.pml"
  # shellcheck disable=SC2086
  (cd "$dir" && spin $defines -a bridge.pml >spin.log 2>&1) || {
    echo "model $name: spin -a failed:"; cat "$dir/spin.log"; failed=1; continue
  }
  (cd "$dir" && gcc -O2 -w -DSAFETY -DCOLLAPSE -DMEMLIM=3072 -o pan pan.c >gcc.log 2>&1) || {
    echo "model $name: gcc failed:"; cat "$dir/gcc.log"; failed=1; continue
  }
  start=$(date +%s.%N)
  status=0
  (cd "$dir" && timeout 300 ./pan -m2000000 -n >pan.log 2>&1) || status=$?
  seconds=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  log="$dir/pan.log"
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$log" | tail -1)
  states=$(awk '/states, stored/ { print $1 }' "$log" | tail -1)
  depth=$(sed -n 's/.*depth reached \([0-9]*\).*/\1/p' "$log" | tail -1)
  problem=""
  if [ "$status" -ne 0 ]; then problem="pan exit $status"; fi
  if [ -z "$errors" ]; then problem="${problem:+$problem; }no result"
  elif [ "$errors" -ne 0 ]; then problem="${problem:+$problem; }$errors error(s)"; fi
  if grep -qE "max search depth too small|reached -DMEMLIM|out of memory" "$log" ||
    { [ "${errors:-0}" = 0 ] && grep -q "Search not completed" "$log"; }; then
    problem="${problem:+$problem; }search not complete"
  fi
  if [ "$expect" = fails ]; then
    # A mutant must be caught: an assertion or an invalid end state, in a search that ran.
    if [ "${errors:-0}" -gt 0 ] && [ -f "$dir/bridge.pml.trail" ]; then
      printf 'model %-18s ok      caught after %s states  %6ss  (%s)\n' \
        "$name" "${states:-?}" "$seconds" "$defines"
      { grep -E "assertion violated|invalid end state" "$log" || true; } | head -1 | sed 's/^/    /'
    else
      failed=1
      printf 'model %-18s FAILED  the mutant passed (%s states)  (%s)\n' \
        "$name" "${states:-?}" "$defines"
    fi
    continue
  fi
  if [ -z "$problem" ]; then
    printf 'model %-18s ok      %10s states  depth %4s  %6ss  (%s)\n' \
      "$name" "$states" "$depth" "$seconds" "$defines"
  else
    failed=1
    printf 'model %-18s FAILED  %10s states  depth %4s  %6ss  (%s): %s\n' \
      "$name" "${states:-?}" "${depth:-?}" "$seconds" "$defines" "$problem"
    { grep -E "^pan:[0-9]|assertion violated" "$log" || true; } | head -3 | sed 's/^/    /'
    if [ -f "$dir/bridge.pml.trail" ]; then
      # shellcheck disable=SC2086
      (cd "$dir" && spin $defines -t -p -g -l bridge.pml >trail.txt 2>&1) || true
      echo "    trail: $dir/trail.txt (final state of each process:)"
      { grep -E "^[[:space:]]*[0-9]+:[[:space:]]+proc +[0-9]+ .*\(state [0-9]+\)[[:space:]]*$" "$dir/trail.txt" || true; } |
        tail -8 | sed 's/^/    /'
    fi
  fi
done

if [ "$ran" -eq 0 ]; then
  echo "model: no configuration named $*" >&2
  exit 2
fi
if [ "$failed" -ne 0 ]; then
  echo "model: FAILED (work files kept in $work)"
  exit 1
fi
rm -rf "$work"
echo "model: all $ran configurations ok"
