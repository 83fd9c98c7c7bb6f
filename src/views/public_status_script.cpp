/*
 * Builds the inline script block of the public status page from a few translated texts and a fixed
 * script body. The C++ function writes the texts as JavaScript variables, and the body reads them
 * by name when it runs in the browser. The body sets up the theme button, then the timeline
 * tooltip, then image proportions and folders. One tooltip element is shared by the cells and
 * refilled at each showing. The script looks up its elements at once, without waiting for the
 * document to load, so the block has to come after the button, images and folders in the markup.
 */
#include "views/public_status_script.hpp"

#include "views/html.hpp"
#include "views/script_text.hpp"

namespace castellavor {
namespace {

// Not a script by itself: it reads labels, words and latencySuffix from outside, and its early
// return needs an enclosing function. Without a themeToggle element that return also skips
// tooltips, images and folders. toneOf cuts the 15 characters of "timeline-cell--", so
// "timeline-cell--down" gives "down". An empty data-tip-message still stops the backward walk in
// messageOf, so it ends the reach of an earlier message. A tone missing from toneClasses would
// stay on the tooltip after hiding. The tooltip is filled and shown before it is measured, as its
// size depends on the text; a computed left of -91 becomes 12.
constexpr std::string_view kScriptBody = R"JS(
  var body = document.body;
  var toggle = document.getElementById('themeToggle');
  if (!body || !toggle) { return; }
  var storageKey = 'castellavor-public-theme';

  function applyTheme(theme, remember) {
    var chosen = theme === 'light' ? 'light' : 'dark';
    body.classList.remove('light', 'dark');
    body.classList.add(chosen);
    toggle.textContent = labels[chosen];
    if (remember) {
      try { window.localStorage.setItem(storageKey, chosen); } catch (error) {}
    }
  }

  var initialTheme = body.classList.contains('light') ? 'light' : 'dark';
  try {
    var storedTheme = window.localStorage.getItem(storageKey);
    if (storedTheme === 'light' || storedTheme === 'dark') { initialTheme = storedTheme; }
  } catch (error) {}
  applyTheme(initialTheme, false);
  toggle.addEventListener('click', function () {
    applyTheme(body.classList.contains('dark') ? 'light' : 'dark', true);
  });

  var toneClasses = ['up', 'degraded', 'down', 'neutral', 'availability-green', 'availability-lime',
    'availability-yellow', 'availability-orange', 'availability-red', 'availability-brown', 'availability-black'];
  var tooltip = document.createElement('div');
  tooltip.className = 'timeline-tooltip';
  var lines = {};
  ['date', 'value', 'meta', 'detail'].forEach(function (name) {
    var line = document.createElement('div');
    line.className = 'timeline-tooltip__' + name;
    tooltip.appendChild(line);
    lines[name] = line;
  });
  body.appendChild(tooltip);

  var locale = document.documentElement.lang === 'fa' ? 'fa-IR-u-ca-gregory' : 'en-CA';
  var dateFormat = null;
  try {
    dateFormat = new Intl.DateTimeFormat(locale, {
      year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit'
    });
  } catch (error) { dateFormat = null; }

  function formatTime(seconds) {
    if (!(seconds > 0)) { return ''; }
    var date = new Date(seconds * 1000);
    return dateFormat ? dateFormat.format(date) : date.toISOString();
  }

  function clearTones() {
    toneClasses.forEach(function (tone) { tooltip.classList.remove(tone); });
  }

  function hideTooltip() {
    tooltip.classList.remove('is-visible');
    clearTones();
  }

  function setLine(line, text, hideWhenEmpty) {
    line.textContent = text;
    if (hideWhenEmpty) { line.style.display = text ? '' : 'none'; }
  }

  // A card's cell finds what it shares with the other cells of its card on their strip, and its
  // message on the nearest cell before it (itself included) that carries one.
  function toneOf(cell) {
    for (var i = 0; i < cell.classList.length; i += 1) {
      var name = cell.classList[i];
      if (name.indexOf('timeline-cell--') === 0 && name !== 'timeline-cell--mini') { return name.slice(15); }
    }
    return '';
  }

  function messageOf(cell) {
    for (var at = cell; at; at = at.previousElementSibling) {
      if (at.hasAttribute('data-tip-message')) { return at.getAttribute('data-tip-message'); }
    }
    return '';
  }

  function tipOf(cell) {
    var strip = cell.parentElement;
    if (!strip || !strip.hasAttribute('data-tip-detail')) {
      return {
        status: cell.getAttribute('data-tip-status') || '',
        value: cell.getAttribute('data-tip-value') || '',
        meta: cell.getAttribute('data-tip-meta') || '',
        detail: cell.getAttribute('data-tip-detail') || ''
      };
    }
    var tone = toneOf(cell);
    var latency = cell.getAttribute('data-tip-ms');
    var message = messageOf(cell);
    var detail = strip.getAttribute('data-tip-detail');
    return {
      status: tone,
      value: strip.getAttribute('data-tip-value') || words[tone] || '',
      meta: latency ? latency + latencySuffix : '',
      detail: message ? detail + ' \u2022 ' + message : detail
    };
  }

  function showTooltip(cell) {
    var tip = tipOf(cell);
    if (!cell.hasAttribute('aria-label')) {
      cell.setAttribute('aria-label', tip.detail ? tip.value + ' - ' + tip.detail : tip.value);
    }
    setLine(lines.date, formatTime(Number(cell.getAttribute('data-tip-ts'))), false);
    setLine(lines.value, tip.value, false);
    setLine(lines.meta, tip.meta, true);
    setLine(lines.detail, tip.detail, true);
    clearTones();
    if (tip.status) { tooltip.classList.add(tip.status); }
    tooltip.classList.add('is-visible');
    var cellBox = cell.getBoundingClientRect();
    var tipBox = tooltip.getBoundingClientRect();
    var left = cellBox.left + cellBox.width / 2 - tipBox.width / 2;
    left = Math.max(12, Math.min(left, window.innerWidth - tipBox.width - 12));
    var top = Math.max(12, cellBox.top - tipBox.height - 12);
    tooltip.style.left = left + 'px';
    tooltip.style.top = top + 'px';
  }

  // One listener for all the cells: a thousand monitors' timelines hold tens of thousands.
  function cellAt(node) {
    return node && node.closest ? node.closest('.timeline-cell[data-tip-ts]') : null;
  }
  document.addEventListener('mouseover', function (event) {
    var cell = cellAt(event.target);
    if (cell && !cell.contains(event.relatedTarget)) { showTooltip(cell); }
  });
  document.addEventListener('mouseout', function (event) {
    var cell = cellAt(event.target);
    if (cell && !cell.contains(event.relatedTarget)) { hideTooltip(); }
  });
  document.addEventListener('focusin', function (event) {
    var cell = cellAt(event.target);
    if (cell) { showTooltip(cell); }
  });
  document.addEventListener('focusout', function (event) {
    if (cellAt(event.target)) { hideTooltip(); }
  });
  window.addEventListener('scroll', hideTooltip, true);
  window.addEventListener('resize', hideTooltip);

  function applyAspect(image) {
    if (!image.naturalWidth || !image.naturalHeight) { return; }
    var ratio = image.naturalWidth + ' / ' + image.naturalHeight;
    image.style.aspectRatio = ratio;
    var frame = image.parentElement ? image.parentElement.closest('[data-auto-aspect-frame]') : null;
    if (frame && !frame.classList.contains('public-folder__logo--circle')) { frame.style.aspectRatio = ratio; }
  }
  document.querySelectorAll('img[data-auto-aspect]').forEach(function (image) {
    if (image.complete && image.naturalWidth) { applyAspect(image); }
    image.addEventListener('load', function () { applyAspect(image); });
  });

  document.querySelectorAll('[data-folder]').forEach(function (folder) {
    var button = folder.querySelector('[data-folder-toggle]');
    folder.classList.remove('is-open');
    if (!button) { return; }
    button.setAttribute('aria-expanded', 'false');
    button.addEventListener('click', function () {
      var open = folder.classList.toggle('is-open');
      button.setAttribute('aria-expanded', open ? 'true' : 'false');
    });
  });
)JS";

}  // namespace

// Joins the pieces in the order the browser must run them: opening of the function, variables,
// body, closing call. The wrapping function keeps the variables out of the page's global scope. No
// quotes are written around the texts here, so script_string_literal has to supply them. The keys
// dark and light are the theme names the body looks up, and each label is the button's text while
// that theme is active.
std::string render_public_status_script(const PublicScriptTexts& texts) {
    // The texts go in as script string literals, where HTML entities would not be decoded.
    std::string out = "<script>\n(function () {\n  var labels = { dark: " + script_string_literal(texts.label_when_dark) +
                      ", light: " + script_string_literal(texts.label_when_light) + " };\n";
    // The keys must equal the tone names cut from the cell classes, since the body looks up
    // words[tone]. A cell of class "timeline-cell--degraded" shows degraded_word, unless its strip
    // carries a non-empty data-tip-value, which wins. A tone without a key here gives an empty
    // value line.
    out += "  var words = { up: " + script_string_literal(texts.up_word) + ", degraded: " +
           script_string_literal(texts.degraded_word) + ", down: " + script_string_literal(texts.down_word) + " };\n";
    // The suffix is glued straight to the number, so any space between them must be part of the
    // text: "42" and " ms" give "42 ms". No newline is needed at the end because the body starts
    // with one.
    out += "  var latencySuffix = " + script_string_literal(texts.latency_suffix) + ";";
    // The body has to follow the three variables: it reads labels as soon as it applies the first
    // theme, and an undefined labels would stop the script there.
    out += kScriptBody;
    // Closes the function opened in the first piece and calls it at once; without the final
    // parentheses nothing in the body would run.
    out += "})();\n</script>\n";
    return out;
}

}  // namespace castellavor
