#!/usr/bin/env bash
# Installs what is missing, checks the source floors, builds, and runs every test: once plainly, once under
# AddressSanitizer and UndefinedBehaviorSanitizer. The browser tests check pages and scripts, which
# the sanitizers do not see into, so they run in the plain build only (tests/sanitized/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
phase() { echo "== $1 (at $(( (SECONDS - started) / 60 ))m$(( (SECONDS - started) % 60 ))s)"; }

scripts/setup.sh
# Floors first: a source that includes a floor above its own fails the run at once.
python3 scripts/check_layers.py
cpus=$(scripts/cpu_count.sh)
jobs=$(( cpus > 2 ? cpus : 2 ))
# The sanitized tests spend a third of their time waiting on peers and timers (two at once on two
# CPUs kept them busy two thirds of the time); two more at once fill that.
sanitized_jobs=$(( jobs + 2 ))
echo "== $cpus CPUs to use (nproc says $(nproc)); $jobs plain tests and $sanitized_jobs sanitized ones at once"

# ctest in build/release/tests runs the plain tests, in build/release/sanitized the sanitized ones.
run_tests() {
  (cd "build/release/$1" && ctest --output-on-failure --timeout 900 -j "$2")
}

# Without timings of its own, ctest would start the longest tests last and wait on them alone at
# the end; the tree's figures let it start them first. (The sanitized run takes them as costs.)
costs=build/release/tests/Testing/Temporary/CTestCostData.txt
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/test_costs.txt "$costs"
fi

phase "release build"
scripts/build.sh release -j "$(( cpus + 2 ))"

# The sanitized twin's build, and then its tests, run beside the plain tests, which mostly wait on
# peers and timers: the build at a lower priority takes only the time they leave. (ninja runs once
# at a time in a tree; ctest only reads it.) The plain tests write to a log of their own, printed
# when both runs are over, so the two reports do not interleave.
phase "sanitize build (in the background) and release tests"
mkdir -p build
setsid nice -n 10 scripts/build.sh sanitize -j "$(( cpus + 2 ))" >build/sanitize-build.log 2>&1 &
sanitize_build=$!
setsid bash -c "$(declare -f run_tests); run_tests tests $jobs" >build/release-tests.log 2>&1 &
release_tests=$!
trap 'kill -- -$sanitize_build -$release_tests 2>/dev/null || true' EXIT
if ! wait $sanitize_build; then
  cat build/sanitize-build.log
  exit 1
fi

phase "sanitize tests (beside the release tests)"
sanitize_status=0
run_tests sanitized "$sanitized_jobs" 2>&1 | tee build/sanitize-tests.log || sanitize_status=$?
phase "waiting for the release tests"
release_status=0
wait $release_tests || release_status=$?
trap - EXIT
echo "== release tests"
cat build/release-tests.log
# The failures of both runs last, where a reader of the tail looks: each failed test's own output
# (its last lines, where the failed check is), the failed checks alone, then ctest's lists.
scripts/failed_test_output.sh build/sanitize-tests.log build/release-tests.log
echo "== failed checks in short"
scripts/failed_test_output.sh --short build/sanitize-tests.log build/release-tests.log
grep -h -A200 "tests FAILED" build/sanitize-tests.log build/release-tests.log || true
phase "done: release tests exit $release_status, sanitize tests exit $sanitize_status; $jobs and $sanitized_jobs at once on $cpus CPUs, nproc $(nproc)"
[ "$release_status" -eq 0 ] && [ "$sanitize_status" -eq 0 ]
