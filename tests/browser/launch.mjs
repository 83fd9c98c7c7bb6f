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

// Makes every page of `context` hold still: CSS animations and transitions end at once. No check
// looks at motion (screenshots turn it off too), and a dot pulsing forever kept the renderer
// painting frames, a sixth of the admin scripts' CPU time. Unless `screenshots` are being saved for
// people to look at, the blur behind the cards goes too: the headless display compositor redrew it
// in software on every frame, two thirds of its CPU time, and the cards are nearly opaque, so no
// check reads anything it changes.
export function holdStill(context, { screenshots = false } = {}) {
  const rules = '*, *::before, *::after { animation: none !important; transition: none !important;' +
    (screenshots ? '' : ' backdrop-filter: none !important;') + ' }';
  return context.addInitScript((text) => document.addEventListener('DOMContentLoaded', () => {
    const style = document.createElement('style');
    style.textContent = text;
    document.documentElement.appendChild(style);
  }), rules);
}

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium-headless-shell', headless: true, args: BROWSER_ARGS });
}
