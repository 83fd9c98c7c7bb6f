/*
 * Renders the network controls page body from the admin model: traffic watchers in one column,
 * speed limits and the per-port TCP connection limit in the other. Control runs from the section
 * function to a panel for each column, and from there to functions that build a form or the rows
 * of a table. The model is read and never changed; each change is a form posting to its own admin
 * path. The return path is worked out once and handed down so that every form carries the same
 * one. The entry forms also pass through refill_typed_form together with the model's typed form.
 */
#include "views/network_controls_section.hpp"

#include "model/admin_section.hpp"
#include "util/decimal_text.hpp"
#include "views/admin_page.hpp"
#include "views/form_refill.hpp"
#include "views/formatters.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/metric_cards.hpp"
#include "views/network_control_markup.hpp"
#include "views/node_sentences.hpp"
#include "views/texts.hpp"


namespace castellavor {
namespace {

// `extra` follows the bounds directly, so it has to begin with a space. Passing it replaces the
// default: a caller that gives " value=\"443\"" gets an input without "required". The bounds are
// checks made by the browser.
std::string number_input(std::string_view name, std::string_view bounds, std::string_view extra = " required") {
    return "<input type=\"number\" name=\"" + std::string(name) + "\" " + std::string(bounds) + std::string(extra) +
           ">";
}


// The field names are what the save path receives, so renaming one changes the posted data. No
// select is given a chosen value, so a blank form starts at the first entry of each list: ipv4,
// input and tcp.
std::string watcher_form(const AdminPageModel& model, UiLanguage language, std::string_view back) {
    std::string grid = "<div class=\"form-grid\">";
    grid += control_field(ui_text(language, "label"), "<input type=\"text\" name=\"label\" required>");
    grid += control_field(ui_text(language, "family"), plain_select("family", {"ipv4", "ipv6", "any"}, language));
    grid += control_field(ui_text(language, "direction"), plain_select("direction", {"input", "output"}, language));
    grid += control_field(ui_text(language, "protocol"), plain_select("protocol", {"tcp", "udp", "any"}, language));
    // This is the one text field here without "required": the form can be sent with the source
    // left blank, and watcher_rows shows an empty source as "*".
    grid += control_field(ui_text(language, "source_ip"),
                          "<input type=\"text\" name=\"source_ip\" placeholder=\"" + std::string(localized(language, "198.51.100.10 یا *", "198.51.100.10 or *")) + "\">");
    grid += control_field(ui_text(language, "port"), number_input("target_port", "min=\"1\" max=\"65535\""));
    grid += "</div>";
    // The refill step gets the complete form as its input, so every field has to be in the markup
    // before this call.
    return refill_typed_form("<form method=\"post\" action=\"/admin/traffic-watchers/save\" class=\"stack-form\">" +
                                 return_field(back) + grid + "<button type=\"submit\">" +
                                 std::string(ui_text(language, "add_watcher")) + "</button></form>",
                             model.typed_form);
}

// Returns the rows joined together, or an empty string for an empty list, which makes
// control_table show its message. The ten cells of a row stand in the same order as the ten
// headers in watchers_panel; a column added or moved in one place needs the same change in the
// other.
std::string watcher_rows(const std::vector<TrafficWatcher>& watchers, UiLanguage language, std::string_view back) {
    std::string rows;
    for (const TrafficWatcher& watcher : watchers) {
        // An empty source is shown as "*", the same sign the form's placeholder offers.
        rows += "<tr>" + data_cell(watcher.label) + data_cell(watcher.family) + data_cell(watcher.direction) +
                data_cell(watcher.protocol) + address_cell(watcher.source_ip.empty() ? "*" : watcher.source_ip) +
                data_cell(std::to_string(watcher.target_port)) + data_cell(format_byte_size_decimal(watcher.total_bytes)) +
                data_cell(format_bit_rate(watcher.current_bps)) + status_cell(watcher.last_status, language) +
                delete_cell("/admin/traffic-watchers/delete", back, "watcher_id", std::to_string(watcher.id),
                            ui_text(language, "delete"), "") +
                "</tr>";
    }
    return rows;
}

std::string watchers_panel(const AdminPageModel& model, UiLanguage language, std::string_view back) {
    const auto t = [language](std::string_view key) { return ui_text(language, key); };
    return "<div class=\"subpanel stack-form\"><h3>" + std::string(t("traffic_watchers")) + "</h3><p class=\"muted\">" +
           std::string(localized(language, "برای هر پورت یا IP مهم، ترافیک و سرعت زنده را نگه\u200cداری کنید.",
                                 "Track total traffic and current speed for the ports and source IPs you care about.")) +
           "</p>" + watcher_form(model, language, back) +
           control_table({t("label"), t("family"), t("direction"), t("protocol"), t("source_ip"), t("port"),
                          t("traffic"), t("speed"), t("status"), t("actions")},
                         watcher_rows(model.traffic_watchers, language, back),
                         localized(language, "هنوز ردیاب ترافیکی اضافه نشده است.",
                                   "No traffic watcher has been added yet.")) +
           "</div>";
}

// Protocol offers tcp and udp without the "any" of the watcher form, and the rate has a lower
// bound of 1 but no upper one.
std::string speed_limit_form(const AdminPageModel& model, UiLanguage language, std::string_view back) {
    std::string grid = "<div class=\"form-grid\">";
    grid += control_field(ui_text(language, "interface"),
                          "<input type=\"text\" name=\"interface_name\" placeholder=\"eth0\" required>");
    grid += control_field(ui_text(language, "protocol"), plain_select("protocol", {"tcp", "udp"}, language));
    grid += control_field(ui_text(language, "port"), number_input("port", "min=\"1\" max=\"65535\""));
    grid += control_field(ui_text(language, "rate"), number_input("rate_value", "min=\"1\""));
    // The posted value is the lowercase word and the text is for reading. With no option marked,
    // mbps is the default because it comes first.
    grid += control_field(ui_text(language, "rate_unit"),
                          control_select("rate_unit", {{"mbps", "Mbps"}, {"kbps", "Kbps"}, {"gbps", "Gbps"}}));
    grid += "</div>";
    return refill_typed_form("<form method=\"post\" action=\"/admin/speed-limits/save\" class=\"stack-form\">" +
                                 return_field(back) + grid + "<button type=\"submit\">" +
                                 std::string(ui_text(language, "add_speed_limit")) + "</button></form>",
                             model.typed_form);
}

// The seven cells follow the order of the seven headers in limits_panel, and an empty list again
// gives an empty string.
std::string speed_limit_rows(const std::vector<SpeedLimitRule>& rules, UiLanguage language, std::string_view back) {
    std::string rows;
    for (const SpeedLimitRule& rule : rules) {
        // The stored unit is printed as it is, without conversion: a value of 50 with the unit
        // "mbps" reads "50 mbps".
        const std::string rate = std::to_string(rule.rate_value) + " " + rule.rate_unit;
        rows += "<tr>" + data_cell(rule.interface_name) + data_cell(rule.protocol) + data_cell(std::to_string(rule.port)) +
                data_cell(rate) + "<td>" +
                std::string(rule.applied ? localized(language, "بله", "Yes") : localized(language, "خیر", "No")) +
                "</td>" + status_cell(rule.last_status, language) +
                delete_cell("/admin/speed-limits/delete", back, "rule_id", std::to_string(rule.id),
                            ui_text(language, "delete"), "") +
                "</tr>";
    }
    return rows;
}

// Unlike the two forms above, this one edits a single stored limit, so its controls start with the
// current values and there is no table or delete button.
std::string tcp_limit_form(const AdminPageModel& model, UiLanguage language, std::string_view back) {
    const TcpConnLimit& limit = model.tcp_conn_limit;
    const std::vector<SelectOption> choices = {{"1", std::string(localized(language, "بله", "Yes"))},
                                               {"0", std::string(localized(language, "خیر", "No"))}};
    std::string grid = "<div class=\"form-grid\">";
    // "0" is not an empty string, so control_select still marks the second option when the limit
    // is off.
    grid += control_field(ui_text(language, "enabled"), control_select("enabled", choices, limit.enabled ? "1" : "0"));
    grid += control_field(ui_text(language, "port"),
                          number_input("target_port", "min=\"1\" max=\"65535\"",
                                       " value=\"" + std::to_string(limit.target_port) + "\""));
    grid += control_field(ui_text(language, "limit_per_ip"),
                          number_input("limit_per_ip", "min=\"1\"",
                                       " value=\"" + std::to_string(limit.limit_per_ip) + "\""));
    grid += "</div>";
    // These names and values repeat the ones the three controls above were filled with. A field
    // added to the grid or drawn from another value needs its entry here kept in step.
    const std::string drawn = drawn_values_input({{"enabled", limit.enabled ? "1" : "0"},
                                                  {"target_port", std::to_string(limit.target_port)},
                                                  {"limit_per_ip", std::to_string(limit.limit_per_ip)}});
    return refill_typed_form("<form method=\"post\" action=\"/admin/controls/tcp-limit\" class=\"stack-form\">" +
                                 return_field(back) + drawn + grid + "<button type=\"submit\">" +
                                 std::string(ui_text(language, "apply_tcp_limit")) + "</button></form>",
                             model.typed_form);
}

// The outcome of the last apply in the page's language; a failure keeps the program's own words.
std::string tcp_limit_status(const TcpConnLimit& limit, UiLanguage language) {
    // The result is inserted into the page as markup. The fixed texts and numbers below need no
    // escaping, and the status itself passes through node_text_html.
    const std::string& status = limit.last_status;
    // The status is recognised by its exact wording here and on the next line, and by its opening
    // words after that. If the wording stored in last_status changes, the text falls through to
    // the failure line at the end.
    if (status == "not_applied") return std::string(localized(language, "هنوز اعمال نشده است", "Not applied yet"));
    if (status == "tcp conn limit chain cleared") return std::string(localized(language, "خاموش", "Off"));
    if (status.starts_with("applied tcp conn limit of ")) {
        // The numbers come from the limit's own fields and are not parsed from the status: a limit
        // of 20 on port 443 reads "In force: at most 20 connections from each IP to port 443".
        const std::string count = std::to_string(limit.limit_per_ip);
        const std::string port = std::to_string(limit.target_port);
        return language == UiLanguage::Persian
                   ? "فعال: حداکثر " + count + " اتصال از هر IP به پورت " + port
                   : "In force: at most " + count + " connections from each IP to port " + port;
    }
    // Whatever matched none of the known wordings ends here, an empty status included.
    return std::string(localized(language, "انجام نشد:", "Failed:")) + " " + node_text_html(status, language);
}

// Two blocks share one subpanel: the speed limit form, table and apply button, then the TCP limit
// below a divider. The div opened first is closed by the last piece appended, so new content
// belongs between them.
std::string limits_panel(const AdminPageModel& model, UiLanguage language, std::string_view back) {
    const auto t = [language](std::string_view key) { return ui_text(language, key); };
    std::string out = "<div class=\"subpanel stack-form\"><h3>" + std::string(t("speed_limits")) +
                      "</h3><p class=\"muted\">" +
                      std::string(localized(language,
                                            "این محدودیت برای همان پورت روی همان اینترفیس اعمال می\u200cشود، نه برای کل "
                                            "اینترنت سرور.",
                                            "This shaping rule targets the selected port on the selected interface "
                                            "instead of capping all server traffic.")) +
                      "</p>" + speed_limit_form(model, language, back);
    out += control_table({t("interface"), t("protocol"), t("port"), t("rate"), t("applied"), t("status"), t("actions")},
                         speed_limit_rows(model.speed_limits, language, back),
                         localized(language, "هنوز محدودیت سرعتی تعریف نشده است.",
                                   "No speed limit rule has been created yet."));
    // Applying has its own form and path, separate from the form that saves a rule and the ones
    // that delete it.
    out += inline_action_form("/admin/controls/apply-speed-limits", back,
                              localized(language, "اعمال محدودیت\u200cهای سرعت", "Apply Speed Limits"));
    out += "<div class=\"section-divider\"></div><h3>" + std::string(t("tcp_conn_limit")) + "</h3><p class=\"muted\">" +
           std::string(localized(language,
                                 "این محدودیت اکنون به\u200cصورت per-port اعمال می\u200cشود تا فقط همان ورودی یا سرویس "
                                 "مشخص در برابر هجوم اتصال محافظت شود.",
                                 "This TCP guard is now per-port, so you can protect a single inbound or service "
                                 "instead of affecting every TCP listener.")) +
           "</p>" + tcp_limit_form(model, language, back);
    out += "<p class=\"muted\">" + std::string(t("tcp_limit_status")) + ": " +
           tcp_limit_status(model.tcp_conn_limit, language) + "</p></div>";
    return out;
}

}  // namespace

std::string render_network_controls_section(const AdminPageModel& model, UiLanguage language) {
    // The panels take this text as a view, so it is kept in a local that lasts until the whole
    // page string is built.
    const std::string back = section_return_path(AdminSection::NetworkControls, language);
    return "<section class=\"page-grid page-grid--admin\"><div class=\"card section-card fade-up\">" +
           render_section_header(localized(language, "کنترل شبکه", "Network Controls"),
                                 localized(language,
                                           "در این بخش می\u200cتوانید مصرف ترافیک هر پورت را ببینید، برای یک پورت "
                                           "محدودیت سرعت بگذارید و تعداد اتصال\u200cهای TCP هر IP را برای همان پورت "
                                           "کنترل کنید.",
                                           "Use this page to watch per-port traffic, apply per-port speed limits, and "
                                           "control TCP connection counts per IP on a chosen port."),
                                 "") +
           "<div class=\"split-columns\">" + watchers_panel(model, language, back) +
           limits_panel(model, language, back) + "</div></div></section>";
}

}  // namespace castellavor
