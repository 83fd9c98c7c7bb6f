// The backups section in headless Chromium at desktop and phone sizes: the path picker browses
// the server's folders, adds paths to the job form (once each), goes up, and the job saved with
// them shows in the jobs table; a job whose run a stop cut says so in the page's language; each
// table fits its frame at both sizes. Saves screenshots of the section.
// Usage: node backups_page.mjs BASE_URL LANGS THEMES SHOT_DIR SOURCE_DIR, with {"username",
// "password", "db"} as JSON on standard input. SOURCE_DIR holds site.conf and nested/data.csv; one
// backup target exists, and the job "Nightly site" whose last run was interrupted. BASE_URL on
// loopback only; every other request is refused.
import { check } from './checks.mjs';
import {
  fitsTheScreen, overflow, readArguments, runProfiles, screenshot, signedInPage, tablesWiderThanTheirFrame,
} from './admin_harness.mjs';

const TEXTS = {
  en: {
    saved: 'Backup job saved.', browse: 'Browse', up: 'Up', add: 'Add', directory: 'Directory',
    interrupted: 'Interrupted: the service stopped before this run ended.',
  },
  fa: {
    saved: 'وظیفه\u200cی بکاپ ذخیره شد.', browse: 'باز کردن', up: 'پوشه بالاتر', add: 'افزودن', directory: 'پوشه',
    interrupted: 'قطع شد: سرویس پیش از پایان این اجرا متوقف شد.',
  },
};
const args = readArguments('backups_page.mjs', ['SOURCE_DIR']);
const { base } = args;
const [sourceDir] = args.rest;

const pickerPath = (page) => page.inputValue('#backupBrowserPath');
const jobPaths = (page) => page.inputValue('#backupJobSourcePaths');

// Waits until the picker shows the listing of `path`.
async function listed(page, path) {
  await page.waitForFunction((expected) => document.getElementById('backupBrowserPath').value === expected &&
    document.querySelector('#backupBrowserRows button[data-pick]') !== null, path);
}

// Keyboard activation: a zoomed phone page may put a button outside the visual viewport, where
// a pointer click cannot reach it.
async function activate(locator) {
  await locator.focus();
  await locator.press('Enter');
}

function rowButton(page, name, kind) {
  return page.locator('#backupBrowserRows tr', { has: page.locator('td:first-child', { hasText: name }) })
    .locator(`button[data-${kind}]`);
}

async function runProfile(browser, profile, run) {
  const { lang, theme } = run;
  const texts = TEXTS[lang];
  const { context, page, errors } = await signedInPage(browser, profile, run);
  try {
    const tag = `${profile.name} ${lang} ${theme}`;
    await page.goto(`${base}/admin/backups?lang=${lang}`, { waitUntil: 'load' });
    check(`${tag}: page direction`, await page.evaluate(() => document.documentElement.dir) === run.dir);

    // A fresh page lists the root.
    await listed(page, '/');
    check(`${tag}: root listed with folder rows`,
      (await page.locator('#backupBrowserRows td', { hasText: texts.directory }).count()) > 0);

    // Typing a path and browsing lists it; a file is added once, into both text areas.
    await page.fill('#backupBrowserPath', sourceDir);
    await activate(page.locator('.backup-browser-bar button', { hasText: texts.browse }));
    await listed(page, sourceDir);
    const site = `${sourceDir}/site.conf`;
    await activate(rowButton(page, 'site.conf', 'pick'));
    await activate(rowButton(page, 'site.conf', 'pick'));
    check(`${tag}: path added once`, await jobPaths(page) === site, await jobPaths(page));
    check(`${tag}: picker list matches`, await page.inputValue('#backupSelectedPaths') === site);

    // Into a folder, add from there, then up again.
    await activate(rowButton(page, 'nested', 'browse'));
    await listed(page, `${sourceDir}/nested`);
    await activate(rowButton(page, 'data.csv', 'pick'));
    check(`${tag}: second path on its own line`, await jobPaths(page) === `${site}\n${sourceDir}/nested/data.csv`,
      await jobPaths(page));
    await activate(page.locator('.backup-browser-bar button', { hasText: texts.up }));
    await listed(page, sourceDir);
    check(`${tag}: up goes to the parent`, await pickerPath(page) === sourceDir);

    const cut = await page.locator('tr', { has: page.locator('td:first-child', { hasText: 'Nightly site' }) })
      .locator('td.status-cell').innerText();
    check(`${tag}: the interrupted run in the page's language`, cut.startsWith(texts.interrupted), cut);

    // Each table fits its frame, so its action column is on screen beside a job's status.
    const wider = await tablesWiderThanTheirFrame(page);
    check(`${tag}: every table fits its frame`, wider.length === 0, wider);
    const layout = await overflow(page);
    check(`${tag}: no horizontal overflow`, fitsTheScreen(layout), layout);
    await screenshot(page, run, 'admin-backups', profile);

    // The job saved with the picked paths shows them in the jobs table.
    const label = `picked ${profile.name} ${lang} ${theme}`;
    await page.fill('#backupJobLabel', label);
    const chip = page.locator('input[name="target_ids"]').first();
    await chip.focus();
    await chip.press('Space');
    check(`${tag}: target chosen`, await chip.isChecked());
    await Promise.all([
      page.waitForURL((url) => url.searchParams.get('flash') === 'backup job saved'),
      // Enter rather than a click: a zoomed phone page may put the button outside the visual viewport.
      page.press('#backupJobLabel', 'Enter'),
    ]);
    const notice = await page.locator('.admin-main .alert--success').textContent();
    check(`${tag}: saved notice`, notice === texts.saved, notice);
    const row = page.locator('tr', { has: page.locator('td:first-child', { hasText: label }) });
    const sources = await row.locator('td').nth(1).innerText();
    check(`${tag}: job row lists the picked paths`,
      sources.includes(site) && sources.includes(`${sourceDir}/nested/data.csv`), sources);
    check(`${tag}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
}

await runProfiles(args, runProfile);
