// The analytics dialog and the overview's live metrics in headless Chromium, against the real
// node with seeded history. The checks run once for each language, at desktop size in the light
// run, with the page's clock held at T (the newest seeded point) so the ranges the page asks for
// are exact; every run leaves screenshots of the dialog with history and without.
// Usage: node admin_live.mjs BASE_URL LANGS THEMES SHOT_DIR, with JSON on standard input:
// {"username", "password", "db", "now", "check_id", "label", "quiet_check_id", "hour_from",
//  "hour_points", "day": {"points", "with_latency", "availability"}, "month_points",
//  "texts": {LANG: {"empty", "live_failure"}}}.
import { check } from './checks.mjs';
import { sqlite } from './node_database.mjs';
import {
  answerTo, pressInPage, readArguments, runProfiles, screenshotOfScreen, signedInPage,
} from './admin_harness.mjs';

const args = readArguments('admin_live.mjs');
const { base, input } = args;
const HISTORY = '/admin/monitors/history.json';
const LIVE = '/admin/live/system';

// Every request the page sends to `path`, in order, as URL objects with the request kept.
function recordRequests(page, path) {
  const seen = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname === path) seen.push({ url, request });
  });
  return seen;
}

async function openWithHistory(page) {
  await pressInPage(page, `[data-open-analytics][data-check-id="${input.check_id}"]`);
  await page.waitForSelector('#analyticsChart polyline');
}

async function openWithoutHistory(page, run) {
  await pressInPage(page, `[data-open-analytics][data-check-id="${input.quiet_check_id}"]`);
  await page.waitForFunction((empty) => document.getElementById('analyticsRows').textContent === empty,
    input.texts[run.lang].empty);
}

async function closeWithEscape(page) {
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('monitorAnalyticsModal').hidden &&
    !document.body.classList.contains('dialog-open'));
}

const range = (url) => ({
  check: url.searchParams.get('check_id'),
  from: Number(url.searchParams.get('from_unix')),
  to: Number(url.searchParams.get('to_unix')),
});

async function chartCounts(page) {
  return page.evaluate(() => {
    const chart = document.getElementById('analyticsChart');
    const line = chart.querySelector('polyline');
    return {
      linePoints: line ? line.getAttribute('points').trim().split(/\s+/).length : 0,
      dots: chart.querySelectorAll('circle').length,
      bars: chart.querySelectorAll('rect.analytics-status-bar').length,
      gradient: chart.querySelectorAll('#analyticsLineGradient').length,
      emptyShown: !document.getElementById('analyticsChartEmpty').hidden,
      cardShown: !document.querySelector('.analytics-chart-card').hidden,
      rows: document.querySelectorAll('#analyticsRows tr').length,
      stats: Array.from(document.querySelectorAll('#analyticsStats .analytics-stat-card'))
        .map((card) => [card.querySelector('span').textContent, card.querySelector('strong').textContent]),
    };
  });
}

// Waits for the page to draw the answer it just received.
async function drawn(page, expectedRows) {
  await page.waitForFunction((rows) => document.querySelectorAll('#analyticsRows tr').length === rows &&
    !document.querySelector('#analyticsRows .empty-cell'), expectedRows);
}

async function analytics(page, profile, run) {
  const T = input.now;
  await page.clock.setFixedTime(T * 1000);
  await page.goto(`${base}/admin/monitors?lang=${run.lang}`, { waitUntil: 'load' });
  const asked = recordRequests(page, HISTORY);
  const opened = await answerTo(page, HISTORY, () => openWithHistory(page));
  check('opening asks for the last day up to T', JSON.stringify(range(asked[0].url)) ===
    JSON.stringify({ check: input.check_id, from: T - 86400, to: T }), asked[0].url.search);
  check('the request says it is the script\'s own', asked[0].request.headers()['x-requested-with'] === 'fetch');
  check('history answered', opened.status() === 200, opened.status());
  await drawn(page, input.day.points);
  await page.waitForFunction(() => document.getElementById('monitorAnalyticsModal').classList.contains('is-visible'));
  check('the body knows a dialog is open', await page.evaluate(() => document.body.classList.contains('dialog-open')));

  const day = await chartCounts(page);
  check('chart: one status bar and one dot per point, the line through the latencies',
    day.bars === input.day.points && day.dots === input.day.points && day.linePoints === input.day.with_latency &&
    day.gradient === 1 && !day.emptyShown && day.cardShown, day);
  // The cards in their order (their labels are in the page's language): points, availability,
  // up / degraded / down, average / largest latency.
  const [points, availability, counts, latency] = day.stats.map(([, value]) => value);
  check('statistics', points === String(input.day.points) && availability === input.day.availability &&
    /^\d+ \/ \d+ \/ \d+$/.test(counts) && / ms \/ \d+ ms$/.test(latency), day.stats);
  check('the day names its one unreadable point', await page.isVisible('#analyticsUnreadable') &&
    await page.textContent('#analyticsUnreadable') === input.texts[run.lang].unreadable,
  await page.textContent('#analyticsUnreadable'));
  check('title and subtitle', await page.textContent('#analyticsTitle') === input.label &&
    (await page.textContent('#analyticsSubtitle')).includes(' • '), await page.textContent('#analyticsSubtitle'));

  // The export links carry the range, and the CSV they name holds that range's rows.
  const links = await page.$$eval('[id^="analyticsExport"]', (anchors) => anchors.map((a) => a.getAttribute('href')));
  const expectedQuery = new URLSearchParams({ check_id: input.check_id, from_unix: T - 86400, to_unix: T }).toString();
  check('export links carry the range and the page\'s language', JSON.stringify(links) === JSON.stringify(
    ['csv', 'pdf', 'xlsx'].map((format) => `/admin/monitors/export.${format}?${expectedQuery}&lang=${run.lang}`)),
  links);
  const csv = await page.request.get(`${base}${links[0]}`);
  const csvLines = (await csv.text()).trim().split('\n');
  check('the CSV of the link holds the day and names the unreadable point', csv.status() === 200 &&
    csvLines.length === input.day.points + 2 && csvLines[csvLines.length - 1] === '# Unreadable points left out: 1',
  csvLines.slice(-2));
  await screenshotOfScreen(page, run, 'analytics-dialog', profile);

  const month = await answerTo(page, HISTORY, () => page.click('[data-range-preset="30d"]'));
  check('30D asks for the last 2592000 s', JSON.stringify(range(new URL(month.url()))) ===
    JSON.stringify({ check: input.check_id, from: T - 2592000, to: T }), month.url());
  await drawn(page, input.month_points);

  // One hour typed into the inputs, applied, then zoomed in: it stays that hour.
  const hour = { from: input.hour_from, to: input.hour_from + 3600 };
  const local = (unix) => page.evaluate((seconds) => {
    const date = new Date(seconds * 1000);
    const pad = (value) => String(value).padStart(2, '0');
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:` +
      pad(date.getMinutes());
  }, unix);
  await page.fill('#analyticsFrom', await local(hour.from));
  await page.fill('#analyticsTo', await local(hour.to));
  const applied = await answerTo(page, HISTORY, () => page.click('#analyticsApply'));
  check('apply asks for the typed hour', JSON.stringify(range(new URL(applied.url()))) ===
    JSON.stringify({ check: input.check_id, ...hour }), applied.url());
  await drawn(page, input.hour_points);
  check('an hour without unreadable points names none', await page.isHidden('#analyticsUnreadable'));
  const zoomed = await answerTo(page, HISTORY, () => page.click('[data-zoom-range="in"]'));
  check('zooming in on one hour keeps the hour', JSON.stringify(range(new URL(zoomed.url()))) ===
    JSON.stringify({ check: input.check_id, ...hour }), zoomed.url());
  const widened = await answerTo(page, HISTORY, () => page.click('[data-zoom-range="out"]'));
  const out = range(new URL(widened.url()));
  check('zooming out stays inside the loaded points', out.from >= hour.from && out.to <= hour.to, out);
  await drawn(page, input.hour_points);

  await closeWithEscape(page);

  // A monitor without history: the empty texts, no chart.
  await openWithoutHistory(page, run);
  const quiet = await chartCounts(page);
  check('no history: the empty row text and the empty chart', quiet.rows === 1 && quiet.dots === 0 &&
    await page.textContent('#analyticsRows') === input.texts[run.lang].empty,
  [quiet, await page.textContent('#analyticsRows')]);
  await screenshotOfScreen(page, run, 'analytics-dialog-empty', profile);
  await page.click('.dialog-header [data-close-analytics]');
  await page.waitForFunction(() => document.getElementById('monitorAnalyticsModal').hidden);

  await whilePreparing(page, profile, run);
}

// After an upgrade the range is still being read into the history (the answer the node gives
// then): the dialog says only that, with its progress, and its export links open a page in the
// page's language (the node's answer to them is checked apart).
async function whilePreparing(page, profile, run) {
  await page.route(`${base}${HISTORY}?**`, (route) => route.fulfill({
    status: 503,
    contentType: 'application/json; charset=utf-8',
    headers: { 'Retry-After': '5' },
    body: JSON.stringify({ error: 'the history of this span is being prepared (11% done); try again shortly',
      preparing: true, prepared_percent: 11 }),
  }));
  await pressInPage(page, `[data-open-analytics][data-check-id="${input.check_id}"]`);
  const preparing = input.texts[run.lang].preparing;
  await page.waitForFunction((text) => document.getElementById('analyticsRows').textContent === text, preparing);
  const shown = await chartCounts(page);
  check('preparing: only the preparing text, no chart, figures or "no data"', shown.rows === 1 && !shown.cardShown &&
    !shown.emptyShown && shown.stats.length === 0 && await page.isHidden('#analyticsUnreadable'), shown);
  const subtitle = await page.textContent('#analyticsSubtitle');
  check('preparing: the subtitle names no monitor shown before', !subtitle.includes(input.quiet_check_id), subtitle);
  const links = await page.$$eval('[id^="analyticsExport"]', (anchors) => anchors.map((a) => a.getAttribute('href')));
  check('preparing: the export links ask in the page\'s language',
    links.length === 3 && links.every((link) => link.endsWith(`&lang=${run.lang}`)), links);
  await screenshotOfScreen(page, run, 'analytics-dialog-preparing', profile);
  await closeWithEscape(page);
  await page.unroute(`${base}${HISTORY}?**`);
}

// Swaps of the live panel's content, counted by an observer set up before the page's own script
// runs, so the first refresh is counted too; and when the page asked for each refresh, by its own
// clock (a busy machine may hand the test the requests late).
function countPanelSwaps(live) {
  window.panelSwaps = 0;
  window.liveAsked = [];
  const fetch = window.fetch;
  window.fetch = (url, options) => {
    if (new URL(url, location.href).pathname === live) window.liveAsked.push(performance.now());
    return fetch(url, options);
  };
  document.addEventListener('DOMContentLoaded', () => {
    const panel = document.getElementById('systemMetricsPanel');
    if (panel) new MutationObserver(() => { window.panelSwaps += 1; }).observe(panel, { childList: true });
  });
}

async function liveMetrics(page, run) {
  const texts = input.texts[run.lang];
  const sent = [];
  const answers = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === LIVE) sent.push(Date.now());
  });
  page.on('response', (response) => {
    if (new URL(response.url()).pathname === LIVE) answers.push({ at: Date.now(), status: response.status() });
  });
  // Generous: the refreshes come every five seconds, and the machine may be busy.
  const wait = (condition, arg) => page.waitForFunction(condition, arg, { timeout: 60000 });
  await page.addInitScript(countPanelSwaps, LIVE);
  // Without the language cookie the node answers in its default, Persian, unless the refresh asks
  // in the page's own language.
  await page.context().clearCookies({ name: 'vt_lang' });
  await page.goto(`${base}/admin?lang=${run.lang}`, { waitUntil: 'load' });
  await page.evaluate(() => { window.stillTheSamePage = true; });
  await wait(() => window.panelSwaps >= 1);  // the first refresh is drawn
  // Stale content the next refresh must replace.
  await page.evaluate(() => { document.getElementById('systemMetricsPanel').innerHTML = '<p id="stale">stale</p>'; });
  await wait(() => document.getElementById('stale') === null);
  const replacing = answers[answers.length - 1];
  const refreshed = await page.evaluate(() => ({
    cards: document.querySelectorAll('#systemMetricsPanel .metric-card').length,
    text: document.getElementById('systemMetricsPanel').textContent,
    samePage: window.stillTheSamePage === true,
    asked: window.liveAsked,
  }));
  check('the panel is refreshed in place after the interval', answers.length >= 2 && replacing.status === 200 &&
    refreshed.cards > 0 && refreshed.samePage, [answers, refreshed]);
  check('the refreshed cards are in the page\'s language', refreshed.text.includes(texts.download), refreshed.text);
  const { asked } = refreshed;
  check('the refresh waits its interval', asked.length >= 2 && asked[1] - asked[0] >= 4500, asked);

  // The login expires: the next refreshes fail, one alert, the cards stay.
  sqlite(input.db, 'DELETE FROM admin_sessions;');
  await wait(() => document.querySelector('#systemMetricsPanel .inline-alert') !== null);
  const failed = answers.findIndex((answer) => answer.status !== 200);
  const once = await page.evaluate(() => ({
    alerts: Array.from(document.querySelectorAll('#systemMetricsPanel .inline-alert')).map((a) => [a.className, a.textContent]),
    cards: document.querySelectorAll('#systemMetricsPanel .metric-card').length,
  }));
  check('an expired login adds one danger alert and keeps the cards', failed >= 0 && answers[failed].status === 401 &&
    JSON.stringify(once.alerts) === JSON.stringify([['inline-alert inline-alert--danger', texts.live_failure]]) &&
    once.cards === refreshed.cards, [answers, once]);
  // A refresh starts only once the one before it is done, so the request after the next failed
  // one shows that failure handled.
  const deadline = Date.now() + 60000;
  while (sent.length < failed + 3 && Date.now() < deadline) await new Promise((done) => setTimeout(done, 100));
  const later = answers[failed + 1];
  const still = await page.evaluate(() => document.querySelectorAll('#systemMetricsPanel .inline-alert').length);
  check('later failures add no alert', sent.length >= failed + 3 && later && later.status === 401 && still === 1,
    [later, still, sent.length]);
}

// The other runs only open the dialog, with history and without, for the screenshots (when saved).
async function analyticsShots(page, profile, run) {
  await page.goto(`${base}/admin/monitors?lang=${run.lang}`, { waitUntil: 'load' });
  await openWithHistory(page);
  await screenshotOfScreen(page, run, 'analytics-dialog', profile);
  await closeWithEscape(page);
  await openWithoutHistory(page, run);
  await screenshotOfScreen(page, run, 'analytics-dialog-empty', profile);
  await closeWithEscape(page);
  await whilePreparing(page, profile, run);
}

runProfiles(args, async (browser, profile, run) => {
  const { context, page, errors } = await signedInPage(browser, profile, run);
  try {
    if (profile.name === 'desktop' && run.theme === 'light') {
      await analytics(page, profile, run);
      await liveMetrics(page, run);
    } else if (run.shotDir) {
      await analyticsShots(page, profile, run);
    }
    check(`${profile.name} ${run.lang} ${run.theme}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
});
