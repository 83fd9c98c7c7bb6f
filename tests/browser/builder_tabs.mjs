// The monitor builder as an operator meets it with more than one tab and in both views, for the
// refused-forms script: two tabs editing the stored FTP monitor "vault" keep both saves and warn
// on a field changed in both, and a new host leaves its password behind with a warning, as it leaves
// the header values of the web monitor "site" behind; a save refused from the advanced view comes
// back in that view with the pasted link; monitors labelled in Persian save from the simple view
// under IDs of their own, and a clash is named there.
import { check } from './checks.mjs';
import { sqlite } from './node_database.mjs';
import { pressInPage, screenshot } from './admin_harness.mjs';

const FORM = '#monitorBuilder';
const PERSIAN_LABEL = 'تی\u200cسی\u200cپی محلی';
const DIGIT_LABELS = ['وب 1', 'پایگاه داده 1'];
const LINK = 'vless://11111111-2222-3333-4444-555555555555@edge.example.com:443?security=tls#edge';

// Submits the builder and waits for the monitors page the answer leads to.
async function saveBuilder(page) {
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/admin/monitors' && url.searchParams.has('flash')),
    page.$eval(FORM, (element) => element.requestSubmit()),
  ]);
  await page.waitForLoadState('load');
}

function noticeOf(page) {
  return page.$eval('.admin-main [role="alert"], .admin-main [role="status"]', (box) => ({
    kind: box.className.replace('alert alert--', ''), text: box.textContent,
  })).catch(() => null);
}

// The password stored for the monitor `id` (null when none).
function storedPassword(run, id) {
  const rows = JSON.parse(sqlite(run.input.db, `SELECT json_extract(check_json, '$.password') AS password FROM checks
    WHERE check_id = '${id}';`, ['-json']) || '[]');
  return rows[0]?.password ?? null;
}

// The headers stored for the monitor `id` (null when none).
function storedHeaders(run, id) {
  const rows = JSON.parse(sqlite(run.input.db, `SELECT json_extract(check_json, '$.headers') AS headers FROM checks
    WHERE check_id = '${id}';`, ['-json']) || '[]');
  return rows[0]?.headers ? JSON.parse(rows[0].headers) : null;
}

function shownField(name) {
  return `${FORM} [name="${name}"]:not([disabled])`;
}

async function openMonitors(page, run) {
  await page.goto(`${run.base}/admin/monitors?lang=${run.lang}`, { waitUntil: 'load' });
}

async function editMonitor(page, run, id) {
  await openMonitors(page, run);
  await pressInPage(page, `button[data-edit-check*='"id":"${id}"']`);
}

// What the monitor list holds for `id`: its label and the definition the edit button carries.
function listed(page, id) {
  return page.$eval(`button[data-edit-check*='"id":"${id}"']`, (button) => ({
    label: button.getAttribute('data-edit-label'), check: JSON.parse(button.getAttribute('data-edit-check')),
  })).catch(() => null);
}

// Both tabs are drawn before either saves.
export async function builderEditsInTwoTabs(context, run, tag, profile) {
  const tabs = [await context.newPage(), await context.newPage()];
  for (const tab of tabs) tab.setDefaultTimeout(120000);
  try {
    for (const tab of tabs) await editMonitor(tab, run, 'vault');
    await tabs[0].fill('#monitorLabel', 'Vault upstairs');
    await saveBuilder(tabs[0]);
    await tabs[1].fill(shownField('port'), '2122');
    await saveBuilder(tabs[1]);
    const second = await noticeOf(tabs[1]);
    const both = await listed(tabs[1], 'vault');
    check(`${tag} builder tabs: the label of one and the port of the other are both saved`,
      second?.kind === 'success' && both?.label === 'Vault upstairs' && both?.check.port === 2122, { second, both });

    for (const tab of tabs) await editMonitor(tab, run, 'vault');
    await tabs[0].fill(shownField('username'), 'first-user');
    await saveBuilder(tabs[0]);
    await tabs[1].fill(shownField('username'), 'second-user');
    await tabs[1].fill(shownField('interval_secs'), '45');
    await saveBuilder(tabs[1]);
    const warned = await noticeOf(tabs[1]);
    const label = await tabs[1].getAttribute(`${FORM} [name="username"]`, 'aria-label');
    const kept = await listed(tabs[1], 'vault');
    check(`${tag} builder tabs: a field changed in both keeps the first save, named in a warning`,
      warned?.kind === 'warn' && Boolean(label) && warned.text.includes(label) && kept?.check.username === 'first-user' &&
      kept?.check.interval_secs === 45 && kept?.label === 'Vault upstairs', { warned, label, kept });
    await screenshot(tabs[1], run, 'builder-two-tabs', profile);
    check(`${tag} builder tabs: the password stays with its host on another port`, storedPassword(run, 'vault') === 'vault-secret');

    // Another host: the stored password stays behind, and the page says so by the field's label.
    await editMonitor(tabs[0], run, 'vault');
    await tabs[0].fill(shownField('target'), '198.51.100.7');
    await saveBuilder(tabs[0]);
    const moved = await noticeOf(tabs[0]);
    const passwordLabel = await tabs[0].$eval(`${FORM} [name="password"]`, (input) => input.getAttribute('aria-label'));
    check(`${tag} builder: a new host leaves the password behind and says so`,
      moved?.kind === 'warn' && Boolean(passwordLabel) && moved.text.includes(passwordLabel) &&
      storedPassword(run, 'vault') === null, { moved, passwordLabel, stored: storedPassword(run, 'vault') });
    await screenshot(tabs[0], run, 'builder-secret-left-behind', profile);

    // A web monitor's header values are secrets of its server too: shown masked, and left behind
    // when one tab moves the monitor to another host after the other saved its label.
    for (const tab of tabs) await editMonitor(tab, run, 'site');
    const drawnHeaders = await tabs[0].inputValue(shownField('headers'));
    check(`${tag} builder: header values are drawn masked`,
      drawnHeaders === 'Authorization: \nX-Api-Key: ', drawnHeaders);
    await tabs[0].fill('#monitorLabel', 'Site upstairs');
    await saveBuilder(tabs[0]);
    await tabs[1].fill(shownField('host'), '127.0.0.3');
    await saveBuilder(tabs[1]);
    const cleared = await noticeOf(tabs[1]);
    const headersLabel = await tabs[1].$eval(`${FORM} [name="headers"]`, (input) => input.getAttribute('aria-label'));
    const site = await listed(tabs[1], 'site');
    check(`${tag} builder tabs: a new host leaves the header values behind and says so`,
      cleared?.kind === 'warn' && Boolean(headersLabel) && cleared.text.includes(headersLabel) &&
      site?.label === 'Site upstairs' && site?.check.host === '127.0.0.3' &&
      JSON.stringify(storedHeaders(run, 'site')) === '{}', { cleared, headersLabel, site, stored: storedHeaders(run, 'site') });
    await screenshot(tabs[1], run, 'builder-headers-left-behind', profile);
  } finally {
    for (const tab of tabs) await tab.close().catch(() => {});
  }
}

// A V2Ray monitor typed in the advanced view from a pasted link, refused for its proxy host.
export async function refusedFromTheAdvancedView(page, run, tag, profile) {
  await openMonitors(page, run);
  await page.selectOption('#monitorKind', 'v2ray');
  await page.fill('#monitorLabel', 'Typed proxy');
  await pressInPage(page, '[data-builder-view-trigger="advanced"]');
  await page.fill('#v2rayProfileImport', LINK);
  await page.selectOption('#v2rayLocalEntryType', 'socks5');
  await page.fill(shownField('proxy_host'), 'bad host');
  await page.fill(shownField('proxy_port'), '1080');
  await saveBuilder(page);
  const state = await page.evaluate(() => {
    const form = document.getElementById('monitorBuilder');
    const notice = form.querySelector('[role="alert"]');
    return {
      view: document.getElementById('monitorBuilderPanels').dataset.mode,
      link: document.getElementById('v2rayProfileImport').value,
      protocol: document.getElementById('v2rayProtocolType').value,
      entry: document.getElementById('v2rayLocalEntryType').value,
      noticeAfter: notice?.previousElementSibling?.getAttribute('name') ?? null,
    };
  });
  check(`${tag} builder: a save refused from the advanced view comes back there, with the link`,
    state.view === 'advanced' && state.link === LINK && state.protocol === 'vless' && state.entry === 'socks5' &&
    state.noticeAfter === 'proxy_host', state);
  await screenshot(page, run, 'failed-builder-advanced', profile);
}

// The simple view hides the ID: a label in Persian letters alone makes one of the kind.
export async function persianLabelSaves(page, run, tag, profile) {
  await openMonitors(page, run);
  await page.selectOption('#monitorKind', 'tcp');
  await page.fill('#monitorLabel', PERSIAN_LABEL);
  await page.fill(shownField('simple_target'), '127.0.0.1');
  await page.fill(shownField('simple_port'), '9');
  const id = await page.inputValue('#monitorCheckId');
  const view = await page.$eval('#monitorBuilderPanels', (panels) => panels.dataset.mode);
  check(`${tag} builder: a Persian label makes an ID of the kind in the simple view`,
    /^tcp-[0-9a-f]{6}$/.test(id) && view === 'simple', { id, view });
  await saveBuilder(page);
  const saved = await noticeOf(page);
  const row = await listed(page, id);
  check(`${tag} builder: the monitor with the Persian label is saved under that ID`,
    saved?.kind === 'success' && row?.label === PERSIAN_LABEL && row?.check.kind === 'tcp', { saved, row });
  await screenshot(page, run, 'builder-persian-label', profile);

  // Persian labels that end in one digit: each gets an ID of its own, shown in the simple view.
  const ids = [];
  for (const label of DIGIT_LABELS) {
    await openMonitors(page, run);
    await page.fill('#monitorLabel', label);
    await page.fill(shownField('simple_host'), 'web.example.test');
    ids.push(await page.textContent('#monitorIdPreview'));
    await saveBuilder(page);
    check(`${tag} builder: ${label} is saved under the ID the simple view showed`,
      (await noticeOf(page))?.kind === 'success' && (await listed(page, ids.at(-1)))?.label === label, ids);
  }
  check(`${tag} builder: the two labels get IDs of their own, each with its digit`,
    ids.length === 2 && ids[0] !== ids[1] && ids.every((one) => /^https-1-[0-9a-f]{6}$/.test(one)), ids);
  // The same label again: refused, and the simple view it came back to names the ID.
  await openMonitors(page, run);
  await page.fill('#monitorLabel', DIGIT_LABELS[0]);
  await page.fill(shownField('simple_host'), 'web.example.test');
  await saveBuilder(page);
  const clash = await page.evaluate(() => ({
    view: document.getElementById('monitorBuilderPanels').dataset.mode,
    preview: document.getElementById('monitorIdPreview').textContent,
    notice: document.querySelector('#monitorBuilder [role="alert"]')?.textContent ?? '',
  }));
  check(`${tag} builder: a clash of IDs is named in the simple view`,
    clash.view === 'simple' && clash.preview === ids[0] && clash.notice.includes(ids[0]), clash);
  await screenshot(page, run, 'builder-id-clash', profile);
}
