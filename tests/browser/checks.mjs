// The tally a browser script keeps: each check passes or fails, a failure prints its name and what
// was seen, and finish() prints the counts the gtest looks for and exits with the outcome.
let passed = 0;
let failed = 0;

export function fail(line) {
  failed += 1;
  console.error(`FAIL ${line}`);
}

export function check(name, condition, detail) {
  if (condition) passed += 1;
  else fail(`${name}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
}

export function finish() {
  console.log(`browser: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
