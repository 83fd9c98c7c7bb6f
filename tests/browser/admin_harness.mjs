// What every admin-page browser script shares: its arguments, a loopback-only browser at desktop
// and phone sizes, the sign-in, the sideways-overflow measure, and the run that ends in the tally.
// Scripts take BASE_URL LANGS THEMES SHOT_DIR [more...] and a JSON input on standard input holding
// at least {"username", "password", "db"}. LANGS is a comma list of en and fa, THEMES one of light
// and dark: one browser serves every language given in every theme given, each theme set in turn
// as the node's default in its database "db". BASE_URL on loopback only; every other request is
// refused. SHOT_DIR "-" saves no screenshots: they are for people to look at, and the loads a
// script makes only for them are left out too.
import { fail, finish } from './checks.mjs';
import { LOOPBACK_HOSTS, holdStill, launchBrowser } from './launch.mjs';
import { setDefaultTheme } from './node_database.mjs';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const DIRECTIONS = { en: 'ltr', fa: 'rtl' };
// The phone at one device pixel per CSS pixel: it lays out alike and paints a quarter of the pixels.
export const PROFILES = [
  { name: 'desktop', options: { viewport: { width: 1440, height: 900 } } },
  { name: 'phone', options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 1 } },
];

// The script's arguments and input, and its runs: one per theme and language, each holding what
// the helpers below read (base, lang, dir, theme, shotDir, input, rest). Exits with a usage line
// when they are wrong.
export function readArguments(script, extraNames = []) {
  const [base, langList, themeList, shotArgument, ...rest] = process.argv.slice(2);
  const shotDir = shotArgument === '-' ? null : shotArgument;
  const langs = (langList ?? '').split(',');
  const themes = (themeList ?? '').split(',');
  const valid = base && LOOPBACK_HOSTS.has(new URL(base).hostname) && langs.every((lang) => DIRECTIONS[lang]) &&
    themes.every((theme) => ['light', 'dark'].includes(theme)) && shotArgument && rest.length >= extraNames.length;
  if (!valid) {
    const extra = extraNames.map((name) => ` ${name}`).join('');
    console.error(`usage: node ${script} http://127.0.0.1:PORT en,fa light,dark SHOT_DIR|-${extra} < input.json`);
    process.exit(2);
  }
  if (shotDir) mkdirSync(shotDir, { recursive: true });
  const input = JSON.parse(readFileSync(0, 'utf8'));
  const runs = themes.flatMap((theme) => langs.map((lang) => ({
    base, lang, theme, shotDir, rest, input, dir: DIRECTIONS[lang],
  })));
  return { base, shotDir, rest, input, runs };
}

// A screenshot of the screen as it is, named like `screenshot`'s: a dialog fixed to the screen
// would stretch over a full-page shot.
export async function screenshotOfScreen(page, args, name, profile) {
  if (!args.shotDir) return;
  await page.screenshot({
    path: join(args.shotDir, `${name}-${args.lang}-${args.theme}-${profile.name}.png`), animations: 'disabled',
  });
}

// The next answer to a request for `path`, awaited while `action` runs.
export async function answerTo(page, path, action) {
  const [response] = await Promise.all([
    page.waitForResponse((response) => new URL(response.url()).pathname === path),
    action(),
  ]);
  return response;
}

// Clicks in the page itself: in a phone's zoomed page a button may lie outside the visual viewport.
export function pressInPage(page, selector) {
  return page.$eval(selector, (button) => button.click());
}

// A full-page screenshot named NAME-LANG-THEME-PROFILE.png in the shot directory.
export async function screenshot(page, args, name, profile) {
  if (!args.shotDir) return;
  await page.screenshot({
    path: join(args.shotDir, `${name}-${args.lang}-${args.theme}-${profile.name}.png`), fullPage: true,
    animations: 'disabled',
  });
}

// What overflows the document sideways: the page's own scroll width and any shell element
// reaching past the edges (drawing inside an svg, content of a horizontally scrolling table
// frame and hidden elements excepted).
export async function overflow(page) {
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

export function fitsTheScreen(layout) {
  return layout.scrollWidth <= layout.clientWidth + 1 && layout.outside.length === 0;
}

// Where the open dialog `selector` (its card) lies against what the screen shows, which on a phone
// is a part of the page laid out at its 1100px viewport; and how wide the card's and the page's
// content are against their frames. Client rectangles and the visual viewport's offsets are both
// measured from the layout viewport.
export function dialogPlacement(page, selector) {
  return page.$eval(selector, (card) => {
    const screen = window.visualViewport;
    const rect = card.getBoundingClientRect();
    const root = document.documentElement;
    return {
      card: [rect.left, rect.top, rect.right, rect.bottom].map(Math.round),
      screen: [screen.offsetLeft, screen.offsetTop, screen.offsetLeft + screen.width, screen.offsetTop + screen.height]
        .map(Math.round),
      cardContent: [card.scrollWidth, card.clientWidth],
      pageContent: [root.scrollWidth, root.clientWidth],
    };
  });
}

// The whole dialog is on screen and nothing in it, or in the page, is reached only by scrolling
// sideways (a wide table scrolls inside its own frame).
export function dialogFitsTheScreen({ card, screen, cardContent, pageContent }) {
  return card[0] >= screen[0] - 1 && card[1] >= screen[1] - 1 && card[2] <= screen[2] + 1 &&
    card[3] <= screen[3] + 1 && cardContent[0] <= cardContent[1] + 1 && pageContent[0] <= pageContent[1] + 1;
}

// The tables of the page meant to fit their frame that are wider than it: their action column is
// off screen until the table is scrolled to it.
export async function tablesWiderThanTheirFrame(page) {
  return page.$$eval('.table-shell--fit', (shells) => shells.filter((shell) => shell.scrollWidth > shell.clientWidth + 1)
    .map((shell) => ({ heading: shell.closest('.subpanel, .section-card')?.querySelector('h2, h3')?.textContent,
      frame: shell.clientWidth, table: shell.scrollWidth })));
}

// A signed-in page of a fresh loopback-only context that holds still, with the script errors it
// meets collected in `errors`. The login lands on the overview.
export async function signedInPage(browser, profile, args) {
  const context = await browser.newContext(profile.options);
  await holdStill(context, { screenshots: Boolean(args.shotDir) });
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return LOOPBACK_HOSTS.has(host) ? route.continue() : route.abort();
  });
  await context.addCookies([{ name: 'vt_lang', value: args.lang, url: args.base }]);
  const page = await context.newPage();
  // Generous limits: the test machine may be busy, and a phone-sized full-page shot is large.
  page.setDefaultTimeout(120000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${args.base}/admin/login?lang=${args.lang}`, { waitUntil: 'domcontentloaded' });
  await page.fill('input[name="username"]', args.input.username);
  await page.fill('input[name="password"]', args.input.password);
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/admin' && url.searchParams.get('flash') === 'login_ok'),
    // Enter rather than a click: a zoomed phone page puts the button outside the visual viewport.
    page.press('input[name="password"]', 'Enter'),
  ]);
  await page.waitForLoadState('load');
  return { context, page, errors };
}

// Runs `runProfile(browser, profile, run)` for each run and screen size in one headless
// Chromium, setting each run's theme as the node's default first, then prints the tally and exits
// with its outcome.
export async function runProfiles(args, runProfile) {
  let browser;
  try {
    browser = await launchBrowser();
    let theme;
    for (const run of args.runs) {
      if (run.theme !== theme) setDefaultTheme(args.input.db, run.theme);
      theme = run.theme;
      for (const profile of PROFILES) await runProfile(browser, profile, run);
    }
  } catch (error) {
    fail(`harness: ${error && error.stack ? error.stack : error}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
  }
  finish();
}
