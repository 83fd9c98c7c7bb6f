// Signs in and opens the network controls, source-IP and forwarding pages in headless Chromium at
// desktop and phone sizes: each page keeps to the screen's width (wide tables scroll inside their
// own frame), shows its stored rows, shows in its row why a row is not in force (left out by
// start-up with its error, or waiting for its interface) in the page's language, and is saved as a
// screenshot.
// Usage: node network_controls.mjs BASE_URL LANGS THEMES SHOT_DIR, with {"username", "password",
// "db"} as JSON on standard input.
import { check } from './checks.mjs';
import { fitsTheScreen, overflow, readArguments, runProfiles, screenshot, signedInPage } from './admin_harness.mjs';

// The reason in the page's language; the names in it keep their own direction.
const PAGES = [
  { name: 'enterprise', path: '/admin/enterprise', rows: 5,
    skipped: [['eth0', { en: 'waiting for interface eth0', fa: 'در انتظار اینترفیس \u2068eth0\u2069' }]] },
  { name: 'source-ip', path: '/admin/source-ip', rows: 1, skipped: [] },
  { name: 'forwarding', path: '/admin/forwarding', rows: 3,
    skipped: [['no such host', {
      en: "forward rule 'named' needs a literal target IP address",
      fa: 'قاعده\u200cی فوروارد «\u2068named\u2069» خود نشانی IP مقصد را لازم دارد',
    }], ['192.0.2.51', {
      en: "forward rule 'any' cannot take connections from the unspecified address 0.0.0.0: no connection comes " +
        'from it; leave the source empty for any source',
      fa: 'قاعده\u200cی فوروارد «\u2068any\u2069» نمی\u200cتواند اتصال\u200cها را از نشانی نامشخص \u20680.0.0.0\u2069 ' +
        'بگیرد: هیچ اتصالی از آن نمی\u200cآید؛ برای هر مبدأ، مبدأ را خالی بگذارید',
    }]] },
];
const args = readArguments('network_controls.mjs');

await runProfiles(args, async (browser, profile, run) => {
  const { context, page, errors } = await signedInPage(browser, profile, run);
  try {
    for (const target of PAGES) {
      const tag = `${profile.name} ${run.lang} ${run.theme} ${target.name}`;
      await page.goto(`${run.base}${target.path}?lang=${run.lang}`, { waitUntil: 'load' });
      const rows = await page.locator('.table-shell tbody tr:not(:has(.empty-cell))').count();
      check(`${tag}: stored rows shown`, rows === target.rows, rows);
      for (const [entry, reasons] of target.skipped) {
        const error = reasons[run.lang];
        const row = page.locator('.table-shell tbody tr', { hasText: entry });
        const shown = await row.count() === 1 ? await row.innerText() : '';
        check(`${tag}: the row ${entry} that is not in force says why`, shown.includes(error), shown);
      }
      const layout = await overflow(page);
      check(`${tag}: no horizontal overflow`, fitsTheScreen(layout), layout);
      await screenshot(page, run, `admin-${target.name}`, profile);
    }
    check(`${profile.name} ${run.lang} ${run.theme}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
});
