// Visits every admin section in headless Chromium and fails on any script error (`pageerror`) or
// console error of the page; then shows the builder in both views and the panel settings at
// desktop and phone widths, checks they do not overflow sideways, and saves screenshots.
// Usage: node admin_sections.mjs BASE_URL LANG THEME SHOT_DIR, with {"username", "password",
// "sections": [paths]} as JSON on standard input. BASE_URL on loopback only.
import { chromium } from 'playwright-core';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { check, fail, finish } from './checks.mjs';

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);
const PROFILES = [
  { name: 'desktop', options: { viewport: { width: 1440, height: 900 } } },
  { name: 'phone', options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 } },
];

const [base, lang, theme, shotDir] = process.argv.slice(2);
if (!base || !LOOPBACK_HOSTS.has(new URL(base).hostname) || !['en', 'fa'].includes(lang) || !shotDir) {
  console.error('usage: node admin_sections.mjs http://127.0.0.1:PORT en|fa light|dark SHOT_DIR < input.json');
  process.exit(2);
}
const input = JSON.parse(readFileSync(0, 'utf8'));
mkdirSync(shotDir, { recursive: true });

function isLoopback(url) {
  try {
    return LOOPBACK_HOSTS.has(new URL(url).hostname);
  } catch {
    return false;
  }
}

// Errors of the page itself; a refused request to an outside host (the web fonts) is the test's
// own doing, not the page's.
function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(`pageerror: ${error}`));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const source = message.location()?.url ?? '';
    if (source && !isLoopback(source)) return;
    errors.push(`console: ${message.text()} (${source})`);
  });
  return errors;
}

async function overflow(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const width = root.clientWidth;
    const outside = [];
    for (const element of document.querySelectorAll('.admin-shell *')) {
      if (element.closest('svg') && element.tagName.toLowerCase() !== 'svg') continue;
      if (element.parentElement && element.parentElement.closest('.table-shell')) continue;
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) continue;
      if (rect.left < -1 || rect.right > width + 1) outside.push(`${element.tagName}.${element.className}`);
    }
    return { scrollWidth: root.scrollWidth, clientWidth: width, outside: outside.slice(0, 5) };
  });
}

async function signIn(page) {
  await page.goto(`${base}/admin/login?lang=${lang}`, { waitUntil: 'domcontentloaded' });
  await page.fill('input[name="username"]', input.username);
  await page.fill('input[name="password"]', input.password);
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/admin' && url.searchParams.get('flash') === 'login_ok'),
    page.press('input[name="password"]', 'Enter'),
  ]);
}

async function shoot(page, tag, name, profile) {
  const layout = await overflow(page);
  check(`${tag} ${name}: no horizontal overflow`,
    layout.scrollWidth <= layout.clientWidth + 1 && layout.outside.length === 0, layout);
  await page.screenshot({
    path: join(shotDir, `admin-script-${name}-${profile.name}-${lang}-${theme}.png`), fullPage: true, animations: 'disabled',
  });
}

async function runProfile(browser, profile) {
  const context = await browser.newContext(profile.options);
  try {
    await context.route('**/*', (route) => (isLoopback(route.request().url()) ? route.continue() : route.abort()));
    await context.addCookies([{ name: 'vt_lang', value: lang, url: base }]);
    const page = await context.newPage();
    page.setDefaultTimeout(120000);
    const errors = watchErrors(page);
    const tag = `${profile.name} ${lang} ${theme}`;
    await signIn(page);

    if (profile.name === 'desktop') {
      for (const path of input.sections) {
        const before = errors.length;
        await page.goto(`${base}${path}?lang=${lang}`, { waitUntil: 'load' });
        check(`${tag} ${path}: the admin script ran without errors`, errors.length === before, errors.slice(before));
      }
    }

    await page.goto(`${base}/admin/monitors?lang=${lang}`, { waitUntil: 'load' });
    await shoot(page, tag, 'monitors', profile);
    // The tunnel kind in the advanced view: the largest builder panel.
    await page.selectOption('#monitorKind', 'tunnel');
    // A click from the script: on a phone the zoomed page may hold the button off the visual viewport.
    await page.locator('[data-builder-view-trigger="advanced"]').evaluate((button) => button.click());
    await page.locator('#monitorBuilder').scrollIntoViewIfNeeded();
    const layout = await overflow(page);
    check(`${tag} tunnel builder: no horizontal overflow`,
      layout.scrollWidth <= layout.clientWidth + 1 && layout.outside.length === 0, layout);
    await page.locator('#monitorBuilder').screenshot({
      path: join(shotDir, `admin-script-builder-tunnel-${profile.name}-${lang}-${theme}.png`), animations: 'disabled',
    });
    await page.goto(`${base}/admin/panel-settings?lang=${lang}`, { waitUntil: 'load' });
    await shoot(page, tag, 'panel-settings', profile);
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
  fail(`harness: ${error && error.stack ? error.stack : error}`);
} finally {
  if (browser) await browser.close().catch(() => {});
}

finish();
