// English that the node itself writes on a Persian page. Walks the whole document, hidden parts
// included (a closed dialog or another kind's builder panel is still the node's text): text
// nodes, placeholders, titles, aria-labels, alt texts and button values. Data is left out: text
// inside bdi, code, pre, kbd, samp, textarea and translate="no" elements, text between the isolate
// marks U+2068 and U+2069 (nested ones too), and chunks shaped like data (addresses, paths, host
// names, keys, numbers with units). A text the node stored and shows later (a monitor's message, a
// last status, an error: bdi.node-text) is walked though isolated: the node's sentence around the
// programs' words, which it isolates in turn. A Latin word of two or more letters that is none of
// the product and protocol names below counts as English.

// Names that stay as they are written in a Persian sentence: products, protocols, formats, units.
export const LATIN_NAMES = [
  'Castellavor', 'Vantorel', 'English', 'Telegram', 'Check-Host', 'Linux', 'Nginx', 'OpenSSH', 'Xray', 'V2Ray',
  'TCP', 'UDP', 'ICMP', 'SSH', 'VLESS', 'VMess', 'Trojan', 'Shadowsocks', 'SOCKS', 'SOCKS5', 'REALITY', 'HTTP', 'HTTPS',
  'DNS', 'FTP', 'SFTP', 'S3', 'RDP', 'TLS', 'SSL', 'SNI', 'WireGuard', 'GRE', 'IPIP', 'IP-in-IP', 'ETHERIP', 'ENCAP',
  'GUE', 'ESP', 'XFRM', 'L2TP', 'TUN', 'BIP', 'IF-ID', 'IP', 'IPv4', 'IPv6', 'CIDR', 'WAN', 'CDN', 'Anycast', 'URL',
  'API', 'CSV', 'PDF', 'XLSX', 'JSON', 'PNG', 'ICO', 'JPEG', 'GIF', 'systemd', 'AAAA', 'CNAME', 'MX', 'NS', 'TXT',
  'PTR', 'SRV', 'CAA', 'base64', 'CPU', 'RAM', 'RX', 'TX', 'PID', 'ID', 'ms', 'KB', 'MB', 'GB', 'TB', 'Mbps', 'Kbps',
  'Gbps', 'bps', 'iperf3', 'curl', 'DNF', 'YUM', 'Pacman', 'pacman', 'GET', 'HEAD', 'POST', 'UTC', 'BPF', 'XDP',
];
// Protocol and format names that option lists and tables write in lower case.
export const LOWER_CASE_NAMES = ['tcp', 'udp', 'icmp', 'gre', 'ipip', 'esp', 'zip', 'ipv4', 'ipv6'];

// Runs in the page: [{where, text}] for each piece of English.
export function englishOnPage(names, lowerNames) {
  const allowed = new Set([...names, ...lowerNames]);
  const skip = 'bdi, code, pre, kbd, samp, textarea, script, style, noscript, template, [translate="no"]';
  const found = [];
  // A chunk between blanks that holds an address, path, host, key or number-with-letters is data.
  const dataShaped = /[0-9@/:._=\\]|^-|^[a-z]+(-[a-z0-9]+)+$|^\[.*\]$/;
  // The text outside the isolates, which may nest (a value that is a sentence with values).
  function withoutIsolates(text) {
    let out = '';
    let depth = 0;
    for (const character of String(text)) {
      if (character === '\u2068') {
        if (depth === 0) out += ' ';
        depth += 1;
      } else if (character === '\u2069') {
        depth = Math.max(0, depth - 1);
      } else if (depth === 0) {
        out += character;
      }
    }
    return out;
  }
  function english(text) {
    const bare = withoutIsolates(text);
    const words = [];
    for (const chunk of bare.split(/[\s,;()«»“”"'!?،؛…]+/)) {
      if (!chunk || dataShaped.test(chunk.replace(/[.:]$/, ''))) continue;
      for (const word of chunk.match(/[A-Za-z][A-Za-z0-9+-]*/g) || []) {
        if (word.replace(/[^A-Za-z]/g, '').length < 2) continue;
        if (!allowed.has(word) && !allowed.has(word.replace(/-$/, ''))) words.push(word);
      }
    }
    return words;
  }
  function where(element) {
    const parts = [];
    for (let at = element; at && at !== document.body && parts.length < 3; at = at.parentElement)
      parts.unshift(at.id ? `#${at.id}` : at.tagName.toLowerCase());
    return parts.join(' > ');
  }
  function note(element, text) {
    const words = english(text);
    if (words.length) found.push({ where: where(element), text: String(text).trim().slice(0, 160) });
  }
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    const skipped = parent && parent.closest(skip);
    if (!parent || (skipped && !skipped.matches('bdi.node-text'))) continue;
    note(parent, node.nodeValue);
  }
  const attributes = '[placeholder], [title], [aria-label], [alt], input[type="submit"], input[type="button"]';
  for (const element of document.body.querySelectorAll(attributes)) {
    // A text box's own value is data; its placeholder and name are not, unless marked as a value.
    const holder = element.tagName === 'TEXTAREA' ? element.parentElement : element;
    if (element.matches('[translate="no"]') || (holder && holder.closest(skip))) continue;
    for (const name of ['placeholder', 'title', 'aria-label', 'alt']) {
      if (element.hasAttribute(name)) note(element, element.getAttribute(name));
    }
    if (element.matches('input[type="submit"], input[type="button"]')) note(element, element.value);
  }
  document.title && note(document.body, document.title);
  return found;
}

// Unique findings, so one label repeated on every row is one line of the failure.
export async function persianPageEnglish(page) {
  const found = await page.evaluate(
    `(${englishOnPage})(${JSON.stringify(LATIN_NAMES)}, ${JSON.stringify(LOWER_CASE_NAMES)})`);
  const seen = new Set();
  return found.filter((item) => !seen.has(item.text) && seen.add(item.text));
}
