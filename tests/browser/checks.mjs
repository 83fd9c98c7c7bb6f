// The tally a browser script keeps: each check passes or fails, a failure prints its name and what
// was seen, and finish() prints the counts the gtest looks for and exits with the outcome.
import { appendFileSync } from 'node:fs';

let passed = 0;
let failed = 0;
let lastCheck = 'none yet';

// A script that stops making progress ends with a failure naming the last check it reached,
// shortly before the test's own 900 s limit would kill it without a word.
const WATCHDOG_SECONDS = 870;
setTimeout(() => {
  fail(`no end within ${WATCHDOG_SECONDS} s; the last check reached was: ${lastCheck}`);
  finish();
}, WATCHDOG_SECONDS * 1000).unref();

export function fail(line) {
  failed += 1;
  console.error(`FAIL ${line}`);
}

export function check(name, condition, detail) {
  lastCheck = name;
  if (process.env.BROWSER_TRACE) appendFileSync(process.env.BROWSER_TRACE, `${(performance.now() / 1000).toFixed(1)} ${name}\n`);
  if (condition) passed += 1;
  else fail(`${name}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
}

export function finish() {
  console.log(`browser: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
