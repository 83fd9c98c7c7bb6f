#include "views/public_status_script.hpp"

#include "views/html.hpp"
#include "views/script_text.hpp"

namespace castellavor {
namespace {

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

  function showTooltip(cell) {
    setLine(lines.date, formatTime(Number(cell.getAttribute('data-tip-ts'))), false);
    setLine(lines.value, cell.getAttribute('data-tip-value') || '', false);
    setLine(lines.meta, cell.getAttribute('data-tip-meta') || '', true);
    setLine(lines.detail, cell.getAttribute('data-tip-detail') || '', true);
    clearTones();
    var status = cell.getAttribute('data-tip-status');
    if (status) { tooltip.classList.add(status); }
    tooltip.classList.add('is-visible');
    var cellBox = cell.getBoundingClientRect();
    var tipBox = tooltip.getBoundingClientRect();
    var left = cellBox.left + cellBox.width / 2 - tipBox.width / 2;
    left = Math.max(12, Math.min(left, window.innerWidth - tipBox.width - 12));
    var top = Math.max(12, cellBox.top - tipBox.height - 12);
    tooltip.style.left = left + 'px';
    tooltip.style.top = top + 'px';
  }

  document.querySelectorAll('.timeline-cell[data-tip-ts]').forEach(function (cell) {
    cell.addEventListener('mouseenter', function () { showTooltip(cell); });
    cell.addEventListener('focus', function () { showTooltip(cell); });
    cell.addEventListener('mouseleave', hideTooltip);
    cell.addEventListener('blur', hideTooltip);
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

std::string render_public_status_script(std::string_view label_when_dark, std::string_view label_when_light) {
    // The labels go in as script string literals, where HTML entities would not be decoded.
    std::string out = "<script>\n(function () {\n  var labels = { dark: " + script_string_literal(label_when_dark) +
                      ", light: " + script_string_literal(label_when_light) + " };";
    out += kScriptBody;
    out += "})();\n</script>\n";
    return out;
}

}  // namespace castellavor
