// Signs in to the admin panel in headless Chromium at desktop and phone sizes, checks the
// overview's layout and that the sidebar navigation can be reached and used, and saves
// screenshots of the overview and the server-health page.
// Usage: node admin_page.mjs BASE_URL LANG THEME SHOT_DIR, with {"username", "password"} as JSON
// on standard input. BASE_URL on loopback only; every other request is refused.
import { chromium } from 'playwright-core';
import { check, fail, finish } from './checks.mjs';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);
const TEXTS = {
  en: { notice: 'Login successful.', overview: 'Overview', health: 'Server Health', dir: 'ltr' },
  fa: { notice: 'ورود با موفقیت انجام شد.', overview: 'نمای کلی', health: 'سلامت سرور', dir: 'rtl' },
};
const PROFILES = [
  { name: 'desktop', options: { viewport: { width: 1440, height: 900 } } },
  { name: 'phone', options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 } },
];

const [base, lang, theme, shotDir] = process.argv.slice(2);
if (!base || !LOOPBACK_HOSTS.has(new URL(base).hostname) || !TEXTS[lang] || !shotDir) {
  console.error('usage: node admin_page.mjs http://127.0.0.1:PORT en|fa light|dark SHOT_DIR < credentials.json');
  process.exit(2);
}
const credentials = JSON.parse(readFileSync(0, 'utf8'));
const texts = TEXTS[lang];
mkdirSync(shotDir, { recursive: true });

// What overflows the document sideways: the page's own scroll width and any shell element
// reaching past the edges.
async function overflow(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const width = root.clientWidth;
    const outside = [];
    for (const element of document.querySelectorAll('.admin-shell *')) {
      if (element.closest('svg') && element.tagName.toLowerCase() !== 'svg') continue;
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) continue;
      if (rect.left < -1 || rect.right > width + 1) outside.push(`${element.tagName}.${element.className}`);
    }
    return { scrollWidth: root.scrollWidth, clientWidth: width, outside: outside.slice(0, 5) };
  });
}

async function activeLink(page) {
  return page.locator('.admin-sidebar__link.is-active').allTextContents();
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
    // Generous limits: the test machine may be busy, and a phone-sized full-page shot is large.
    page.setDefaultTimeout(120000);
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    const tag = `${profile.name} ${lang} ${theme}`;

    await page.goto(`${base}/admin/login?lang=${lang}`, { waitUntil: 'domcontentloaded' });
    await page.fill('input[name="username"]', credentials.username);
    await page.fill('input[name="password"]', credentials.password);
    await Promise.all([
      page.waitForURL((url) => url.pathname === '/admin' && url.searchParams.get('flash') === 'login_ok'),
      // Enter rather than a click: a zoomed phone page puts the button outside the visual viewport.
      page.press('input[name="password"]', 'Enter'),
    ]);
    await page.waitForLoadState('load');

    const shell = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      dir: document.documentElement.dir,
      theme: document.body.classList.contains('dark') ? 'dark' : 'light',
      notice: document.querySelector('.admin-main .alert--success')?.textContent ?? null,
      cards: document.querySelectorAll('#systemMetricsPanel .metric-card').length,
    }));
    check(`${tag}: page language`, shell.lang === lang && shell.dir === texts.dir, shell);
    check(`${tag}: theme`, shell.theme === theme, shell);
    check(`${tag}: login notice`, shell.notice === texts.notice, shell);
    check(`${tag}: six metric cards`, shell.cards === 6, shell);
    check(`${tag}: overview link active`, JSON.stringify(await activeLink(page)) === JSON.stringify([texts.overview]));

    const layout = await overflow(page);
    check(`${tag}: no horizontal overflow`,
      layout.scrollWidth <= layout.clientWidth + 1 && layout.outside.length === 0, layout);
    await page.screenshot({
      path: join(shotDir, `admin-overview-${lang}-${theme}-${profile.name}.png`), fullPage: true, animations: 'disabled',
    });

    // The sidebar can be reached and used: keyboard focus brings its link to the server-health
    // page onto the visible part of the screen, and activating it leads there.
    const link = page.locator('.admin-sidebar__nav a', { hasText: texts.health });
    await link.focus();
    const placed = await link.evaluate((element) => {
      const rect = element.getBoundingClientRect();
      const view = window.visualViewport;
      return {
        left: rect.left - view.offsetLeft, right: rect.right - view.offsetLeft,
        top: rect.top - view.offsetTop, bottom: rect.bottom - view.offsetTop,
        width: view.width, height: view.height,
      };
    });
    check(`${tag}: sidebar link on screen`, placed.left >= -1 && placed.top >= -1 &&
      placed.right <= placed.width + 1 && placed.bottom <= placed.height + 1, placed);
    await Promise.all([page.waitForURL((url) => url.pathname === '/admin/server-health'), link.press('Enter')]);
    check(`${tag}: server-health link active`,
      JSON.stringify(await activeLink(page)) === JSON.stringify([texts.health]));
    check(`${tag}: map drawn`, await page.locator('svg.server-health-map').count() === 1);
    const healthLayout = await overflow(page);
    check(`${tag}: server health without horizontal overflow`,
      healthLayout.scrollWidth <= healthLayout.clientWidth + 1 && healthLayout.outside.length === 0, healthLayout);
    await page.screenshot({
      path: join(shotDir, `admin-server-health-${lang}-${theme}-${profile.name}.png`), fullPage: true,
      animations: 'disabled',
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
  fail(`harness: ${error && error.stack ? error.stack : error}`);
} finally {
  if (browser) await browser.close().catch(() => {});
}

finish();
