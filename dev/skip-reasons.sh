#!/usr/bin/env bash
# Prints why each skipped test of the last ctest run in build folder $1 skipped,
# so no skip goes unexplained in a CI log.
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '/: Skipped$/ { where = $1; getline; print "skipped at " where " " $0 }' "$log" | sort -u
