// The admin panel in headless Chromium for the scripts that drive its dialogs: a browser that
// reaches loopback only, a signed-in page, the requests a page sends, and screenshots of both
// themes at desktop and phone widths.
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

export const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);
const DESKTOP = { viewport: { width: 1440, height: 900 } };
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

export function requireLoopback(base, usage) {
  let host = '';
  try {
    host = new URL(base).hostname;
  } catch {
    host = '';
  }
  if (!LOOPBACK_HOSTS.has(host)) {
    console.error(usage);
    process.exit(2);
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
    ],
  });
}

// A page (desktop-sized unless `options` say otherwise) whose requests leave loopback never;
// `errors` collects script errors.
export async function openAdminPage(browser, base, lang, options = DESKTOP) {
  const context = await browser.newContext(options);
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return LOOPBACK_HOSTS.has(host) ? route.continue() : route.abort();
  });
  await context.addCookies([{ name: 'vt_lang', value: lang, url: base }]);
  const page = await context.newPage();
  page.setDefaultTimeout(60000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  return { context, page, errors };
}

export async function signIn(page, base, lang, username, password) {
  await page.goto(`${base}/admin/login?lang=${lang}`, { waitUntil: 'domcontentloaded' });
  await page.fill('input[name="username"]', username);
  await page.fill('input[name="password"]', password);
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/admin' && url.searchParams.get('flash') === 'login_ok'),
    page.press('input[name="password"]', 'Enter'),
  ]);
}

// Every request the page sends to `path`, in order, as URL objects with the request kept.
export function recordRequests(page, path) {
  const seen = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname === path) seen.push({ url, request });
  });
  return seen;
}

// The next answer to `path` whose request `matches`, awaited while `action` runs.
export async function answerTo(page, path, action, matches = () => true) {
  const [response] = await Promise.all([
    page.waitForResponse((response) => {
      const url = new URL(response.url());
      return url.pathname === path && matches(url, response.request());
    }),
    action(),
  ]);
  return response;
}

async function shootBothThemes(page, shotDir, name, width, lang) {
  for (const theme of ['light', 'dark']) {
    await page.evaluate((wanted) => {
      document.body.classList.remove('light', 'dark');
      document.body.classList.add(wanted);
    }, theme);
    await page.screenshot({ path: join(shotDir, `${name}-${width}-${lang}-${theme}.png`), animations: 'disabled' });
  }
}

// Screenshots in both themes: of the page as it is at desktop width, and of a phone whose page,
// at the same address with the same cookies, `reopen` brings to the same state.
export async function shootBothThemesAndWidths(page, shotDir, name, lang, reopen) {
  mkdirSync(shotDir, { recursive: true });
  await shootBothThemes(page, shotDir, name, 'desktop', lang);
  const phone = await openAdminPage(page.context().browser(), new URL(page.url()).origin, lang, PHONE);
  try {
    await phone.context.addCookies(await page.context().cookies());
    await phone.page.goto(page.url(), { waitUntil: 'load' });
    await reopen(phone.page);
    await shootBothThemes(phone.page, shotDir, name, 'phone', lang);
  } finally {
    await phone.context.close().catch(() => {});
  }
}
