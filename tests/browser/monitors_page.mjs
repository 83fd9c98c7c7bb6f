// Signs in to the admin panel in headless Chromium at desktop and phone sizes, checks the
// monitors and folders pages' layout (no sideways overflow, dialogs hidden, the builder and the
// tables present), that no listed secret is in either page, and saves screenshots of both.
// Usage: node monitors_page.mjs BASE_URL LANG THEME SHOT_DIR, with {"username", "password",
// "secrets": [...]} as JSON on standard input. BASE_URL on loopback only.
import { chromium } from 'playwright-core';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);
const DIRECTIONS = { en: 'ltr', fa: 'rtl' };
const PROFILES = [
  { name: 'desktop', options: { viewport: { width: 1440, height: 900 } } },
  { name: 'phone', options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 } },
];

const [base, lang, theme, shotDir] = process.argv.slice(2);
if (!base || !LOOPBACK_HOSTS.has(new URL(base).hostname) || !DIRECTIONS[lang] || !shotDir) {
  console.error('usage: node monitors_page.mjs http://127.0.0.1:PORT en|fa light|dark SHOT_DIR < input.json');
  process.exit(2);
}
const input = JSON.parse(readFileSync(0, 'utf8'));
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

// What overflows the document sideways: the page's own scroll width and any shell element
// reaching past the edges (content inside a horizontally scrolling table shell excepted).
async function overflow(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const width = root.clientWidth;
    const outside = [];
    for (const element of document.querySelectorAll('.admin-shell *')) {
      if (element.closest('svg') && element.tagName.toLowerCase() !== 'svg') continue;
      if (element.parentElement && element.parentElement.closest('.table-shell')) continue;
      if (element.closest('[hidden]')) continue;
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) continue;
      if (rect.left < -1 || rect.right > width + 1) outside.push(`${element.tagName}.${element.className}`);
    }
    return { scrollWidth: root.scrollWidth, clientWidth: width, outside: outside.slice(0, 5) };
  });
}

async function visit(page, tag, path, shotName, extra) {
  await page.goto(`${base}${path}?lang=${lang}`, { waitUntil: 'load' });
  const html = await page.content();
  const leaked = input.secrets.filter((secret) => html.includes(secret));
  check(`${tag} ${path}: no secret in the page`, leaked.length === 0, leaked);
  check(`${tag} ${path}: direction`, await page.evaluate(() => document.documentElement.dir) === DIRECTIONS[lang]);
  await extra();
  const layout = await overflow(page);
  check(`${tag} ${path}: no horizontal overflow`,
    layout.scrollWidth <= layout.clientWidth + 1 && layout.outside.length === 0, layout);
  await page.screenshot({ path: join(shotDir, `${shotName}-${lang}-${theme}.png`), fullPage: true, animations: 'disabled' });
}

async function runProfile(browser, profile) {
  const context = await browser.newContext(profile.options);
  try {
    await context.route('**/*', (route) => {
      const host = new URL(route.request().url()).hostname;
      return LOOPBACK_HOSTS.has(host) ? route.continue() : route.abort();
    });
    await context.addCookies([{ name: 'vt_lang', value: lang, url: base }]);
    const page = await context.newPage();
    page.setDefaultTimeout(120000);
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    const tag = `${profile.name} ${lang} ${theme}`;

    await page.goto(`${base}/admin/login?lang=${lang}`, { waitUntil: 'domcontentloaded' });
    await page.fill('input[name="username"]', input.username);
    await page.fill('input[name="password"]', input.password);
    await Promise.all([
      page.waitForURL((url) => url.pathname === '/admin' && url.searchParams.get('flash') === 'login_ok'),
      page.press('input[name="password"]', 'Enter'),
    ]);

    await visit(page, tag, '/admin/monitors', `admin-monitors-${profile.name}`, async () => {
      check(`${tag}: builder present`, await page.locator('form#monitorBuilder').count() === 1);
      check(`${tag}: monitor rows`, await page.locator('.table-shell tbody tr').first().isVisible());
      check(`${tag}: dialogs hidden`, !(await page.locator('#monitorAnalyticsModal').isVisible()) &&
        !(await page.locator('#tunnelDiagnosticsModal').isVisible()));
      check(`${tag}: one diagnostics button per tunnel`,
        await page.locator('[data-open-tunnel-diagnostics]').count() === input.tunnels);
    });
    await visit(page, tag, '/admin/folders', `admin-folders-${profile.name}`, async () => {
      check(`${tag}: folder rows`, await page.locator('form[action="/admin/folders/delete"]').count() === input.folders);
      check(`${tag}: assignment selects`, await page.locator('select[name^="folder_for_"]').count() === input.monitors);
    });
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
