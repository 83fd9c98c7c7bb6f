// Signs in and opens the network controls, source-IP and forwarding pages in headless Chromium at
// desktop and phone sizes: each page keeps to the screen's width (wide tables scroll inside their
// own frame), shows its stored rows, and is saved as a screenshot.
// Usage: node network_controls.mjs BASE_URL LANG THEME SHOT_DIR, with {"username", "password"} as
// JSON on standard input. BASE_URL on loopback only; every other request is refused.
import { chromium } from 'playwright-core';
import { check, fail, finish } from './checks.mjs';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);
const PAGES = [
  { name: 'enterprise', path: '/admin/enterprise', rows: 4 },
  { name: 'source-ip', path: '/admin/source-ip', rows: 1 },
  { name: 'forwarding', path: '/admin/forwarding', rows: 1 },
];
const PROFILES = [
  { name: 'desktop', options: { viewport: { width: 1440, height: 900 } } },
  { name: 'phone', options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 } },
];

const [base, lang, theme, shotDir] = process.argv.slice(2);
if (!base || !LOOPBACK_HOSTS.has(new URL(base).hostname) || !['en', 'fa'].includes(lang) || !shotDir) {
  console.error('usage: node network_controls.mjs http://127.0.0.1:PORT en|fa light|dark SHOT_DIR < credentials.json');
  process.exit(2);
}
const credentials = JSON.parse(readFileSync(0, 'utf8'));
mkdirSync(shotDir, { recursive: true });

// Elements of the shell that reach past the screen's edges, outside the scrolling table frames.
async function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const outside = [];
    for (const element of document.querySelectorAll('.admin-shell *')) {
      if (element.closest('.table-shell') && !element.classList.contains('table-shell')) continue;
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) continue;
      if (rect.left < -1 || rect.right > width + 1) outside.push(`${element.tagName}.${element.className}`);
    }
    return { scrollWidth: document.documentElement.scrollWidth, clientWidth: width, outside: outside.slice(0, 5) };
  });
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
    await page.goto(`${base}/admin/login?lang=${lang}`, { waitUntil: 'domcontentloaded' });
    await page.fill('input[name="username"]', credentials.username);
    await page.fill('input[name="password"]', credentials.password);
    await Promise.all([page.waitForURL((url) => url.pathname === '/admin'), page.press('input[name="password"]', 'Enter')]);

    for (const target of PAGES) {
      const tag = `${profile.name} ${lang} ${theme} ${target.name}`;
      await page.goto(`${base}${target.path}?lang=${lang}`, { waitUntil: 'load' });
      const rows = await page.locator('.table-shell tbody tr:not(:has(.empty-cell))').count();
      check(`${tag}: stored rows shown`, rows === target.rows, rows);
      const layout = await overflow(page);
      check(`${tag}: no horizontal overflow`,
        layout.scrollWidth <= layout.clientWidth + 1 && layout.outside.length === 0, layout);
      await page.screenshot({
        path: join(shotDir, `admin-${target.name}-${lang}-${theme}-${profile.name}.png`), fullPage: true,
        animations: 'disabled',
      });
    }
    check(`${profile.name} ${lang} ${theme}: no script errors`, errors.length === 0, errors);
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
  fail(`harness: ${error && error.stack ? error.stack : error}`);
} finally {
  if (browser) await browser.close().catch(() => {});
}

finish();
