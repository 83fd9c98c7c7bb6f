/*
 * Holds the browser code behind the admin forms as JavaScript text and joins it into one script.
 * In the monitor builder, the kind decides which panels show, and simple fields copy their values
 * into their advanced twins. Loading a monitor for edit resets the form, sets the kind, updates
 * the panels and only then fills the values, since they land in enabled fields. The marks
 * `userLocked` and `typedByHand` on fields keep suggestions and imports from replacing what was
 * chosen by hand. Helpers such as byId, eachOf and writeField, and the numbered texts, come from
 * the script around it.
 */
#include "views/admin_script_parts.hpp"

#include <string>

namespace castellavor::admin_script {
namespace {

// Kind panels, simple and advanced views, mirrors, suggestions, and loading a monitor for edit.
constexpr std::string_view kMonitorBuilder = R"JS(
  function initMonitorBuilder() {
    var form = byId("monitorBuilder");
    var kindSelect = byId("monitorKind");
    if (!form || !kindSelect) return;
    var labelInput = byId("monitorLabel");
    var checkIdInput = byId("monitorCheckId");
    var idPreview = byId("monitorIdPreview");
    var originalIdInput = byId("monitorOriginalCheckId");
    var originalRowInput = byId("monitorOriginalRowId");
    var viewInput = byId("monitorBuilderViewField");
    var drawnInput = form.querySelector('input[name="drawn_values"]');
    var modeLabel = byId("monitorBuilderModeLabel");
    var resetButton = byId("monitorFormReset");
    var viewToggle = byId("monitorBuilderView");
    var panels = byId("monitorBuilderPanels");
    var simpleProxySelect = byId("simpleV2rayProtocolType");
    var proxySelect = byId("v2rayProtocolType");
    var entrySelect = byId("v2rayLocalEntryType");
    var importInput = byId("v2rayProfileImport");
    var simpleTunnelSelect = byId("simpleTunnelProtocolSelect");
    var tunnelSelect = byId("tunnelProtocolSelect");
    var interfaceInput = byId("tunnelInterfaceInput");
    var outerSelect = byId("tunnelLocalOuter");
    var sourceSelect = byId("tunnelSourceInterface");
    var viewTriggers = form.querySelectorAll("[data-builder-view-trigger]");
    var idTypedByHand = false;

    var kMirrors = {
      simple_target: "target", simple_port: "port", simple_host: "host", simple_record_name: "record_name",
      simple_outer_remote: "outer_remote", simple_inner_local_cidr: "inner_local_cidr",
      simple_inner_probe: "inner_probe", simple_profile_import: "profile_import",
      simple_proxy_type: "proxy_type", simple_tunnel_protocol: "tunnel_protocol"
    };

    function listHas(text, item, trimmed) {
      return String(text || "").split(",").some(function (entry) {
        var value = trimmed ? entry.trim() : entry;
        return value !== "" && value === item;
      });
    }

    // Each kind's own default port, shown where its port is left blank.
    var kDefaultPorts = { tcp: "80", udp: "53", ssh: "22", sftp: "22", rdp: "3389", ftp: "21", http: "80", https: "443" };
    // What an imported link carries: a new import replaces these unless the operator typed them.
    var kImportedFields = ["proxy_host", "proxy_port", "username", "password", "server_host", "server_port",
      "server_name", "transport", "wireguard_peer"];

    function currentKind() {
      return kindSelect.value || "https";
    }

    function currentTunnelProtocol() {
      var protocol = (tunnelSelect && tunnelSelect.value) || (simpleTunnelSelect && simpleTunnelSelect.value) || "gre";
      return protocol.toLowerCase();
    }

    function updateV2raySections() {
      var protocol = (proxySelect && proxySelect.value) || "vless";
      var native = protocol === "socks5" || protocol === "http" || protocol === "https";
      var wireguard = protocol === "wireguard";
      eachOf(form.querySelectorAll("[data-v2ray-section]"), function (section) {
        var name = section.getAttribute("data-v2ray-section");
        var shown = name === "proxy" ? !wireguard : name === "xray" ? !native && !wireguard : name === "wireguard" && wireguard;
        setShown(section, shown);
      });
      if (!entrySelect) return;
      if (native) entrySelect.value = protocol;
      else if (wireguard) entrySelect.value = "direct";
    }

    function updateTunnelRows() {
      var protocol = currentTunnelProtocol();
      eachOf(form.querySelectorAll("[data-tunnel-protocols]"), function (row) {
        setShown(row, listHas(row.getAttribute("data-tunnel-protocols"), protocol, true));
      });
    }

    function suggestInterface() {
      if (!interfaceInput) return;
      var checkId = checkIdInput ? checkIdInput.value.trim() : "";
      var name = suggestedInterfaceName(currentTunnelProtocol(), checkId);
      interfaceInput.placeholder = name || "auto";
      interfaceInput.dataset.autoValue = name;
      var locked = interfaceInput.dataset.userLocked === "1";
      if (!name) {
        if (!locked) interfaceInput.value = "";
        return;
      }
      if (locked && interfaceInput.value.trim() !== "") return;
      interfaceInput.value = name;
      interfaceInput.dataset.userLocked = "";
    }

    function updateBuilder() {
      var kind = currentKind();
      eachOf(form.querySelectorAll("[data-simple-kinds], [data-kinds]"), function (panel) {
        var list = panel.hasAttribute("data-simple-kinds") ? panel.getAttribute("data-simple-kinds") : panel.getAttribute("data-kinds");
        setShown(panel, listHas(list, kind, false));
      });
      eachOf(form.querySelectorAll("[data-kind-port]"), function (input) {
        input.placeholder = kDefaultPorts[kind] || "";
      });
      updateV2raySections();
      suggestInterface();
      updateTunnelRows();
    }

    function clearImportedFields() {
      kImportedFields.forEach(function (name) {
        eachOf(fieldsNamed(form, name), function (field) {
          if (field.dataset.typedByHand !== "1") field.value = "";
        });
      });
    }

    function onImportInput(text, alsoSimple) {
      if (String(text || "").trim() !== "") clearImportedFields();
      applyImportType(text, alsoSimple);
    }

    function setView(mode) {
      var chosen = mode === "advanced" ? "advanced" : "simple";
      if (viewInput) viewInput.value = chosen;
      if (viewToggle) viewToggle.setAttribute("data-mode", chosen);
      if (panels) panels.setAttribute("data-mode", chosen);
      eachOf(viewTriggers, function (trigger) {
        var active = trigger.getAttribute("data-builder-view-trigger") === chosen;
        trigger.classList.toggle("is-active", active);
        trigger.setAttribute("aria-selected", active ? "true" : "false");
      });
    }

    function applyImportType(text, alsoSimple) {
      var detected = detectImportType(text);
      if (!detected) return;
      writeField(form, "proxy_type", detected.protocol);
      if (alsoSimple) writeField(form, "simple_proxy_type", detected.protocol);
      writeField(form, "local_entry_type", detected.entry);
      updateV2raySections();
    }

    // Outer Local names its interface; the source interface follows it unless chosen by hand.
    function applySourceFromOuter() {
      if (!outerSelect || !sourceSelect) return;
      var locked = sourceSelect.dataset.userLocked === "1";
      if (locked && sourceSelect.value) return;
      var option = outerSelect.options[outerSelect.selectedIndex];
      var name = option ? option.getAttribute("data-interface") : "";
      if (!name) {
        if (!locked) sourceSelect.value = "";
        return;
      }
      selectWithOption(sourceSelect, name, name);
    }

    function onTunnelProtocolChange() {
      updateTunnelRows();
      suggestInterface();
    }

    function mirror(field) {
      var target = kMirrors[field.name];
      writeField(form, target, field.value);
      if (field.name === "simple_profile_import") onImportInput(enabledValue(form, "profile_import"), true);
      if (field.name === "simple_proxy_type") updateV2raySections();
      if (field.name === "simple_tunnel_protocol") onTunnelProtocolChange();
    }

    function resetBuilder() {
      form.reset();
      if (originalIdInput) originalIdInput.value = "";
      if (originalRowInput) originalRowInput.value = "";
      if (drawnInput) drawnInput.value = "";
      if (modeLabel) modeLabel.textContent = texts[1];
      idTypedByHand = false;
      kImportedFields.forEach(function (name) {
        eachOf(fieldsNamed(form, name), function (field) { field.dataset.typedByHand = ""; });
      });
      kindSelect.value = "https";
      if (interfaceInput) interfaceInput.dataset.userLocked = "";
      if (sourceSelect) sourceSelect.dataset.userLocked = "";
      setView("simple");
      showIdPreview();
      updateBuilder();
      updateForwardRows();
      applySourceFromOuter();
    }

    function joined(list) {
      return Array.isArray(list) ? list.join(",") : "";
    }

    function headerLines(headers) {
      if (!headers || typeof headers !== "object") return "";
      return Object.keys(headers).map(function (name) {
        return name + ": " + fieldText(headers[name]);
      }).join("\n");
    }

    function orDefault(value, fallback) {
      return value === null || value === undefined ? fallback : value;
    }

    function fillSocketFields(check) {
      ["target", "simple_target"].forEach(function (name) { writeField(form, name, check.target); });
      ["port", "simple_port"].forEach(function (name) { writeField(form, name, check.port); });
    }

    function fillWebFields(check) {
      writeField(form, "host", check.host);
      writeField(form, "simple_host", check.host);
      ["connect_host", "host_header", "tls_server_name", "port", "body_contains"].forEach(function (name) {
        writeField(form, name, check[name]);
      });
      writeField(form, "method", orDefault(check.method, "GET"));
      writeField(form, "path", orDefault(check.path, "/"));
      writeField(form, "expected_status", joined(check.expected_status));
      writeField(form, "headers", headerLines(check.headers));
    }

    function fillDnsFields(check) {
      writeField(form, "simple_record_name", check.record_name);
      writeField(form, "record_name", check.record_name);
      writeField(form, "dns_server", check.server);
      writeField(form, "dns_port", orDefault(check.port, 53));
      writeField(form, "record_type", String(orDefault(check.record_type, "A")).toUpperCase());
      writeField(form, "expect_answers_min", orDefault(check.expect_answers_min, 1));
    }

    function fillTunnelFields(check) {
      var protocol = orDefault(check.protocol, "gre");
      writeField(form, "simple_tunnel_protocol", protocol);
      writeField(form, "tunnel_protocol", protocol);
      // The stored protocol's own rows must be enabled before their values can land.
      updateTunnelRows();
      writeField(form, "interface", check.interface);
      if (interfaceInput && check.interface) interfaceInput.dataset.userLocked = "1";
      writeField(form, "auto_create_interface", check.auto_create_interface === false ? "0" : "1");
      writeField(form, "simple_outer_remote", check.outer_remote);
      writeField(form, "outer_remote", check.outer_remote);
      if (outerSelect && check.local_outer) selectWithOption(outerSelect, check.local_outer, texts[7] + " - " + check.local_outer);
      ["simple_inner_local_cidr", "inner_local_cidr"].forEach(function (name) { writeField(form, name, check.inner_local_cidr); });
      ["simple_inner_probe", "inner_probe"].forEach(function (name) { writeField(form, name, check.inner_probe); });
      ["tunnel_key", "transport_port", "listen_port", "l2tp_tunnel_id", "l2tp_peer_tunnel_id", "l2tp_session_id",
        "l2tp_peer_session_id", "wireguard_private_key", "wireguard_peer_public_key", "wireguard_preshared_key",
        "wireguard_allowed_ips", "ssh_username", "ssh_password", "ssh_private_key"].forEach(function (name) {
        writeField(form, name, check[name]);
      });
      writeField(form, "tun_transport", orDefault(check.tun_transport, "udp"));
      writeField(form, "l2tp_encapsulation", orDefault(check.l2tp_encapsulation, "udp"));
      writeField(form, "require_bidirectional_traffic", check.require_bidirectional_traffic === true ? "1" : "0");
      if (sourceSelect && check.source_interface) {
        selectWithOption(sourceSelect, check.source_interface, texts[8] + " - " + check.source_interface);
        sourceSelect.dataset.userLocked = "1";
      }
      writeField(form, "expected_operstate", orDefault(check.expected_operstate, "up"));
      writeField(form, "min_rx_packets_delta", orDefault(check.min_rx_packets_delta, 1));
      writeField(form, "min_tx_packets_delta", orDefault(check.min_tx_packets_delta, 1));
      if (!check.source_interface) applySourceFromOuter();
      if (!check.interface) suggestInterface();
    }

    function fillProxyFields(check) {
      writeField(form, "simple_profile_import", check.profile_import);
      writeField(form, "profile_import", check.profile_import);
      writeField(form, "simple_proxy_type", orDefault(check.proxy_type, "vless"));
      writeField(form, "proxy_type", orDefault(check.proxy_type, "vless"));
      writeField(form, "local_entry_type", orDefault(check.local_entry_type, "direct"));
      updateV2raySections();
      ["proxy_host", "proxy_port", "test_url", "username", "password", "body_contains", "server_host", "server_port",
        "server_name", "transport", "wireguard_interface", "wireguard_peer", "inner_probe", "source_interface",
        "max_handshake_age_secs"].forEach(function (name) {
        writeField(form, name, check[name]);
      });
      writeField(form, "expected_status", joined(check.expected_status));
    }

    function fillKindFields(kind, check) {
      if (kind === "icmp") {
        writeField(form, "target", check.target);
        writeField(form, "simple_target", check.target);
      } else if (["tcp", "ssh", "sftp", "rdp", "ftp"].indexOf(kind) !== -1) {
        fillSocketFields(check);
        ["expect_banner_prefix", "username", "password"].forEach(function (name) { writeField(form, name, check[name]); });
      } else if (kind === "udp") {
        fillSocketFields(check);
        writeField(form, "udp_payload", check.payload);
        writeField(form, "expect_response", check.expect_response === true ? "1" : "0");
        writeField(form, "response_contains", check.response_contains);
      } else if (kind === "http" || kind === "https") {
        fillWebFields(check);
      } else if (kind === "dns") {
        fillDnsFields(check);
      } else if (kind === "tunnel") {
        fillTunnelFields(check);
      } else if (kind === "v2ray") {
        fillProxyFields(check);
      }
    }

    // Fields that say what the post is, not what the monitor is.
    var kNotDrawn = ["return_to", "original_check_id", "original_row_id", "builder_view", "drawn_values"];

    // The fields as the edit form shows them now, as the browser would post them, with the stamp
    // of the row they were drawn from: the save writes only what differs from these.
    function drawnValues(stamp) {
      var pairs = new URLSearchParams();
      eachOf(form.elements, function (field) {
        if (!field.name || field.disabled || kNotDrawn.indexOf(field.name) !== -1) return;
        if (field.type === "submit" || field.type === "button") return;
        pairs.append(field.name, field.value);
      });
      pairs.append("row_stamp", stamp);
      return pairs.toString();
    }

    function loadForEdit(button) {
      var check;
      try {
        check = JSON.parse(button.getAttribute("data-edit-check"));
      } catch (error) {
        return;
      }
      if (!check || typeof check !== "object") return;
      resetBuilder();
      var kind = String(check.kind || "https").toLowerCase();
      if (kind === "v2ray_simulation") kind = "v2ray";
      var label = button.getAttribute("data-edit-label") || "";
      var shownName = label || check.id || "";
      if (modeLabel) modeLabel.textContent = shownName ? texts[6] + ": " + shownName : texts[6];
      writeField(form, "label", label);
      writeField(form, "check_id", check.id);
      // The stored ID stays unless the operator changes the ID field itself.
      idTypedByHand = true;
      showIdPreview();
      if (originalIdInput) originalIdInput.value = fieldText(check.id);
      if (originalRowInput) originalRowInput.value = button.getAttribute("data-edit-row") || "";
      writeField(form, "enabled", button.getAttribute("data-edit-enabled") === "1" ? "1" : "0");
      writeField(form, "public_visible", button.getAttribute("data-edit-public") === "1" ? "1" : "0");
      writeField(form, "ip_version", orDefault(check.ip_version, "any"));
      writeField(form, "timeout_ms", orDefault(check.timeout_ms, 3000));
      writeField(form, "interval_secs", orDefault(check.interval_secs, 60));
      kindSelect.value = kind;
      updateBuilder();
      setView("advanced");
      fillKindFields(kind, check);
      if (drawnInput) drawnInput.value = drawnValues(button.getAttribute("data-edit-stamp") || "");
      form.scrollIntoView({ behavior: "smooth", block: "start" });
    }

    // The simple view shows the ID the monitor is saved under.
    function showIdPreview() {
      if (idPreview && checkIdInput) idPreview.textContent = checkIdInput.value.trim() || "-";
    }

    function idFromLabel() {
      if (!labelInput || !checkIdInput) return;
      if (!idTypedByHand || checkIdInput.value.trim() === "") checkIdInput.value = checkIdFromLabel(labelInput.value, currentKind());
      showIdPreview();
    }

    // An ID made from a Persian label carries the kind: it follows the kind until typed by hand.
    kindSelect.addEventListener("change", function () {
      idFromLabel();
      updateBuilder();
    });
    eachOf(viewTriggers, function (trigger) {
      trigger.addEventListener("click", function () { setView(trigger.getAttribute("data-builder-view-trigger")); });
    });
    if (resetButton) resetButton.addEventListener("click", resetBuilder);
    Object.keys(kMirrors).forEach(function (name) {
      eachOf(fieldsNamed(form, name), function (field) {
        field.addEventListener("input", function () { mirror(field); });
        field.addEventListener("change", function () { mirror(field); });
      });
    });
    if (proxySelect) proxySelect.addEventListener("change", updateV2raySections);
    if (tunnelSelect) tunnelSelect.addEventListener("change", onTunnelProtocolChange);
    if (importInput) importInput.addEventListener("input", function () { onImportInput(importInput.value, false); });
    kImportedFields.forEach(function (name) {
      eachOf(fieldsNamed(form, name), function (field) {
        field.addEventListener("input", function () { field.dataset.typedByHand = field.value.trim() !== "" ? "1" : ""; });
      });
    });
    if (labelInput && checkIdInput) {
      labelInput.addEventListener("input", function () {
        idFromLabel();
        onTunnelProtocolChange();
      });
    }
    if (checkIdInput) {
      // Emptying the id by hand hands it back to the label.
      checkIdInput.addEventListener("input", function () {
        idTypedByHand = checkIdInput.value.trim() !== "";
        showIdPreview();
        onTunnelProtocolChange();
      });
    }
    if (interfaceInput) {
      interfaceInput.addEventListener("input", function () {
        var typed = interfaceInput.value.trim();
        interfaceInput.dataset.userLocked = typed !== "" && typed !== interfaceInput.dataset.autoValue ? "1" : "";
      });
    }
    if (outerSelect && sourceSelect) {
      outerSelect.addEventListener("change", function () {
        if (!sourceSelect.value) sourceSelect.dataset.userLocked = "";
        applySourceFromOuter();
      });
      sourceSelect.addEventListener("change", function () {
        sourceSelect.dataset.userLocked = sourceSelect.value ? "1" : "";
        if (!sourceSelect.value) applySourceFromOuter();
      });
    }
    eachOf(document.querySelectorAll("[data-edit-check]"), function (button) {
      button.addEventListener("click", function () { loadForEdit(button); });
    });

    // A refused save came back holding what was posted (the server refilled the fields and kept
    // the edited monitor's original_check_id): the choices made by hand stay theirs, before the
    // suggestions run, and an edit goes on as an edit.
    function takeUpRefilledForm() {
      var editing = originalIdInput !== null && originalIdInput.value.trim() !== "";
      var label = labelInput ? labelInput.value : "";
      if (editing && modeLabel) modeLabel.textContent = texts[6] + ": " + (label.trim() || originalIdInput.value);
      var typedId = checkIdInput ? checkIdInput.value.trim() : "";
      idTypedByHand = editing || (typedId !== "" && typedId !== checkIdFromLabel(label, currentKind()));
      if (interfaceInput && interfaceInput.value.trim() !== "") interfaceInput.dataset.userLocked = "1";
      if (sourceSelect && sourceSelect.value) sourceSelect.dataset.userLocked = "1";
      // Without an edit, the import fields were empty unless typed; an edit filled them itself.
      if (!editing) {
        kImportedFields.forEach(function (name) {
          eachOf(fieldsNamed(form, name), function (field) {
            if (field.value.trim() !== "") field.dataset.typedByHand = "1";
          });
        });
      }
      return editing;
    }

    function shownField(name) {
      var found = null;
      eachOf(fieldsNamed(form, name), function (field) {
        if (!found && !field.disabled && field.getClientRects().length > 0) found = field;
      });
      return found;
    }

    // The refusal stands beside the field it names (or its simple twin), in a view that shows it.
    function placeNoticeBesideField() {
      var notice = form.querySelector("[data-notice-field]");
      if (!notice) return;
      var name = notice.getAttribute("data-notice-field");
      var field = shownField(name) || shownField("simple_" + name);
      if (!field) {
        setView("advanced");
        field = shownField(name);
      }
      if (field) field.insertAdjacentElement("afterend", notice);
      notice.focus();
    }

    var refilled = form.hasAttribute("data-refilled");
    var editingRefilled = refilled && takeUpRefilledForm();
    showIdPreview();
    updateBuilder();
    // A refused save comes back in the view it was posted from.
    var postedView = refilled && viewInput ? viewInput.value : "";
    setView(postedView || (editingRefilled ? "advanced" : "simple"));
    updateV2raySections();
    updateTunnelRows();
    if (refilled) placeNoticeBesideField();
  }
)JS";

// Port fields mean nothing to an ICMP forward.
constexpr std::string_view kForwardingRows = R"JS(
  var forwardProtocolSelect = byId("forwardProtocolSelect");

  function updateForwardRows() {
    if (!forwardProtocolSelect) return;
    var protocol = (forwardProtocolSelect.value || "tcp").toLowerCase();
    eachOf(document.querySelectorAll("[data-forward-fields]"), function (row) { setShown(row, true); });
    eachOf(document.querySelectorAll("[data-forward-port-fields]"), function (row) { setShown(row, protocol !== "icmp"); });
  }

  function initForwardingRows() {
    if (!forwardProtocolSelect) return;
    forwardProtocolSelect.addEventListener("change", updateForwardRows);
    updateForwardRows();
  }
)JS";

// A colour lives in a text input, found by its name, and in pickers whose data-sync-color holds
// that name. Choosing a preset writes three colours into both; "custom" changes nothing. Typing or
// picking turns the preset to "custom", while values set by script fire no input event, so
// applying a preset does not undo itself. Typed text reaches the picker only as "#" and six
// hexadecimal digits: "#1A2B3C" sets it to "#1a2b3c", "#abc" leaves it as it was. A page with
// neither preset nor pickers is left alone.
constexpr std::string_view kThemeColours = R"JS(
  function initThemeColours() {
    var preset = document.querySelector('select[name="theme_preset"]');
    var pickers = document.querySelectorAll("input[data-sync-color]");
    if (!preset && pickers.length === 0) return;
    var scope = (preset && preset.form) || document;

    function markCustom() {
      if (preset) preset.value = "custom";
    }

    function textInputFor(name) {
      return scope.querySelector('input[type="text"][name="' + name + '"]');
    }

    function setColour(name, value) {
      var text = textInputFor(name);
      if (text) text.value = value;
      eachOf(scope.querySelectorAll('input[data-sync-color="' + name + '"]'), function (picker) { picker.value = value; });
    }

    if (preset) {
      preset.addEventListener("change", function () {
        var option = preset.options[preset.selectedIndex];
        if (!option || preset.value === "custom") return;
        setColour("primary_color", option.getAttribute("data-primary"));
        setColour("secondary_color", option.getAttribute("data-secondary"));
        setColour("background_color", option.getAttribute("data-background"));
      });
    }
    eachOf(pickers, function (picker) {
      var text = textInputFor(picker.getAttribute("data-sync-color"));
      picker.addEventListener("input", function () {
        if (text) text.value = picker.value;
        markCustom();
      });
      if (!text) return;
      function followText() {
        var typed = text.value.trim();
        if (/^#[0-9a-fA-F]{6}$/.test(typed)) picker.value = typed.toLowerCase();
      }
      // A form that came back after a refusal shows the typed colour in its swatch too.
      followText();
      text.addEventListener("input", function () {
        followText();
        markCustom();
      });
    });
  }
)JS";

// Images are shrunk in the browser, so the upload stays small and the server's converter gets a PNG.
constexpr std::string_view kBrandingUpload = R"JS(
  var kMaxImageBytes = 8 * 1024 * 1024;
  var kImageName = /\.(png|jpe?g|gif|webp|bmp|svg|ico)$/i;

  function readAsDataUrl(file) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () { resolve(String(reader.result)); };
      reader.onerror = function () { reject(new Error(texts[2])); };
      reader.readAsDataURL(file);
    });
  }

  function decodeImage(dataUrl) {
    return new Promise(function (resolve, reject) {
      var image = new Image();
      image.onload = function () { resolve(image); };
      image.onerror = function () { reject(new Error(texts[3])); };
      image.src = dataUrl;
    });
  }

  function imageAsPng(image, limit) {
    var width = image.naturalWidth || 1;
    var height = image.naturalHeight || 1;
    var scale = Math.min(1, limit / Math.max(width, height));
    var canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(width * scale));
    canvas.height = Math.max(1, Math.round(height * scale));
    var context = canvas.getContext("2d");
    if (!context) throw new Error(texts[3]);
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    return canvas.toDataURL("image/png");
  }

  function prepareImage(file, kind) {
    var name = (file.name || "").toLowerCase();
    var type = (file.type || "").toLowerCase();
    if (type.indexOf("image/") !== 0 && !kImageName.test(name)) return Promise.reject(new Error(texts[4]));
    if (file.size > kMaxImageBytes) return Promise.reject(new Error(texts[5]));
    return readAsDataUrl(file).then(function (dataUrl) {
      if (kind === "favicon" && (/\.ico$/.test(name) || type.indexOf("icon") !== -1)) return dataUrl;
      return decodeImage(dataUrl).then(function (image) {
        return imageAsPng(image, kind === "favicon" ? 256 : 1024);
      });
    });
  }

  function initBrandingUpload() {
    var form = byId("brandingSettingsForm");
    if (!form) return;
    var uploads = [
      { kind: "logo", file: byId("brandingLogoUpload"), data: byId("brandingLogoUploadData"), name: byId("brandingLogoUploadName") },
      { kind: "favicon", file: byId("brandingFaviconUpload"), data: byId("brandingFaviconUploadData"), name: byId("brandingFaviconUploadName") }
    ].filter(function (upload) { return upload.file && upload.data && upload.name; });

    function chosenFile(upload) {
      return upload.file.files && upload.file.files.length > 0 ? upload.file.files[0] : null;
    }

    function convertAll(chosen) {
      return chosen.reduce(function (done, upload) {
        return done.then(function () {
          var file = chosenFile(upload);
          return prepareImage(file, upload.kind).then(function (dataUrl) {
            upload.data.value = dataUrl;
            upload.name.value = file.name || upload.kind + ".png";
          });
        });
      }, Promise.resolve());
    }

    form.addEventListener("submit", function (event) {
      if (form.dataset.processingUpload === "1") return;
      uploads.forEach(function (upload) {
        upload.data.value = "";
        upload.name.value = "";
      });
      var chosen = uploads.filter(chosenFile);
      if (chosen.length === 0) return;
      event.preventDefault();
      form.dataset.processingUpload = "1";
      var button = event.submitter || null;
      if (button) button.disabled = true;
      convertAll(chosen).then(function () {
        HTMLFormElement.prototype.submit.call(form);
      }, function (error) {
        delete form.dataset.processingUpload;
        if (button) button.disabled = false;
        var message = error && error.message ? error.message : "";
        window.alert(message ? texts[13] + " " + message : texts[13]);
      });
    });
  }
)JS";

// These calls must stay behind the pieces above. Function declarations are known throughout the
// script, but a `var` has its value only once its line has run: called before the forwarding
// piece, initForwardingRows would find forwardProtocolSelect undefined and return without
// attaching its listener. Each feature returns early where its elements are missing, so all four
// can be called on any admin page. The builder goes first and may already move a refused save's
// notice beside its field, before the other features attach their listeners.
constexpr std::string_view kStart = R"JS(
  initMonitorBuilder();
  initForwardingRows();
  initThemeColours();
  initBrandingUpload();
)JS";

}  // namespace

// The pieces depend on being in one function scope: resetBuilder in the first piece calls
// updateForwardRows from the second, for instance. The text is the same for both languages,
// because wording is read from `texts` when the script runs, and so one copy serves every page.
// The start calls come last. A new piece goes before them, together with its own call there if it
// has something to set up at load.
std::string_view builder_and_forms() {
    // Joined on the first call and kept for the rest of the program; C++ makes this initialisation
    // happen once even when several threads arrive together. Each piece is turned into a
    // std::string first because string views cannot be joined with "+".
    static const std::string script = std::string(kMonitorBuilder) + std::string(kForwardingRows) +
                                      std::string(kThemeColours) + std::string(kBrandingUpload) + std::string(kStart);
    // The result is a view of the static string, so it stays valid after the return; with an
    // ordinary local the caller would hold a view of freed memory.
    return script;
}

}  // namespace castellavor::admin_script
