// Drives the public status page in headless Chromium: the theme toggle and its memory across
// reloads, folder opening, the timeline tooltip, data texts keeping their own direction inside a
// page of the other one, and the text contrast of every status pill and chip in both themes. One
// browser serves the languages given, each in a fresh context: the English page with the node's
// default theme set to light, the Persian one with it set to dark, so both directions of the
// toggle are driven.
// Usage: node public_page.mjs BASE_URL DB LANGS [SCREENSHOT_DIR]
//   BASE_URL on loopback only; every other request is refused. DB is the node's database, where
//   the default theme is set; LANGS a comma list of en and fa. With SCREENSHOT_DIR, full-page
//   shots of both themes at desktop and phone widths are written there as
//   <lang>-<theme>-<width>.png.
import { LOOPBACK_HOSTS, holdStill, launchBrowser } from './launch.mjs';
import { setDefaultTheme } from './node_database.mjs';
import { check as checkOne, fail, finish } from './checks.mjs';
import { join } from 'node:path';

const STORAGE_KEY = 'castellavor-public-theme';
const LABELS = {
  en: { dark: 'Light mode', light: 'Dark mode' },
  fa: { dark: 'حالت روشن', light: 'حالت تاریک' },
};

const [base, db, langList, screenshotDir] = process.argv.slice(2);
const SERVER_THEMES = { en: 'light', fa: 'dark' };
const langs = (langList ?? '').split(',');
// Data texts the page shows, each of which reads wrongly when a right-to-left page reorders it.
const LTR_DATA_TEXTS = ['(os error 111)', '@castellavor_support', 'support@example.com', '+98 21 1234 5678'];
const TONES = ['up', 'degraded', 'down', 'neutral', 'availability-green', 'availability-lime', 'availability-yellow',
  'availability-orange', 'availability-red', 'availability-brown', 'availability-black'];
const CHIP_TONES = ['up', 'degraded', 'down', 'pending'];
// What a card cell's tip says of an up result, in each language.
const CELL_WORDS = {
  en: { up: 'Operational', degraded: 'Issues', down: 'Down', latency: ' ms latency' },
  fa: { up: 'سالم', degraded: 'اختلال', down: 'قطع', latency: ' ms تاخیر' },
};
const TONE_NAMES = ['up', 'degraded', 'down'];
if (!base || !db || !langs.every((lang) => SERVER_THEMES[lang]) || !LOOPBACK_HOSTS.has(new URL(base).hostname)) {
  console.error('usage: node public_page.mjs http://127.0.0.1:PORT DB en,fa [SCREENSHOT_DIR]');
  process.exit(2);
}

function loopbackOnly(route) {
  const host = new URL(route.request().url()).hostname;
  return LOOPBACK_HOSTS.has(host) ? route.continue() : route.abort();
}

// Where each character of the first text node holding `text` (under `root`) is drawn: a text
// written left to right must be drawn left to right, whatever the page's direction.
async function drawnLeftToRight(page, text, rootSelector = 'body') {
  return page.evaluate(({ text, rootSelector }) => {
    const root = document.querySelector(rootSelector);
    if (!root) return { found: false };
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.data.indexOf(text);
      if (at < 0) continue;
      const boxes = [];
      for (let i = at; i < at + text.length; i += 1) {
        if (text[i - at] === ' ') continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const box = range.getBoundingClientRect();
        boxes.push({ left: Math.round(box.left), top: Math.round(box.top) });
      }
      // Characters on one line follow each other from left to right; a wrap starts a new line.
      const ordered = boxes.every((box, i) => i === 0 || box.top !== boxes[i - 1].top || box.left > boxes[i - 1].left);
      return { found: true, ordered, boxes, shown: node.data };
    }
    return { found: false };
  }, { text, rootSelector });
}

// The contrast of each pill's and chip's text against the background it is drawn on (its own
// and its ancestors' background colours laid over each other), as WCAG defines it.
async function pillContrasts(page) {
  return page.evaluate(({ tones, chipTones }) => {
    const probes = [];
    const card = document.querySelector('.public-status-card');
    const headline = document.querySelector('.public-simple-headline');
    for (const tone of chipTones) {
      const chip = document.createElement('span');
      chip.className = `status-chip ${tone}`;
      chip.textContent = tone;
      card.appendChild(chip);
      probes.push(chip);
    }
    for (const tone of tones) {
      const pill = document.createElement('span');
      pill.className = `overall-pill overall-pill--${tone}`;
      pill.textContent = tone;
      headline.appendChild(pill);
      probes.push(pill);
    }
    const parse = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return { r, g, b, a };
    };
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a),
      g: top.g * top.a + bottom.g * (1 - top.a),
      b: top.b * top.a + bottom.b * (1 - top.a),
      a: 1,
    });
    const luminance = ({ r, g, b }) => {
      const channel = (value) => {
        const c = value / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const measured = [...document.querySelectorAll('.status-chip, .overall-pill')].map((element) => {
      const layers = [];
      for (let node = element; node; node = node.parentElement) layers.push(parse(getComputedStyle(node).backgroundColor));
      let background = { r: 255, g: 255, b: 255, a: 1 };
      for (const layer of layers.reverse()) background = over(layer, background);
      const text = over(parse(getComputedStyle(element).color), background);
      const [light, dark] = [luminance(text), luminance(background)].sort((x, y) => y - x);
      return { classes: element.className, ratio: Math.round(((light + 0.05) / (dark + 0.05)) * 100) / 100 };
    });
    probes.forEach((probe) => probe.remove());
    return measured;
  }, { tones: TONES, chipTones: CHIP_TONES });
}

async function takeScreenshots(browser, pageUrl, lang, directory) {
  const sizes = [
    { name: 'desktop', options: { viewport: { width: 1280, height: 900 } } },
    { name: 'phone', options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 1 } },
  ];
  for (const size of sizes) {
    for (const theme of ['dark', 'light']) {
      const shot = await browser.newContext(size.options);
      await shot.route('**/*', loopbackOnly);
      await shot.addInitScript(([key, value]) => window.localStorage.setItem(key, value), [STORAGE_KEY, theme]);
      const page = await shot.newPage();
      await page.goto(pageUrl, { waitUntil: 'domcontentloaded' });
      const folder = page.locator('[data-folder-toggle]').first();
      if (await folder.count() > 0) await folder.click();
      await page.waitForTimeout(1000);  // the folder opens and the sections fade in
      await page.screenshot({ path: join(directory, `${lang}-${theme}-${size.name}.png`), fullPage: true });
      await shot.close();
    }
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

// Every check of the page in one language, in a fresh context of the browser.
async function checkLanguage(browser, lang) {
  const pageUrl = `${base}/?lang=${lang}`;
  setDefaultTheme(db, SERVER_THEMES[lang]);
  const context = await browser.newContext();
  try {
    await holdStill(context, { screenshots: Boolean(screenshotDir) });
    await context.route('**/*', loopbackOnly);
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    const check = (name, condition, detail) => checkOne(`${lang}: ${name}`, condition, detail);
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

    // Data texts keep their own direction: on the Persian page too, "(os error 111)" and the
    // contacts are drawn as written, in the card, in the footer and in the tooltip.
    const dataHolders = await page.evaluate(() => {
      const selectors = ['.public-simple-brand h1', '.public-simple-brand p', '.public-status-row__title strong',
        '.public-status-row__title span', '.public-status-row__main p', '.public-folder__copy strong',
        '.public-footer__items span'];
      return selectors.map((selector) => {
        const holders = [...document.querySelectorAll(selector)];
        const bare = holders.filter((holder) => {
          const isolate = holder.querySelector('bdi');
          return !isolate || getComputedStyle(isolate).unicodeBidi !== 'isolate';
        });
        return { selector, count: holders.length, bare: bare.map((holder) => holder.textContent) };
      });
    });
    for (const holder of dataHolders) {
      check(`data in ${holder.selector} is isolated`, holder.count > 0 && holder.bare.length === 0, holder);
    }
    const closedCard = page.locator('.public-status-card', { hasText: '(os error 111)' }).first();
    check('a card shows a refused connection', await closedCard.count() > 0);
    if (await closedCard.count() > 0) {
      await page.locator('[data-folder-toggle]').first().click();
      for (const text of LTR_DATA_TEXTS) {
        const drawn = await drawnLeftToRight(page, text);
        check(`"${text}" is drawn as written`, drawn.found && drawn.ordered, drawn);
      }
      await closedCard.locator('.timeline-cell').last().hover();
      const tip = await drawnLeftToRight(page, 'error 111)', '.timeline-tooltip__detail');
      check('the tooltip draws the message as written', tip.found && tip.ordered, tip);
      await page.mouse.move(1, 1);

      // A card's cells share the monitor and its kind, written once on their strip; each cell
      // that repeats the message of the cell before it leaves it to that one.
      // The node's own port: up as a rule, though a start on a busy machine may probe it before
      // its panel listens. The node probes it once, so its cells share one message.
      const ownCard = page.locator('.public-status-card').filter({ hasNotText: 'Closed port' }).first();
      const cells = ownCard.locator('.timeline-cell');
      const shared = await ownCard.evaluate((card, tones) => ({
        tone: tones.find((tone) => card.classList.contains(`public-status-card--${tone}`)),
        label: card.querySelector('.public-status-row__title strong').textContent,
        kind: card.querySelector('.public-status-row__title span').textContent,
        message: card.querySelector('.public-status-row__main p').textContent,
        cells: card.querySelectorAll('.timeline-cell').length,
        carrying: card.querySelectorAll('.timeline-cell[data-tip-message]').length,
      }), TONE_NAMES);
      check('the own port\'s card has cells that leave their message to the one before', shared.cells >= 3 && shared.carrying === 1, shared);
      // Hovered first, so the cell is in view when focused: a scroll, as focusing may make, hides the tip.
      for (const how of ['hover', 'focus']) {
        const cell = cells.last();
        if (how === 'hover') await cell.hover(); else await cell.focus();
        const shown = await page.evaluate(() => {
          const tip = document.querySelector('.timeline-tooltip');
          const line = (name) => tip.querySelector(`.timeline-tooltip__${name}`);
          return {
            visible: tip.classList.contains('is-visible'),
            tone: ['up', 'degraded', 'down'].find((tone) => tip.classList.contains(tone)),
            value: line('value').textContent,
            meta: line('meta').textContent,
            metaShown: line('meta').style.display !== 'none',
            detail: line('detail').textContent,
            date: line('date').textContent,
          };
        });
        const words = CELL_WORDS[first.lang] ?? CELL_WORDS.en;
        const detail = `\u2068${shared.label}\u2069 \u2022 \u2068${shared.kind}\u2069 \u2022 \u2068${shared.message}\u2069`;
        check(`${how}: a card cell's tip shows its status word`, shown.visible && shown.tone === shared.tone && shown.value === words[shared.tone], { shown, shared });
        if (shared.tone !== 'down')
          check(`${how}: a card cell's tip shows its latency`, shown.metaShown && new RegExp(`^\\d+${words.latency}$`).test(shown.meta), shown);
        check(`${how}: a card cell's tip names the monitor, its kind and the message`, shown.detail === detail, { shown, detail });
        check(`${how}: a card cell's tip has its date`, shown.date.length > 0, shown);
        const label = await cell.getAttribute('aria-label');
        check(`${how}: the cell is named by what its tip says`, label === `${shown.value} - ${shown.detail}`, label);
        await page.mouse.move(1, 1);
      }
      await cells.last().evaluate((cell) => cell.blur());
      await page.locator('[data-folder-toggle]').first().click();
    }

    // Every status tone, on the page's real backgrounds, in both themes; without transitions, so
    // that no colour is read halfway through a change of theme.
    await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; }' });
    for (const theme of ['light', 'dark']) {
      if (!(await themeState(page))[theme]) await page.click('#themeToggle');
      const contrasts = await pillContrasts(page);
      check(`${theme}: every tone is measured`, contrasts.length >= TONES.length + CHIP_TONES.length, contrasts.length);
      const faint = contrasts.filter((measured) => measured.ratio < 4.5);
      check(`${theme}: pill and chip text contrast is at least 4.5:1`, faint.length === 0, faint);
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
  } finally {
    await context.close().catch(() => {});
  }
  if (screenshotDir) await takeScreenshots(browser, pageUrl, lang, screenshotDir);
}

let browser;
try {
  browser = await launchBrowser();
  for (const lang of langs) await checkLanguage(browser, lang);
} catch (error) {
  fail(`harness: ${error && error.stack ? error.stack : error}`);
} finally {
  if (browser) await browser.close().catch(() => {});
}

finish();
