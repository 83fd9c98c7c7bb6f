// The live tunnel diagnostics dialog in headless Chromium against the real node and a real peer:
// opening it starts a job, the meters follow the polls while it runs and show the final result;
// a run the server refuses shows the server's error text (else its status) in all three meters.
// Usage: node diagnostics_dialog.mjs BASE_URL LANG SHOT_DIR, with JSON on standard input:
// {"session": "<vt_admin_session value>", "check_id", "label", "bind_ip", "min_mbps", "max_mbps"}.
import { readFileSync } from 'node:fs';
import { check, fail, finish } from './checks.mjs';
import {
  answerTo, launchBrowser, openAdminPage, recordRequests, requireLoopback, shootBothThemesAndWidths,
} from './admin_browser.mjs';

const [base, lang, shotDir] = process.argv.slice(2);
requireLoopback(base, 'usage: node diagnostics_dialog.mjs http://127.0.0.1:PORT en|fa SHOT_DIR < input.json');
const input = JSON.parse(readFileSync(0, 'utf8'));
const START = '/admin/monitors/tunnel-diagnostics/start';
const POLL = '/admin/monitors/tunnel-diagnostics.json';
const METERS = ['Ping', 'Upload', 'Download'];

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

async function liveRun(page, polls) {
  const started = await answerTo(page, START,
    () => page.click(`[data-open-tunnel-diagnostics][data-check-id="${input.check_id}"]`));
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
  // The phone runs the test once more (one run at a time: the peer's server serves one client).
  await shootBothThemesAndWidths(page, shotDir, 'diagnostics-dialog', lang, async (phone) => {
    await phone.$eval(`[data-open-tunnel-diagnostics][data-check-id="${input.check_id}"]`, (button) => button.click());
    await phone.waitForFunction(() => document.getElementById('tunnelDiagMeta').children.length > 0 &&
      !document.getElementById('tunnelDiagRun').disabled, null, { timeout: 90000 });
  });
}

async function meterErrors(page) {
  await page.waitForFunction(() => !document.getElementById('tunnelDiagRun').disabled);
  const view = await dialogView(page);
  return { view, shown: METERS.every((meter) => view[meter].value === '-' && view[meter].tone === 'error' &&
    view[meter].ratio === 0 && view[meter].raw === view.Ping.raw) && view.meta.length === 0 };
}

// Runs the server refuses: signed out (a status without an error member shows the status), and
// a blank check id (the answer's error member shows in all three meters).
async function refusedRuns(page, context) {
  const cookies = await context.cookies();
  await context.clearCookies();
  const signedOut = await answerTo(page, START, () => page.click('#tunnelDiagRun'));
  const unauthorised = await meterErrors(page);
  check('signed out: the status in all three meters', signedOut.status() === 401 && unauthorised.shown &&
    unauthorised.view.Ping.raw === '401', unauthorised.view);
  await context.addCookies(cookies);

  const blank = () => page.$eval('[data-open-tunnel-diagnostics]', (button) => {
    button.setAttribute('data-check-id', '');
    button.click();
  });
  const refused = await answerTo(page, START, blank);
  const body = await refused.json();
  const failed = await meterErrors(page);
  check('the refusal carries an error text', refused.status() === 400 && typeof body.error === 'string', body);
  check('all three meters show the server\'s error', failed.shown && failed.view.Ping.raw === body.error, failed.view);
  await shootBothThemesAndWidths(page, shotDir, 'diagnostics-dialog-error', lang, async (phone) => {
    await phone.$eval('[data-open-tunnel-diagnostics]', (button) => {
      button.setAttribute('data-check-id', '');
      button.click();
    });
    await phone.waitForFunction(() => document.getElementById('tunnelDiagPingGauge').getAttribute('data-tone') === 'error');
  });
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('tunnelDiagnosticsModal').hidden);
}

let browser;
try {
  browser = await launchBrowser();
  const { context, page, errors } = await openAdminPage(browser, base, lang);
  await context.addCookies([{ name: 'vt_admin_session', value: input.session, url: base }]);
  const polls = recordRequests(page, POLL);
  await page.goto(`${base}/admin/monitors?lang=${lang}`, { waitUntil: 'load' });
  await liveRun(page, polls);
  await refusedRuns(page, context);
  check('no script errors', errors.length === 0, errors);
} catch (error) {
  fail(`harness: ${error && error.stack ? error.stack : error}`);
} finally {
  if (browser) await browser.close().catch(() => {});
}
finish();
