// Signs in and opens the network controls, source-IP and forwarding pages in headless Chromium at
// desktop and phone sizes: each page keeps to the screen's width (wide tables scroll inside their
// own frame), shows its stored rows, shows a row that start-up left out with its error in that
// row, and is saved as a screenshot.
// Usage: node network_controls.mjs BASE_URL LANGS THEMES SHOT_DIR, with {"username", "password",
// "db"} as JSON on standard input.
import { check } from './checks.mjs';
import { fitsTheScreen, overflow, readArguments, runProfiles, screenshot, signedInPage } from './admin_harness.mjs';

const PAGES = [
  { name: 'enterprise', path: '/admin/enterprise', rows: 5,
    skipped: ['eth0', 'speed limit interface eth0 does not exist on this host'] },
  { name: 'source-ip', path: '/admin/source-ip', rows: 1 },
  { name: 'forwarding', path: '/admin/forwarding', rows: 2,
    skipped: ['no such host', "forward rule 'named' needs a literal target IP address"] },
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
      if (target.skipped) {
        const [entry, error] = target.skipped;
        const row = page.locator('.table-shell tbody tr', { hasText: entry });
        const shown = await row.count() === 1 ? await row.innerText() : '';
        check(`${tag}: the left-out row shows its error`, shown.includes(error), shown);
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
