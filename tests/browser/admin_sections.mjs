// Visits every admin section in headless Chromium and fails on any script error (`pageerror`) or
// console error of the page; then shows the monitors page, the builder's tunnel kind in the
// advanced view and the panel settings at desktop and phone sizes, checks that they do not
// overflow sideways, and saves screenshots. In Persian, every section and the dialogs a section
// draws when opened (the tunnel diagnostics after a run, the builder's advanced view) must hold no
// English that the node writes (see persian_texts.mjs), and each page must hold the node's Persian
// texts listed for it (so the walk meets the stored statuses and messages it is meant to read).
// Usage: node admin_sections.mjs BASE_URL LANGS THEMES SHOT_DIR, with {"username", "password", "db",
// "sections": [paths], "persian_texts": {path: [texts]}} as JSON on standard input.
import { check } from './checks.mjs';
import {
  fitsTheScreen, overflow, pressInPage, readArguments, runProfiles, screenshot, screenshotOfScreen, signedInPage,
} from './admin_harness.mjs';
import { persianPageEnglish } from './persian_texts.mjs';

const args = readArguments('admin_sections.mjs');
const { base, input } = args;

function isLoopback(url) {
  try {
    return ['127.0.0.1', 'localhost', '[::1]'].includes(new URL(url).hostname);
  } catch {
    return false;
  }
}

// Console errors of the page itself; a refused request to an outside host (the web fonts) is the
// test's own doing, not the page's.
function watchConsole(page, errors) {
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const source = message.location()?.url ?? '';
    if (source && !isLoopback(source)) return;
    errors.push(`console: ${message.text()} (${source})`);
  });
}

async function shoot(page, run, tag, name, profile) {
  const layout = await overflow(page);
  check(`${tag} ${name}: no horizontal overflow`, fitsTheScreen(layout), layout);
  await screenshot(page, run, `admin-script-${name}`, profile);
}

async function expectPersian(page, name) {
  const english = await persianPageEnglish(page);
  check(`fa ${name}: every text the node writes is Persian`, english.length === 0, english);
}

// The diagnostics dialog after a run of a tunnel whose interface was never built: the meters, the
// cards and the failed stages' sentences are drawn by the script from the job the node reports.
async function diagnosticsInPersian(page, profile, run) {
  await pressInPage(page, `[data-open-tunnel-diagnostics][data-check-id="${input.diagnostics_check_id}"]`);
  await page.waitForFunction(() => document.getElementById('tunnelDiagMeta').children.length > 0 &&
    !document.getElementById('tunnelDiagRun').disabled, null, { timeout: 180000 });
  const failure = await page.$eval('#tunnelDiagMeta', (meta) => meta.textContent);
  check('fa diagnostics: a failed stage names its cause', failure.includes(input.diagnostics_cause), failure);
  await expectPersian(page, 'diagnostics dialog');
  await screenshotOfScreen(page, run, 'admin-script-diagnostics', profile);
  await pressInPage(page, '[data-close-tunnel-diagnostics]');
}

async function runProfile(browser, profile, run) {
  const { lang } = run;
  const { context, page, errors } = await signedInPage(browser, profile, run);
  try {
    watchConsole(page, errors);
    const tag = `${profile.name} ${lang} ${run.theme}`;
    if (profile.name === 'desktop') {
      for (const path of input.sections) {
        const before = errors.length;
        await page.goto(`${base}${path}?lang=${lang}`, { waitUntil: 'load' });
        check(`${tag} ${path}: no script or console error`, errors.length === before, errors.slice(before));
        if (lang === 'fa') {
          await expectPersian(page, path);
          const text = await page.evaluate(() => document.body.textContent);
          const missing = (input.persian_texts?.[path] ?? []).filter((words) => !text.includes(words));
          check(`fa ${path}: the node's texts the walk must meet are there`, missing.length === 0, missing);
        }
      }
    }

    await page.goto(`${base}/admin/monitors?lang=${lang}`, { waitUntil: 'load' });
    await shoot(page, run, tag, 'monitors', profile);
    if (lang === 'fa') await diagnosticsInPersian(page, profile, run);
    // The tunnel kind in the advanced view: the largest builder panel. A click from the script: on
    // a phone the zoomed page may hold the button off the visual viewport.
    await page.selectOption('#monitorKind', 'tunnel');
    await page.locator('[data-builder-view-trigger="advanced"]').evaluate((button) => button.click());
    await shoot(page, run, tag, 'builder-tunnel', profile);
    if (lang === 'fa') await expectPersian(page, 'builder advanced view');
    await page.goto(`${base}/admin/panel-settings?lang=${lang}`, { waitUntil: 'load' });
    await shoot(page, run, tag, 'panel-settings', profile);
    // Pages whose texts change with the node's data, for people to look at.
    for (const name of run.shotDir ? ['server-health', 'backups', 'sockets', 'enterprise'] : []) {
      await page.goto(`${base}/admin/${name}?lang=${lang}`, { waitUntil: 'load' });
      await screenshot(page, run, `admin-script-${name}`, profile);
    }
    check(`${tag}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
}

await runProfiles(args, runProfile);
