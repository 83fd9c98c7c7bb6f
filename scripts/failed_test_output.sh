#!/usr/bin/env bash
# Prints the output ctest kept for each failed test in the given logs: the block from the failed
# test's line up to the next test's line, cut to its last lines. With --short, only the failed
# checks of each (a check's first lines), so that every failure fits in the last screen of a log.
set -euo pipefail
short=0
if [ "${1:-}" = "--short" ]; then
  short=1
  shift
fi
lines=${FAILED_TEST_LINES:-120}
for log in "$@"; do
  [ -f "$log" ] || continue
  awk -v keep="$lines" -v short="$short" '
    function flush() {
      if (!failed) return
      print "==== " header
      if (short) {
        shown = 0
        for (i = 1; i <= count && shown < 12; i++) {
          if (block[i] ~ /: Failure$/) {
            for (j = i; j <= count && j < i + 4 && (j == i || block[j] !~ /: Failure$/); j++) {
              print substr(block[j], 1, 300); shown++
            }
            i = j - 1
          } else if (block[i] ~ /(^| )FAIL /) {
            print substr(block[i], 1, 300); shown++
          }
        }
        if (!shown) for (i = (count > 4 ? count - 3 : 1); i <= count; i++) print substr(block[i], 1, 300)
      } else {
        start = count > keep ? count - keep + 1 : 1
        for (i = start; i <= count; i++) print block[i]
      }
      failed = 0
    }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      flush()
      if ($0 ~ /\*\*\*(Failed|Timeout|Exception)|Subprocess aborted|Not Run/) { failed = 1; header = $0; count = 0 }
      next
    }
    /^[0-9]+% tests passed/ { flush() }
    failed { block[++count] = $0 }
    END { flush() }
  ' "$log"
done
