// The live tunnel diagnostics dialog in headless Chromium against the real node and a real peer:
// opening it starts a job, the meters follow the polls while it runs and show the final result;
// a run the server refuses shows the server's error text (else its status) in all three meters.
// The checks run once, at desktop size in the light run; every run leaves screenshots of a
// finished run and of a refused one (one run at a time: the peer's server serves one client).
// Usage: node diagnostics_dialog.mjs BASE_URL LANG THEME SHOT_DIR, with JSON on standard input:
// {"username", "password", "check_id", "bind_ip", "min_mbps", "max_mbps"}.
import { check } from './checks.mjs';
import {
  answerTo, pressInPage, readArguments, runProfiles, screenshotOfScreen, signedInPage,
} from './admin_harness.mjs';

const args = readArguments('diagnostics_dialog.mjs');
const { base, lang, input } = args;
const START = '/admin/monitors/tunnel-diagnostics/start';
const POLL = '/admin/monitors/tunnel-diagnostics.json';
const METERS = ['Ping', 'Upload', 'Download'];
const OPEN = `[data-open-tunnel-diagnostics][data-check-id="${input.check_id}"]`;

async function runEnded(page) {
  await page.waitForFunction(() => document.getElementById('tunnelDiagMeta').children.length > 0 &&
    !document.getElementById('tunnelDiagRun').disabled, null, { timeout: 90000 });
}

// A blank check id, which the server refuses with an error member.
function startBlank(page) {
  return page.$eval('[data-open-tunnel-diagnostics]', (button) => {
    button.setAttribute('data-check-id', '');
    button.click();
  });
}

// What the dialog shows now.
function dialogView(page) {
  return page.evaluate((meters) => {
    const text = (id) => document.getElementById(id).textContent;
    const view = {
      subtitle: text('tunnelDiagSubtitle'),
      runDisabled: document.getElementById('tunnelDiagRun').disabled,
      meta: Array.from(document.querySelectorAll('#tunnelDiagMeta .analytics-stat-card'))
        .map((card) => [card.querySelector('span').textContent, card.querySelector('strong').textContent]),
    };
    for (const meter of meters) {
      const gauge = document.getElementById(`tunnelDiag${meter}Gauge`);
      view[meter] = {
        value: text(`tunnelDiag${meter}Text`),
        raw: text(`tunnelDiag${meter}Raw`),
        tone: gauge.getAttribute('data-tone'),
        ratio: Number(gauge.style.getPropertyValue('--ratio')),
      };
    }
    return view;
  }, METERS);
}

async function liveRun(page, polls, profile) {
  const started = await answerTo(page, START, () => pressInPage(page, OPEN));
  const request = started.request();
  check('start is a form post of the check id', request.method() === 'POST' &&
    request.postData() === new URLSearchParams({ check_id: input.check_id }).toString() &&
    request.headers()['content-type'] === 'application/x-www-form-urlencoded; charset=UTF-8', request.postData());
  check('start answered', started.status() === 200, started.status());

  // Watch the dialog until the run ends.
  const views = [];
  const deadline = Date.now() + 90000;
  let view;
  do {
    await page.waitForTimeout(200);
    view = await dialogView(page);
    views.push(view);
  } while (view.runDisabled && Date.now() < deadline);
  const progress = new Set(views.filter((seen) => seen.runDisabled).map((seen) => seen.subtitle));
  check('the subtitle follows the job while it runs', progress.size >= 3, [...progress]);
  check('the meters show the stages running', views.some((seen) => seen.Ping.tone === 'loading' &&
    seen.Ping.value === '...') && views.some((seen) => seen.Upload.tone === 'loading' && seen.Ping.tone === 'success'),
  views.map((seen) => [seen.Ping.tone, seen.Upload.tone, seen.Download.tone]));

  const polled = polls.length;
  await page.waitForTimeout(2500);
  check('a finished job is polled no more', polls.length === polled, [polled, polls.length]);
  const meta = Object.fromEntries(view.meta);
  check('the final result', !view.runDisabled && meta['Bind IP'] === input.bind_ip &&
    meta.Progress.endsWith(' / 10 s') && view.Ping.tone === 'success' && /^\d+\.\d$/.test(view.Ping.value) &&
    view.Ping.raw.includes('1 received, 0% packet loss'), view);
  for (const meter of ['Upload', 'Download']) {
    const mbps = Number(view[meter].value);
    check(`${meter}: the final rate`, view[meter].tone === 'success' && mbps >= input.min_mbps &&
      mbps <= input.max_mbps && view[meter].ratio > 0 && /^\d+\.\d$/.test(view[meter].value), view[meter]);
  }
  await screenshotOfScreen(page, args, 'diagnostics-dialog', profile);
}

async function meterErrors(page) {
  await page.waitForFunction(() => !document.getElementById('tunnelDiagRun').disabled);
  const view = await dialogView(page);
  return { view, shown: METERS.every((meter) => view[meter].value === '-' && view[meter].tone === 'error' &&
    view[meter].ratio === 0 && view[meter].raw === view.Ping.raw) && view.meta.length === 0 };
}

// Runs the server refuses: signed out (a status without an error member shows the status), and
// a blank check id (the answer's error member shows in all three meters).
async function refusedRuns(page, context, profile) {
  const cookies = await context.cookies();
  await context.clearCookies();
  const signedOut = await answerTo(page, START, () => page.click('#tunnelDiagRun'));
  const unauthorised = await meterErrors(page);
  check('signed out: the status in all three meters', signedOut.status() === 401 && unauthorised.shown &&
    unauthorised.view.Ping.raw === '401', unauthorised.view);
  await context.addCookies(cookies);

  const refused = await answerTo(page, START, () => startBlank(page));
  const body = await refused.json();
  const failed = await meterErrors(page);
  check('the refusal carries an error text', refused.status() === 400 && typeof body.error === 'string', body);
  check('all three meters show the server\'s error', failed.shown && failed.view.Ping.raw === body.error, failed.view);
  await screenshotOfScreen(page, args, 'diagnostics-dialog-error', profile);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('tunnelDiagnosticsModal').hidden);
}

// The other runs take the screenshots only.
async function dialogShots(page, profile) {
  await pressInPage(page, OPEN);
  await runEnded(page);
  await screenshotOfScreen(page, args, 'diagnostics-dialog', profile);
  await startBlank(page);
  await page.waitForFunction(() => document.getElementById('tunnelDiagPingGauge').getAttribute('data-tone') === 'error');
  await screenshotOfScreen(page, args, 'diagnostics-dialog-error', profile);
}

runProfiles(async (browser, profile) => {
  const { context, page, errors } = await signedInPage(browser, profile, args);
  try {
    const polls = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === POLL) polls.push(request);
    });
    await page.goto(`${base}/admin/monitors?lang=${lang}`, { waitUntil: 'load' });
    if (profile.name === 'desktop' && args.theme === 'light') {
      await liveRun(page, polls, profile);
      await refusedRuns(page, context, profile);
    } else {
      await dialogShots(page, profile);
    }
    check(`${profile.name}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
});
