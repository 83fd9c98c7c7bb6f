// Sends the forwarding, source-IP, backup-job and access forms with values the node refuses, in
// headless Chromium at 1280 px and phone width, and checks that each comes back after the redirect
// with the error notice inside the form, focused, and its inputs holding what was typed (the passwords excepted). Each
// refilled section is saved as a screenshot. Then the monitor builder: a refused create (simple
// view) and a refused edit of the stored FTP monitor "files" come back as typed, the edit still an
// edit of "files", the notice beside the field it names, by that field's label.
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

// The builder's texts in each language.
const BUILDER_TEXTS = {
  en: { create: 'Create a New Monitor', editing: 'Editing', target: 'Target' },
  fa: { create: 'ساخت مانیتور جدید', editing: 'در حال ویرایش', target: 'مقصد' },
};

// Submits the builder (as its button would, which an edit's smooth scroll may still be moving)
// and waits for the redirect back to the monitors page with its notice.
async function submitBuilder(page) {
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/admin/monitors' && url.searchParams.has('flash')),
    page.$eval('#monitorBuilder', (form) => form.requestSubmit()),
  ]);
  await page.waitForLoadState('load');
}

// What the refilled builder shows: the mode, the edited ID, the view, the named fields' values and
// where its notice stands.
async function builderState(page, names) {
  return page.evaluate((fieldNames) => {
    const form = document.getElementById('monitorBuilder');
    const notice = form.querySelector('[role="alert"]');
    const shownValue = (name) => {
      const field = [...form.querySelectorAll(`[name="${name}"]`)].find((f) => !f.disabled);
      return field ? field.value : null;
    };
    return {
      mode: document.getElementById('monitorBuilderModeLabel').textContent,
      original: document.getElementById('monitorOriginalCheckId').value,
      view: document.getElementById('monitorBuilderPanels').dataset.mode,
      values: Object.fromEntries(fieldNames.map((name) => [name, shownValue(name)])),
      notices: form.querySelectorAll('[role="alert"]').length,
      noticeAfter: notice?.previousElementSibling?.getAttribute('name') ?? null,
      noticeShown: notice ? notice.getClientRects().length > 0 : false,
      noticeText: notice?.textContent ?? '',
    };
  }, names);
}

async function noticeHasFocus(page) {
  return page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'alert', null, { timeout: 15000 })
    .then(() => true, () => false);
}

function sameJson(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

async function refusedBuilderSaves(page, profile, run) {
  const tag = `${profile.name} ${run.lang} ${run.theme} builder`;
  const texts = BUILDER_TEXTS[run.lang];

  // A new ICMP monitor typed in the simple view, its target no host name.
  await page.goto(`${run.base}/admin/monitors?lang=${run.lang}`, { waitUntil: 'load' });
  await page.selectOption('#monitorKind', 'icmp');
  await page.fill('#monitorLabel', 'Typed ping');
  await page.fill('#monitorBuilder input[name="simple_target"]:not([disabled])', 'bad host');
  await page.fill('#monitorBuilder input[name="interval_secs"]', '45');
  await submitBuilder(page);
  const created = await builderState(page, ['label', 'kind', 'check_id', 'interval_secs', 'simple_target', 'target']);
  check(`${tag} create: still creating`, created.mode === texts.create && created.original === '', created);
  check(`${tag} create: what was typed`, sameJson(created.values, { label: 'Typed ping', kind: 'icmp',
    check_id: 'typed-ping', interval_secs: '45', simple_target: 'bad host', target: 'bad host' }), created.values);
  check(`${tag} create: the notice beside the target, in the simple view`, created.notices === 1 &&
    created.noticeAfter === 'simple_target' && created.noticeShown && created.view === 'simple', created);
  check(`${tag} create: the notice names the field's label`, created.noticeText.includes(texts.target), created.noticeText);
  check(`${tag} create: the notice has the focus`, await noticeHasFocus(page));
  await screenshot(page, run, 'failed-builder-create', profile);

  // An edit of the stored FTP monitor: a new label, a password typed, a target that is no host.
  await page.goto(`${run.base}/admin/monitors?lang=${run.lang}`, { waitUntil: 'load' });
  // The table scrolls sideways inside its shell at phone width: the button is pressed from the page.
  await page.$eval(`button[data-edit-check*='"id":"files"']`, (button) => button.click());
  await page.fill('#monitorLabel', 'Files edited');
  await page.fill('#monitorBuilder input[name="target"]:not([disabled])', 'two words');
  await page.fill('#monitorBuilder input[name="port"]:not([disabled])', '2122');
  await page.fill('#monitorBuilder input[name="password"]:not([disabled])', 'typed-secret');
  await submitBuilder(page);
  const edited = await builderState(page, ['label', 'kind', 'check_id', 'target', 'port', 'username', 'password']);
  check(`${tag} edit: still editing "files"`, edited.mode === `${texts.editing}: Files edited` &&
    edited.original === 'files' && edited.view === 'advanced', edited);
  check(`${tag} edit: what was typed, the password empty`, sameJson(edited.values, { label: 'Files edited', kind: 'ftp',
    check_id: 'files', target: 'two words', port: '2122', username: 'ops', password: '' }), edited.values);
  check(`${tag} edit: the notice beside the target`, edited.notices === 1 && edited.noticeAfter === 'target' &&
    edited.noticeShown, edited);
  check(`${tag} edit: the notice names the field's label`, edited.noticeText.includes(texts.target), edited.noticeText);
  check(`${tag} edit: the notice has the focus`, await noticeHasFocus(page));
  const layout = await overflow(page);
  check(`${tag}: no horizontal overflow`, fitsTheScreen(layout), layout);
  await screenshot(page, run, 'failed-builder-edit', profile);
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
    await refusedBuilderSaves(page, profile, run);
    check(`${profile.name} ${run.lang} ${run.theme}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
});
