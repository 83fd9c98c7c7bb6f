// Signs in to the admin panel in headless Chromium at desktop and phone sizes, checks the
// overview's layout (its note of a proxy block without the key line among it) and that the
// sidebar navigation can be reached and used, and saves screenshots of the overview and the
// server-health page.
// Usage: node admin_page.mjs BASE_URL LANGS THEMES SHOT_DIR, with {"username", "password", "db",
// "proxy_key_line"} as JSON on standard input. BASE_URL on loopback only; every other request is
// refused.
import { check } from './checks.mjs';
import { fitsTheScreen, overflow, readArguments, runProfiles, screenshot, signedInPage } from './admin_harness.mjs';

const TEXTS = {
  en: { notice: 'Login successful.', overview: 'Overview', health: 'Server Health', keyLine: 'its block lacks the key line' },
  fa: { notice: 'ورود با موفقیت انجام شد.', overview: 'نمای کلی', health: 'سلامت سرور', keyLine: 'بلوک آن خط کلید را ندارد' },
};
const args = readArguments('admin_page.mjs');

async function activeLink(page) {
  return page.locator('.admin-sidebar__link.is-active').allTextContents();
}

async function runProfile(browser, profile, run) {
  const { lang, theme } = run;
  const texts = TEXTS[lang];
  const { context, page, errors } = await signedInPage(browser, profile, run);
  try {
    const tag = `${profile.name} ${lang} ${theme}`;

    const shell = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      dir: document.documentElement.dir,
      theme: document.body.classList.contains('dark') ? 'dark' : 'light',
      notice: document.querySelector('.admin-main .alert--success')?.textContent ?? null,
      cards: document.querySelectorAll('#systemMetricsPanel .metric-card').length,
    }));
    check(`${tag}: page language`, shell.lang === lang && shell.dir === run.dir, shell);
    check(`${tag}: theme`, shell.theme === theme, shell);
    check(`${tag}: login notice`, shell.notice === texts.notice, shell);
    check(`${tag}: six metric cards`, shell.cards === 6, shell);
    check(`${tag}: overview link active`, JSON.stringify(await activeLink(page)) === JSON.stringify([texts.overview]));

    // The proxy's missing line reads left to right, whole, inside the note and the screen.
    const note = await page.evaluate(() => {
      const box = document.querySelector('.admin-main .proxy-key-note');
      const line = box?.querySelector('code.proxy-key-line');
      if (!box || !line) return null;
      const boxRect = box.getBoundingClientRect();
      const lineRect = line.getBoundingClientRect();
      return {
        text: box.querySelector('p').textContent, line: line.textContent, direction: getComputedStyle(line).direction,
        inside: lineRect.left >= boxRect.left - 1 && lineRect.right <= boxRect.right + 1,
        width: lineRect.width,
      };
    });
    check(`${tag}: proxy key note`, note && note.text.includes(texts.keyLine), note);
    check(`${tag}: the line to add`, note && note.line === args.input.proxy_key_line && note.direction === 'ltr' &&
      note.inside && note.width > 0, note);

    const layout = await overflow(page);
    check(`${tag}: no horizontal overflow`, fitsTheScreen(layout), layout);
    await screenshot(page, run, 'admin-overview', profile);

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
    check(`${tag}: server health without horizontal overflow`, fitsTheScreen(healthLayout), healthLayout);
    await screenshot(page, run, 'admin-server-health', profile);

    check(`${tag}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
}

await runProfiles(args, runProfile);
