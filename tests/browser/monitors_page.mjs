// Signs in to the admin panel in headless Chromium at desktop and phone sizes, checks the
// monitors and folders pages' layout (no sideways overflow, tables that fit their frames at
// desktop width, dialogs hidden, the builder and the tables present, each row's time a date and a
// time), that on laptop screens every
// sidebar control can be reached and the monitors table keeps every row's actions in its frame
// with long IPv6 and host-name endpoints ("longEndpoints"), that no listed secret is in
// either page, that a tunnel's peer keys show only in their dialog when asked for (which fits the
// screen), and saves screenshots of both.
// Usage: node monitors_page.mjs BASE_URL LANGS THEMES SHOT_DIR, with {"username", "password", "db",
// "secrets": [...]} as JSON on standard input. BASE_URL on loopback only.
import { check } from './checks.mjs';
import {
  PROFILES, answerTo, dialogFitsTheScreen, dialogPlacement, fitsTheScreen, overflow, pressInPage, readArguments, runProfiles, screenshot,
  screenshotOfScreen, signedInPage, tablesWiderThanTheirFrame,
} from './admin_harness.mjs';

const args = readArguments('monitors_page.mjs');
const { base, input } = args;

async function visit(page, profile, run, tag, path, shotName, extra) {
  await page.goto(`${base}${path}?lang=${run.lang}`, { waitUntil: 'load' });
  const html = await page.content();
  const leaked = input.secrets.filter((secret) => html.includes(secret));
  check(`${tag} ${path}: no secret in the page`, leaked.length === 0, leaked);
  check(`${tag} ${path}: direction`, await page.evaluate(() => document.documentElement.dir) === run.dir);
  await extra();
  const layout = await overflow(page);
  check(`${tag} ${path}: no horizontal overflow`, fitsTheScreen(layout), layout);
  // At desktop width each table fits its frame, so its action column is on screen; a phone
  // scrolls the monitors table sideways rather than squeeze its messages.
  if (profile.name === 'desktop') {
    const wider = await tablesWiderThanTheirFrame(page);
    check(`${tag} ${path}: every table fits its frame`, wider.length === 0, wider);
  }
  await screenshot(page, run, shotName, profile);
}

// Laptop screens shorter than the sidebar's content: every control of the sidebar can be brought
// on screen as Tab brings it (focus scrolls it into view), and is then the element at its own
// centre, not cut off by the page's end or the sidebar's frame.
const LAPTOP_SCREENS = [{ width: 1280, height: 720 }, { width: 1280, height: 800 }, { width: 1366, height: 768 }];

async function sidebarControlsOffScreen(page) {
  return page.$$eval('.admin-sidebar a, .admin-sidebar button', (controls) => controls.filter((control) => {
    control.focus({ focusVisible: true });
    const rect = control.getBoundingClientRect();
    const x = rect.left + rect.width / 2;
    const y = rect.top + rect.height / 2;
    const onScreen = rect.top >= 0 && rect.bottom <= window.innerHeight && rect.left >= 0 && rect.right <= window.innerWidth;
    const shown = onScreen && control.contains(document.elementFromPoint(x, y));
    return !shown;
  }).map((control) => `${control.textContent.trim()} (${control.getAttribute('href') ?? control.tagName})`));
}

// The monitors table's actions, every row's, inside the table's frame as the page is drawn.
async function actionsOutsideTheFrame(page) {
  return page.$$eval('.actions-wrap--monitor', (cells) => cells.flatMap((cell) => {
    const frame = cell.closest('.table-shell').getBoundingClientRect();
    return [...cell.querySelectorAll('button')].filter((button) => {
      const rect = button.getBoundingClientRect();
      return rect.left < frame.left - 1 || rect.right > frame.right + 1;
    }).map((button) => `${cell.closest('tr').querySelector('code')?.textContent}: ${button.textContent.trim() || button.title}`);
  }));
}

async function laptopScreens(page, run, tag) {
  for (const screen of LAPTOP_SCREENS) {
    await page.setViewportSize(screen);
    await page.goto(`${base}/admin/monitors?lang=${run.lang}`, { waitUntil: 'load' });
    const size = `${screen.width}x${screen.height}`;
    const missed = await sidebarControlsOffScreen(page);
    check(`${tag} ${size}: every sidebar control can be brought on screen`, missed.length === 0, missed);
    if (screen.width !== 1280) continue;
    const endpoints = await page.$$eval('td.address-cell', (cells) => cells.map((cell) => cell.textContent));
    check(`${tag} ${size}: the long endpoints are in the table`,
      input.longEndpoints.every((endpoint) => endpoints.includes(endpoint)), endpoints);
    const wider = await tablesWiderThanTheirFrame(page);
    check(`${tag} ${size}: the monitors table fits its frame`, wider.length === 0, wider);
    const outside = await actionsOutsideTheFrame(page);
    check(`${tag} ${size}: every row's actions are inside the table's frame`, outside.length === 0, outside);
    await screenshot(page, run, `admin-monitors-${size}`, { name: 'laptop' });
  }
  await page.setViewportSize(PROFILES[0].options.viewport);
}

// The monitors table's Time column, row by row: "-" or a date and time, never Unix seconds.
async function timeCells(page, lang) {
  const heading = lang === 'fa' ? 'زمان' : 'Time';
  return page.$$eval('.table-shell table', (tables, heading) => {
    const table = tables.find((candidate) => [...candidate.querySelectorAll('thead th')]
      .some((cell) => cell.textContent.trim() === heading && candidate.querySelector('.actions-wrap--monitor')));
    if (!table) return [];
    const column = [...table.querySelectorAll('thead th')].findIndex((cell) => cell.textContent.trim() === heading);
    return [...table.querySelectorAll('tbody tr')].filter((row) => row.cells.length > column).map((row) => ({
      text: row.cells[column].textContent.trim(),
      datetime: row.cells[column].querySelector('time')?.getAttribute('datetime') ?? null,
    }));
  }, heading);
}

async function runProfile(browser, profile, run) {
  const { context, page, errors } = await signedInPage(browser, profile, run);
  try {
    const tag = `${profile.name} ${run.lang} ${run.theme}`;

    await visit(page, profile, run, tag, '/admin/monitors', 'admin-monitors', async () => {
      check(`${tag}: builder present`, await page.locator('form#monitorBuilder').count() === 1);
      check(`${tag}: monitor rows`, await page.locator('.table-shell tbody tr').first().isVisible());
      check(`${tag}: dialogs hidden`, !(await page.locator('#monitorAnalyticsModal').isVisible()) &&
        !(await page.locator('#tunnelDiagnosticsModal').isVisible()) &&
        !(await page.locator('#peerValuesModal').isVisible()));
      check(`${tag}: one diagnostics button per tunnel`,
        await page.locator('[data-open-tunnel-diagnostics]').count() === input.tunnels);
      // A row's time reads as the minute it names in UTC, the same in both languages.
      const times = await timeCells(page, run.lang);
      const shown = times.filter((cell) => cell.text !== '-');
      const readable = (cell) => cell.datetime !== null &&
        cell.text === `${cell.datetime.slice(0, 10)} ${cell.datetime.slice(11, 16)} UTC`;
      check(`${tag}: every row's time is a date and time`,
        times.length === input.monitors && shown.length >= input.sampled && shown.every(readable), times);
    });
    if (profile.name === 'desktop') await laptopScreens(page, run, tag);
    // The key a tunnel's peer needs is read only when asked for, shown in a dialog of its own, and
    // gone from the page once that is closed.
    const opener = `[data-open-peer-values][data-check-id="${input.peerKeysRow}"]`;
    const answer = await answerTo(page, '/admin/monitors/peer-values', () => pressInPage(page, opener));
    check(`${tag}: peer keys answered`, answer.status() === 200, answer.status());
    const shown = page.locator('#peerValuesModal [data-peer-value="tunnel_key"] code');
    await shown.waitFor({ state: 'visible' });
    check(`${tag}: the peer's key shows`, await shown.textContent() === input.peerKey);
    await page.waitForFunction(() => document.querySelector('#peerValuesModal.is-visible'));
    const placement = await dialogPlacement(page, '#peerValuesModal [role="dialog"]');
    check(`${tag}: the peer keys dialog fits the screen`, dialogFitsTheScreen(placement), placement);
    await screenshotOfScreen(page, run, 'admin-monitors-peer-keys', profile);
    await pressInPage(page, '#peerValuesModal button[data-close-peer-values]');
    await page.locator('#peerValuesModal').waitFor({ state: 'hidden' });
    check(`${tag}: the key leaves the page with its dialog`, !(await page.content()).includes(input.peerKey));

    await visit(page, profile, run, tag, '/admin/folders', 'admin-folders', async () => {
      check(`${tag}: folder rows`, await page.locator('form[action="/admin/folders/delete"]').count() === input.folders);
      check(`${tag}: assignment selects`, await page.locator('select[name^="folder_for_"]').count() === input.monitors);
    });
    check(`${tag}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
}

await runProfiles(args, runProfile);
