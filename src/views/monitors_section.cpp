/*
 * Builds the monitors section of the admin page as one HTML string: a card around the builder
 * form's markup, a table of monitors with their latest results, and three hidden dialogs shared by
 * the rows. For the table, results are indexed by check id, and each stored check is joined to its
 * result and to a tunnel teardown in progress or failed, if there is one. Each row parses its
 * stored definition once and takes both the interval and the data on its buttons from it. The
 * rows' buttons carry ids and labels in data attributes, while the dialogs hold no monitor's data.
 * Nothing here changes the model; the pointers passed between the helpers point into its vectors,
 * so the model must stay unchanged while the section is rendered.
 */
#include "views/monitors_section.hpp"

#include "model/check_definition.hpp"
#include "tunnels/tunnel_peer_values.hpp"
#include "util/text.hpp"
#include "views/admin_page.hpp"
#include "views/formatters.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/monitor_edit_data.hpp"
#include "views/node_sentences.hpp"
#include "views/texts.hpp"

#include <algorithm>
#include <map>

namespace castellavor {
namespace {

using ResultsById = std::map<std::string, const CheckResult*>;

// Of several results with one id, the one latest in the list.
ResultsById results_by_id(const std::vector<CheckResult>& results) {
    // The map holds pointers to the vector's elements, not copies, so `results` must outlive the
    // map and must not be resized while it is in use. Assigning through `operator[]` is what lets
    // a later duplicate replace an earlier one; `insert` would keep the first.
    ResultsById map;
    for (const CheckResult& result : results) map[result.id] = &result;
    return map;
}

// Turns a monitor's latest result into its status chip. A null `result` means no sample is known
// for the monitor, which shows as pending rather than as down.
std::string status_chip(const CheckResult* result, UiLanguage language) {
    if (result == nullptr) return render_status_chip("pending", localized(language, "در انتظار", "Pending"));
    switch (result->status) {
        case CheckStatus::up: return render_status_chip("up", localized(language, "سالم", "Up"));
        case CheckStatus::down: return render_status_chip("down", localized(language, "قطع", "Down"));
        case CheckStatus::degraded: return render_status_chip("degraded", localized(language, "اختلال", "Degraded"));
    }
    // Reached by a status value that none of the cases handles; it shows as pending, so the
    // function returns a chip for any value.
    return render_status_chip("pending", localized(language, "در انتظار", "Pending"));
}

// What a row shows of its stored definition, read once: the interval, and the edit data. A
// definition that does not read carries no edit data at all: its raw text may hold secrets.
struct RowDefinition {
    // The defaults are what a row shows when its definition does not parse: "60s", no edit data
    // and no peer keys button.
    std::uint64_t interval_secs = 60;
    // Masked JSON from `monitor_edit_json`, still unescaped; `row_actions` escapes it when it
    // writes the attribute.
    std::optional<std::string> edit_json;
    bool holds_peer_values = false;  // a tunnel whose peer needs keys of this end that the edit form never shows
};

// Parses the stored JSON a single time and derives all three fields from the parsed definition, so
// the interval cell and the buttons of one row cannot disagree.
RowDefinition row_definition(std::string_view check_json) {
    const Result<CheckDefinition> definition = parse_check_definition(check_json);
    if (!definition) return {};
    // `std::get_if` gives null for a payload of another kind, which is why the pointer is tested
    // before its peer values are asked for. It points into `definition` and is valid only within
    // this function.
    const auto* tunnel = std::get_if<TunnelCheck>(&definition->payload);
    // The values follow the field order of `RowDefinition`. The interval shown has a floor of 10
    // seconds: a stored 5 shows as 10, a stored 300 stays 300.
    return {std::max<std::uint64_t>(check_interval_secs(*definition), 10), monitor_edit_json(*definition),
            tunnel != nullptr && has_tunnel_peer_values(*tunnel)};
}

// Inline SVG drawn in `currentColor`, so the icon follows the button's text colour. It is hidden
// from assistive technology, so the button using it needs its own `aria-label`.
std::string gauge_icon() {
    return "<svg viewBox=\"0 0 24 24\" fill=\"none\" aria-hidden=\"true\">"
           "<path d=\"M4.5 15a7.5 7.5 0 1 1 15 0\" stroke=\"currentColor\" stroke-width=\"1.8\" "
           "stroke-linecap=\"round\"/><path d=\"M12 12l4.5-3\" stroke=\"currentColor\" stroke-width=\"1.8\" "
           "stroke-linecap=\"round\"/><circle cx=\"12\" cy=\"12\" r=\"1.6\" fill=\"currentColor\"/></svg>";
}

// Writes the last cell's buttons: edit, analytics, peer keys and tunnel test where they apply,
// then delete. All but delete are plain buttons that carry their data in attributes; delete is a
// real form post.
std::string row_actions(const StoredCheck& check, const RowDefinition& definition, UiLanguage language,
                        std::string_view return_path) {
    const std::optional<std::string>& edit_json = definition.edit_json;
    // Both are escaped once here and then reused in several attributes below, so they must not be
    // escaped again there.
    const std::string id = escape_html(check.check_id);
    const std::string label = escape_html(check.label);
    std::string out = "<div class=\"actions-wrap actions-wrap--monitor\">";
    // The JSON is full of double quotes, and unescaped the first one would end the attribute. When
    // the definition did not parse, the attribute is written empty and the button stays. The row's
    // database id and stamp travel beside the JSON, outside the definition itself.
    out += "<button type=\"button\" class=\"ghost\" data-edit-check=\"" + escape_html(edit_json.value_or("")) +
           "\" data-edit-label=\"" + label + "\" data-edit-enabled=\"" + (check.enabled ? "1" : "0") +
           "\" data-edit-public=\"" + (check.public_visible ? "1" : "0") + "\" data-edit-row=\"" +
           std::to_string(check.db_id) + "\" data-edit-stamp=\"" + check_row_stamp(check) + "\">" +
           std::string(localized(language, "ویرایش", "Edit")) + "</button>";
    out += "<button type=\"button\" class=\"ghost\" data-open-analytics=\"1\" data-check-id=\"" + id +
           "\" data-check-label=\"" + label + "\">" + std::string(localized(language, "تحلیل", "Analytics")) +
           "</button>";
    // Depends on the parsed definition, so a row whose definition does not parse has no such
    // button, whatever its kind.
    if (definition.holds_peer_values)
        out += "<button type=\"button\" class=\"ghost\" data-open-peer-values=\"1\" data-check-id=\"" + id +
               "\" data-check-label=\"" + label + "\">" +
               std::string(localized(language, "کلیدهای طرف مقابل", "Peer Keys")) + "</button>";
    // Tests the stored kind column, ignoring ASCII case, and not the parsed definition. A tunnel
    // whose definition does not parse therefore still gets the test button, though not the peer
    // keys one.
    if (to_lower_ascii(check.kind) == "tunnel") {
        // The button holds only an icon, so this text serves as both its tooltip and its
        // accessible name. It is escaped because it goes into attributes.
        const std::string title =
            escape_html(localized(language, "تست زنده\u200cی پینگ و سرعت تونل", "Live tunnel ping and speed test"));
        out += "<button type=\"button\" class=\"ghost ghost--icon\" data-open-tunnel-diagnostics=\"1\" data-check-id=\"" +
               id + "\" data-check-label=\"" + label + "\" title=\"" + title + "\" aria-label=\"" + title + "\">" +
               gauge_icon() + "</button>";
    }
    // Returning false from `confirm` stops the post. The confirmation text is placed as it is
    // inside a single-quoted script string within a double-quoted attribute, so its translations
    // must contain neither kind of quote. The form sends both the check id and the database row
    // id, along with the path to come back to.
    out += "<form method=\"post\" action=\"/admin/checks/delete\" onsubmit=\"return confirm('" +
           std::string(ui_text(language, "delete_confirm")) +
           "');\"><input type=\"hidden\" name=\"return_to\" value=\"" + escape_html(return_path) +
           "\"><input type=\"hidden\" name=\"check_id\" value=\"" + id + "\"><input type=\"hidden\" name=\"row_id\" value=\"" +
           std::to_string(check.db_id) + "\"><button type=\"submit\" class=\"ghost ghost--danger\">" + std::string(ui_text(language, "delete")) +
           "</button></form>";
    return out + "</div>";
}

// A tunnel teardown the row shows in place of its result: under way, or failed with its error.
std::string removal_status(const RemovalBoard::Entry& removal, UiLanguage language) {
    // While `under_way` is set, any error in the entry is ignored; once it is clear, the entry
    // counts as failed. A finished teardown has no state here.
    if (removal.under_way) return render_status_chip("pending", localized(language, "در حال برچیدن تونل", "Removing tunnel"));
    return render_status_chip("down", localized(language, "برچیدن تونل انجام نشد", "Tunnel removal failed"));
}

// `row_deleted` changes only the wording while the teardown runs: either the monitor itself is
// gone, or it still exists and an earlier tunnel of it is being removed. A failed teardown shows
// its error in both cases.
std::string removal_message(const RemovalBoard::Entry& removal, UiLanguage language, bool row_deleted) {
    if (removal.under_way)
        return std::string(row_deleted ? localized(language, "تونل این مانیتور حذف\u200cشده در پس\u200cزمینه برچیده می\u200cشود.",
                                                   "The tunnel of this deleted monitor is being taken down in the background.")
                                       : localized(language, "تونل قبلی این مانیتور در پس\u200cزمینه برچیده می\u200cشود.",
                                                   "Its previous tunnel is being taken down in the background."));
    // A failure without an error text gives an empty message, and the status chip alone then tells
    // of the failure.
    return node_text_html(removal.error.value_or(""), language);
}

// Finds the teardown to show on the monitor with this id, or null. The pointer is to an element of
// `removals`, so it lasts as long as that vector is left alone. If several entries name the same
// id, the first one is used.
const RemovalBoard::Entry* removal_shown_on(const std::vector<RemovalBoard::Entry>& removals, std::string_view id) {
    const auto found = std::ranges::find_if(removals, [id](const auto& removal) { return removal.shown_on == id; });
    return found == removals.end() ? nullptr : &*found;
}

// A deleted tunnel monitor, listed until its tunnel is gone (or its teardown failed).
std::string removal_row(const RemovalBoard::Entry& removal, UiLanguage language) {
    // Nine cells, in the order of the table's header: monitor, kind, interval, status, latency,
    // message, endpoint, time, actions. There is no stored check behind this row, so the kind is
    // fixed to tunnel, the cells that need a definition or a sample hold a dash, and the actions
    // cell is empty.
    return "<tr><td><div class=\"table-primary\">" + isolated_html(removal.label) +
           "</div><div class=\"table-secondary\"><code>" + escape_html(removal.key) + "</code></div></td><td>" +
           escape_html(check_kind_label("tunnel", language)) + "</td><td>-</td><td>" + removal_status(removal, language) +
           "</td><td>-</td><td>" + removal_message(removal, language, true) +
           "</td><td>-</td><td>-</td><td class=\"actions-cell actions-cell--wide\"></td></tr>\n";
}

// Writes one stored check as a nine-cell row in header order. `result` and `removal` may each be
// null: without a result the sample cells fall back to placeholders, and with a removal its status
// and message take the place of the result's.
std::string monitor_row(const StoredCheck& check, const CheckResult* result, const RemovalBoard::Entry* removal,
                        UiLanguage language, std::string_view return_path) {
    std::string first = "<div class=\"table-primary\">" + isolated_html(check.label) +
                        "</div><div class=\"table-secondary\"><code>" + escape_html(check.check_id) + "</code></div>";
    // The folder line is left out altogether for a blank group, so no bare "Folder:" label
    // appears.
    if (!is_blank(check.display_group))
        first += "<div class=\"table-secondary\">" + std::string(localized(language, "پوشه", "Folder")) + ": " +
                 isolated_html(check.display_group) + "</div>";
    // Tests whether a latency is present, not whether it is nonzero: a present 0 shows as "0 ms",
    // and a missing one as a dash.
    const std::string latency =
        result != nullptr && result->latency_ms ? isolated_html(std::to_string(*result->latency_ms) + " ms") : "-";
    const std::string message =
        result != nullptr ? node_text_html(result->message, language)
                          : std::string(localized(language, "در انتظار اولین نمونه\u200cبرداری", "Waiting for the first sample"));
    // A result may come without an endpoint, so this is checked separately from the result itself.
    const std::string endpoint = result != nullptr && result->endpoint ? isolated_address_html(*result->endpoint) : "-";
    const std::string time = result != nullptr ? render_utc_time(result->observed_at_unix) : "-";

    // Short values keep whole, the endpoint (an address) breaks only between its groups, the time
    // only between its date and its time, and the message where it must, in a column wide enough
    // to read.
    constexpr std::string_view kWhole = "<td class=\"whole-cell\">";
    std::string out = "<tr><td>" + first + "</td>";
    out += std::string(kWhole) + escape_html(check_kind_label(check.kind, language)) + "</td>";
    // Read once here and shared by the interval cell and `row_actions`; calling `row_definition`
    // in both places would parse the same JSON twice for every row.
    const RowDefinition definition = row_definition(check.check_json);
    out += std::string(kWhole) + std::to_string(definition.interval_secs) + "s</td>";
    // Status and message switch to the removal together, so the chip and the text beside it
    // describe the same thing. Latency, endpoint and time still come from the latest result.
    const std::string status = removal ? removal_status(*removal, language) : status_chip(result, language);
    const std::string shown_message = removal ? removal_message(*removal, language, false) : message;
    out += std::string(kWhole) + status + "</td>";
    out += std::string(kWhole) + latency + "</td><td class=\"message-cell\">" + shown_message +
           "</td><td class=\"address-cell\">" + endpoint + "</td>" +
           "<td>" + time + "</td>";
    out += "<td class=\"actions-cell actions-cell--wide\">" + row_actions(check, definition, language, return_path) +
           "</td></tr>\n";
    return out;
}

// Appended to `out`: the rows of a thousand monitors are written once, into the section itself.
void append_monitor_rows(std::string& out, const AdminPageModel& model, UiLanguage language,
                         std::string_view return_path) {
    // Collects the rows of teardowns whose monitor is no longer listed. They are built before the
    // monitors' rows because the empty-table test needs to know whether there are any, and
    // appended after them.
    std::string removed;
    for (const RemovalBoard::Entry& removal : model.tunnel_removals) {
        // Uses the same comparison as `removal_shown_on`: a teardown whose id matches a stored
        // check is left to that check's row, and one without a match gets a row of its own, so it
        // is not listed twice.
        const bool has_row = std::ranges::any_of(model.checks, [&](const StoredCheck& check) {
            return check.check_id == removal.shown_on;
        });
        if (!has_row) removed += removal_row(removal, language);
    }
    // The empty message needs both lists to yield nothing. With no monitors but one deleted tunnel
    // still being removed, the table shows that one row instead. The `colspan` of 9 must follow
    // the number of header columns.
    if (model.checks.empty() && removed.empty()) {
        out += "<tr><td class=\"empty-cell\" colspan=\"9\">" +
               std::string(localized(language, "هنوز مانیتوری ثبت نشده است.", "No monitors have been created yet.")) +
               "</td></tr>\n";
        return;
    }
    // Indexed once before the loop, so each monitor's result is a map lookup instead of a scan of
    // all results. The map must stay alive through the loop, which uses the pointers in it.
    const ResultsById results = results_by_id(model.latest_results);
    for (const StoredCheck& check : model.checks) {
        // A check without a result is normal, for instance before its first sample; `monitor_row`
        // then gets null. Results whose id matches no stored check are not shown.
        const auto found = results.find(check.check_id);
        out += monitor_row(check, found == results.end() ? nullptr : found->second,
                           removal_shown_on(model.tunnel_removals, check.check_id), language, return_path);
    }
    out += removed;
}

// The texts are inserted as they are, without escaping, so callers must pass text that is already
// valid HTML. The callers here pass fixed strings.
std::string guide_step(std::string_view number, std::string_view title, std::string_view hint) {
    return "<div class=\"monitor-guide__step\"><span>" + std::string(number) + "</span><div><strong>" +
           std::string(title) + "</strong><small>" + std::string(hint) + "</small></div></div>";
}

// Wraps the builder's form in a card with a heading and three numbered steps.
std::string builder_card(UiLanguage language, std::string_view builder_markup) {
    std::string out = "<div class=\"card section-card fade-up\">\n";
    out += render_section_header(localized(language, "راه\u200cاندازی مانیتورها", "Monitor Setup"),
                                 localized(language, "نوع بررسی را انتخاب کنید؛ فرم فقط گزینه\u200cهای مرتبط را نمایش می\u200cدهد.",
                                           "Choose a check type; the form only shows the options relevant to it."),
                                 "");
    out += "<div class=\"monitor-guide\" aria-label=\"" +
           std::string(localized(language, "مراحل ساخت مانیتور", "Monitor creation steps")) + "\">";
    out += guide_step("1", localized(language, "نوع مانیتور", "Monitor type"),
                      localized(language, "سرویس یا تونل را انتخاب کنید", "Choose a service or tunnel"));
    out += guide_step("2", localized(language, "مقصد و بازه", "Target and interval"),
                      localized(language, "آدرس و زمان بررسی را وارد کنید", "Enter the address and check interval"));
    out += guide_step("3", localized(language, "ذخیره و مشاهده", "Save and observe"),
                      localized(language, "نتیجه در جدول پایین نمایش داده می\u200cشود", "Results appear in the table below"));
    out += "</div>\n";
    // Inserted unescaped, since it is finished markup; escaping it would show the form's tags as
    // text. It must be balanced HTML, or the closing tag below would close the wrong element.
    out += builder_markup;
    return out + "</div>\n";
}

// Appends straight to `out` instead of returning a string, so the rows, by far the largest part
// with many monitors, are not copied a second time.
void append_table_card(std::string& out, const AdminPageModel& model, UiLanguage language,
                       std::string_view return_path) {
    out += "<div class=\"card section-card fade-up\">\n";
    out += render_section_header(localized(language, "مانیتورها و خروجی اخیر", "Monitors & Latest Results"), "", "");
    out += "<div class=\"table-shell table-shell--fit\"><table><thead><tr><th>" +
           std::string(localized(language, "مانیتور", "Monitor")) +
           "</th><th>" + std::string(ui_text(language, "kind")) + "</th><th>" +
           std::string(localized(language, "بازه", "Interval")) + "</th>";
    // These six follow the three headings written above, which makes nine columns. Their order
    // must match the cells in `monitor_row` and `removal_row`, and adding a column also means
    // changing the `colspan` of the empty row.
    for (std::string_view key : {"status", "latency", "message", "endpoint", "time", "actions"})
        out += "<th>" + std::string(ui_text(language, key)) + "</th>";
    out += "</tr></thead><tbody>\n";
    append_monitor_rows(out, model, language, return_path);
    out += "</tbody></table></div>\n</div>\n";
}

// One dialog serves all monitors: it is written once, hidden, with empty statistics, chart and
// table body. The monitor's id and label are on the row button with `data-open-analytics`, and the
// element ids here are the hooks for filling it in.
std::string analytics_dialog(UiLanguage language) {
    const auto t = [language](std::string_view persian, std::string_view english) {
        return std::string(localized(language, persian, english));
    };
    std::string out = "<div id=\"monitorAnalyticsModal\" class=\"dialog-shell\" hidden>"
                      "<div class=\"dialog-backdrop\" data-close-analytics=\"1\"></div><div class=\"dialog-card\" role=\"dialog\" "
                      "aria-modal=\"true\" aria-labelledby=\"analyticsTitle\" tabindex=\"-1\">\n";
    out += "<div class=\"dialog-header\"><div><h3 id=\"analyticsTitle\">" + t("تحلیل مانیتور", "Monitor Analytics") +
           "</h3><p class=\"muted\" id=\"analyticsSubtitle\">" +
           t("بازه زمانی را انتخاب کنید، روی داده\u200cها زوم کنید و خروجی تحلیلی بگیرید.",
             "Choose a time range, zoom the data, and export analytics.") +
           "</p></div><button type=\"button\" class=\"ghost\" data-close-analytics=\"1\">" + t("بستن", "Close") +
           "</button></div>\n";
    out += "<div class=\"dialog-toolbar\"><div class=\"inline-form inline-form--stretch\">";
    // The first element spells out `std::pair` so the list's type can be deduced; the bare braces
    // after it are converted to that type and would not compile without it. "all" is written
    // separately because its label is translated.
    for (const auto& [preset, text] : {std::pair{"6h", "6H"}, {"24h", "24H"}, {"7d", "7D"}, {"30d", "30D"}})
        out += "<button type=\"button\" class=\"ghost\" data-range-preset=\"" + std::string(preset) + "\">" +
               std::string(text) + "</button>";
    out += "<button type=\"button\" class=\"ghost\" data-range-preset=\"all\">" + t("همه", "All") + "</button></div>";
    out += "<div class=\"inline-form inline-form--stretch\"><input type=\"datetime-local\" id=\"analyticsFrom\" aria-label=\"" + t("از", "From") +
           "\"><input type=\"datetime-local\" id=\"analyticsTo\" aria-label=\"" + t("تا", "To") + "\"><button type=\"button\" class=\"ghost\" "
           "data-zoom-range=\"in\">" +
           t("بزرگ\u200cنمایی", "Zoom In") + "</button><button type=\"button\" class=\"ghost\" data-zoom-range=\"out\">" +
           t("کوچک\u200cنمایی", "Zoom Out") + "</button><button type=\"button\" id=\"analyticsApply\">" +
           t("اعمال", "Apply") + "</button></div>";
    // The `#` targets are placeholders: when this is written no monitor or range has been chosen,
    // so there is nothing yet to export.
    out += "<div class=\"inline-form\"><a class=\"ghost\" href=\"#\" target=\"_blank\" id=\"analyticsExportCsv\">CSV</a>"
           "<a class=\"ghost\" href=\"#\" target=\"_blank\" id=\"analyticsExportPdf\">PDF</a>"
           "<a class=\"ghost\" href=\"#\" target=\"_blank\" id=\"analyticsExportXlsx\">XLSX</a></div></div>\n";
    out += "<div class=\"analytics-stat-grid\" id=\"analyticsStats\"></div>\n"
           "<p class=\"muted\" id=\"analyticsUnreadable\" role=\"status\" hidden></p>\n";
    out += "<div class=\"analytics-chart-card\"><svg id=\"analyticsChart\" viewBox=\"0 0 960 320\" role=\"img\" "
           "aria-label=\"" + t("نمودار تحلیل مانیتور", "monitor analytics chart") + "\"></svg><div id=\"analyticsChartEmpty\" class=\"empty-state\" hidden>" +
           t("برای این بازه هنوز داده\u200cای ثبت نشده است.", "No data has been captured for this range yet.") +
           "</div></div>\n";
    out += "<div class=\"table-shell analytics-table-shell\"><table><thead><tr><th>" +
           std::string(ui_text(language, "time")) + "</th><th>" + std::string(ui_text(language, "status")) +
           "</th><th>" + std::string(ui_text(language, "latency")) + "</th><th>" + t("مدت اجرا", "Duration") +
           "</th><th>" + std::string(ui_text(language, "endpoint")) + "</th><th>" +
           std::string(ui_text(language, "message")) + "</th></tr></thead><tbody id=\"analyticsRows\"></tbody></table></div>\n";
    return out + "</div></div>\n";
}

// Describes one gauge of the tunnel test dialog. Every field is a `string_view`, and the entries
// are filled by position, so two swapped values still compile; keep to this order. The views do
// not own their text, which has to outlive the card.
struct MeterCard {
    std::string_view kind, title_persian, title_english, subtitle_persian, subtitle_english, badge_persian,
        badge_english, gauge_id, text_id, unit, raw_id;
};

// Builds one gauge with its readout and a collapsible raw output, both starting at a dash. The
// three ids are taken from the card, so they must be unique in the page.
std::string meter_card(const MeterCard& card, UiLanguage language) {
    // `kind` is used twice: as the suffix of the card's class, such as
    // `tunnel-meter-card--upload`, and here, where "ping" alone adds a modifier to the gauge's
    // class.
    const std::string speedometer_class = card.kind == "ping" ? "tunnel-speedometer tunnel-speedometer--ping"
                                                              : "tunnel-speedometer";
    return "<article class=\"tunnel-meter-card tunnel-meter-card--" + std::string(card.kind) +
           "\"><div class=\"tunnel-meter-card__head\"><div><strong>" +
           std::string(localized(language, card.title_persian, card.title_english)) +
           "</strong><div class=\"table-secondary\">" +
           std::string(localized(language, card.subtitle_persian, card.subtitle_english)) +
           "</div></div><span class=\"pill pill--soft\">" +
           std::string(localized(language, card.badge_persian, card.badge_english)) + "</span></div><div class=\"" +
           speedometer_class + "\" id=\"" + std::string(card.gauge_id) +
           "\"><div class=\"tunnel-speedometer__arc\"></div><div class=\"tunnel-speedometer__needle\"></div>"
           "<div class=\"tunnel-speedometer__readout\"><strong id=\"" +
           std::string(card.text_id) + "\">-</strong><span>" + std::string(card.unit) +
           "</span></div></div><details class=\"soft-details tunnel-diag-details\"><summary>" +
           std::string(localized(language, "خروجی خام", "Raw Output")) + "</summary><pre class=\"code-block small\" id=\"" +
           std::string(card.raw_id) + "\">-</pre></details></article>";
}

// Writes the shared, hidden dialog for the live tunnel test, opened from a tunnel row's gauge
// button. It contains the explanation, a run button, an empty summary and one gauge for each entry
// of `kCards`.
std::string diagnostics_dialog(UiLanguage language) {
    const auto t = [language](std::string_view persian, std::string_view english) {
        return std::string(localized(language, persian, english));
    };
    // The views refer to string literals, which live for the whole program, so the table can be
    // static and built at compile time. Both languages are stored and `meter_card` picks one, so
    // one table serves every request.
    static constexpr MeterCard kCards[] = {
        {"upload", "سرعت آپلود", "Upload Speed", "iperf3", "iperf3", "زنده", "Live", "tunnelDiagUploadGauge",
         "tunnelDiagUploadText", "Mbps", "tunnelDiagUploadRaw"},
        {"download", "سرعت دانلود", "Download Speed", "iperf3", "iperf3", "زنده", "Live", "tunnelDiagDownloadGauge",
         "tunnelDiagDownloadText", "Mbps", "tunnelDiagDownloadRaw"},
        {"ping", "میانگین پینگ", "Ping Average", "میانگین ۴ درخواست ICMP", "4 ICMP requests average", "۴ درخواست",
         "4 requests", "tunnelDiagPingGauge", "tunnelDiagPingText", "ms", "tunnelDiagPingRaw"},
    };
    std::string out = "<div id=\"tunnelDiagnosticsModal\" class=\"dialog-shell\" hidden>"
                      "<div class=\"dialog-backdrop\" data-close-tunnel-diagnostics=\"1\"></div><div class=\"dialog-card\" "
                      "role=\"dialog\" aria-modal=\"true\" aria-labelledby=\"tunnelDiagTitle\" tabindex=\"-1\">\n";
    out += "<div class=\"dialog-header\"><div><h3 id=\"tunnelDiagTitle\">" + t("پینگ و سرعت تونل", "Tunnel Ping & Speed") +
           "</h3><p class=\"muted\" id=\"tunnelDiagSubtitle\">" +
           t("این پنجره به\u200cصورت زنده ۴ پینگ ICMP و تست سرعت آپلود و دانلود را روی مقصد کاوش داخلی همین تونل "
             "اجرا می\u200cکند.",
             "This modal runs a live 4-packet ICMP probe and upload/download speed test against this tunnel's inner "
             "probe.") +
           "</p></div><button type=\"button\" class=\"ghost\" data-close-tunnel-diagnostics=\"1\">" + t("بستن", "Close") +
           "</button></div>\n";
    out += "<div class=\"tunnel-diag-shell\"><div class=\"dialog-toolbar\"><div class=\"tunnel-diag-toolbar\">"
           "<div class=\"inline-alert inline-alert--soft\">" +
           t("تست سرعت به\u200cمدت ۱۰ ثانیه اجرا می\u200cشود و هر ثانیه به\u200cروزرسانی می\u200cشود. این تست از iperf3 روی "
             "پورت 5201 استفاده می\u200cکند و نود مقابل هم باید سرویس iperf3 داشته باشد.",
             "The speed test runs for 10 seconds with 1-second live updates. It uses iperf3 on port 5201, and the "
             "remote peer also needs an iperf3 service.") +
           "</div><button type=\"button\" id=\"tunnelDiagRun\">" + t("اجرای دوباره تست", "Run Test Again") +
           "</button></div></div>\n<div class=\"analytics-stat-grid tunnel-diag-meta\" id=\"tunnelDiagMeta\"></div>\n"
           "<div class=\"tunnel-speed-grid\">";
    // The gauges appear in table order: upload, download, ping.
    for (const MeterCard& card : kCards) out += meter_card(card, language);
    return out + "</div></div>\n</div></div>\n";
}

// The keys the monitor at the tunnel's other end needs, fetched when the row's button asks.
std::string peer_values_dialog(UiLanguage language) {
    const auto t = [language](std::string_view persian, std::string_view english) {
        return std::string(localized(language, persian, english));
    };
    // Makes one hidden entry with an empty value. The name in `data-peer-value` tells which key
    // belongs in it, so no key is part of the page as rendered; the label goes in unescaped and
    // must be valid HTML.
    const auto entry = [&](std::string_view name, const std::string& label) {
        return "<div class=\"peer-values__entry\" data-peer-value=\"" + std::string(name) + "\" hidden><dt>" + label +
               "</dt><dd><code class=\"code-block peer-values__value\"></code></dd></div>";
    };
    std::string out = "<div id=\"peerValuesModal\" class=\"dialog-shell\" hidden>"
                      "<div class=\"dialog-backdrop\" data-close-peer-values=\"1\"></div><div class=\"dialog-card "
                      "dialog-card--narrow\" role=\"dialog\" aria-modal=\"true\" aria-labelledby=\"peerValuesTitle\" "
                      "tabindex=\"-1\">\n";
    out += "<div class=\"dialog-header\"><div><h3 id=\"peerValuesTitle\">" +
           t("کلیدها برای مانیتور طرف مقابل", "Keys for the Peer's Monitor") +
           "</h3><p class=\"muted\" id=\"peerValuesSubtitle\"></p></div><button type=\"button\" class=\"ghost\" "
           "data-close-peer-values=\"1\">" + t("بستن", "Close") + "</button></div>\n";
    out += "<p class=\"muted\">" +
           t("این مقادیر را در فرم ویرایش مانیتوری که سمت دیگر این تونل است وارد کنید. محرمانه\u200cاند: هر کس آن\u200cها را "
             "داشته باشد می\u200cتواند به تونل بپیوندد.",
             "Enter these in the edit form of the monitor at the other end of this tunnel. They are secrets: whoever "
             "has them can join the tunnel.") +
           "</p>\n<dl class=\"peer-values\">";
    // A tunnel may need only some of these keys, so each entry is hidden on its own rather than
    // the list as a whole.
    out += entry("tunnel_key", t("کلید تونل / IF-ID (همین مقدار در طرف مقابل)", "Tunnel Key / IF-ID (the same on the peer)"));
    out += entry("wireguard_public_key",
                 t("کلید عمومی WireGuard این سرور (\u00abکلید عمومی طرف مقابل در WireGuard\u00bb طرف مقابل)",
                   "This server's WireGuard public key (the peer's \u201cWireGuard Peer Public Key\u201d)"));
    out += entry("wireguard_preshared_key",
                 t("کلید پیش\u200cاشتراکی WireGuard (همین مقدار در طرف مقابل)", "WireGuard Preshared Key (the same on the peer)"));
    // The "no key" note and the error line also start hidden, so the dialog claims neither outcome
    // before the keys have been asked for. The translated start of the error message waits in
    // `data-failed`, escaped because it is an attribute value.
    out += "</dl>\n<p class=\"muted\" id=\"peerValuesNone\" hidden>" +
           t("این مانیتور کلیدی ندارد که طرف مقابل لازم داشته باشد.", "This monitor holds no key the peer needs.") +
           "</p>\n<p class=\"inline-alert inline-alert--danger\" id=\"peerValuesError\" role=\"alert\" data-failed=\"" +
           escape_html(t("خواندن کلیدها انجام نشد:", "The keys could not be read:")) + "\" hidden></p>\n";
    return out + "</div></div>\n";
}

}  // namespace

// Puts the section together in page order: builder card, table, then the three dialogs.
// `builder_markup` has to be ready-made HTML for the form, since it is inserted unchanged.
std::string render_monitors_section(const AdminPageModel& model, UiLanguage language, std::string_view builder_markup) {
    // Ends up in the `return_to` field of every delete form, so that a deletion can lead back to
    // this section in the same language.
    const std::string return_path = section_return_path(AdminSection::Monitors, language);
    // About 1.5 KB a monitor: reserved at once, so the rows never move while they are written.
    constexpr std::size_t kRowBytes = 2048;
    std::string out;
    // Room for the builder, 64 KiB for the fixed parts, and 2048 bytes for each possible row: 1000
    // monitors and no removals reserve 2,048,000 + 65,536 = 2,113,536 bytes plus the builder.
    // Removals are all counted, though some share a monitor's row. Longer content still works; the
    // string then grows and copies itself.
    out.reserve(builder_markup.size() + 64 * 1024 + kRowBytes * (model.checks.size() + model.tunnel_removals.size()));
    out += "<section class=\"page-grid page-grid--admin\">\n";
    out += builder_card(language, builder_markup);
    append_table_card(out, model, language, return_path);
    out += analytics_dialog(language);
    out += diagnostics_dialog(language);
    out += peer_values_dialog(language);
    out += "</section>";
    return out;
}

}  // namespace castellavor
