# Shared by the object benchmarks, which source it: their generated inputs
# and the paired CPU measurement. Not a benchmark itself (not executable).
#
# CPU time is user + system of each child as the kernel accounts it; each
# figure is the median of $QUARNEL_BENCH_PAIRS (default 15) pairs run
# alternately A B A B, so the slow drifts of a shared machine fall on both
# sides of every pair.
: "${QUARNEL_ROOT:?}" "${QUARNEL_BUILD:?}"
quarnel="$QUARNEL_BUILD/quarnel-cli/quarnel"
generator="$QUARNEL_BUILD/testing/link-bench-input/link-bench-input"
pairs=${QUARNEL_BENCH_PAIRS:-15}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# link_input NAME SCALE: the linker benchmark's input at SCALE times 1,000
# sections and 100,000 relocations, as NAME-x86.o for the host's tools and
# as NAME.o relabelled a Dedovozu object (e_machine, bytes 18-19, set to 0xF8).
# The assembler takes minutes over the 8x input (its time grows faster than
# the input), so each object it makes is kept in the build directory under a
# digest of its source, for every benchmark and every later run.
link_input() {
  "$generator" $((1000 * $2)) $((100000 * $2)) >"$work/$1.s"
  local kept
  kept="$QUARNEL_BUILD/bench-inputs/$(sha256sum <"$work/$1.s" | cut -c1-32).o"
  if [[ ! -f "$kept" ]]; then
    mkdir -p "$(dirname "$kept")"
    as --32 -o "$kept.part" "$work/$1.s"
    mv "$kept.part" "$kept"
  fi
  rm "$work/$1.s"
  cp "$kept" "$work/$1-x86.o"
  cp "$kept" "$work/$1.o"
  printf '\xf8\x00' | dd of="$work/$1.o" bs=1 seek=18 conv=notrunc status=none
}

# measure COMMAND-A... -- COMMAND-B...: sets cpu_a and cpu_b (seconds),
# ratio (the median of A/B within each pair), peak_a and peak_b (peak
# resident set, KiB).
measure() {
  local result
  result=$("$QUARNEL_BUILD/testing/paired-cpu-time/paired-cpu-time" "$pairs" "$@")
  read -r cpu_a cpu_b ratio peak_a peak_b <<<"$result"
}

# cpu_line NAME WHAT-A WHAT-B GOAL: one goal line from the last measure.
cpu_line() {
  awk -v name="$1" -v a="$2" -v b="$3" -v goal="$4" -v ta="$cpu_a" -v tb="$cpu_b" -v r="$ratio" \
    'BEGIN { printf "%s: %s %.1f ms CPU vs %s %.1f ms: ratio %.2f (goal %s)\n", name, a, ta * 1000, b, tb * 1000, r, goal }'
}

# rss_line NAME WHAT INPUT: a goal line for the peak resident set of the last
# measure's command A: at most twice INPUT's size and 8 MiB.
rss_line() {
  awk -v name="$1" -v what="$2" -v peak="$peak_a" -v input="$(stat -c %s "$3")" 'BEGIN {
    limit = 2 * input / 1048576 + 8
    printf "%s: %s peak RSS %.1f MiB vs 2 x input (%.1f MiB) + 8 MiB = %.1f MiB: ratio %.2f (goal <= 1)\n",
      name, what, peak / 1024, input / 1048576, limit, peak / 1024 / limit
  }'
}
