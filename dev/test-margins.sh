#!/usr/bin/env bash
# Prints the slowest tests of the last ctest run in build folder $1 with their time,
# their limit and the share of the limit they took, slowest share first, so that a
# margin that shrinks is seen before a test crosses its limit. Tests above a third
# of their limit are marked.
#
#   dev/test-margins.sh <build folder> [how many, default 12]
set -euo pipefail
build=$1
count=${2:-12}
log="$build/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0

# Each test's limit, from the files ctest reads its tests from (a property named
# TIMEOUT; tests without one have ctest's default of 1500 s). Not from ctest
# itself: even a listing starts a new log there.
limits() {
  find "$build" \( -name '*_tests.cmake' -o -name CTestTestfile.cmake \) -exec cat {} + | awk '
    /^set_tests_properties\(\[=*\[/ && / TIMEOUT / {
      name = $0; sub(/^set_tests_properties\(\[=*\[/, "", name); sub(/\]=*\].*$/, "", name)
      limit = $0; sub(/.* TIMEOUT "?/, "", limit); sub(/[^0-9.].*$/, "", limit)
      print name "\t" limit }'
}

times() {
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
       /^Test time = / { print name "\t" $4 }' "$log"
}

taken=$(times)
limited=$(limits)
echo "== slowest tests against their limits ($build)"
awk -F'\t' '
  NR == FNR { limit[$1] = $2; next }
  { lim = ($1 in limit) ? limit[$1] : 1500
    printf "%.3f\t%s\t%.1f\t%g\n", $2 / lim, $1, $2, lim }' <(printf '%s\n' "$limited") <(printf '%s\n' "$taken") |
  sort -t$'\t' -k1,1gr |
  awk -F'\t' -v count="$count" 'NR <= count { printf "  %6.1f s of %4g s (%3.0f%%)%s  %s\n", $3, $4, 100 * $1, ($1 > 1 / 3 ? " over a third" : ""), $2 }'
