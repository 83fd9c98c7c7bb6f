// Signs in and opens the network controls, source-IP and forwarding pages in headless Chromium at
// desktop and phone sizes: each page keeps to the screen's width (wide tables scroll inside their
// own frame), shows its stored rows, and is saved as a screenshot.
// Usage: node network_controls.mjs BASE_URL LANG THEME SHOT_DIR, with {"username", "password"} as
// JSON on standard input.
import { check } from './checks.mjs';
import { fitsTheScreen, overflow, readArguments, runProfiles, screenshot, signedInPage } from './admin_harness.mjs';

const PAGES = [
  { name: 'enterprise', path: '/admin/enterprise', rows: 4 },
  { name: 'source-ip', path: '/admin/source-ip', rows: 1 },
  { name: 'forwarding', path: '/admin/forwarding', rows: 1 },
];
const args = readArguments('network_controls.mjs');

await runProfiles(async (browser, profile) => {
  const { context, page, errors } = await signedInPage(browser, profile, args);
  try {
    for (const target of PAGES) {
      const tag = `${profile.name} ${args.lang} ${args.theme} ${target.name}`;
      await page.goto(`${args.base}${target.path}?lang=${args.lang}`, { waitUntil: 'load' });
      const rows = await page.locator('.table-shell tbody tr:not(:has(.empty-cell))').count();
      check(`${tag}: stored rows shown`, rows === target.rows, rows);
      const layout = await overflow(page);
      check(`${tag}: no horizontal overflow`, fitsTheScreen(layout), layout);
      await screenshot(page, args, `admin-${target.name}`, profile);
    }
    check(`${profile.name} ${args.lang} ${args.theme}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
});
