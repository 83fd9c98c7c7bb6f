// An SVG with a script, served by the node's folder-logo route, opened in headless Chromium: its
// script must not run in the panel's origin, while the same file still shows as an <img>.
// A stand-in served with the same bytes but without the route's guard headers shows that the
// check would see the script run.
// Usage: node svg_asset.mjs ORIGIN SVG_PATH
//   ORIGIN on loopback only (http://127.0.0.1:PORT); SVG_PATH the file's path on the node.
import { LOOPBACK_HOSTS, launchBrowser } from './launch.mjs';
import { check, finish } from './checks.mjs';
import { readFileSync } from 'node:fs';

// What the script in the SVG asks for when it runs.
const SCRIPT_MARK = 'ran=svg-script';

const origin = process.argv[2];
const svgPath = process.argv[3];
if (!origin || !svgPath || !LOOPBACK_HOSTS.has(new URL(origin).hostname)) {
  console.error('usage: node svg_asset.mjs http://127.0.0.1:PORT /var/www/.../logo.svg');
  process.exit(2);
}
const assetUrl = `${origin}/assets/group-logo?src=${encodeURIComponent(svgPath)}`;

// Opens `url` and tells whether the SVG's script ran there: it marks its document and asks the
// node for a page with the visitor's cookies.
async function scriptRunsWhenOpened(page, url) {
  const marks = [];
  const onRequest = (request) => { if (request.url().includes(SCRIPT_MARK)) marks.push(request.url()); };
  page.on('request', onRequest);
  const response = await page.goto(url, { waitUntil: 'load' });
  await page.waitForTimeout(500);
  page.off('request', onRequest);
  const marked = await page.evaluate(() => document.documentElement.getAttribute('data-script-ran')).catch(() => null);
  return { response, ran: marks.length > 0 || marked === 'yes', marks, marked };
}

const browser = await launchBrowser();
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return LOOPBACK_HOSTS.has(host) ? route.continue() : route.abort();
  });
  // A session cookie, as an administrator's browser would carry.
  await context.addCookies([{ name: 'vt_admin_session', value: 'f'.repeat(48), url: origin }]);

  // The control: the same bytes in the same origin, without the guard headers.
  const svg = readFileSync(svgPath);
  await page.route(`${origin}/unguarded.svg`, (route) => route.fulfill({ contentType: 'image/svg+xml', body: svg }));
  const control = await scriptRunsWhenOpened(page, `${origin}/unguarded.svg`);
  check('the script of an unguarded SVG runs (the check can see it)', control.ran, control);

  const served = await scriptRunsWhenOpened(page, assetUrl);
  check('the asset is served', served.response && served.response.status() === 200, served.response?.status());
  const headers = served.response ? served.response.headers() : {};
  check('the asset says nosniff', headers['x-content-type-options'] === 'nosniff', headers);
  check('the asset is sandboxed', headers['content-security-policy'] === 'sandbox', headers);
  check('the script of the served SVG does not run', !served.ran, { marks: served.marks, marked: served.marked });

  // As an image in a page of the node, the logo still shows.
  await page.goto(`${origin}/admin/login?lang=en`, { waitUntil: 'load' });
  const shown = await page.evaluate((src) => new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve({ loaded: true, width: image.naturalWidth, height: image.naturalHeight });
    image.onerror = () => resolve({ loaded: false });
    image.src = src;
  }), `/assets/group-logo?src=${encodeURIComponent(svgPath)}`);
  check('the SVG still shows as an image', shown.loaded && shown.width === 40 && shown.height === 40, shown);
} finally {
  await browser.close();
}

finish();
