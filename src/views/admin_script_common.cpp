/*
 * Supplies a block of browser JavaScript, held as constant text, with helpers for an admin form.
 * Labels become slugs and then monitor IDs, and a hash feeds both those IDs and the suggested
 * interface names. Other helpers show or hide panels, and the disabled flag this sets on fields
 * decides which ones the read and write helpers touch. A panel therefore has to be shown before
 * its fields are written, or the values are skipped. Several rules mirror the server's, so a
 * change to slugs, hashing or prefixes has to be made on both sides.
 */
#include "views/admin_script_parts.hpp"

namespace castellavor::admin_script {

// The view points at a string literal with static storage, so callers own nothing and may keep it
// for the whole run. The script text has no wrapper of its own: its names land in whatever scope
// it is placed in. Function declarations are hoisted, which lets checkIdFromLabel call fnv1a32
// from further up, but the k... tables are filled only when their lines run. Calling setShown,
// detectImportType, checkIdFromLabel or suggestedInterfaceName before then would find them
// undefined.
std::string_view common_steps() {
    // The raw literal passes backslashes through to JavaScript untouched; the text must not
    // contain its closing delimiter. escapeHtml replaces "&" first, or "<" would end as
    // "&amp;lt;". slugOf turns " My_-Host 1 " into "my-host-1"; label "42" of kind "gre" has no
    // letter, so its ID is "gre-42-" plus six hex digits, zero-padded (0xab gives "0000ab").
    // setShown changes hidden before testing closest, so fields in a still hidden inner panel stay
    // disabled. Math.imul keeps the low 32 bits exact, and ">>> 0" makes them unsigned. SSH tunnel
    // numbers run from 10 to 3999: 4005 % 4000 is 5, raised to "tun10".
    return R"JS(
  function byId(id) {
    return document.getElementById(id);
  }

  function eachOf(list, step) {
    Array.prototype.forEach.call(list, step);
  }

  // The same rule as the server's HTML escaping; null and undefined become empty text.
  function escapeHtml(value) {
    if (value === null || value === undefined) return "";
    return String(value)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  // The server's slug: ASCII letters (lower-cased) and digits kept, a run of blanks, tabs, line
  // breaks, "-", "." and "_" one "-", every other character left out without ending a run.
  function slugOf(text) {
    var slug = "";
    var lastWasDash = false;
    Array.prototype.forEach.call(String(text || ""), function (c) {
      if (/[A-Za-z0-9]/.test(c)) {
        slug += c.toLowerCase();
        lastWasDash = false;
      } else if (/[ \t\n\f\r._-]/.test(c)) {
        if (!lastWasDash) slug += "-";
        lastWasDash = true;
      }
    });
    return slug.replace(/^-+|-+$/g, "");
  }

  // Characters a slug leaves out that are more than blanks or punctuation: letters and digits of
  // another script (the server tests the same ranges).
  var kBeyondAscii = /[^\u0000-\u00bf\u2000-\u206f\u3000\ufeff]/;

  // The server's ID for a label left to name the monitor: its slug when that names it (a Latin
  // letter in it, and no letter of another script left out), else the kind, "-", the slug and "-"
  // when there is one, and six hexadecimal digits of the label's FNV-1a hash.
  function checkIdFromLabel(text, kind) {
    var slug = slugOf(text);
    var source = String(text || "").trim();
    if (!source) return slug;
    if (/[a-z]/.test(slug) && !kBeyondAscii.test(source)) return slug;
    var hex = ("000000" + (fnv1a32(source) & 0xffffff).toString(16)).slice(-6);
    return (kind === "v2ray_simulation" ? "v2ray" : kind) + "-" + (slug ? slug + "-" : "") + hex;
  }

  function fieldsNamed(form, name) {
    return form.querySelectorAll('[name="' + name + '"]');
  }

  function fieldText(value) {
    if (value === null || value === undefined) return "";
    if (value === true) return "1";
    if (value === false) return "0";
    return String(value);
  }

  // Only enabled fields take the value: a name shared by several panels is written where it is posted.
  function writeField(form, name, value) {
    var text = fieldText(value);
    eachOf(fieldsNamed(form, name), function (field) {
      if (!field.disabled) field.value = text;
    });
  }

  function enabledValue(form, name) {
    var found = "";
    eachOf(fieldsNamed(form, name), function (field) {
      if (!found && !field.disabled) found = field.value;
    });
    return found;
  }

  var kAlwaysPosted = ["return_to", "original_check_id"];

  // A field is enabled exactly when nothing around it is hidden; disabled fields are not posted, so
  // only the shown panels reach the server.
  function setShown(element, shown) {
    element.hidden = !shown;
    eachOf(element.querySelectorAll("input, select, textarea"), function (field) {
      if (kAlwaysPosted.indexOf(field.name) !== -1) return;
      field.disabled = field.closest("[hidden]") !== null;
    });
  }

  // Selects a value the list may lack, adding it first as an option of its own.
  function selectWithOption(select, value, label) {
    var present = Array.prototype.some.call(select.options, function (option) {
      return option.value === value;
    });
    if (!present) {
      var option = document.createElement("option");
      option.value = value;
      option.textContent = label || value;
      option.dataset.injected = "1";
      select.appendChild(option);
    }
    select.value = value;
  }

  var kImportSchemes = [
    ["vmess://", "vmess", "direct"], ["vless://", "vless", "direct"], ["trojan://", "trojan", "direct"],
    ["ss://", "shadowsocks", "direct"], ["socks://", "socks5", "socks5"], ["socks5://", "socks5", "socks5"],
    ["http://", "http", "http"], ["https://", "https", "https"]
  ];

  // What a pasted share link or configuration is; the server repeats the full parse on save.
  function detectImportType(text) {
    var lower = String(text || "").trim().toLowerCase();
    if (!lower) return null;
    for (var i = 0; i < kImportSchemes.length; i += 1) {
      if (lower.indexOf(kImportSchemes[i][0]) === 0) return { protocol: kImportSchemes[i][1], entry: kImportSchemes[i][2] };
    }
    if (lower.indexOf("[interface]") !== -1 && lower.indexOf("[peer]") !== -1) {
      return { protocol: "wireguard", entry: "direct" };
    }
    return null;
  }

  // 32-bit FNV-1a over the UTF-8 bytes, as the server derives tunnel names.
  function fnv1a32(text) {
    var bytes = new TextEncoder().encode(text);
    var hash = 2166136261;
    for (var i = 0; i < bytes.length; i += 1) hash = Math.imul(hash ^ bytes[i], 16777619) >>> 0;
    return hash;
  }

  var kInterfacePrefixes = {
    gre: "gre", ipv4_ip_in_ip: "ipip", ipip: "ipip", ipv6_encapsulation: "sit", etherip: "ethr",
    encap: "encp", l2tp: "l2tp", esp: "xfrm", tun: "tun", wireguard: "wg"
  };

  // The server's default interface name for a tunnel monitor; "" for a protocol without one.
  function suggestedInterfaceName(protocol, checkId) {
    var hash = fnv1a32(checkId || "monitor");
    if (protocol === "ssh" || protocol === "reverse_ssh") {
      var low31 = (hash & 0x7fffffff) || 1;
      return "tun" + Math.max(10, low31 % 4000);
    }
    if (!Object.prototype.hasOwnProperty.call(kInterfacePrefixes, protocol)) return "";
    return kInterfacePrefixes[protocol] + ("000000" + (hash & 0xffffff).toString(16)).slice(-6);
  }
)JS";
}

}  // namespace castellavor::admin_script
