/*
 * Assembles the admin page's browser script for the monitor analytics, tunnel diagnostics and peer
 * value dialogs and for the live system panel. The JavaScript sits in raw string pieces that share
 * one scope, so the text has to be placed where byId, escapeHtml, eachOf and texts are visible. A
 * click opens a dialog through showDialog, asks the server through panelFetch and draws the
 * answer. Each dialog keeps a counter, and an answer carrying an older number is dropped, so a
 * slow reply cannot overwrite a newer one. The last piece runs the setup functions at once and
 * collects their Escape handlers.
 */
#include "views/admin_script_parts.hpp"

#include <string>
#include <nlohmann/json.hpp>

namespace castellavor::admin_script {
namespace {

// Steps the two dialogs and the live panel share.
constexpr std::string_view kSharedSteps = R"JS(
  var dialogCloseTimers = new Map();

  function nowUnix() {
    return Math.floor(Date.now() / 1000);
  }

  // Keeps a data text in its own direction inside text of the other one.
  function isolateText(value) {
    return "\u2068" + (value === null || value === undefined ? "" : String(value)) + "\u2069";
  }

  function isFiniteNumber(value) {
    return typeof value === "number" && isFinite(value);
  }

  // Every call of the panel carries the session cookie and marks itself as the script's own.
  function panelFetch(url, formBody) {
    var headers = { "X-Requested-With": "fetch" };
    var options = { method: "GET", credentials: "same-origin", headers: headers };
    if (formBody !== undefined) {
      options.method = "POST";
      options.body = formBody;
      headers["Content-Type"] = "application/x-www-form-urlencoded; charset=UTF-8";
    }
    return window.fetch(url, options);
  }

  var dialogOpeners = new Map();
  var kFocusable = "a[href], button:not([disabled]), input:not([disabled]):not([type=\"hidden\"]), " +
    "select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex=\"-1\"])";

  function dialogCard(modal) {
    return modal.querySelector("[role=\"dialog\"]") || modal;
  }

  function focusableIn(modal) {
    return Array.prototype.filter.call(dialogCard(modal).querySelectorAll(kFocusable), function (element) {
      return element.getClientRects().length > 0;
    });
  }

  // Tab and Shift+Tab go round the open dialog's own controls, never to the page behind it.
  function keepTabInside(event) {
    if (event.key !== "Tab") return;
    var modal = document.querySelector(".dialog-shell:not([hidden]):not(.is-closing)");
    if (!modal) return;
    var focusable = focusableIn(modal);
    if (!focusable.length) {
      event.preventDefault();
      return;
    }
    var first = focusable[0];
    var last = focusable[focusable.length - 1];
    var active = document.activeElement;
    var inside = dialogCard(modal).contains(active);
    if (event.shiftKey && (!inside || active === first || active === dialogCard(modal))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (!inside || active === last)) {
      event.preventDefault();
      first.focus();
    }
  }
  document.addEventListener("keydown", keepTabInside);

  // The admin page lays out 1100px wide, wider than a phone's screen, and a fixed element follows
  // that layout rather than the screen: the open dialog is laid over the part of the page the
  // screen shows, so all of it is in view whatever the zoom.
  function fitDialogToScreen() {
    var screen = window.visualViewport;
    var modal = document.querySelector(".dialog-shell:not([hidden])");
    if (!screen || !modal) return;
    modal.style.left = screen.offsetLeft + "px";
    modal.style.top = screen.offsetTop + "px";
    modal.style.width = screen.width + "px";
    modal.style.height = screen.height + "px";
    modal.style.right = "auto";
    modal.style.bottom = "auto";
  }
  if (window.visualViewport) {
    window.visualViewport.addEventListener("resize", fitDialogToScreen);
    window.visualViewport.addEventListener("scroll", fitDialogToScreen);
  }

  function showDialog(modal) {
    // A close still fading out must not hide the dialog just reopened.
    window.clearTimeout(dialogCloseTimers.get(modal));
    if (modal.hidden || modal.classList.contains("is-closing")) dialogOpeners.set(modal, document.activeElement);
    modal.hidden = false;
    modal.classList.remove("is-closing");
    fitDialogToScreen();
    window.requestAnimationFrame(function () {
      modal.classList.add("is-visible");
    });
    document.body.classList.add("dialog-open");
    dialogCard(modal).focus();
  }

  function hideDialog(modal) {
    var opener = dialogOpeners.get(modal);
    dialogOpeners.delete(modal);
    if (opener && document.contains(opener) && typeof opener.focus === "function") opener.focus();
    modal.classList.remove("is-visible");
    modal.classList.add("is-closing");
    dialogCloseTimers.set(modal, window.setTimeout(function () {
      modal.hidden = true;
      modal.classList.remove("is-closing");
      document.body.classList.remove("dialog-open");
    }, 220));
  }

  function isDialogShown(modal) {
    return !modal.hidden && !modal.classList.contains("is-closing");
  }

  // A value that is data (a name, an address) keeps its own direction.
  function statCardHtml(label, value, isData) {
    var shown = isData ? "<bdi>" + escapeHtml(value) + "</bdi>" : escapeHtml(value);
    return "<article class=\"analytics-stat-card\"><span>" + escapeHtml(label) + "</span><strong>" + shown +
      "</strong></article>";
  }

  function onClicks(selector, handler) {
    Array.prototype.forEach.call(document.querySelectorAll(selector), function (element) {
      element.addEventListener("click", function (event) {
        event.preventDefault();
        handler(element);
      });
    });
  }
)JS";

// Every change of range writes state.from and state.to in Unix seconds and ends in load(), which
// takes a new requestNumber. zoom() halves or doubles the span around its centre, keeps at least
// 3600 seconds, then clips to the points last drawn: 100000 to 186400 zoomed in asks for 121600 to
// 164800. A 503 marked preparing is asked again after 5 seconds, but only while it is the newest
// request and the dialog is shown. The chart's scale tops out at 100 ms or more, so 50 ms alone
// lies at y 153, and a point without latency gets its dot below the baseline.
constexpr std::string_view kAnalytics = R"JS(
  function setupAnalyticsDialog() {
    var modal = byId("monitorAnalyticsModal");
    if (!modal) return null;
    var title = byId("analyticsTitle");
    var subtitle = byId("analyticsSubtitle");
    var fromInput = byId("analyticsFrom");
    var toInput = byId("analyticsTo");
    var stats = byId("analyticsStats");
    var rows = byId("analyticsRows");
    var chart = byId("analyticsChart");
    var chartEmpty = byId("analyticsChartEmpty");
    var chartCard = chart ? chart.parentElement : null;
    var subtitleText = subtitle ? subtitle.textContent : "";
    var unreadable = byId("analyticsUnreadable");
    var exportLinks = [
      [byId("analyticsExportCsv"), "/admin/monitors/export.csv"],
      [byId("analyticsExportPdf"), "/admin/monitors/export.pdf"],
      [byId("analyticsExportXlsx"), "/admin/monitors/export.xlsx"]
    ];
    var presetSeconds = { "6h": 21600, "24h": 86400, "7d": 604800, "30d": 2592000 };
    var state = { checkId: "", label: "", from: 0, to: 0, firstPoint: 0, lastPoint: 0 };
    // Only the newest request draws: answers to earlier clicks may arrive after it.
    var requestNumber = 0;
    var timeFormat = new Intl.DateTimeFormat(
      document.documentElement.lang === "fa" ? "fa-IR-u-ca-gregory" : "en-CA",
      { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });

    // An unset end stays out of the query: the server reads a 0 bound as a real one.
    function rangeQuery() {
      var params = new URLSearchParams();
      params.set("check_id", state.checkId);
      if (state.from) params.set("from_unix", String(state.from));
      if (state.to) params.set("to_unix", String(state.to));
      return params.toString();
    }

    function setLastSeconds(seconds) {
      state.to = nowUnix();
      state.from = state.to - seconds;
    }

    function showTableMessage(text) {
      rows.innerHTML = "<tr><td class=\"empty-cell\" colspan=\"6\">" + escapeHtml(text) + "</td></tr>";
    }

    function pad(value, width) {
      return String(value).padStart(width, "0");
    }

    function inputValue(unix) {
      if (!unix) return "";
      var date = new Date(unix * 1000);
      return pad(date.getFullYear(), 4) + "-" + pad(date.getMonth() + 1, 2) + "-" + pad(date.getDate(), 2) +
        "T" + pad(date.getHours(), 2) + ":" + pad(date.getMinutes(), 2);
    }

    function inputUnix(input) {
      if (!input || !input.value) return null;
      var millis = new Date(input.value).getTime();
      return isFinite(millis) ? Math.floor(millis / 1000) : null;
    }

    // Isolated, so that a right-to-left row keeps "56 ms" in reading order.
    function millisecondsHtml(value) {
      return isFiniteNumber(value) ? "<bdi>" + value + " ms</bdi>" : "-";
    }

    function drawStats(summary) {
      var avg = summary.avg_latency_ms;
      var max = summary.max_latency_ms;
      stats.innerHTML =
        statCardHtml(texts[26], String(summary.total_points || 0)) +
        statCardHtml(texts[27], Number(summary.availability_percent || 0).toFixed(2) + "%") +
        statCardHtml(texts[28], [summary.up_points || 0, summary.degraded_points || 0,
          summary.down_points || 0].join(" / ")) +
        statCardHtml(texts[29], (isFiniteNumber(avg) && avg ? avg.toFixed(1) + " ms" : "-") + " / " +
          (isFiniteNumber(max) && max ? max + " ms" : "-"));
    }

    // The chip's word in the page's language; its class keeps the stored status.
    var statusWords = { up: texts[30], degraded: texts[31], down: texts[32], pending: texts[33] };

    function pointRowHtml(point) {
      var status = point.status || "pending";
      var word = Object.prototype.hasOwnProperty.call(statusWords, status) ? statusWords[status] : status;
      return "<tr><td>" + escapeHtml(timeFormat.format(new Date(point.observed_at_unix * 1000))) + "</td>" +
        "<td><span class=\"status-chip " + escapeHtml(status) + "\">" + escapeHtml(word) + "</span></td>" +
        "<td>" + millisecondsHtml(point.latency_ms) + "</td><td>" + millisecondsHtml(point.duration_ms) + "</td>" +
        "<td>" + (point.endpoint ? "<bdi>" + escapeHtml(point.endpoint) + "</bdi>" : "-") + "</td>" +
        "<td><bdi class=\"node-text\">" + escapeHtml(point.message) + "</bdi></td></tr>";
    }

    function drawRows(points) {
      if (!points.length) {
        showTableMessage(texts[10]);
        return;
      }
      rows.innerHTML = points.map(pointRowHtml).join("");
    }

    function statusColour(status) {
      if (status === "down") return "#f43f5e";
      if (status === "degraded") return "#f59e0b";
      return "#22c55e";
    }

    function chartSvg(points) {
      var width = 960, height = 320, left = 56, right = 24, top = 22, bottom = 36;
      var plotWidth = width - left - right;
      var plotHeight = height - top - bottom;
      var baseline = top + plotHeight;
      var first = points[0].observed_at_unix;
      var span = points[points.length - 1].observed_at_unix - first;
      var highest = 100;
      points.forEach(function (point) {
        if (isFiniteNumber(point.latency_ms)) highest = Math.max(highest, point.latency_ms);
      });
      function x(point) {
        return (span > 0 ? left + (point.observed_at_unix - first) / span * plotWidth : left + plotWidth / 2).toFixed(1);
      }
      function y(latency) {
        return (baseline - latency / highest * plotHeight).toFixed(1);
      }
      // In user space: a flat line has no height, and a box-relative gradient would hide it.
      var svg = "<defs><linearGradient id=\"analyticsLineGradient\" gradientUnits=\"userSpaceOnUse\" x1=\"" + left +
        "\" y1=\"0\" x2=\"" + (width - right) + "\" y2=\"0\"><stop offset=\"0\" style=\"stop-color: var(--primary)\"/>" +
        "<stop offset=\"1\" style=\"stop-color: var(--secondary)\"/></linearGradient></defs>" +
        "<rect x=\"0\" y=\"0\" width=\"" + width + "\" height=\"" + height + "\" rx=\"24\" fill=\"transparent\"/>";
      [0, 0.25, 0.5, 0.75, 1].forEach(function (share) {
        var lineY = y(highest * share);
        svg += "<line x1=\"" + left + "\" y1=\"" + lineY + "\" x2=\"" + (width - right) + "\" y2=\"" + lineY +
          "\" stroke=\"rgba(148,163,184,0.18)\"/><text x=\"" + (left - 10) + "\" y=\"" + lineY +
          "\" dy=\"4\" text-anchor=\"end\" font-size=\"11\" fill=\"rgba(148,163,184,0.72)\">" +
          Math.round(highest * share) + "ms</text>";
      });
      svg += "<line x1=\"" + left + "\" y1=\"" + baseline + "\" x2=\"" + (width - right) + "\" y2=\"" + baseline +
        "\" stroke=\"rgba(148,163,184,0.24)\"/>";
      var line = points.filter(function (point) {
        return isFiniteNumber(point.latency_ms);
      }).map(function (point) {
        return x(point) + "," + y(point.latency_ms);
      });
      if (line.length) {
        svg += "<polyline points=\"" + line.join(" ") + "\" fill=\"none\" stroke=\"url(#analyticsLineGradient)\" " +
          "stroke-width=\"3\" stroke-linejoin=\"round\" stroke-linecap=\"round\"/>";
      }
      points.forEach(function (point) {
        var colour = statusColour(point.status);
        var pointX = x(point);
        var dotY = isFiniteNumber(point.latency_ms) ? y(point.latency_ms) : baseline + 6;
        svg += "<rect class=\"analytics-status-bar\" x=\"" + (pointX - 3.5).toFixed(1) + "\" y=\"" + (baseline + 12) +
          "\" width=\"7\" height=\"12\" rx=\"3.5\" fill=\"" + colour + "\" fill-opacity=\"0.82\"/>" +
          "<circle class=\"analytics-dot\" cx=\"" + pointX + "\" cy=\"" + dotY + "\" r=\"4.5\" fill=\"" + colour + "\"/>";
      });
      return svg;
    }

    function drawChart(points) {
      chartCard.hidden = false;
      chartEmpty.hidden = points.length > 0;
      chart.innerHTML = points.length ? chartSvg(points) : "";
    }

    // An export opens in a tab of its own, in the page's language: while its range is prepared,
    // that tab says so in the same words as the dialog.
    function drawExportLinks() {
      var query = rangeQuery() + "&lang=" + encodeURIComponent(document.documentElement.lang || "");
      exportLinks.forEach(function (link) {
        if (link[0]) link[0].setAttribute("href", link[1] + "?" + query);
      });
    }

    function drawAnswer(answer) {
      var points = Array.isArray(answer.points) ? answer.points : [];
      if (answer.from_unix) state.from = answer.from_unix;
      if (answer.to_unix) state.to = answer.to_unix;
      state.firstPoint = points.length ? points[0].observed_at_unix : state.from;
      state.lastPoint = points.length ? points[points.length - 1].observed_at_unix : state.to;
      fromInput.value = inputValue(state.from);
      toInput.value = inputValue(state.to);
      title.textContent = answer.label || state.label || state.checkId;
      subtitle.textContent = isolateText(state.checkId) + " • " + isolateText(answer.kind);
      drawStats(answer.summary || {});
      drawUnreadable((answer.summary || {}).unreadable_points);
      drawRows(points);
      drawChart(points);
      drawExportLinks();
    }

    function drawUnreadable(count) {
      if (!unreadable) return;
      unreadable.hidden = !(count > 0);
      unreadable.textContent = count > 0 ? texts[15].replace("{n}", String(count)) : "";
    }

    // Only the message shows: no chart, figures or "no data" of an answer that is not there.
    function showOnly(text) {
      chart.innerHTML = "";
      chartCard.hidden = true;
      chartEmpty.hidden = true;
      stats.innerHTML = "";
      drawUnreadable(0);
      showTableMessage(text);
    }

    function showFailure() {
      showOnly(texts[12]);
    }

    // After an upgrade an older range may still be read into the history: say so, and ask again.
    function showPreparing(answer, number) {
      showOnly(texts[16].replace("{p}", String(answer.prepared_percent || 0)));
      setTimeout(function () {
        if (number === requestNumber && isDialogShown(modal)) load();
      }, 5000);
    }

    function load() {
      var number = ++requestNumber;
      showTableMessage(texts[11]);
      drawExportLinks();
      // The stored messages come back in the page's language, whatever the node's default is.
      panelFetch("/admin/monitors/history.json?" + rangeQuery() + "&lang=" +
        encodeURIComponent(document.documentElement.lang)).then(function (response) {
        if (response.status === 503) return response.json().then(function (answer) {
          if (!answer || !answer.preparing) throw new Error("status 503");
          return { preparing: answer };
        });
        if (!response.ok) throw new Error("status " + response.status);
        return response.json();
      }).then(function (answer) {
        if (number !== requestNumber) return;
        if (answer && answer.preparing) showPreparing(answer.preparing, number);
        else drawAnswer(answer || {});
      }).catch(function () {
        if (number === requestNumber) showFailure();
      });
    }

    function zoom(direction) {
      var lowest = state.firstPoint || 0;
      var highest = state.lastPoint || nowUnix();
      var from = state.from || lowest;
      var to = state.to || highest;
      var span = Math.max(3600, to - from);
      var centre = from + span / 2;
      var next = direction === "in" ? Math.max(3600, Math.floor(span / 2)) : span * 2;
      state.from = Math.max(lowest, Math.floor(centre - next / 2));
      state.to = Math.min(highest, Math.ceil(centre + next / 2));
      load();
    }

    function applyInputs() {
      var from = inputUnix(fromInput);
      var to = inputUnix(toInput);
      if (from !== null) state.from = from;
      if (to !== null) state.to = to;
      load();
    }

    function open(button) {
      state.checkId = button.getAttribute("data-check-id") || "";
      state.label = button.getAttribute("data-check-label") || state.checkId;
      state.firstPoint = state.lastPoint = 0;
      setLastSeconds(86400);
      title.textContent = state.label;
      subtitle.textContent = subtitleText;
      showOnly(texts[11]);
      showDialog(modal);
      load();
    }

    onClicks("[data-open-analytics]", open);
    onClicks("[data-close-analytics]", function () {
      hideDialog(modal);
    });
    onClicks("[data-range-preset]", function (button) {
      var preset = button.getAttribute("data-range-preset");
      if (preset === "all") {
        state.from = state.firstPoint || 0;
        state.to = state.lastPoint || nowUnix();
      } else if (presetSeconds[preset]) {
        setLastSeconds(presetSeconds[preset]);
      } else {
        return;
      }
      load();
    });
    onClicks("[data-zoom-range]", function (button) {
      zoom(button.getAttribute("data-zoom-range"));
    });
    var apply = byId("analyticsApply");
    if (apply) apply.addEventListener("click", applyInputs);

    return function closeOnEscape() {
      if (isDialogShown(modal)) hideDialog(modal);
    };
  }
)JS";

// startRun() calls forgetJob() before it copies state.run, so the copy belongs to the new run and
// every older answer fails the comparison. The first poll follows the start answer by 150 ms,
// later ones come 1000 ms after each answer, and a job without a status counts as still running.
// inFlight is cleared only by its own run, as an old request could otherwise unlock polling while
// a new one is pending. Speed gauges scale to the next step: 300 gives 300/500 = 0.6, and 1100
// gives 1100/1250 = 0.88. The ping gauge is full at 250 ms.
constexpr std::string_view kDiagnostics = R"JS(
  function setGauge(gauge, ratio, tone) {
    if (!gauge) return;
    var clamped = isFiniteNumber(ratio) ? Math.min(1, Math.max(0, ratio)) : 0;
    gauge.style.setProperty("--ratio", String(clamped));
    gauge.setAttribute("data-tone", tone || "idle");
  }

  function speedGaugeCeiling(value) {
    if (!isFiniteNumber(value) || value <= 100) return 100;
    if (value <= 250) return 250;
    if (value <= 500) return 500;
    if (value <= 1000) return 1000;
    return Math.ceil(value / 250) * 250;
  }

  function firstNumber(first, second) {
    return isFiniteNumber(first) ? first : (isFiniteNumber(second) ? second : null);
  }

  function setupDiagnosticsDialog() {
    var modal = byId("tunnelDiagnosticsModal");
    if (!modal) return null;
    var title = byId("tunnelDiagTitle");
    var subtitle = byId("tunnelDiagSubtitle");
    var runButton = byId("tunnelDiagRun");
    var meta = byId("tunnelDiagMeta");
    var meters = {
      ping: { gauge: byId("tunnelDiagPingGauge"), text: byId("tunnelDiagPingText"), raw: byId("tunnelDiagPingRaw") },
      upload: { gauge: byId("tunnelDiagUploadGauge"), text: byId("tunnelDiagUploadText"), raw: byId("tunnelDiagUploadRaw") },
      download: { gauge: byId("tunnelDiagDownloadGauge"), text: byId("tunnelDiagDownloadText"), raw: byId("tunnelDiagDownloadRaw") }
    };
    // `run` counts starts and closes, so answers that belong to an earlier run are dropped.
    var state = { checkId: "", label: "", jobId: "", timer: 0, inFlight: false, run: 0 };

    function showMeter(meter, value, raw, ratio, tone) {
      if (meter.text) meter.text.textContent = value;
      if (meter.raw) meter.raw.textContent = raw;
      setGauge(meter.gauge, ratio, tone);
    }

    function showLoading(meter) {
      showMeter(meter, "...", "-", 0.08, "loading");
    }

    // The error state shows the raw output, else the error itself: an empty meter would hide why.
    function showSummaryError(meter, summary) {
      showMeter(meter, "-", summary.raw_output || summary.error || "-", 0, "error");
    }

    function drawPing(summary) {
      var meter = meters.ping;
      if (!summary || summary.phase === "pending") return showLoading(meter);
      if (summary.error) return showSummaryError(meter, summary);
      var avg = summary.avg_latency_ms;
      var tone = summary.phase === "running" ? "loading" : (summary.packet_loss_percent > 0 ? "warn" : "success");
      showMeter(meter, isFiniteNumber(avg) ? avg.toFixed(1) : "-", summary.raw_output || "-",
        isFiniteNumber(avg) ? avg / 250 : 0, tone);
    }

    function drawSpeed(meter, summary) {
      if (!summary || summary.phase === "pending") return showLoading(meter);
      if (summary.error) return showSummaryError(meter, summary);
      var value = summary.phase === "completed" ? firstNumber(summary.avg_mbps, summary.current_mbps)
        : firstNumber(summary.current_mbps, summary.avg_mbps);
      showMeter(meter, value === null ? "-" : value.toFixed(1), summary.raw_output || "-",
        value === null ? 0 : value / speedGaugeCeiling(value), summary.phase === "running" ? "loading" : "success");
    }

    // Why each failed stage failed, under the figures: the meters alone would show only dashes.
    // The node's sentence comes in the page's language (values isolated inside it); the cause
    // is the program's own line.
    function failureSummaryHtml(reasons) {
      var items = reasons.filter(function (reason) {
        return reason[1];
      }).map(function (reason) {
        var text = reason[2] ? texts[24].replace("{e}", reason[1]).replace("{c}", isolateText(reason[2])) : reason[1];
        return "<li>" + escapeHtml(reason[0] ? reason[0] + " " + text : text) + "</li>";
      });
      if (!items.length) return "";
      return "<div class=\"inline-alert inline-alert--danger tunnel-diag-failure\" role=\"status\">" +
        "<ul class=\"compact-list\">" + items.join("") + "</ul></div>";
    }

    function stageError(summary) {
      return summary && summary.error ? String(summary.error) : "";
    }

    function stageReason(label, summary) {
      return [label, stageError(summary), summary && summary.error && summary.cause ? String(summary.cause) : ""];
    }

    function drawJob(job) {
      var progress = (job.elapsed_seconds || 0) + " / " + (job.total_seconds || 10) + " " + texts[25];
      var parts = [isolateText(state.checkId)];
      if (job.inner_probe) parts.push(isolateText(job.inner_probe));
      parts.push(progress);
      title.textContent = isolateText(job.label || state.label || state.checkId);
      subtitle.textContent = parts.join(" • ");
      meta.innerHTML = statCardHtml(texts[20], job.interface || "-", true) +
        statCardHtml(texts[21], job.inner_probe || "-", true) + statCardHtml(texts[22], job.bind_ip || "-", true) +
        statCardHtml(texts[23], progress) +
        failureSummaryHtml([stageReason(texts[17], job.ping), stageReason(texts[18], job.upload),
          stageReason(texts[19], job.download)]);
      drawPing(job.ping);
      drawSpeed(meters.upload, job.upload);
      drawSpeed(meters.download, job.download);
    }

    function stopPolling() {
      window.clearTimeout(state.timer);
      state.timer = 0;
    }

    function schedulePoll(delay) {
      stopPolling();
      state.timer = window.setTimeout(poll, delay);
    }

    function finishRun() {
      stopPolling();
      if (runButton) runButton.disabled = false;
    }

    // Only the server's own error text is shown; anything else (network, a page instead of JSON)
    // gets the general text.
    function fail(message) {
      finishRun();
      var text = message || texts[9];
      meta.innerHTML = failureSummaryHtml(message ? [[texts[9], message]] : [["", text]]);
      [meters.ping, meters.upload, meters.download].forEach(function (meter) {
        showSummaryError(meter, { error: text });
      });
    }

    function readJob(response) {
      return response.json().catch(function () {
        return null;
      }).then(function (body) {
        if (!response.ok) {
          throw { serverMessage: body && body.error ? String(body.error) : String(response.status) };
        }
        if (!body || typeof body !== "object") throw { serverMessage: "" };
        return body;
      });
    }

    function failureHandler(run) {
      return function (failure) {
        if (run === state.run) fail(failure && failure.serverMessage);
      };
    }

    function poll() {
      state.timer = 0;
      if (!state.jobId || state.inFlight) return;
      var run = state.run;
      state.inFlight = true;
      // The node's sentences come back in the page's language, whatever the node's default is.
      panelFetch("/admin/monitors/tunnel-diagnostics.json?" +
        new URLSearchParams({ job_id: state.jobId, lang: document.documentElement.lang }).toString())
        .then(readJob).then(function (job) {
          if (run !== state.run) return;
          state.inFlight = false;
          drawJob(job);
          if (job.status && job.status !== "running") finishRun();
          else schedulePoll(1000);
        }).catch(failureHandler(run)).finally(function () {
          if (run === state.run) state.inFlight = false;
        });
    }

    function forgetJob() {
      stopPolling();
      state.run += 1;
      state.jobId = "";
      state.inFlight = false;
    }

    function startRun() {
      forgetJob();
      var run = state.run;
      if (runButton) runButton.disabled = true;
      [meters.ping, meters.upload, meters.download].forEach(showLoading);
      panelFetch("/admin/monitors/tunnel-diagnostics/start?" + new URLSearchParams({ lang: document.documentElement.lang })
        .toString(), new URLSearchParams({ check_id: state.checkId }).toString())
        .then(readJob).then(function (job) {
          if (run !== state.run) return;
          state.jobId = job.job_id || "";
          drawJob(job);
          schedulePoll(150);
        }).catch(failureHandler(run));
    }

    function open(button) {
      state.checkId = button.getAttribute("data-check-id") || "";
      state.label = button.getAttribute("data-check-label") || "";
      title.textContent = isolateText(state.label || state.checkId);
      showDialog(modal);
      startRun();
    }

    function close() {
      forgetJob();
      if (runButton) runButton.disabled = false;
      hideDialog(modal);
    }

    onClicks("[data-open-tunnel-diagnostics]", open);
    onClicks("[data-close-tunnel-diagnostics]", close);
    if (runButton) runButton.addEventListener("click", startRun);

    return function closeOnEscape() {
      if (isDialogShown(modal)) close();
    };
  }
)JS";

// The keys a tunnel monitor's peer needs, read on request and gone from the page once closed.
constexpr std::string_view kPeerValues = R"JS(
  function setupPeerValuesDialog() {
    var modal = byId("peerValuesModal");
    if (!modal) return null;
    var subtitle = byId("peerValuesSubtitle");
    var none = byId("peerValuesNone");
    var failure = byId("peerValuesError");
    var entries = modal.querySelectorAll("[data-peer-value]");
    var ticket = 0;

    function clear() {
      eachOf(entries, function (entry) {
        entry.hidden = true;
        entry.querySelector("code").textContent = "";
      });
      none.hidden = true;
      failure.hidden = true;
      failure.textContent = "";
    }

    function answerOf(response) {
      return response.json().catch(function () {
        return {};
      }).then(function (body) {
        if (!response.ok) throw new Error((body && body.error) || "HTTP " + response.status);
        return body;
      });
    }

    function open(button) {
      var mine = ++ticket;
      clear();
      subtitle.textContent = isolateText(button.getAttribute("data-check-label") || "");
      showDialog(modal);
      var form = new URLSearchParams({ check_id: button.getAttribute("data-check-id") || "" });
      // A refusal comes back in the page's language, whatever the node's default is.
      var url = "/admin/monitors/peer-values?" + new URLSearchParams({ lang: document.documentElement.lang }).toString();
      panelFetch(url, form.toString()).then(answerOf).then(function (body) {
        if (mine !== ticket) return;
        var shown = 0;
        (Array.isArray(body.values) ? body.values : []).forEach(function (item) {
          eachOf(entries, function (entry) {
            if (entry.getAttribute("data-peer-value") !== item.name) return;
            entry.querySelector("code").textContent = String(item.value);
            entry.hidden = false;
            shown += 1;
          });
        });
        none.hidden = shown > 0;
      }).catch(function (error) {
        if (mine !== ticket) return;
        failure.textContent = failure.getAttribute("data-failed") + " " + ((error && error.message) || "");
        failure.hidden = false;
      });
    }

    function close() {
      ticket += 1;
      clear();
      hideDialog(modal);
    }

    onClicks("[data-open-peer-values]", open);
    onClicks("[data-close-peer-values]", close);

    return function closeOnEscape() {
      if (isDialogShown(modal)) close();
    };
  }
)JS";

// refresh() runs once at load and then every 5 seconds, skipping a turn while the tab is hidden or
// a request is open, so slow answers do not pile up. A good answer replaces the panel's whole
// content, which also removes an earlier failure alert; a failed one leaves the last cards
// standing under the alert. The starter looks the elements up straight away, so their markup must
// already be in the document. A setup without its dialog returns null and is filtered out. Escape
// reaches every handler, and each acts only if its own dialog is shown.
constexpr std::string_view kLiveMetrics = R"JS(
  function setupLiveMetricsPanel() {
    var panel = byId("systemMetricsPanel");
    if (!panel) return;
    var inFlight = false;

    // One alert is enough: the operator needs to know, not to count the failures.
    function showFailure() {
      if (panel.querySelector(".inline-alert")) return;
      var alert = document.createElement("div");
      alert.className = "inline-alert inline-alert--danger";
      alert.textContent = texts[14];
      panel.appendChild(alert);
    }

    function refresh() {
      if (document.hidden || inFlight) return;
      inFlight = true;
      // The cards come back in the page's language, whatever the node's default is.
      var url = "/admin/live/system?" + new URLSearchParams({ lang: document.documentElement.lang }).toString();
      panelFetch(url).then(function (response) {
        if (!response.ok) throw new Error("status " + response.status);
        return response.text();
      }).then(function (html) {
        panel.innerHTML = html;
        panel.classList.add("is-refreshing");
        window.setTimeout(function () {
          panel.classList.remove("is-refreshing");
        }, 450);
      }).catch(showFailure).finally(function () {
        inFlight = false;
      });
    }

    refresh();
    window.setInterval(refresh, 5000);
  }

  (function startAnalyticsDiagnosticsAndLiveMetrics() {
    var escapeHandlers = [setupAnalyticsDialog(), setupDiagnosticsDialog(), setupPeerValuesDialog()].filter(Boolean);
    if (escapeHandlers.length) {
      document.addEventListener("keydown", function (event) {
        if (event.key !== "Escape") return;
        escapeHandlers.forEach(function (handler) {
          handler();
        });
      });
    }
    setupLiveMetricsPanel();
  })();
)JS";

}  // namespace

// Gives callers a view of the joined script without a copy; the text is the same for each call,
// since page language and wording are read in the browser from the document and from texts. The
// texts entries are picked by fixed position, for instance 30 to 33 for the status words, so
// reordering that list changes what the dialogs say. The shared steps go first and the
// self-starting piece last: function declarations are hoisted in JavaScript, but variables such as
// dialogOpeners and kFocusable get their values only when execution reaches them.
std::string_view analytics_diagnostics_and_live_metrics() {
    static const std::string script =
        std::string(kSharedSteps) + std::string(kAnalytics) + std::string(kDiagnostics) + std::string(kPeerValues) +
        std::string(kLiveMetrics);
    // The string converts to a view that points into its own buffer. This holds only because
    // script is static and never changed afterwards; with an ordinary local the view would dangle
    // as soon as the function returned.
    return script;
}

}  // namespace castellavor::admin_script
