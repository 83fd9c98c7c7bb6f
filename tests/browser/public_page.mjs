// Drives the public status page in headless Chromium: the theme toggle and its memory across
// reloads, folder opening and the timeline tooltip.
// Usage: node public_page.mjs URL   (URL on loopback only; every other request is refused)
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);
const STORAGE_KEY = 'castellavor-public-theme';
const LABELS = {
  en: { dark: 'Light mode', light: 'Dark mode' },
  fa: { dark: 'حالت روشن', light: 'حالت تاریک' },
};

const pageUrl = process.argv[2];
if (!pageUrl || !LOOPBACK_HOSTS.has(new URL(pageUrl).hostname)) {
  console.error('usage: node public_page.mjs http://127.0.0.1:PORT/PATH');
  process.exit(2);
}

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

async function themeState(page) {
  return page.evaluate((key) => {
    let stored = null;
    try { stored = window.localStorage.getItem(key); } catch (error) { stored = 'unreadable'; }
    return {
      light: document.body.classList.contains('light'),
      dark: document.body.classList.contains('dark'),
      label: document.getElementById('themeToggle').textContent,
      stored,
      lang: document.documentElement.lang,
    };
  }, STORAGE_KEY);
}

const profile = mkdtempSync(join(tmpdir(), 'castellavor-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // No name resolves but loopback, so even preconnect hints never leave the machine.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
    ],
  });
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return LOOPBACK_HOSTS.has(host) || host === '::1' ? route.continue() : route.abort();
  });

  const page = context.pages()[0] ?? await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));

  await page.goto(pageUrl, { waitUntil: 'domcontentloaded' });
  const first = await themeState(page);
  const labels = LABELS[first.lang] ?? LABELS.en;
  const serverTheme = first.light ? 'light' : 'dark';
  const otherTheme = serverTheme === 'light' ? 'dark' : 'light';
  check('initial theme is the server default, not stored', first.light !== first.dark && first.stored === null, first);
  check('initial label names the other theme', first.label === labels[serverTheme], first);

  await page.click('#themeToggle');
  const toggled = await themeState(page);
  check('click switches the theme', toggled[otherTheme] && !toggled[serverTheme], toggled);
  check('click updates the label', toggled.label === labels[otherTheme], toggled);
  check('click stores the theme', toggled.stored === otherTheme, toggled);

  await page.reload({ waitUntil: 'domcontentloaded' });
  const reloaded = await themeState(page);
  check('stored theme survives a reload', reloaded[otherTheme] && !reloaded[serverTheme], reloaded);
  check('label after reload', reloaded.label === labels[otherTheme], reloaded);

  await page.click('#themeToggle');
  await page.reload({ waitUntil: 'domcontentloaded' });
  const back = await themeState(page);
  check('switching back is kept too', back[serverTheme] && back.stored === serverTheme, back);

  const folders = await page.locator('[data-folder]').count();
  check('the page has a folder to open', folders > 0);
  if (folders > 0) {
    const folder = page.locator('[data-folder]').first();
    const toggle = folder.locator('[data-folder-toggle]');
    check('folders start closed', !(await folder.evaluate((node) => node.classList.contains('is-open'))));
    await toggle.click();
    check('a click opens the folder', await folder.evaluate((node) => node.classList.contains('is-open')));
    check('aria-expanded follows', (await toggle.getAttribute('aria-expanded')) === 'true');
    await toggle.click();
    check('a second click closes it', (await toggle.getAttribute('aria-expanded')) === 'false');
  }

  const cell = page.locator('.radar-strip--overview .timeline-cell[data-tip-ts]').first();
  check('the overview has a timeline cell', await cell.count() > 0);
  if (await cell.count() > 0) {
    await cell.hover();
    const shown = await page.evaluate(() => {
      const tip = document.querySelector('.timeline-tooltip');
      return {
        visible: tip.classList.contains('is-visible'),
        classes: tip.className,
        value: tip.querySelector('.timeline-tooltip__value').textContent,
        date: tip.querySelector('.timeline-tooltip__date').textContent,
        top: parseFloat(tip.style.top),
      };
    });
    const expectedValue = await cell.getAttribute('data-tip-value');
    const expectedTone = await cell.getAttribute('data-tip-status');
    check('tooltip shows on hover', shown.visible && shown.classes.includes(expectedTone), shown);
    check('tooltip value', shown.value === expectedValue, shown);
    check('tooltip date', shown.date.length > 0, shown);
    check('tooltip stays inside the window', shown.top >= 12, shown);
    await page.mouse.move(1, 1);
    const hidden = await page.evaluate(() => document.querySelector('.timeline-tooltip').className);
    check('tooltip hides on leave', hidden === 'timeline-tooltip', hidden);
  }

  check('no script errors', pageErrors.length === 0, pageErrors);
} catch (error) {
  failed += 1;
  console.error(`FAIL harness: ${error && error.stack ? error.stack : error}`);
} finally {
  if (context) await context.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
}

console.log(`browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
