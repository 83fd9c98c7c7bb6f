// What an operator meets on every admin section, by eye, keyboard and a slow network: text
// contrast of at least 4.5:1 (the tone classes of pills and buttons included, measured on a
// sample of each, and placeholders), an accessible name for every form control, action columns on
// screen at 1280 and 1440 px (a wide table's once scrolled to its end), no sticky column over
// another column with content and no address broken inside itself at those widths and on a 390px
// phone, a first Tab stop that leads to the main content, dialogs that take, keep and give back
// focus, confirmations before one-click danger, left-to-right technical inputs on Persian pages,
// and pages that paint at once while every request to the web-font host stays unanswered.
// Usage: node admin_usability.mjs BASE_URL LANG THEME SHOT_DIR, with {"username", "password",
// "sections": [paths], "tables": [paths of the sections with tables of actions], "layoutTheme": the
// theme of the checks colours cannot change} as JSON
// on standard input, and "part": "sections" (contrast, names and input direction on every
// section) or "layout" (the rest), each a test of its own.
import { check, fail } from './checks.mjs';
import {
  dialogFitsTheScreen, dialogPlacement, readArguments, runProfiles, screenshotOfScreen, signedInPage,
} from './admin_harness.mjs';
import { LOOPBACK_HOSTS } from './launch.mjs';

const args = readArguments('admin_usability.mjs');
const { base, input } = args;
if (!['sections', 'layout'].includes(input.part)) fail(`input: part ${input.part} is neither sections nor layout`);
if (!args.runs.some((run) => run.theme === input.layoutTheme)) fail(`input: layoutTheme ${input.layoutTheme} is none of the runs' themes`);
// The run under way: its language and theme.
let current;
let lang;
let theme;

// Samples of every tone a control or pill can take, laid into the main column while measuring.
const TONE_SAMPLES = [
  ['span', 'pill pill--success'], ['span', 'pill pill--warn'], ['span', 'pill pill--danger'], ['span', 'pill pill--soft'],
  ['button', 'ghost ghost--success'], ['button', 'ghost ghost--warn'], ['button', 'ghost ghost--danger'],
  ['button', 'ghost ghost--subtle'], ['button', 'ghost'], ['button', ''],
  ['span', 'status-chip up'], ['span', 'status-chip down'], ['span', 'status-chip degraded'], ['span', 'status-chip pending'],
  ['div', 'alert alert--success'], ['div', 'alert alert--warn'], ['div', 'alert alert--danger'], ['div', 'alert notice-error'],
  ['div', 'inline-alert inline-alert--danger'],
];

// Every text the page draws (one element of each kind and place) with its contrast against the
// backgrounds laid under it, as WCAG defines it; a gradient counts by its worst stop.
async function faintTexts(page) {
  return page.evaluate((samples) => {
    // Entrance animations start transparent; measure the page as it settles.
    document.getAnimations().forEach((animation) => animation.finish());
    const main = document.querySelector('.admin-main');
    const probes = samples.map(([tag, classes]) => {
      const element = document.createElement(tag);
      element.className = classes;
      element.textContent = `sample ${classes}`;
      main.appendChild(element);
      return element;
    });
    const parse = (text) => {
      const numbers = text.match(/[\d.]+/g);
      if (!numbers) return { r: 0, g: 0, b: 0, a: 0 };
      const [r, g, b, a = 1] = numbers.map(Number);
      return { r, g, b, a };
    };
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a),
      b: top.b * top.a + bottom.b * (1 - top.a), a: 1,
    });
    const luminance = ({ r, g, b }) => {
      const channel = (value) => {
        const c = value / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const ratio = (x, y) => {
      const [light, dark] = [luminance(x), luminance(y)].sort((p, q) => q - p);
      return (light + 0.05) / (dark + 0.05);
    };
    const gradientStops = (style) => (style.backgroundImage.includes('gradient')
      ? (style.backgroundImage.match(/rgba?\([^)]*\)/g) || []).map(parse) : []);
    const ownText = (element) => [...element.childNodes].some((node) => node.nodeType === 3 && node.data.trim());
    // The worst ratio of `colour` (a computed colour text) over the element's backgrounds.
    const worstRatio = (element, colour) => {
      const chain = [];
      for (let node = element; node; node = node.parentElement) chain.push(node);
      let backgrounds = [{ r: 255, g: 255, b: 255, a: 1 }];
      let opacity = 1;
      for (const node of chain.reverse()) {
        const nodeStyle = getComputedStyle(node);
        opacity *= Number(nodeStyle.opacity);
        const color = parse(nodeStyle.backgroundColor);
        backgrounds = backgrounds.map((under) => over(color, under));
        const stops = node === document.body ? [] : gradientStops(nodeStyle);
        if (stops.length) backgrounds = stops.flatMap((stop) => backgrounds.map((under) => over(stop, under)));
      }
      const text = parse(colour);
      text.a *= opacity;
      return Math.min(...backgrounds.map((under) => ratio(over(text, under), under)));
    };
    const seen = new Set();
    const faint = [];
    const shown = (element) => {
      const rect = element.getBoundingClientRect();
      return rect.width > 0 && rect.height > 0 && getComputedStyle(element).visibility === 'visible';
    };
    for (const element of document.querySelectorAll('.admin-shell *')) {
      if (!ownText(element) || element.closest('svg, [hidden], option, script, style')) continue;
      if (element.disabled) continue;
      const key = [];
      for (let node = element; node; node = node.parentElement) key.push(`${node.tagName}.${node.className}`);
      if (seen.has(key.join('<'))) continue;
      seen.add(key.join('<'));
      if (!shown(element)) continue;
      const worst = worstRatio(element, getComputedStyle(element).color);
      if (worst < 4.5) {
        faint.push({ text: [...element.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data).join('').trim().slice(0, 40),
          classes: `${element.tagName.toLowerCase()}.${element.className}`, ratio: Math.round(worst * 100) / 100 });
      }
    }
    // Placeholders are text too, drawn in their own colour over the input.
    for (const element of document.querySelectorAll('.admin-shell input[placeholder], .admin-shell textarea[placeholder]')) {
      if (!element.placeholder.trim() || element.closest('[hidden]') || !shown(element)) continue;
      const worst = worstRatio(element, getComputedStyle(element, '::placeholder').color);
      if (worst < 4.5) faint.push({ placeholder: element.placeholder.slice(0, 40), name: element.name, ratio: Math.round(worst * 100) / 100 });
    }
    probes.forEach((probe) => probe.remove());
    return faint.slice(0, 12);
  }, TONE_SAMPLES);
}

// Form controls with no accessible name (a tied or wrapping label, aria-label(ledby) or title).
async function unnamedControls(page) {
  return page.evaluate(() => {
    const nameOf = (element) => {
      const labelledBy = (element.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean)
        .map((id) => document.getElementById(id)?.textContent || '').join(' ');
      const labels = [...(element.labels || [])].map((label) => label.textContent).join(' ');
      const own = ['button'].includes(element.tagName.toLowerCase()) ? element.textContent : '';
      return [labelledBy, element.getAttribute('aria-label') || '', labels, element.getAttribute('title') || '', own]
        .join(' ').trim();
    };
    return [...document.querySelectorAll('input:not([type="hidden"]), select, textarea, button')]
      .filter((element) => !nameOf(element))
      .map((element) => `${element.tagName.toLowerCase()}[name=${element.name || ''}][id=${element.id || ''}]`)
      .slice(0, 12);
  });
}

// Inputs that carry addresses, names, ports, paths or secrets and still follow the page's right-
// to-left direction.
async function rightToLeftTechnicalInputs(page) {
  return page.evaluate(() => {
    const technical = /(url|addr|address|ip|host|port|path|user|username|token|key|secret|contact|email|phone|telegram|endpoint|target|bucket|region|interface|chat|cert|domain|remote|password)/i;
    return [...document.querySelectorAll('input:not([type="hidden"]):not([type="checkbox"]):not([type="radio"]):not([type="color"]):not([type="file"]), textarea')]
      .filter((element) => technical.test(element.name || element.id) && getComputedStyle(element).direction !== 'ltr')
      .map((element) => element.name || element.id).slice(0, 12);
  });
}

// Where the action column of each table stands: every table with an action cell must show its
// first and last row's actions inside its frame and inside the screen, a table wider than its
// frame once scrolled to its end.
async function hiddenActionColumns(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const cut = [];
    for (const shell of document.querySelectorAll('.admin-main .table-shell')) {
      if (shell.closest('[hidden]')) continue;
      const cells = shell.querySelectorAll('td.actions-cell');
      if (!cells.length) continue;
      const extreme = shell.scrollWidth - shell.clientWidth;
      shell.scrollLeft = getComputedStyle(shell).direction === 'rtl' ? -extreme : extreme;
      const frame = shell.getBoundingClientRect();
      for (const cell of [cells[0], cells[cells.length - 1]]) {
        for (const control of cell.querySelectorAll('button, a')) {
          const box = control.getBoundingClientRect();
          const inside = box.left >= Math.max(0, frame.left) - 1 && box.right <= Math.min(width, frame.right) + 1;
          if (!inside) cut.push({ control: control.textContent.trim(), left: Math.round(box.left), right: Math.round(box.right), frame: [Math.round(frame.left), Math.round(frame.right)], width });
        }
      }
      shell.scrollLeft = 0;
    }
    return cut.slice(0, 6);
  });
}

// Cells with content that lie under a cell sticking to the table's frame (the action column),
// with the table scrolled to its start and to its end: a column may stick to the frame's edge,
// but never over a value.
async function cellsUnderStickyCells(page) {
  return page.evaluate(() => {
    const covered = [];
    for (const shell of document.querySelectorAll('.admin-main .table-shell')) {
      if (shell.closest('[hidden]')) continue;
      const rtl = getComputedStyle(shell).direction === 'rtl';
      const extreme = shell.scrollWidth - shell.clientWidth;
      for (const scroll of [0, rtl ? -extreme : extreme]) {
        shell.scrollLeft = scroll;
        for (const row of shell.querySelectorAll('tr')) {
          const cells = [...row.children];
          for (const sticky of cells.filter((cell) => getComputedStyle(cell).position === 'sticky')) {
            const under = sticky.getBoundingClientRect();
            for (const cell of cells) {
              if (cell === sticky || !cell.textContent.trim()) continue;
              const box = cell.getBoundingClientRect();
              const overlap = Math.min(box.right, under.right) - Math.max(box.left, under.left);
              if (overlap > 1) covered.push({ cell: cell.textContent.trim().slice(0, 40), overlap: Math.round(overlap), scroll, table: [shell.clientWidth, shell.scrollWidth] });
            }
          }
        }
      }
      shell.scrollLeft = 0;
    }
    return covered.slice(0, 6);
  });
}

// Addresses (IPv4 or [IPv6] with a port, bare IPv6, host names with or without a port) that a
// table cell shows as a text of their own yet breaks over more than one line.
async function addressesBrokenInside(page) {
  return page.evaluate(() => {
    const port = '(?::(?:\\d+|\\*))?';
    const address = new RegExp(`^(?:\\[[0-9a-f:.%\\w]+\\]${port}|(?:\\d{1,3}\\.){3}\\d{1,3}${port}|[0-9a-f]{0,4}(?::[0-9a-f]{0,4}){2,7}` +
      `|(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\.)+[a-z][a-z0-9-]*${port}|\\*${port})$`, 'i');
    const broken = [];
    for (const cell of document.querySelectorAll('.admin-main .table-shell td')) {
      if (cell.closest('[hidden]')) continue;
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.data.trim();
        if (!address.test(text)) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const lines = [...range.getClientRects()].filter((rect) => rect.width > 0);
        if (!lines.length) continue;
        const tops = lines.map((rect) => rect.top);
        if (Math.max(...tops) - Math.min(...tops) > lines[0].height / 2) {
          broken.push({ address: text, lines: new Set(tops.map(Math.round)).size, cell: Math.round(cell.getBoundingClientRect().width) });
        }
      }
    }
    return broken.slice(0, 6);
  });
}

// On the table section shown, at the screen's current width: no sticky cell lies over a value and
// no address breaks inside itself.
async function checkTableGeometry(page, tag, path, width) {
  const covered = await cellsUnderStickyCells(page);
  check(`${tag} ${path} at ${width}px: no sticky column covers a cell with content`, covered.length === 0, covered);
  const broken = await addressesBrokenInside(page);
  check(`${tag} ${path} at ${width}px: no address breaks inside itself`, broken.length === 0, broken);
}

async function checkSections(page, tag) {
  for (const path of input.sections) {
    await page.goto(`${base}${path}?lang=${lang}`, { waitUntil: 'load' });
    const faint = await faintTexts(page);
    check(`${tag} ${path}: every text reaches 4.5:1`, faint.length === 0, faint);
    const unnamed = await unnamedControls(page);
    check(`${tag} ${path}: every form control has an accessible name`, unnamed.length === 0, unnamed);
    if (lang === 'fa') {
      const flipped = await rightToLeftTechnicalInputs(page);
      check(`${tag} ${path}: technical inputs run left to right`, flipped.length === 0, flipped);
    }
  }
}

// The first Tab stop of a page is the link past the sidebar, and following it puts the focus on
// the section itself.
async function checkSkipLink(page, tag) {
  await page.goto(`${base}/admin/?lang=${lang}`, { waitUntil: 'load' });
  await page.keyboard.press('Tab');
  const first = await page.evaluate(() => ({ skip: document.activeElement?.classList.contains('skip-link'),
    visible: document.activeElement?.getBoundingClientRect().top >= 0, text: document.activeElement?.textContent }));
  check(`${tag}: the first Tab stop is a visible link to the main content`, first.skip && first.visible, first);
  await page.keyboard.press('Enter');
  const landed = await page.waitForFunction(() => document.activeElement?.id === 'adminMain', null, { timeout: 15000 })
    .then(() => true, () => false);
  check(`${tag}: the skip link moves the focus to the main content`, landed);
}

async function checkActionColumns(page, tag) {
  for (const width of [1280, 1440]) {
    await page.setViewportSize({ width, height: 900 });
    for (const path of input.tables) {
      await page.goto(`${base}${path}?lang=${lang}`, { waitUntil: 'load' });
      const cut = await hiddenActionColumns(page);
      check(`${tag} ${path} at ${width}px: action columns on screen`, cut.length === 0, cut);
      const hasTable = await page.locator('.admin-main td.actions-cell').count();
      check(`${tag} ${path}: a table with actions is shown`, hasTable > 0, hasTable);
      await checkTableGeometry(page, tag, path, width);
    }
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}

// The analytics dialog: named and modal, fits the screen, focus moves in, Tab and Shift+Tab stay inside, Escape
// closes it and focus goes back to the button that opened it.
async function checkDialogFocus(page, tag, profile) {
  await page.goto(`${base}/admin/monitors?lang=${lang}`, { waitUntil: 'load' });
  const opener = page.locator('[data-open-analytics]').first();
  await opener.evaluate((button) => button.setAttribute('data-test-opener', '1'));
  await opener.focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#monitorAnalyticsModal.is-visible'));
  const inside = () => page.evaluate(() => Boolean(document.activeElement?.closest('#monitorAnalyticsModal')));
  const shape = await page.evaluate(() => {
    const card = document.querySelector('#monitorAnalyticsModal [role="dialog"]');
    return card && { modal: card.getAttribute('aria-modal'), labelled: Boolean(document.getElementById(card.getAttribute('aria-labelledby') || '')) };
  });
  check(`${tag}: the analytics dialog is a labelled modal dialog`, shape && shape.modal === 'true' && shape.labelled, shape);
  check(`${tag}: opening the dialog moves focus into it`, await inside());
  const placement = await dialogPlacement(page, '#monitorAnalyticsModal [role="dialog"]');
  check(`${tag}: the analytics dialog fits the screen`, dialogFitsTheScreen(placement), placement);
  let kept = true;
  for (let i = 0; i < 30 && kept; i += 1) {
    await page.keyboard.press('Tab');
    kept = await inside();
  }
  for (let i = 0; i < 6 && kept; i += 1) {
    await page.keyboard.press('Shift+Tab');
    kept = await inside();
  }
  check(`${tag}: Tab and Shift+Tab stay inside the dialog`, kept);
  await screenshotOfScreen(page, current, 'usability-dialog', profile);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('#monitorAnalyticsModal').hidden);
  const back = await page.evaluate(() => document.activeElement?.getAttribute('data-test-opener') === '1');
  check(`${tag}: Escape closes the dialog and focus returns to its opener`, back);
}

// A dismissed confirmation leaves the page where it was and posts nothing.
async function checkConfirmation(page, tag, path, selector, what) {
  await page.goto(`${base}${path}?lang=${lang}`, { waitUntil: 'load' });
  const posts = [];
  const onRequest = (request) => { if (request.method() === 'POST') posts.push(request.url()); };
  page.on('request', onRequest);
  let asked = '';
  const onDialog = (dialog) => { asked = dialog.message(); dialog.dismiss().catch(() => {}); };
  page.on('dialog', onDialog);
  const count = await page.locator(selector).count();
  check(`${tag}: ${what} is on the page`, count > 0, selector);
  const before = page.url();
  // The click returns once a confirmation was answered; without one the form posts and the page goes.
  if (count > 0) await page.locator(selector).first().evaluate((button) => button.click()).catch(() => {});
  await page.waitForLoadState('load');
  page.off('dialog', onDialog);
  page.off('request', onRequest);
  check(`${tag}: ${what} asks for confirmation`, asked.length > 0, asked);
  check(`${tag}: a dismissed ${what} posts nothing and stays`, posts.length === 0 && page.url() === before, posts);
}

// How long a fresh page of `context` takes to paint anything and to finish parsing `path`
// (Infinity when it has not within 15 s). A sheet that blocks rendering leaves the page blank.
// `letGo` answers what the context still holds before the page closes: a page closing over
// unanswered requests may wait on them.
async function paintTiming(context, path, letGo) {
  const page = await context.newPage();
  try {
    await page.goto(`${base}${path}?lang=${lang}`, { waitUntil: 'commit' });
    await page.waitForFunction(() => performance.getEntriesByName('first-paint').length > 0
      && performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd > 0, null, { timeout: 15000 })
      .catch(() => {});
    const timing = await page.evaluate(() => ({
      paint: performance.getEntriesByName('first-paint')[0]?.startTime ?? null,
      parsed: performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd || null,
    }));
    return { paint: timing.paint === null ? Infinity : Math.round(timing.paint),
      parsed: timing.parsed === null ? Infinity : Math.round(timing.parsed) };
  } finally {
    await letGo();
    await page.close().catch(() => {});
  }
}

// The quicker of two fresh loads of `path` in `context`, figure by figure: one load slowed by a
// busy machine says nothing about the page.
async function quickerPaintTiming(context, path, letGo) {
  const first = await paintTiming(context, path, letGo);
  const second = await paintTiming(context, path, letGo);
  return { paint: Math.min(first.paint, second.paint), parsed: Math.min(first.parsed, second.parsed) };
}

// Every request that leaves loopback (the web-font hosts) is held unanswered: the public page,
// the login page and an admin page still paint and finish parsing within 2 s, and no later than
// two seconds after the same page does when the font host refuses at once (a busy machine slows
// both alike). A sheet that blocks rendering on the held host shows as no paint at all.
async function checkPaintWithFontHostHanging(browser, storageState, tag) {
  const options = { viewport: { width: 1440, height: 900 }, storageState };
  const held = [];
  let heldCount = 0;
  const letGo = () => Promise.all(held.splice(0).map((route) => route.abort().catch(() => {})));
  const hanging = await browser.newContext(options);
  const refusing = await browser.newContext(options);
  await hanging.route('**/*', (route) => {
    if (LOOPBACK_HOSTS.has(new URL(route.request().url()).hostname)) return route.continue();
    held.push(route);
    heldCount += 1;
    return undefined;
  });
  await refusing.route('**/*', (route) => (LOOPBACK_HOSTS.has(new URL(route.request().url()).hostname)
    ? route.continue() : route.abort()));
  try {
    for (const path of ['/', '/admin/login', '/admin/']) {
      const refused = await quickerPaintTiming(refusing, path, async () => {});
      const hung = await quickerPaintTiming(hanging, path, letGo);
      const quick = (key) => hung[key] < 2000 || hung[key] < refused[key] + 2000;
      check(`${tag} ${path}: paints and parses at once while the font host hangs`,
        Number.isFinite(hung.paint) && quick('paint') && quick('parsed'), { hung, refused });
    }
    check(`${tag}: the font host was asked and held`, heldCount > 0, heldCount);
  } finally {
    await letGo();
    await hanging.close().catch(() => {});
    await refusing.close().catch(() => {});
  }
}

async function runProfile(browser, profile, run) {
  current = run;
  ({ lang, theme } = run);
  if (input.part === 'sections' && profile.name !== 'desktop') return;
  const { context, page, errors } = await signedInPage(browser, profile, run);
  const tag = `${profile.name} ${lang} ${theme}`;
  try {
    if (input.part === 'sections') {
      await checkSections(page, tag);
      check(`${tag}: no script errors`, errors.length === 0, errors);
      return;
    }
    // What colours cannot change is checked in one theme only.
    if (profile.name === 'desktop' && theme === input.layoutTheme) {
      await checkActionColumns(page, tag);
      await checkSkipLink(page, tag);
      await checkConfirmation(page, tag, '/admin/', 'form[action="/admin/self-update"] button', 'self-update');
      await checkConfirmation(page, tag, '/admin/sockets', 'input[name="action"][value="stop"] ~ button', 'socket Stop');
      await checkPaintWithFontHostHanging(browser, await context.storageState(), tag);
    }
    // A phone lays the page out at its 1100px viewport and scrolls a table too wide for it.
    if (profile.name === 'phone' && theme === input.layoutTheme) {
      for (const path of input.tables) {
        await page.goto(`${base}${path}?lang=${lang}`, { waitUntil: 'load' });
        await checkTableGeometry(page, tag, path, profile.options.viewport.width);
      }
    }
    // Focus does not follow colours either: the other theme opens the dialog for its screenshot only.
    if (theme === input.layoutTheme || current.shotDir) await checkDialogFocus(page, tag, profile);
    for (const path of current.shotDir ? input.tables : []) {
      await page.goto(`${base}${path}?lang=${lang}`, { waitUntil: 'load' });
      // The shot is of the table, which may lie below a form; a page of a thousand rows is cut to
      // its first few, which headless Chromium paints whole.
      await page.locator('.admin-main td.actions-cell').first().evaluate((cell) => new Promise((painted) => {
        const shell = cell.closest('.table-shell');
        shell.querySelectorAll('tbody tr:nth-child(n+9)').forEach((row) => row.remove());
        shell.scrollIntoView();
        requestAnimationFrame(() => requestAnimationFrame(painted));
      }));
      await screenshotOfScreen(page, current, `usability${path.replaceAll('/', '-')}`, profile);
    }
    check(`${tag}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
}

await runProfiles(args, runProfile);
