// Drives the admin page script in headless Chromium against the real service: creates monitors
// through the builder's simple and advanced views and compares each stored definition (read with
// sqlite3) with what the form showed; loads stored monitors for edit and saves them untouched
// (secrets stay blank in the page and stay stored), or with a new label only (every other stored
// field stays byte for byte); compares the interface-name suggestion with the
// server's names; checks the forwarding rows, the theme colours and the branding image upload.
// Usage: node monitor_builder.mjs BASE_URL en light SHOT_DIR, with {"username", "password", "db",
// "flows", "edits", "vectors", "labelIds", "labelEdit"} as JSON on standard input; "flows" names the group of
// flows to run: "create", "edit" or "settings". The flows run once, at desktop size.
import { deflateSync } from 'node:zlib';
import { check } from './checks.mjs';
import { sqlite } from './node_database.mjs';
import { readArguments, runProfiles, signedInPage } from './admin_harness.mjs';

const args = readArguments('monitor_builder.mjs');
const { base, input } = args;
const JUNK = 'junk-from-another-kind';

// Simple view: only the kind's simple fields are typed; `shown` pairs stored members with the
// advanced fields the values were mirrored into.
const SIMPLE_CASES = [
  { kind: 'icmp', label: 'Simple ICMP #1', id: 'simple-icmp-1', typed: { simple_target: '127.0.0.1' } },
  { kind: 'tcp', label: 'Simple TCP', id: 'simple-tcp', typed: { simple_target: '127.0.0.2', simple_port: '8081' } },
  { kind: 'udp', label: 'Simple UDP', id: 'simple-udp', typed: { simple_target: '127.0.0.3', simple_port: '5353' } },
  { kind: 'ssh', label: 'Simple SSH', id: 'simple-ssh', typed: { simple_target: '127.0.0.4', simple_port: '2222' } },
  { kind: 'sftp', label: 'Simple SFTP', id: 'simple-sftp', typed: { simple_target: '127.0.0.5', simple_port: '2022' } },
  { kind: 'rdp', label: 'Simple RDP', id: 'simple-rdp', typed: { simple_target: '127.0.0.6', simple_port: '3390' } },
  { kind: 'ftp', label: 'Simple FTP', id: 'simple-ftp', typed: { simple_target: '127.0.0.7', simple_port: '2121' } },
  { kind: 'http', label: 'Simple HTTP', id: 'simple-http', typed: { simple_host: 'plain.example.test' } },
  { kind: 'https', label: 'Simple HTTPS', id: 'simple-https', typed: { simple_host: 'secure.example.test' } },
  { kind: 'dns', label: 'Simple DNS', id: 'simple-dns', typed: { simple_record_name: 'name.example.test' } },
];
const MIRRORS = { simple_target: 'target', simple_port: 'port', simple_host: 'host', simple_record_name: 'record_name' };
// Members every definition shares, with the fields that show them.
const COMMON_MEMBERS = { interval_secs: 'interval_secs', timeout_ms: 'timeout_ms', ip_version: 'ip_version' };
const MEMBERS_OF = {
  icmp: { target: 'target' },
  tcp: { target: 'target', port: 'port' },
  udp: { target: 'target', port: 'port', expect_response: 'expect_response' },
  ssh: { target: 'target', port: 'port' },
  sftp: { target: 'target', port: 'port' },
  rdp: { target: 'target', port: 'port' },
  ftp: { target: 'target', port: 'port', username: 'username', password: 'password' },
  http: { host: 'host', method: 'method', path: 'path' },
  https: { host: 'host', method: 'method', path: 'path', port: 'port', connect_host: 'connect_host',
    host_header: 'host_header', tls_server_name: 'tls_server_name', expected_status: 'expected_status',
    body_contains: 'body_contains', headers: 'headers' },
  dns: { record_name: 'record_name', server: 'dns_server', port: 'dns_port', record_type: 'record_type',
    expect_answers_min: 'expect_answers_min' },
  tunnel: { protocol: 'tunnel_protocol', interface: 'interface', outer_remote: 'outer_remote',
    inner_probe: 'inner_probe', l2tp_tunnel_id: 'l2tp_tunnel_id', l2tp_session_id: 'l2tp_session_id',
    transport_port: 'transport_port', l2tp_encapsulation: 'l2tp_encapsulation' },
};

// Advanced view: fields typed by name after the kind is chosen; `before` types into another
// kind's fields of the same names first, which must not be posted.
const ADVANCED_CASES = [
  { kind: 'https', label: 'Advanced HTTPS', id: 'adv-https', enabled: '1',
    before: { kind: 'v2ray', fields: { expected_status: '418', body_contains: JUNK } },
    typed: { host: 'api.example.test', connect_host: '127.0.0.9', host_header: 'api.example.test',
      tls_server_name: 'api.example.test', port: '8443', path: '/ready', expected_status: '200,204',
      body_contains: 'ready', headers: 'X-Probe: builder\nAccept: text/plain' },
    selected: { method: 'HEAD', ip_version: 'ipv4' } },
  { kind: 'ftp', label: 'Advanced FTP', id: 'adv-ftp', enabled: '1',
    before: { kind: 'v2ray', fields: { username: JUNK, password: JUNK } },
    typed: { target: '127.0.0.8', port: '2121', username: 'ftpuser', password: 'ftp-typed-secret' }, selected: {} },
  { kind: 'tunnel', label: 'Advanced L2TP', id: 'adv-l2tp', enabled: '0',
    before: { kind: 'udp', fields: { target: JUNK, port: '9' } },
    typed: { outer_remote: '198.51.100.44', inner_probe: '10.20.0.1', l2tp_tunnel_id: '41', l2tp_session_id: '42',
      transport_port: '1702' },
    selected: { tunnel_protocol: 'l2tp', l2tp_encapsulation: 'ip' } },
];

function dbRows(query) {
  const text = sqlite(input.db, query, ['-json']);
  return text.trim() ? JSON.parse(text) : [];
}

function storedMonitor(id) {
  const rows = dbRows(`SELECT check_id, label, kind, enabled, check_json FROM checks WHERE check_id = '${id}';`);
  if (rows.length !== 1) return null;
  return { ...rows[0], check: JSON.parse(rows[0].check_json) };
}

// A stored member as the form writes it: lists joined with ",", headers as "Name: value" lines,
// booleans as "1"/"0", enum words in either case.
function memberText(value) {
  if (value === undefined || value === null) return '';
  if (Array.isArray(value)) return value.join(',');
  if (typeof value === 'boolean') return value ? '1' : '0';
  if (typeof value === 'object') return Object.keys(value).sort().map((name) => `${name}: ${value[name]}`).join('\n');
  return String(value);
}

function headerText(text) {
  return text.split('\n').filter((line) => line.trim()).sort().join('\n');
}

async function openBuilder(page) {
  await page.goto(`${base}/admin/monitors?lang=en`, { waitUntil: 'load' });
}

// The value of the enabled field of that name (the one the form posts).
async function shownValue(page, name) {
  return page.evaluate((fieldName) => {
    const field = [...document.querySelectorAll(`#monitorBuilder [name="${fieldName}"]`)].find((f) => !f.disabled);
    return field ? field.value : null;
  }, name);
}

async function setField(page, name, value) {
  const field = page.locator(`#monitorBuilder [name="${name}"]:not([disabled])`).first();
  const tag = await field.evaluate((element) => element.tagName.toLowerCase());
  if (tag === 'select') await field.selectOption(value);
  else await field.fill(value);
}

async function setView(page, mode) {
  await page.click(`[data-builder-view-trigger="${mode}"]`);
}

// Names of the fields with nothing hidden around them: what the form should post.
async function shownFieldNames(page) {
  return page.evaluate(() => [...document.querySelectorAll('#monitorBuilder [name]')]
    .filter((field) => field.closest('[hidden]') === null)
    .map((field) => field.name).sort());
}

async function enabledHiddenFields(page) {
  return page.evaluate(() => [...document.querySelectorAll('#monitorBuilder [name]')]
    .filter((field) => !field.disabled && field.closest('[hidden]') !== null).map((field) => field.name));
}

// Submits the builder; returns the posted body and waits for the redirect back.
async function saveBuilder(page) {
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/admin/checks/save'),
    page.waitForURL((url) => url.searchParams.has('flash')),
    page.click('#monitorBuilder button[type="submit"]'),
  ]);
  return { body: new URLSearchParams(request.postData() ?? ''), flash: new URL(page.url()).searchParams.get('flash') };
}

function checkPosted(tag, posted, shownNames) {
  const names = [...new Set([...posted.body.keys()])].sort();
  const expected = [...new Set(shownNames)].sort();
  check(`${tag}: posted exactly the shown fields`, JSON.stringify(names) === JSON.stringify(expected),
    { posted: names, shown: expected });
  for (const name of new Set(posted.body.keys())) {
    check(`${tag}: ${name} posted once`, posted.body.getAll(name).length === shownNames.filter((n) => n === name).length,
      posted.body.getAll(name));
  }
  check(`${tag}: nothing of another kind posted`, ![...posted.body.values()].includes(JUNK));
  check(`${tag}: saved`, posted.flash === 'check_saved', posted.flash);
}

function checkStored(tag, kase, shown) {
  const stored = storedMonitor(kase.id);
  check(`${tag}: stored`, stored !== null);
  if (!stored) return;
  check(`${tag}: label and kind`, stored.label === kase.label && stored.kind === kase.kind && stored.check.kind === kase.kind,
    stored);
  // A blank field showed only a placeholder; the server's default stands there.
  for (const [member, value] of Object.entries(shown)) {
    if (value === '' || value === null) continue;
    let storedText = memberText(stored.check[member]);
    let formText = value ?? '';
    if (member === 'headers') [storedText, formText] = [headerText(storedText), headerText(formText)];
    if (['record_type', 'method'].includes(member)) [storedText, formText] = [storedText.toLowerCase(), formText.toLowerCase()];
    check(`${tag}: stored ${member} equals the form`, storedText === formText, { stored: storedText, form: formText });
  }
}

async function formShows(page, kind) {
  const shown = {};
  for (const [member, field] of Object.entries({ ...COMMON_MEMBERS, ...MEMBERS_OF[kind] })) {
    shown[member] = await shownValue(page, field);
  }
  return shown;
}

// Saves the builder as it stands: no hidden field may be enabled, the post holds exactly the shown
// fields, and the stored definition equals what the form showed.
async function saveAndCompare(page, tag, kase) {
  check(`${tag}: no field enabled inside a hidden panel`, (await enabledHiddenFields(page)).length === 0,
    await enabledHiddenFields(page));
  const shown = await formShows(page, kase.kind);
  const shownNames = await shownFieldNames(page);
  const posted = await saveBuilder(page);
  checkPosted(tag, posted, shownNames);
  checkStored(tag, kase, shown);
}

async function createThroughSimpleView(page, kase, previous) {
  const tag = `simple ${kase.kind}`;
  await openBuilder(page);
  // Another kind's simple fields hold values first; switching must keep them out of the post.
  await page.selectOption('#monitorKind', previous.kind);
  for (const name of Object.keys(previous.typed)) await setField(page, name, name.endsWith('port') ? '9' : JUNK);
  await page.selectOption('#monitorKind', kase.kind);
  await page.fill('#monitorLabel', kase.label);
  for (const [name, value] of Object.entries(kase.typed)) await setField(page, name, value);
  check(`${tag}: id from the label`, await page.inputValue('#monitorCheckId') === kase.id);
  for (const [name, value] of Object.entries(kase.typed)) {
    check(`${tag}: ${name} mirrored`, await shownValue(page, MIRRORS[name]) === value);
  }
  await saveAndCompare(page, tag, kase);
}

async function createThroughAdvancedView(page, kase) {
  const tag = `advanced ${kase.kind}`;
  await openBuilder(page);
  await setView(page, 'advanced');
  await page.selectOption('#monitorKind', kase.before.kind);
  for (const [name, value] of Object.entries(kase.before.fields)) await setField(page, name, value);
  await page.selectOption('#monitorKind', kase.kind);
  await page.fill('#monitorLabel', kase.label);
  await page.fill('#monitorCheckId', kase.id);
  for (const [name, value] of Object.entries(kase.selected)) await setField(page, name, value);
  for (const [name, value] of Object.entries(kase.typed)) await setField(page, name, value);
  await setField(page, 'enabled', kase.enabled);
  await saveAndCompare(page, tag, kase);
  const stored = storedMonitor(kase.id);
  check(`${tag}: enabled as chosen`, stored && String(stored.enabled) === kase.enabled, stored?.enabled);
}

// What the loaded form must show for each seeded monitor, and which fields hold masked secrets.
const EDIT_EXPECTATIONS = {
  files: { kind: 'ftp', shown: { target: '198.51.100.9', simple_target: '198.51.100.9', port: '2121', username: 'ops',
    interval_secs: '120', timeout_ms: '4000', ip_version: 'ipv4', enabled: '1' }, blank: ['password'] },
  'web-token': { kind: 'https', shown: { host: 'example.test', path: '/health', method: 'HEAD', port: '8443',
    expected_status: '200,204', headers: 'Authorization: \nX-Trace: ', timeout_ms: '3000', ip_version: 'any' }, blank: [] },
  'resolver-v6': { kind: 'dns', shown: { record_name: 'example.test', simple_record_name: 'example.test',
    dns_server: '127.0.0.1', dns_port: '5353', record_type: 'AAAA', expect_answers_min: '2' }, blank: [] },
  backbone: { kind: 'tunnel', shown: { tunnel_protocol: 'wireguard', simple_tunnel_protocol: 'wireguard',
    interface: 'wg7', outer_remote: '198.51.100.2', simple_outer_remote: '198.51.100.2', local_outer: '203.0.113.77',
    source_interface: 'uplink9', inner_probe: '10.66.0.1', transport_port: '51820', listen_port: '51821',
    wireguard_peer_public_key: 'peer-public-key', wireguard_allowed_ips: '10.66.0.1/32',
    require_bidirectional_traffic: '0', auto_create_interface: '1', min_rx_packets_delta: '3',
    min_tx_packets_delta: '1', expected_operstate: 'up', enabled: '0' },
    blank: ['wireguard_private_key', 'wireguard_preshared_key', 'tunnel_key'],
    options: { local_outer: 'Saved / Custom - 203.0.113.77', source_interface: 'Custom - uplink9' } },
  'legacy-proxy': { kind: 'v2ray', shown: { proxy_type: 'socks5', simple_proxy_type: 'socks5',
    local_entry_type: 'socks5', proxy_host: '127.0.0.1', proxy_port: '1080', username: 'proxyuser' },
    blank: ['password', 'profile_import'] },
};

function sameJson(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

async function editAndSaveUntouched(page, seed) {
  const id = seed.check.id;
  const expected = EDIT_EXPECTATIONS[id];
  const tag = `edit ${id}`;
  await openBuilder(page);
  await page.click(`button[data-edit-check*='"id":"${id}"']`);
  const state = await page.evaluate(() => ({
    title: document.getElementById('monitorBuilderModeLabel').textContent,
    kind: document.getElementById('monitorKind').value,
    view: document.getElementById('monitorBuilderPanels').dataset.mode,
    original: document.getElementById('monitorOriginalCheckId').value,
    checkId: document.getElementById('monitorCheckId').value,
    label: document.getElementById('monitorLabel').value,
  }));
  check(`${tag}: editing state`, sameJson(state, { title: `Editing: ${seed.label}`, kind: expected.kind, view: 'advanced',
    original: id, checkId: id, label: seed.label }), state);
  for (const [name, value] of Object.entries(expected.shown)) {
    check(`${tag}: ${name} filled`, await shownValue(page, name) === value, await shownValue(page, name));
  }
  for (const name of expected.blank) {
    const value = await shownValue(page, name);
    check(`${tag}: ${name} blank`, value === '' || value === null, value);
  }
  for (const [name, text] of Object.entries(expected.options ?? {})) {
    const label = await page.evaluate((fieldName) => {
      const select = document.querySelector(`#monitorBuilder select[name="${fieldName}"]:not([disabled])`);
      const option = select.options[select.selectedIndex];
      return { text: option.textContent, injected: option.dataset.injected };
    }, name);
    check(`${tag}: ${name} added as an option`, label.text === text && label.injected === '1', label);
  }
  check(`${tag}: no field enabled inside a hidden panel`, (await enabledHiddenFields(page)).length === 0,
    await enabledHiddenFields(page));
  const posted = await saveBuilder(page);
  check(`${tag}: saved`, posted.flash === 'check_saved', posted.flash);
  const stored = storedMonitor(id);
  check(`${tag}: still one row`, stored !== null);
  if (!stored) return;
  // Every stored member, secrets included, survives a save that touched nothing.
  for (const [member, value] of Object.entries(seed.check)) {
    if (member === 'kind') continue;
    check(`${tag}: ${member} kept`, sameJson(stored.check[member], value), { stored: stored.check[member], seeded: value });
  }
  check(`${tag}: label and enabled kept`, stored.label === seed.label && stored.enabled === (seed.enabled ? 1 : 0), stored);
}

async function checkInterfaceSuggestions(page) {
  await openBuilder(page);
  await page.selectOption('#monitorKind', 'tunnel');
  await setView(page, 'advanced');
  for (const vector of input.vectors) {
    await page.selectOption('#tunnelProtocolSelect', vector.protocol);
    await page.fill('#monitorCheckId', vector.id);
    const shown = await page.evaluate(() => {
      const field = document.getElementById('tunnelInterfaceInput');
      return { value: field.value, placeholder: field.placeholder };
    });
    check(`suggestion ${vector.protocol} "${vector.id}"`, shown.value === vector.name && shown.placeholder === vector.name,
      { shown, server: vector.name });
  }
  // The vectors the Part names, for an empty id.
  await page.fill('#monitorCheckId', '');
  await page.selectOption('#tunnelProtocolSelect', 'wireguard');
  check('suggestion wireguard empty id is wg3e0219', await page.inputValue('#tunnelInterfaceInput') === 'wg3e0219');
  await page.selectOption('#tunnelProtocolSelect', 'ssh');
  check('suggestion ssh empty id is tun3257', await page.inputValue('#tunnelInterfaceInput') === 'tun3257');

  // A name typed by hand survives changes of the id, the label and the protocol; emptying the
  // field hands it back to the suggestion.
  await page.fill('#tunnelInterfaceInput', 'mytun0');
  await page.fill('#monitorCheckId', 'other-id');
  await page.fill('#monitorLabel', 'Other label');
  await page.selectOption('#tunnelProtocolSelect', 'gre');
  check('typed interface kept', await page.inputValue('#tunnelInterfaceInput') === 'mytun0');
  await page.fill('#tunnelInterfaceInput', '');
  await page.fill('#monitorCheckId', 'edge-1');
  const greEdge = input.vectors.find((v) => v.protocol === 'gre' && v.id === 'edge-1').name;
  check('emptied interface suggested again', await page.inputValue('#tunnelInterfaceInput') === greEdge);

  // The simple protocol select drives the advanced one, its rows and the suggestion.
  await setView(page, 'simple');
  await page.selectOption('#simpleTunnelProtocolSelect', 'l2tp');
  const rows = await page.evaluate(() => ({
    protocol: document.getElementById('tunnelProtocolSelect').value,
    l2tpShown: !document.querySelector('input[name="l2tp_tunnel_id"]').disabled,
    keyShown: !document.querySelector('input[name="tunnel_key"]').disabled,
  }));
  check('simple protocol mirrored with its rows', sameJson(rows, { protocol: 'l2tp', l2tpShown: true, keyShown: false }), rows);
  const l2tpEdge = input.vectors.find((v) => v.protocol === 'l2tp' && v.id === 'edge-1').name;
  check('simple protocol drives the suggestion', await page.inputValue('#tunnelInterfaceInput') === l2tpEdge);
}

async function checkLabelsAndImports(page) {
  // The server's IDs for labels (input.labelIds), in the ID field and in the simple view.
  await openBuilder(page);
  for (const { kind, label, id } of input.labelIds) {
    await page.selectOption('#monitorKind', kind);
    await page.fill('#monitorLabel', label);
    const shown = { field: await page.inputValue('#monitorCheckId'), preview: await page.textContent('#monitorIdPreview') };
    check(`the ID of ${kind} ${label} is the server's`, sameJson(shown, { field: id, preview: id }), { shown, id });
  }
  await openBuilder(page);
  await page.fill('#monitorLabel', 'Edge Node #1');
  check('slug of a label', await page.inputValue('#monitorCheckId') === 'edge-node-1');
  await page.fill('#monitorLabel', 'مانیتور');
  const persianId = await page.inputValue('#monitorCheckId');
  check('a Persian-only label gives an id of the kind and its hash', /^https-[0-9a-f]{6}$/.test(persianId), persianId);
  await page.selectOption('#monitorKind', 'tcp');
  const tcpId = await page.inputValue('#monitorCheckId');
  check('that id follows the kind', tcpId === `tcp-${persianId.slice(6)}`, tcpId);
  await page.selectOption('#monitorKind', 'https');
  await setView(page, 'advanced');
  await page.fill('#monitorCheckId', 'hand-typed');
  await page.fill('#monitorLabel', 'Something Else');
  check('hand-typed id kept', await page.inputValue('#monitorCheckId') === 'hand-typed');
  await page.fill('#monitorCheckId', '');
  await page.fill('#monitorLabel', 'Back Again');
  await page.fill('#monitorLabel', 'Back Again Twice');
  check('cleared id follows the label again', await page.inputValue('#monitorCheckId') === 'back-again-twice');

  await page.selectOption('#monitorKind', 'v2ray');
  const IMPORTS = [
    ['  SOCKS5://user:pw@127.0.0.1:1080', 'socks5', 'socks5', ['proxy']],
    ['vmess://abc', 'vmess', 'direct', ['proxy', 'xray']],
    ['https://proxy.example.test:8443', 'https', 'https', ['proxy']],
    ['[Interface]\nPrivateKey = x\n[Peer]\nEndpoint = 198.51.100.30:51820', 'wireguard', 'direct', ['wireguard']],
  ];
  for (const [text, protocol, entry, sections] of IMPORTS) {
    await setView(page, 'simple');
    await page.fill('#monitorBuilder textarea[name="simple_profile_import"]', text);
    const seen = await page.evaluate(() => ({
      mirrored: document.getElementById('v2rayProfileImport').value,
      protocol: document.getElementById('v2rayProtocolType').value,
      simple: document.getElementById('simpleV2rayProtocolType').value,
      entry: document.getElementById('v2rayLocalEntryType').value,
      sections: [...document.querySelectorAll('[data-v2ray-section]')].filter((s) => !s.hidden)
        .map((s) => s.getAttribute('data-v2ray-section')).filter((v, i, all) => all.indexOf(v) === i).sort(),
    }));
    check(`import ${protocol}`, sameJson(seen, { mirrored: text, protocol, simple: protocol, entry, sections }), seen);
  }
  // An Xray-family protocol keeps the entry type as it was.
  await setView(page, 'advanced');
  await page.selectOption('#v2rayProtocolType', 'vless');
  await page.selectOption('#v2rayLocalEntryType', 'http');
  await page.selectOption('#v2rayProtocolType', 'trojan');
  check('trojan keeps the entry type', await page.inputValue('#v2rayLocalEntryType') === 'http');

  // Outer Local picks the source interface unless one was chosen by hand.
  await page.selectOption('#monitorKind', 'tunnel');
  const outer = await page.evaluate(() => [...document.querySelectorAll('#tunnelLocalOuter option')]
    .filter((o) => o.dataset.interface).map((o) => ({ value: o.value, name: o.dataset.interface })));
  if (outer.length > 0) {
    await page.selectOption('#tunnelLocalOuter', outer[0].value);
    check('source interface follows Outer Local', await page.inputValue('#tunnelSourceInterface') === outer[0].name);
  }
  // The reset returns to a new monitor in the simple view.
  await page.click('#monitorFormReset');
  const reset = await page.evaluate(() => ({
    title: document.getElementById('monitorBuilderModeLabel').textContent,
    kind: document.getElementById('monitorKind').value,
    view: document.getElementById('monitorBuilderPanels').dataset.mode,
    id: document.getElementById('monitorCheckId').value,
  }));
  check('reset', sameJson(reset, { title: 'Create a New Monitor', kind: 'https', view: 'simple', id: '' }), reset);
}

// The forwarding form: ports mean nothing to an ICMP forward, so their rows leave the post.
async function checkForwardingRows(page) {
  await page.goto(`${base}/admin/forwarding?lang=en`, { waitUntil: 'load' });
  const rows = () => page.evaluate(() => ['target_host', 'listen_port', 'target_port'].map((name) => {
    const field = document.querySelector(`[name="${name}"]`);
    return `${field.closest('[hidden]') ? 'hidden' : 'shown'}/${field.disabled ? 'disabled' : 'enabled'}`;
  }));
  const shown = ['shown/enabled', 'shown/enabled', 'shown/enabled'];
  check('forwarding tcp', sameJson(await rows(), shown), await rows());
  await page.selectOption('#forwardProtocolSelect', 'icmp');
  check('forwarding icmp', sameJson(await rows(), ['shown/enabled', 'hidden/disabled', 'hidden/disabled']), await rows());
  await page.selectOption('#forwardProtocolSelect', 'udp');
  check('forwarding udp', sameJson(await rows(), shown), await rows());
}

async function checkThemeColours(page) {
  await page.goto(`${base}/admin/panel-settings?lang=en`, { waitUntil: 'load' });
  const colours = () => page.evaluate(() => ({
    preset: document.querySelector('select[name="theme_preset"]').value,
    text: ['primary_color', 'secondary_color', 'background_color']
      .map((name) => document.querySelector(`input[type="text"][name="${name}"]`).value),
    pickers: ['primary_color', 'secondary_color', 'background_color']
      .map((name) => document.querySelector(`input[data-sync-color="${name}"]`).value),
  }));
  await page.selectOption('select[name="theme_preset"]', 'ocean_night');
  const ocean = ['#38bdf8', '#0ea5e9', '#07111b'];
  check('preset writes the colours', sameJson(await colours(), { preset: 'ocean_night', text: ocean, pickers: ocean }),
    await colours());
  await page.fill('input[type="text"][name="primary_color"]', '#ABCDEF');
  let seen = await colours();
  check('typed colour reaches the picker', seen.preset === 'custom' && seen.pickers[0] === '#abcdef', seen);
  await page.selectOption('select[name="theme_preset"]', 'ocean_night');
  await page.fill('input[data-sync-color="secondary_color"]', '#102030');
  seen = await colours();
  check('picked colour reaches the text', seen.preset === 'custom' && seen.text[1] === '#102030', seen);
}

// A PNG of the given size, one colour, written with node's zlib.
function pngOf(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 3, 0x40);
  row[0] = 0;
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

function pngSize(dataUrl) {
  const match = /^data:image\/png;base64,(.*)$/.exec(dataUrl ?? '');
  if (!match) return null;
  const bytes = Buffer.from(match[1], 'base64');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

async function checkBrandingUpload(page) {
  const posts = [];
  await page.route('**/admin/settings', (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    posts.push(new URLSearchParams(route.request().postData() ?? ''));
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'received' });
  });
  const icon = Buffer.from([0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 22, 0, 0, 0, 1, 2, 3, 4]);

  await page.goto(`${base}/admin/panel-settings?lang=en`, { waitUntil: 'load' });
  await page.setInputFiles('#brandingLogoUpload', { name: 'wide.png', mimeType: 'image/png', buffer: pngOf(4000, 1000) });
  await page.setInputFiles('#brandingFaviconUpload', { name: 'tab.ico', mimeType: 'image/x-icon', buffer: icon });
  await Promise.all([page.waitForURL((url) => url.pathname === '/admin/settings'),
    page.click('#brandingSettingsForm button[type="submit"]')]);
  check('one upload post', posts.length === 1, posts.length);
  const post = posts[0] ?? new URLSearchParams();
  check('logo sent as a 1024x256 PNG', sameJson(pngSize(post.get('logo_upload_data')), { width: 1024, height: 256 }),
    pngSize(post.get('logo_upload_data')));
  check('logo name', post.get('logo_upload_name') === 'wide.png', post.get('logo_upload_name'));
  const favicon = /^data:[^;]*;base64,(.*)$/.exec(post.get('favicon_upload_data') ?? '');
  check('favicon .ico sent unchanged', favicon !== null && Buffer.from(favicon[1], 'base64').equals(icon),
    post.get('favicon_upload_data'));
  check('favicon name', post.get('favicon_upload_name') === 'tab.ico');

  // Too large: refused with the size text, nothing submitted, the button usable again.
  await page.goto(`${base}/admin/panel-settings?lang=en`, { waitUntil: 'load' });
  await page.setInputFiles('#brandingLogoUpload',
    { name: 'huge.png', mimeType: 'image/png', buffer: Buffer.alloc(9 * 1024 * 1024, 1) });
  // The alert blocks the page until it is answered, so the answer comes from the handler.
  const answered = new Promise((resolve) => {
    page.once('dialog', (dialog) => {
      resolve(dialog.message());
      dialog.accept().catch(() => {});
    });
  });
  await page.click('#brandingSettingsForm button[type="submit"]');
  const message = await answered;
  check('9 MB logo refused with the size text',
    message === 'Branding image upload failed. Please choose an image up to 8 MB.', message);
  await page.waitForTimeout(300);
  check('nothing submitted after a refusal', posts.length === 1, posts.length);
  const after = await page.evaluate(() => ({
    processing: document.getElementById('brandingSettingsForm').dataset.processingUpload ?? null,
    disabled: document.querySelector('#brandingSettingsForm button[type="submit"]').disabled,
  }));
  check('form usable after a refusal', sameJson(after, { processing: null, disabled: false }), after);
  await page.unroute('**/admin/settings');
}

// Links on ports other than the builder's defaults, pasted in either view: the stored port is the
// link's, the edit form shows it again, and an untouched save keeps it.
const IMPORT_CASES = [
  { view: 'simple', label: 'Trojan edge', id: 'trojan-edge', field: 'simple_profile_import',
    text: 'trojan://secret@edge.test:8443?sni=edge.test#edge', member: 'server_port', port: 8443 },
  { view: 'advanced', label: 'VLESS edge', id: 'vless-edge', field: 'profile_import',
    text: 'vless://0f0e0d0c-0b0a-0908-0706-050403020100@edge2.test:2053?security=tls&sni=a.edge2.test',
    member: 'server_port', port: 2053 },
  { view: 'simple', label: 'SOCKS simple', id: 'socks-simple', field: 'simple_profile_import',
    text: 'socks5://127.0.0.1:1090', member: 'proxy_port', port: 1090 },
  { view: 'advanced', label: 'SOCKS advanced', id: 'socks-advanced', field: 'profile_import',
    text: 'socks5://127.0.0.1:1090', member: 'proxy_port', port: 1090 },
];

async function openForEdit(page, id) {
  await openBuilder(page);
  await page.click(`button[data-edit-check*='"id":"${id}"']`);
}

async function checkImportsKeepTheirPorts(page) {
  for (const kase of IMPORT_CASES) {
    const tag = `import ${kase.id} (${kase.view})`;
    await openBuilder(page);
    await page.fill('#monitorLabel', kase.label);
    await page.selectOption('#monitorKind', 'v2ray');
    await setView(page, kase.view);
    await setField(page, kase.field, kase.text);
    const posted = await saveBuilder(page);
    check(`${tag}: saved`, posted.flash === 'check_saved', posted.flash);
    const stored = storedMonitor(kase.id);
    check(`${tag}: the link's port stored`, stored !== null && stored.check[kase.member] === kase.port, stored && stored.check);
    await openForEdit(page, kase.id);
    check(`${tag}: reopened with the link's port`, await shownValue(page, kase.member) === String(kase.port),
      await shownValue(page, kase.member));
    const again = await saveBuilder(page);
    const kept = storedMonitor(kase.id);
    check(`${tag}: untouched save keeps the port and the link`, again.flash === 'check_saved' && kept !== null &&
      kept.check[kase.member] === kase.port && kept.check.profile_import === kase.text, { flash: again.flash, kept });
  }
  // A new link pasted while editing replaces everything the old one carried.
  const relink = 'trojan://other@other.test:9443?sni=name.other.test';
  await openForEdit(page, 'trojan-edge');
  await setField(page, 'profile_import', relink);
  const posted = await saveBuilder(page);
  const stored = storedMonitor('trojan-edge');
  check('re-import while editing', posted.flash === 'check_saved' && stored !== null &&
    sameJson([stored.check.server_host, stored.check.server_port, stored.check.server_name, stored.check.profile_import],
      ['other.test', 9443, 'name.other.test', relink]), stored && stored.check);
  // A value typed after the paste wins over the link.
  await openForEdit(page, 'vless-edge');
  await setField(page, 'profile_import', 'vless://0f0e0d0c-0b0a-0908-0706-050403020100@edge3.test:2083?sni=b.test');
  await setField(page, 'server_port', '2096');
  await saveBuilder(page);
  const typed = storedMonitor('vless-edge');
  check('a typed port wins over the import', typed !== null && typed.check.server_port === 2096 &&
    typed.check.server_host === 'edge3.test', typed && typed.check);
}

// A label edit keeps the monitor's ID (and so its history); an untouched edit keeps an ID that is
// no slug; the port placeholder shows each kind's own default.
async function checkEditsKeepTheId(page) {
  const { id, label, untouched } = input.labelEdit;
  await openForEdit(page, id);
  await page.fill('#monitorLabel', label);
  check('label edit: the ID field keeps the stored ID', await page.inputValue('#monitorCheckId') === id,
    await page.inputValue('#monitorCheckId'));
  const posted = await saveBuilder(page);
  const stored = storedMonitor(id);
  check('label edit: saved under the same ID', posted.flash === 'check_saved' && stored !== null && stored.label === label,
    { flash: posted.flash, stored });

  await openForEdit(page, untouched);
  const again = await saveBuilder(page);
  check('untouched edit keeps a non-slug ID', again.flash === 'check_saved' && storedMonitor(untouched) !== null,
    again.flash);

  await openBuilder(page);
  const placeholders = {};
  for (const kind of ['tcp', 'udp', 'ssh', 'rdp', 'ftp']) {
    await page.selectOption('#monitorKind', kind);
    placeholders[kind] = await page.evaluate(() => document.querySelector('#monitorBuilder [name="simple_port"]:not([disabled])').placeholder);
  }
  check('port placeholders show each kind\'s default', sameJson(placeholders,
    { tcp: '80', udp: '53', ssh: '22', rdp: '3389', ftp: '21' }), placeholders);
}

// Proxies imported from links that carry a login: the link's notes sit in a section the builder
// hides for these types.
const LOGIN_IMPORTS = [
  { label: 'SOCKS with login', id: 'socks-with-login', text: 'socks5://alice:alice-pw@127.0.0.1:1091' },
  { label: 'HTTP proxy with login', id: 'http-proxy-with-login', text: 'http://carol:carol-pw@127.0.0.1:3129' },
];

// A label-only edit leaves every other stored field byte for byte: the seeded monitors of every
// kind (saved once already, so stored in their normal form) and the proxies imported above.
async function checkLabelOnlyEditsKeepTheRest(page) {
  for (const kase of LOGIN_IMPORTS) {
    await openBuilder(page);
    await page.fill('#monitorLabel', kase.label);
    await page.selectOption('#monitorKind', 'v2ray');
    await setView(page, 'advanced');
    await setField(page, 'profile_import', kase.text);
    const created = await saveBuilder(page);
    check(`import ${kase.id}: saved`, created.flash === 'check_saved', created.flash);
  }
  const ids = [...input.edits.map((seed) => seed.check.id), ...LOGIN_IMPORTS.map((kase) => kase.id)];
  for (const id of ids) {
    const before = storedMonitor(id);
    check(`label-only edit ${id}: stored`, before !== null);
    if (!before) continue;
    await openForEdit(page, id);
    await page.fill('#monitorLabel', `${before.label} relabelled`);
    const posted = await saveBuilder(page);
    const after = storedMonitor(id);
    check(`label-only edit ${id}: saved under its ID`, posted.flash === 'check_saved' && after !== null &&
      after.label === `${before.label} relabelled`, { flash: posted.flash, after });
    check(`label-only edit ${id}: the definition byte for byte`, after !== null && after.check_json === before.check_json,
      { before: before.check_json, after: after?.check_json });
  }
}

// The flows in three groups, each against a node of its own, so that no one test runs long.
const FLOW_GROUPS = {
  // New monitors: names, imports and both views of the builder.
  create: async (page) => {
    await checkInterfaceSuggestions(page);
    await checkLabelsAndImports(page);
    for (let i = 0; i < SIMPLE_CASES.length; i += 1) {
      await createThroughSimpleView(page, SIMPLE_CASES[i], SIMPLE_CASES[(i + 1) % SIMPLE_CASES.length]);
    }
    for (const kase of ADVANCED_CASES) await createThroughAdvancedView(page, kase);
  },
  // Stored monitors edited: secrets, imported ports and IDs stay.
  edit: async (page) => {
    for (const seed of input.edits) await editAndSaveUntouched(page, seed);
    await checkImportsKeepTheirPorts(page);
    await checkEditsKeepTheId(page);
    await checkLabelOnlyEditsKeepTheRest(page);
  },
  // The panel's colours and branding, and the forwarding rows.
  settings: async (page) => {
    await checkThemeColours(page);
    await checkBrandingUpload(page);
    await checkForwardingRows(page);
  },
};

// The flows change the stored monitors, so they run once: at desktop size.
async function runProfile(browser, profile, run) {
  if (profile.name !== 'desktop') return;
  const flows = FLOW_GROUPS[input.flows];
  check(`flow group ${input.flows} exists`, flows !== undefined);
  if (!flows) return;
  const { context, page, errors } = await signedInPage(browser, profile, run);
  try {
    await flows(page);
    check('no script errors', errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
}

await runProfiles(args, runProfile);
