// Sends every form that can be refused with values the node refuses, in headless Chromium at 1280
// px and phone width, and checks that each comes back after the redirect with the error notice
// inside the form, focused, and its inputs holding what was typed (the passwords, tokens and keys
// excepted). Each refilled section is saved as a screenshot. Then the monitor builder: a refused
// create (simple view) and a refused edit of the stored FTP monitor "files" come back as typed, the
// edit still an edit of "files", the notice beside the field it names, by that field's label; the
// builder's views, tabs and Persian labels (builder_tabs.mjs). Then two tabs of panel settings, of
// the access form and of the folders page (two_tabs.mjs), drawn at once and saved one after the
// other: both saves are kept, and a value changed in both is the first tab's, named in a warning.
// Usage: node failed_forms.mjs BASE_URL LANGS THEMES SHOT_DIR, with {"username", "password", "db",
// "tabPort"} as JSON on standard input; tabPort is the panel port the first access tab saves.
import { check } from './checks.mjs';
import { changedInBothTabs, folderTabs, proxyPasswordTabs } from './two_tabs.mjs';
import {
  fitsTheScreen, overflow, readArguments, runProfiles, screenshot, signedInPage,
} from './admin_harness.mjs';
import { builderEditsInTwoTabs, persianLabelSaves, refusedFromTheAdvancedView } from './builder_tabs.mjs';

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
  { name: 'backup-target', path: '/admin/backups', action: '/admin/backups/target/save',
    typed: { label: 'typed target', protocol: 'sftp', endpoint: '', port: '2222', username: 'typed-user',
      remote_path: '/srv/typed' },
    secrets: { password: 'typed-target-secret' } },
  { name: 'access', path: '/admin/panel-settings', action: '/admin/access',
    typed: { admin_username: 'typed-operator', listen_port: '7345' },
    secrets: { current_password: 'wrong-typed-secret', new_password: 'typed-new-secret',
      confirm_password: 'typed-new-secret' } },
  { name: 'appearance', path: '/admin/panel-settings', action: '/admin/settings',
    typed: { public_title: 'Typed Title', contact_email: 'typed-without-at', primary_color: '#123456',
      theme_preset: 'custom', dark_mode_default: '0' } },
  { name: 'telegram', path: '/admin/notifications', action: '/admin/settings',
    typed: { telegram_admin_chat_id: '111\n12 34', telegram_socks5_host: 'typed.proxy.example',
      telegram_failure_threshold: '4' },
    secrets: { telegram_bot_token: '123:typed-token-secret', telegram_socks5_password: 'typed-proxy-secret' } },
  { name: 'watcher', path: '/admin/enterprise', action: '/admin/traffic-watchers/save',
    typed: { label: 'typed watcher', family: 'ipv6', direction: 'output', protocol: 'udp',
      source_ip: 'not-an-address', target_port: '5353' } },
  { name: 'speed-limit', path: '/admin/enterprise', action: '/admin/speed-limits/save',
    typed: { interface_name: 'bad name', protocol: 'udp', port: '8443', rate_value: '25', rate_unit: 'kbps' } },
  { name: 'folder', path: '/admin/folders', action: '/admin/folders/save',
    typed: { folder_name: ' ', folder_logo_url: 'https://typed.example/logo.png', folder_logo_shape: 'circle' } },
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

// Submits the form and waits for the page the answer leads to (from a page whose address has no flash).
async function submitted(page, form, path) {
  await Promise.all([
    page.waitForURL((url) => url.pathname === path && url.searchParams.has('flash')),
    page.$eval(form, (element) => element.requestSubmit()),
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
  await submitted(page, '#monitorBuilder', '/admin/monitors');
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
  await submitted(page, '#monitorBuilder', '/admin/monitors');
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

// The kind and text of the notice the page shows.
function noticeOf(page) {
  return page.$eval('.admin-main [role="alert"], .admin-main [role="status"]', (box) => ({
    kind: box.className.replace('alert alert--', ''), text: box.textContent,
  })).catch(() => null);
}

// Two tabs drawn at once, each changing its own field, then both the same field.
async function twoTabs(context, run, tag) {
  const tabs = [await context.newPage(), await context.newPage()];
  for (const tab of tabs) tab.setDefaultTimeout(120000);
  const open = (path) => Promise.all(tabs.map((tab) => tab.goto(`${run.base}${path}?lang=${run.lang}`, { waitUntil: 'load' })));
  const appearance = '#brandingSettingsForm';

  await open('/admin/panel-settings');
  await tabs[0].fill(`${appearance} [name="public_title"]`, `Title of tab one ${run.lang}`);
  await submitted(tabs[0], appearance, '/admin/panel-settings');
  await tabs[1].fill(`${appearance} [name="contact_phone"]`, `+98 21 ${run.lang === 'en' ? 1111 : 2222}`);
  await submitted(tabs[1], appearance, '/admin/panel-settings');
  check(`${tag} two tabs: the second settings save is a success`, (await noticeOf(tabs[1]))?.kind === 'success',
    await noticeOf(tabs[1]));
  const title = await tabs[1].inputValue(`${appearance} [name="public_title"]`);
  const phone = await tabs[1].inputValue(`${appearance} [name="contact_phone"]`);
  check(`${tag} two tabs: both settings saves are kept`, title === `Title of tab one ${run.lang}` && phone.startsWith('+98 21'),
    { title, phone });

  await open('/admin/panel-settings');
  const { warned, label, shown } = await changedInBothTabs(tabs, appearance, 'public_title', ['First', 'Second'],
    '/admin/panel-settings', { submitted, noticeOf });
  check(`${tag} two tabs: a title changed in both is the first tab's, and the warning names it`,
    warned?.kind === 'warn' && warned.text.includes(label) && shown === 'First', { warned, label, shown });

  // The access form: a tab drawn before the port moved renames the account and leaves the port.
  await open('/admin/panel-settings');
  const access = 'form[action="/admin/access"]';
  await tabs[0].fill(`${access} [name="listen_port"]`, String(run.input.tabPort));
  // Its answer is the restart notice, which then leads to the new port, where nothing listens here.
  await Promise.all([tabs[0].waitForResponse((answer) => new URL(answer.url()).pathname === '/admin/access'),
    tabs[0].$eval(access, (element) => element.requestSubmit())]);
  // A new name asks for the current password.
  await tabs[1].fill(`${access} [name="admin_username"]`, `${run.input.username}-renamed`);
  await tabs[1].fill(`${access} [name="current_password"]`, run.input.password);
  await submitted(tabs[1], access, '/admin/panel-settings');
  const port = await tabs[1].inputValue(`${access} [name="listen_port"]`);
  const name = await tabs[1].inputValue(`${access} [name="admin_username"]`);
  check(`${tag} two tabs: the rename is saved and the port stays where the first tab moved it`,
    (await noticeOf(tabs[1]))?.kind === 'success' && port === String(run.input.tabPort) &&
    name === `${run.input.username}-renamed`, { port, name });
  // The account's name back, for the runs after this one.
  await tabs[1].goto(`${run.base}/admin/panel-settings?lang=${run.lang}`, { waitUntil: 'load' });
  await tabs[1].fill(`${access} [name="admin_username"]`, run.input.username);
  await tabs[1].fill(`${access} [name="current_password"]`, run.input.password);
  await submitted(tabs[1], access, '/admin/panel-settings');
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
      await submitted(page, form, target.path);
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
    const tag = `${profile.name} ${run.lang} ${run.theme}`;
    await refusedFromTheAdvancedView(page, run, tag, profile);
    if (profile.name === 'desktop') {
      await persianLabelSaves(page, run, tag, profile);
      await builderEditsInTwoTabs(context, run, tag, profile);
      await twoTabs(context, run, tag);
      await folderTabs(context, run, profile, tag, { submitted, noticeOf });
      await proxyPasswordTabs(context, run, profile, tag, { submitted, noticeOf });
    }
    // How a partial outcome looks, for people to see: neither the success nor the error box.
    if (run.shotDir) {
      await page.goto(`${run.base}/admin/panel-settings?lang=${run.lang}&flash=kept_newer_values%3Apublic_title`,
        { waitUntil: 'load' });
      await screenshot(page, run, 'notice-warning', profile);
    }
    check(`${profile.name} ${run.lang} ${run.theme}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
});
