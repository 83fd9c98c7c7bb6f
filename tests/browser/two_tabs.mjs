// Two tabs of one page, drawn at once and saved one after the other. `submitted` and `noticeOf` are
// the calling script's: submit a form and wait for the page it leads to; the kind and text of the
// notice a page shows.
import { check } from './checks.mjs';
import { sqlite } from './node_database.mjs';
import { screenshot } from './admin_harness.mjs';

const EUROPE = 'Tabs Europe';
const ASIA = 'Tabs Asia';
const RENAMED = 'Tabs Europa';

function stored(run, sql) {
  return JSON.parse(sqlite(run.input.db, sql, ['-json']) || '[]');
}

function folderRow(run) {
  return stored(run, `SELECT logo_url, logo_shape FROM monitor_folders WHERE name = '${EUROPE}';`)[0] ?? {};
}

function groups(run) {
  return Object.fromEntries(stored(run, "SELECT check_id, display_group FROM checks WHERE check_id LIKE 'tabs-%';")
    .map((row) => [row.check_id, row.display_group]));
}

// Both tabs change `field` of `form`, the first to `first`, then the second to `second`: what the
// second tab is told, the field's label, and what the second tab's page then shows in the field.
export async function changedInBothTabs(tabs, form, field, [first, second], path, { submitted, noticeOf }) {
  const control = `${form} [name="${field}"]`;
  await tabs[0].fill(control, first);
  await submitted(tabs[0], form, path);
  await tabs[1].fill(control, second);
  await submitted(tabs[1], form, path);
  return { warned: await noticeOf(tabs[1]), label: await tabs[1].getAttribute(control, 'aria-label'),
    shown: await tabs[1].inputValue(control) };
}

// The folders page: the assignment form and a folder's edit form keep both tabs' changes, a value
// changed in both is the first tab's, named in a warning, and a refused edit retried after the
// other tab saved puts nothing of that tab's back. The folders and monitors it makes are its own,
// and it takes them away again.
export async function folderTabs(context, run, profile, tag, { submitted, noticeOf }) {
  sqlite(run.input.db, `INSERT INTO monitor_folders (name, logo_url, logo_shape, created_at_unix, updated_at_unix) VALUES
      ('${EUROPE}', '/eu.png', 'rounded', 1, 1), ('${ASIA}', '', 'rounded', 2, 2);
    INSERT INTO checks (check_id, label, kind, enabled, public_visible, display_group, check_json, created_at_unix,
      updated_at_unix) VALUES
      ('tabs-web', 'Tabs web', 'icmp', 0, 1, '', '{"kind":"icmp","id":"tabs-web","target":"192.0.2.1"}', 1, 1),
      ('tabs-dns', 'Tabs DNS', 'icmp', 0, 1, '', '{"kind":"icmp","id":"tabs-dns","target":"192.0.2.2"}', 1, 1);`);
  const tabs = [await context.newPage(), await context.newPage()];
  for (const tab of tabs) tab.setDefaultTimeout(120000);
  const open = () => Promise.all(tabs.map((tab) => tab.goto(`${run.base}/admin/folders?lang=${run.lang}`, { waitUntil: 'load' })));
  const assign = 'form[action="/admin/folders/assign"]';
  const edit = `form[action="/admin/folders/save"]:has(input[name="original_folder_name"][value="${EUROPE}"])`;
  try {
    // Each tab assigns one monitor: the second keeps the first one's move.
    await open();
    await tabs[0].selectOption(`${assign} select[name="folder_for_tabs-web"]`, EUROPE);
    await submitted(tabs[0], assign, '/admin/folders');
    await tabs[1].selectOption(`${assign} select[name="folder_for_tabs-dns"]`, ASIA);
    await submitted(tabs[1], assign, '/admin/folders');
    const moved = groups(run);
    check(`${tag} folder tabs: both assignments are kept`, (await noticeOf(tabs[1]))?.kind === 'success' &&
      moved['tabs-web'] === EUROPE && moved['tabs-dns'] === ASIA, moved);

    // Each tab changes one field of the same folder, then both the same field.
    await open();
    await tabs[0].fill(`${edit} [name="folder_logo_url"]`, '/first-tab.png');
    await submitted(tabs[0], edit, '/admin/folders');
    await tabs[1].selectOption(`${edit} [name="folder_logo_shape"]`, 'circle');
    await submitted(tabs[1], edit, '/admin/folders');
    const both = folderRow(run);
    check(`${tag} folder tabs: the logo and the shape are both kept`, (await noticeOf(tabs[1]))?.kind === 'success' &&
      both.logo_url === '/first-tab.png' && both.logo_shape === 'circle', both);
    await open();
    const { warned, label, shown } = await changedInBothTabs(tabs, edit, 'folder_logo_url', ['/first.png', '/second.png'],
      '/admin/folders', { submitted, noticeOf });
    check(`${tag} folder tabs: a logo changed in both is the first tab's, and the warning names it`,
      warned?.kind === 'warn' && warned.text.includes(label) && folderRow(run).logo_url === '/first.png' &&
      shown === '/first.png', { warned, label, shown });
    await screenshot(tabs[1], run, 'two-tabs-folders', profile);

    // A refused edit (a blank name), the other tab's save, then the retry from the refilled row.
    await open();
    await tabs[0].fill(`${edit} [name="folder_logo_url"]`, '/retried.png');
    await tabs[0].fill(`${edit} [name="folder_name"]`, ' ');
    await submitted(tabs[0], edit, '/admin/folders');
    check(`${tag} folder tabs: the blank name is refused`, (await noticeOf(tabs[0]))?.kind === 'error' &&
      folderRow(run).logo_url === '/first.png', await noticeOf(tabs[0]));
    await screenshot(tabs[0], run, 'failed-folder-edit', profile);
    await tabs[1].selectOption(`${edit} [name="folder_logo_shape"]`, 'rect');
    await submitted(tabs[1], edit, '/admin/folders');
    const typed = await tabs[0].inputValue(`${edit} [name="folder_logo_url"]`);
    check(`${tag} folder tabs: the refused row comes back as typed`, typed === '/retried.png', typed);
    await tabs[0].fill(`${edit} [name="folder_name"]`, EUROPE);
    // From the refused page, whose address carries a notice already.
    await Promise.all([
      tabs[0].waitForURL((url) => url.searchParams.get('flash') === 'folder_saved'),
      tabs[0].$eval(edit, (element) => element.requestSubmit()),
    ]);
    await tabs[0].waitForLoadState('load');
    const retried = folderRow(run);
    check(`${tag} folder tabs: the retry saves its logo and keeps the other tab's shape`,
      (await noticeOf(tabs[0]))?.kind === 'success' && retried.logo_url === '/retried.png' && retried.logo_shape === 'rect',
      retried);

    // A folder's own name typed into "Create Folder": refused, the folder as it was.
    await open();
    const create = 'form[action="/admin/folders/save"]:not(:has(input[name="original_folder_name"]))';
    await tabs[0].fill(`${create} [name="folder_name"]`, ASIA);
    await tabs[0].fill(`${create} [name="folder_logo_url"]`, '/over.png');
    await submitted(tabs[0], create, '/admin/folders');
    const taken = await noticeOf(tabs[0]);
    const asia = stored(run, `SELECT logo_url FROM monitor_folders WHERE name = '${ASIA}';`)[0] ?? {};
    check(`${tag} folder tabs: a create over a folder's name is refused and names it`,
      taken?.kind === 'error' && taken.text.includes(ASIA) && asia.logo_url === '' && groups(run)['tabs-dns'] === ASIA,
      { taken, asia });
    await screenshot(tabs[0], run, 'folder-name-taken', profile);

    // One tab renames the folder the other is about to assign a monitor to: nothing is saved.
    await open();
    await tabs[1].fill(`${edit} [name="folder_name"]`, RENAMED);
    await submitted(tabs[1], edit, '/admin/folders');
    await tabs[0].selectOption(`${assign} select[name="folder_for_tabs-dns"]`, EUROPE);
    await submitted(tabs[0], assign, '/admin/folders');
    const gone = await noticeOf(tabs[0]);
    check(`${tag} folder tabs: an assignment into a folder renamed since is refused and names it`,
      gone?.kind === 'error' && gone.text.includes(EUROPE) && groups(run)['tabs-dns'] === ASIA, { gone, groups: groups(run) });
    await screenshot(tabs[0], run, 'folder-assignment-gone', profile);
    // The page it came back to shows each monitor's folder as it is now and offers the renamed one.
    const webShown = await tabs[0].inputValue(`${assign} select[name="folder_for_tabs-web"]`);
    await tabs[0].selectOption(`${assign} select[name="folder_for_tabs-dns"]`, RENAMED);
    await Promise.all([
      tabs[0].waitForURL((url) => url.searchParams.get('flash') === 'folder_assignments_saved'),
      tabs[0].$eval(assign, (element) => element.requestSubmit()),
    ]);
    await tabs[0].waitForLoadState('load');
    const chosenAgain = groups(run);
    check(`${tag} folder tabs: the refused page shows the folders as they are, and its new choice saves`,
      webShown === RENAMED && chosenAgain['tabs-dns'] === RENAMED && chosenAgain['tabs-web'] === RENAMED,
      { webShown, chosenAgain });
  } finally {
    // The tabs close with their context.
    sqlite(run.input.db, `DELETE FROM checks WHERE check_id LIKE 'tabs-%';
      DELETE FROM monitor_folders WHERE name IN ('${EUROPE}', '${ASIA}', '${RENAMED}');`);
  }
}

// The notifications page: the SOCKS5 password stays with the proxy host it was typed for. A tab
// drawn before the other moved the proxy types a password for the host it shows: it is not sent
// to the other host, and the warning names it; a new host clears the stored one, and says so, also
// beside a value the save kept as another tab changed it.
export async function proxyPasswordTabs(context, run, profile, tag, { submitted, noticeOf }) {
  const tabs = [await context.newPage(), await context.newPage()];
  for (const tab of tabs) tab.setDefaultTimeout(120000);
  const open = () => Promise.all(tabs.map((tab) => tab.goto(`${run.base}/admin/notifications?lang=${run.lang}`,
    { waitUntil: 'load' })));
  const form = 'form[action="/admin/settings"]';
  const proxy = () => Object.fromEntries(stored(run, `SELECT key, value FROM settings WHERE key IN
    ('telegram_socks5_host', 'telegram_socks5_port', 'telegram_socks5_password');`)
    .map((row) => [row.key.slice('telegram_socks5_'.length), row.value]));
  const fill = async (tab, fields) => {
    for (const [name, value] of Object.entries(fields)) await tab.fill(`${form} [name="telegram_socks5_${name}"]`, value);
  };
  try {
    await open();
    await fill(tabs[0], { host: '10.9.9.9', port: '1080', password: 'first-proxy-pw' });
    await submitted(tabs[0], form, '/admin/notifications');
    await open();
    await fill(tabs[1], { host: '10.7.7.7', password: 'second-proxy-pw' });
    await submitted(tabs[1], form, '/admin/notifications');
    await fill(tabs[0], { port: '2000', password: 'typed-for-the-old-host' });
    await submitted(tabs[0], form, '/admin/notifications');
    const kept = await noticeOf(tabs[0]);
    const label = await tabs[0].getAttribute(`${form} [name="telegram_socks5_password"]`, 'aria-label') ?? '';
    const afterTabs = proxy();
    check(`${tag} proxy tabs: a password typed for the old host does not reach the new one, and is named`,
      kept?.kind === 'warn' && label !== '' && kept.text.includes(label) && afterTabs.host === '10.7.7.7' &&
      afterTabs.port === '2000' && afterTabs.password === 'second-proxy-pw', { kept, label, afterTabs });
    await screenshot(tabs[0], run, 'proxy-password-kept', profile);

    await tabs[0].goto(`${run.base}/admin/notifications?lang=${run.lang}`, { waitUntil: 'load' });
    await fill(tabs[0], { host: '10.6.6.6' });
    await submitted(tabs[0], form, '/admin/notifications');
    const cleared = await noticeOf(tabs[0]);
    check(`${tag} proxy: a new host clears the password, and the page says so`,
      cleared?.kind === 'warn' && cleared.text.includes('SOCKS5') && proxy().password === '', { cleared, proxy: proxy() });
    await screenshot(tabs[0], run, 'proxy-password-cleared', profile);

    // One save that keeps a value the other tab changed and moves the proxy to another host says
    // both: the kept field, and the password left behind.
    await open();
    await fill(tabs[0], { password: 'third-proxy-pw' });
    await submitted(tabs[0], form, '/admin/notifications');
    await open();
    const threshold = `${form} [name="telegram_failure_threshold"]`;
    await tabs[1].fill(threshold, '7');
    await submitted(tabs[1], form, '/admin/notifications');
    await tabs[0].fill(threshold, '9');
    await fill(tabs[0], { host: '10.5.5.5' });
    await submitted(tabs[0], form, '/admin/notifications');
    const both = await noticeOf(tabs[0]);
    const labels = await Promise.all([threshold, `${form} [name="telegram_socks5_password"]`].map(
      async (field) => await tabs[0].getAttribute(field, 'aria-label') ?? ''));
    const afterBoth = proxy();
    const keptThreshold = stored(run, "SELECT value FROM settings WHERE key = 'telegram_failure_threshold';")[0]?.value;
    check(`${tag} proxy tabs: a save that keeps a field and clears the password names both`,
      both?.kind === 'warn' && labels.every((label) => label !== '' && both.text.includes(label)) &&
      keptThreshold === '7' && afterBoth.host === '10.5.5.5' && afterBoth.password === '',
      { both, labels, keptThreshold, afterBoth });
    await screenshot(tabs[0], run, 'proxy-password-kept-and-cleared', profile);
  } finally {
    // No proxy for the runs after this one.
    await tabs[0].goto(`${run.base}/admin/notifications?lang=${run.lang}`, { waitUntil: 'load' });
    await fill(tabs[0], { host: '', port: '1080' });
    await submitted(tabs[0], form, '/admin/notifications');
    for (const tab of tabs) await tab.close().catch(() => {});
  }
}
