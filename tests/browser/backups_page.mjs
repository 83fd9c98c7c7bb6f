// The backups section in headless Chromium at desktop and phone sizes: the path picker browses
// the server's folders, adds paths to the job form (once each), goes up, and the job saved with
// them shows in the jobs table. Saves screenshots of the section.
// Usage: node backups_page.mjs BASE_URL LANG THEME SHOT_DIR SOURCE_DIR, with {"username",
// "password"} as JSON on standard input. SOURCE_DIR holds site.conf and nested/data.csv; one
// backup target exists. BASE_URL on loopback only; every other request is refused.
import { chromium } from 'playwright-core';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);
const TEXTS = {
  en: { saved: 'Backup job saved.', browse: 'Browse', up: 'Up', add: 'Add', directory: 'Directory', dir: 'ltr' },
  fa: { saved: 'وظیفه\u200cی بکاپ ذخیره شد.', browse: 'باز کردن', up: 'پوشه بالاتر', add: 'افزودن', directory: 'پوشه', dir: 'rtl' },
};
const PROFILES = [
  { name: 'desktop', options: { viewport: { width: 1440, height: 900 } } },
  { name: 'phone', options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 } },
];

const [base, lang, theme, shotDir, sourceDir] = process.argv.slice(2);
if (!base || !LOOPBACK_HOSTS.has(new URL(base).hostname) || !TEXTS[lang] || !shotDir || !sourceDir) {
  console.error('usage: node backups_page.mjs http://127.0.0.1:PORT en|fa light|dark SHOT_DIR SOURCE_DIR < credentials.json');
  process.exit(2);
}
const credentials = JSON.parse(readFileSync(0, 'utf8'));
const texts = TEXTS[lang];
mkdirSync(shotDir, { recursive: true });

let passed = 0;
let failed = 0;
function check(name, condition, detail) {
  if (condition) {
    passed += 1;
  } else {
    failed += 1;
    console.error(`FAIL ${name}${detail === undefined ? '' : `: ${JSON.stringify(detail)}`}`);
  }
}

async function overflow(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const width = root.clientWidth;
    const outside = [];
    for (const element of document.querySelectorAll('.admin-shell *')) {
      if (element.closest('.table-shell') && !element.classList.contains('table-shell')) continue;
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) continue;
      if (rect.left < -1 || rect.right > width + 1) outside.push(`${element.tagName}.${element.className}`);
    }
    return { scrollWidth: root.scrollWidth, clientWidth: width, outside: outside.slice(0, 5) };
  });
}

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

async function runProfile(browser, profile) {
  const context = await browser.newContext(profile.options);
  try {
    await context.route('**/*', (route) => {
      const host = new URL(route.request().url()).hostname;
      return LOOPBACK_HOSTS.has(host) ? route.continue() : route.abort();
    });
    const page = await context.newPage();
    page.setDefaultTimeout(120000);
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    const tag = `${profile.name} ${lang} ${theme}`;

    await page.goto(`${base}/admin/login?lang=${lang}`, { waitUntil: 'domcontentloaded' });
    await page.fill('input[name="username"]', credentials.username);
    await page.fill('input[name="password"]', credentials.password);
    await Promise.all([
      page.waitForURL((url) => url.pathname === '/admin'),
      page.press('input[name="password"]', 'Enter'),
    ]);
    await page.goto(`${base}/admin/backups?lang=${lang}`, { waitUntil: 'load' });
    check(`${tag}: page direction`, await page.evaluate(() => document.documentElement.dir) === texts.dir);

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

    const shot = join(shotDir, `admin-backups-${lang}-${theme}-${profile.name}.png`);
    const layout = await overflow(page);
    check(`${tag}: no horizontal overflow`,
      layout.scrollWidth <= layout.clientWidth + 1 && layout.outside.length === 0, layout);
    await page.screenshot({ path: shot, fullPage: true, animations: 'disabled' });

    // The job saved with the picked paths shows them in the jobs table.
    const label = `picked ${profile.name} ${theme}`;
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

let browser;
try {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
    ],
  });
  for (const profile of PROFILES) await runProfile(browser, profile);
} catch (error) {
  failed += 1;
  console.error(`FAIL harness: ${error && error.stack ? error.stack : error}`);
} finally {
  if (browser) await browser.close().catch(() => {});
}

console.log(`browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
