// A page on another loopback port, opened in the signed-in browser, posts the panel's access and
// folder forms by itself. A browser counts another port of the same host as the same site, so it
// sends the session cookie along: the panel must refuse both posts (403) by their origin and change
// nothing. The panel's own forms, posted from its pages, keep working.
// Usage: node foreign_page.mjs BASE_URL LANG THEME SHOT_DIR, with {"username", "password"} as JSON
// on standard input.
import { createServer } from 'node:http';
import { check } from './checks.mjs';
import { answerTo, pressInPage, readArguments, runProfiles, screenshot, signedInPage } from './admin_harness.mjs';

const args = readArguments('foreign_page.mjs');

const ATTACKS = [
  { page: '/take-account', path: '/admin/access',
    fields: { admin_username: 'intruder', new_password: 'taken-over-1', confirm_password: 'taken-over-1' } },
  { page: '/add-folder', path: '/admin/folders/save', fields: { folder_name: 'hostile-folder' } },
];

// A page that posts one form to the panel as soon as it loads.
function autoPostingPage(action, fields) {
  const inputs = Object.entries(fields)
    .map(([name, value]) => `<input type="hidden" name="${name}" value="${value}">`).join('');
  return `<!doctype html><html><body><form id="f" method="post" action="${action}">${inputs}</form>` +
    '<script>document.getElementById("f").submit();</script></body></html>';
}

const foreignServer = createServer((request, response) => {
  const attack = ATTACKS.find((entry) => entry.page === request.url);
  if (!attack) {
    response.writeHead(404);
    response.end();
    return;
  }
  response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  response.end(autoPostingPage(`${args.base}${attack.path}`, attack.fields));
});
await new Promise((resolve) => foreignServer.listen(0, '127.0.0.1', resolve));
const foreign = `http://127.0.0.1:${foreignServer.address().port}`;

// Submits the panel form `formSelector` after filling `fields`; returns the flash code it lands on.
async function submitOwnForm(page, formSelector, fields) {
  for (const [name, value] of Object.entries(fields)) await page.fill(`${formSelector} input[name="${name}"]`, value);
  await Promise.all([
    page.waitForURL((url) => url.searchParams.has('flash')),
    pressInPage(page, `${formSelector} button[type="submit"]`),
  ]);
  return new URL(page.url()).searchParams.get('flash');
}

await runProfiles(args, async (browser, profile, run) => {
  const { context, page, errors } = await signedInPage(browser, profile, run);
  const tag = `${profile.name} ${run.lang} ${run.theme}`;
  try {
    for (const attack of ATTACKS) {
      const answer = await answerTo(page, attack.path, () => page.goto(`${foreign}${attack.page}`));
      const sent = await answer.request().allHeaders();
      check(`${tag}: ${attack.path} posted from ${foreign} is refused`, answer.status() === 403, answer.status());
      check(`${tag}: that post carried the foreign origin and the session cookie`,
        sent.origin === foreign && (sent.cookie || '').includes('vt_admin_session='), sent);
    }
    await screenshot(page, run, 'admin-foreign-post-refused', profile);

    // Still signed in, and no folder came from the foreign page.
    await page.goto(`${run.base}/admin/folders?lang=${run.lang}`, { waitUntil: 'load' });
    check(`${tag}: still signed in`, new URL(page.url()).pathname === '/admin/folders', page.url());
    check(`${tag}: the foreign folder was not made`, !(await page.content()).includes('hostile-folder'));

    // The panel's own folder form.
    const folder = `own-${run.theme}-${profile.name}`;
    const created = await submitOwnForm(page, 'form.stack-form[action="/admin/folders/save"]', { folder_name: folder });
    check(`${tag}: the panel's own folder form saves`, created === 'folder_saved', created);
    check(`${tag}: the new folder is listed`, (await page.content()).includes(folder));

    // The panel's own access form: a wrong current password is refused, the right one lets the
    // password be set (to the same one, so later runs still sign in).
    const accessForm = 'form[action="/admin/access"]';
    const settingsPage = `${run.base}/admin/panel-settings?lang=${run.lang}`;
    await page.goto(settingsPage, { waitUntil: 'load' });
    const wrong = await submitOwnForm(page, accessForm, {
      current_password: 'not-the-password', new_password: 'another-one-9', confirm_password: 'another-one-9' });
    check(`${tag}: a wrong current password is refused`, wrong === 'current_password_wrong', wrong);
    await page.goto(settingsPage, { waitUntil: 'load' });
    const changed = await submitOwnForm(page, accessForm, {
      current_password: run.input.password, new_password: run.input.password, confirm_password: run.input.password });
    check(`${tag}: the panel's own access form saves`, changed === 'access_saved', changed);
    check(`${tag}: no script errors`, errors.length === 0, errors);
  } finally {
    await context.close().catch(() => {});
  }
});
