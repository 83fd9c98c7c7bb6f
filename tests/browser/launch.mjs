// The one way the browser scripts start Chromium: Debian's headless shell (the same engine without
// the desktop browser around it, at about three quarters of the CPU time), without a sandbox or
// GPU, and unable to resolve any name but loopback, so even preconnect hints never leave the machine.
import { chromium } from 'playwright-core';

// The hosts a test page may reach.
export const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);

const BROWSER_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium-headless-shell', headless: true, args: BROWSER_ARGS });
}
