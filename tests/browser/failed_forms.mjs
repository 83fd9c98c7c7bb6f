// Sends the forwarding, source-IP, backup-job and access forms with values the node refuses, in
// headless Chromium at 1280 px and phone width, and checks that each comes back after the redirect
// with the error notice inside the form, focused, and its inputs holding what was typed (the passwords excepted). Each
// refilled section is saved as a screenshot.
// Usage: node failed_forms.mjs BASE_URL LANGS THEMES SHOT_DIR, with {"username", "password", "db"}
// as JSON on standard input.
import { check } from './checks.mjs';
import {
  fitsTheScreen, overflow, readArguments, runProfiles, screenshot, signedInPage,
} from './admin_harness.mjs';

const FORMS = [
  { name: 'forwarding', path: '/admin/forwarding', action: '/admin/forward-rules/save',
    typed: { label: 'typed forward', protocol: 'udp', family: 'ipv4', listen_port: '', target_host: '192.0.2.77',
      target_port: '5353', enabled: '0' } },
  { name: 'source-ip', path: '/admin/source-ip', action: '/admin/source-ip/save',
    typed: { source_ip_label: 'typed source', source_ip_protocol: 'udp', source_ip_match_port: '5060',
      source_ip_destination_ip: '198.51.100.23', source_ip_source_ip: '203.0.113.0/24', source_ip_enabled: '0' } },
  { name: 'backup-job', path: '/admin/backups', action: '/admin/backups/job/save',
    typed: { label: 'typed job', compression_format: 'zip', schedule_kind: 'hour', schedule_value: '6',
      retention_count: '3', source_paths: '/srv/typed-data\n/srv/typed-more' } },
  { name: 'access', path: '/admin/panel-settings', action: '/admin/access',
    typed: { admin_username: 'typed-operator', listen_port: '7345' },
    secrets: { current_password: 'wrong-typed-secret', new_password: 'typed-new-secret',
      confirm_password: 'typed-new-secret' } },
];
const args = readArguments('failed_forms.mjs');

async function fill(page, form, fields) {
  for (const [name, value] of Object.entries(fields)) {
    const control = page.locator(`${form} [name="${name}"]`);
    if (await control.evaluate((element) => element.tagName === 'SELECT')) await control.selectOption(value);
    else await control.fill(value);
  }
}

await runProfiles(args, async (browser, profile, run) => {
  const { context, page, errors } = await signedInPage(browser, profile, run);
  if (profile.name === 'desktop') await page.setViewportSize({ width: 1280, height: 900 });
  try {
    for (const target of FORMS) {
      const tag = `${profile.name} ${run.lang} ${run.theme} ${target.name}`;
      const form = `form[action="${target.action}"]`;
      await page.goto(`${run.base}${target.path}?lang=${run.lang}`, { waitUntil: 'load' });
      await fill(page, form, { ...target.typed, ...(target.secrets ?? {}) });
      await Promise.all([
        page.waitForURL((url) => url.pathname === target.path && url.searchParams.has('flash')),
        page.$eval(form, (element) => element.requestSubmit()),
      ]);
      await page.waitForLoadState('load');
      const notice = await page.locator(`${form} [role="alert"]`).count();
      check(`${tag}: the error notice is in the form`, notice === 1, notice);
      // The browser moves the focus to an autofocus element when it next renders, maybe after load.
      const focused = await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'alert',
        null, { timeout: 15000 }).then(() => true, () => false);
      check(`${tag}: the error notice has the focus`, focused);
      for (const [name, value] of Object.entries(target.typed)) {
        const shown = await page.inputValue(`${form} [name="${name}"]`);
        check(`${tag}: ${name} holds what was typed`, shown === value, shown);
      }
      for (const name of Object.keys(target.secrets ?? {})) {
        const shown = await page.inputValue(`${form} [name="${name}"]`);
        check(`${tag}: ${name} comes back empty`, shown === '', shown);
      }
      const layout = await overflow(page);
      check(`${tag}: no horizontal overflow`, fitsTheScreen(layout), layout);
      await screenshot(page, run, `failed-${target.name}`, profile);
    }
    check(`${profile.name} ${run.lang} ${run.theme}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
});
