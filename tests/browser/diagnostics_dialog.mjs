// The live tunnel diagnostics dialog in headless Chromium against the real node and a real peer:
// opening it starts a job, the meters follow the polls while it runs and show the final result;
// a run the server refuses shows the server's error text (else its status) in all three meters and,
// with the reason, in the summary.
// The checks run once for each language, at desktop size in the light run; at phone size every run
// checks that the open dialog fits the screen. Every run leaves screenshots of a finished run and
// of a refused one (one run at a time: the peer's server serves one client). What the dialog showed while the job ran is recorded in the page at every change,
// so a state that lasts a moment is seen however busy the machine is.
// Usage: node diagnostics_dialog.mjs BASE_URL LANGS THEMES SHOT_DIR, with JSON on standard input:
// {"username", "password", "db", "check_id", "bind_ip", "min_mbps", "max_mbps"}.
import { check } from './checks.mjs';
import {
  answerTo, dialogFitsTheScreen, dialogPlacement, pressInPage, readArguments, runProfiles, screenshotOfScreen,
  signedInPage,
} from './admin_harness.mjs';

const args = readArguments('diagnostics_dialog.mjs');
const { base, input } = args;
const START = '/admin/monitors/tunnel-diagnostics/start';
const POLL = '/admin/monitors/tunnel-diagnostics.json';
const METERS = ['Ping', 'Upload', 'Download'];
const OPEN = `[data-open-tunnel-diagnostics][data-check-id="${input.check_id}"]`;

async function runEnded(page) {
  await page.waitForFunction(() => document.getElementById('tunnelDiagMeta').children.length > 0 &&
    !document.getElementById('tunnelDiagRun').disabled, null, { timeout: 180000 });
}

// A blank check id, which the server refuses with an error member.
function startBlank(page) {
  return page.$eval('[data-open-tunnel-diagnostics]', (button) => {
    button.setAttribute('data-check-id', '');
    button.click();
  });
}

// What the dialog shows now (in the page).
function readDialog(meters) {
  const text = (id) => document.getElementById(id).textContent;
  const view = {
    subtitle: text('tunnelDiagSubtitle'),
    runDisabled: document.getElementById('tunnelDiagRun').disabled,
    meta: Array.from(document.querySelectorAll('#tunnelDiagMeta .analytics-stat-card'))
      .map((card) => [card.querySelector('span').textContent, card.querySelector('strong').textContent]),
    failure: document.querySelector('#tunnelDiagMeta .tunnel-diag-failure')?.textContent ?? '',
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
}

function dialogView(page) {
  return page.evaluate(`(${readDialog})(${JSON.stringify(METERS)})`);
}

// From now on, every change of the dialog is recorded in the page as the view it left; each
// drawing of the dialog is one task, so the record holds every state it showed.
function recordDialog(page) {
  return page.evaluate(`(() => {
    const read = ${readDialog};
    window.dialogViews = [];
    new MutationObserver(() => window.dialogViews.push(read(${JSON.stringify(METERS)})))
      .observe(document.getElementById('tunnelDiagnosticsModal'),
        { subtree: true, childList: true, attributes: true, characterData: true });
  })()`);
}

async function liveRun(page, polls, profile, run) {
  await recordDialog(page);
  const started = await answerTo(page, START, () => pressInPage(page, OPEN));
  const request = started.request();
  check('start is a form post of the check id', request.method() === 'POST' &&
    request.postData() === new URLSearchParams({ check_id: input.check_id }).toString() &&
    request.headers()['content-type'] === 'application/x-www-form-urlencoded; charset=UTF-8', request.postData());
  check('start answered', started.status() === 200, started.status());

  await runEnded(page);
  const views = await page.evaluate(() => window.dialogViews);
  const view = await dialogView(page);
  const progress = new Set(views.filter((seen) => seen.runDisabled).map((seen) => seen.subtitle));
  check('the subtitle follows the job while it runs', progress.size >= 3, [...progress]);
  // A ping lost on a busy machine makes the finished ping stage 'warn' instead of 'success'.
  const pingDone = (tone) => tone === 'success' || tone === 'warn';
  check('the meters show the stages running', views.some((seen) => seen.Ping.tone === 'loading' &&
    seen.Ping.value === '...') && views.some((seen) => seen.Upload.tone === 'loading' && pingDone(seen.Ping.tone)),
  views.map((seen) => [seen.Ping.tone, seen.Upload.tone, seen.Download.tone]));

  const polled = polls.length;
  await page.waitForTimeout(2500);
  check('a finished job is polled no more', polls.length === polled, [polled, polls.length]);
  // The cards in their order: interface, inner probe, bind address, progress.
  const [, , bindIp, shownProgress] = view.meta.map(([, value]) => value);
  const pingTone = view.Ping.raw.includes('0 received, 100% packet loss') ? 'warn' : 'success';
  check('the final result', !view.runDisabled && bindIp === input.bind_ip &&
    / \/ 10 (s|ثانیه)$/.test(shownProgress) && view.Ping.tone === pingTone && /^\d+\.\d$/.test(view.Ping.value) &&
    view.Ping.raw.includes('1 received, 0% packet loss'), view);
  check('a run without a failed stage shows no failure', view.failure === '', view.failure);
  for (const meter of ['Upload', 'Download']) {
    const mbps = Number(view[meter].value);
    check(`${meter}: the final rate`, view[meter].tone === 'success' && mbps >= input.min_mbps &&
      mbps <= input.max_mbps && view[meter].ratio > 0 && /^\d+\.\d$/.test(view[meter].value), view[meter]);
  }
  await screenshotOfScreen(page, run, 'diagnostics-dialog', profile);
}

async function meterErrors(page) {
  await page.waitForFunction(() => !document.getElementById('tunnelDiagRun').disabled);
  const view = await dialogView(page);
  return { view, shown: METERS.every((meter) => view[meter].value === '-' && view[meter].tone === 'error' &&
    view[meter].ratio === 0 && view[meter].raw === view.Ping.raw) && view.meta.length === 0 };
}

// Runs the server refuses: signed out (a status without an error member shows the status), and
// a blank check id (the answer's error member shows in all three meters).
async function refusedRuns(page, context, profile, run) {
  const cookies = await context.cookies();
  await context.clearCookies();
  const signedOut = await answerTo(page, START, () => page.click('#tunnelDiagRun'));
  const unauthorised = await meterErrors(page);
  check('signed out: the status in all three meters', signedOut.status() === 401 && unauthorised.shown &&
    unauthorised.view.Ping.raw === '401', unauthorised.view);
  check('signed out: the summary says the run failed, and why', unauthorised.view.failure.includes('401') &&
    unauthorised.view.failure.length > '401'.length, unauthorised.view.failure);
  await context.addCookies(cookies);

  const refused = await answerTo(page, START, () => startBlank(page));
  const body = await refused.json();
  const failed = await meterErrors(page);
  check('the refusal carries an error text', refused.status() === 400 && typeof body.error === 'string', body);
  check('all three meters show the server\'s error', failed.shown && failed.view.Ping.raw === body.error, failed.view);
  check('the summary gives the server\'s error, not only the raw output', failed.view.failure.includes(body.error),
    failed.view.failure);
  await screenshotOfScreen(page, run, 'diagnostics-dialog-error', profile);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('tunnelDiagnosticsModal').hidden);
}

// The other runs take the screenshots only, when they are saved: each waits on a whole job.
async function dialogShots(page, profile, run) {
  await pressInPage(page, OPEN);
  await runEnded(page);
  await screenshotOfScreen(page, run, 'diagnostics-dialog', profile);
  await startBlank(page);
  await page.waitForFunction(() => document.getElementById('tunnelDiagPingGauge').getAttribute('data-tone') === 'error');
  await screenshotOfScreen(page, run, 'diagnostics-dialog-error', profile);
}

// On a phone the dialog, open with a refused run's errors in its meters (after the shots, if
// taken), fits the screen.
async function phoneFit(page, profile, run) {
  if (run.shotDir) await dialogShots(page, profile, run);
  else await startBlank(page);
  await page.waitForFunction(() => document.querySelector('#tunnelDiagnosticsModal.is-visible') &&
    document.getElementById('tunnelDiagPingGauge').getAttribute('data-tone') === 'error');
  const placement = await dialogPlacement(page, '#tunnelDiagnosticsModal [role="dialog"]');
  check(`${profile.name} ${run.lang} ${run.theme}: the dialog fits the screen`, dialogFitsTheScreen(placement),
    placement);
}

runProfiles(args, async (browser, profile, run) => {
  const { context, page, errors } = await signedInPage(browser, profile, run);
  try {
    const polls = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === POLL) polls.push(request);
    });
    await page.goto(`${base}/admin/monitors?lang=${run.lang}`, { waitUntil: 'load' });
    if (profile.name === 'desktop' && run.theme === 'light') {
      await liveRun(page, polls, profile, run);
      await refusedRuns(page, context, profile, run);
    } else if (profile.name === 'phone') {
      await phoneFit(page, profile, run);
    } else if (run.shotDir) {
      await dialogShots(page, profile, run);
    }
    check(`${profile.name} ${run.lang} ${run.theme}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
});
