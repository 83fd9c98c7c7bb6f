/*
 * Renders the admin table of open ports and sockets, one row per inventory entry, with buttons to
 * start, restart or stop what is behind it. Each row is put together from a names cell, four data
 * cells and an actions cell. The flags on the entry decide which buttons appear, and a protected
 * entry gets a note in their place. The return path is passed down unchanged to every control
 * form.
 */
#include "views/sockets_section.hpp"

#include "views/formatters.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/network_control_markup.hpp"
#include "views/texts.hpp"

namespace castellavor {
namespace {

// Takes the place of the unit name in entries that have no service unit.
std::string_view direct_process_text(UiLanguage language) {
    return localized(language, "فرآیند مستقیم / بدون systemd", "Direct process / no systemd unit");
}

// What Stop asks first: it ends a service or process at once, a remote shell's daemon included.
std::string stop_question(const SocketInventoryEntry& entry, UiLanguage language) {
    // The most telling name wins: service unit, then process name, then the PID. An entry with no
    // unit and the process "worker" is asked about as "worker"; with neither and pid 812 it is
    // "PID 812". The result is plain text, not markup, because a dialog would show tags literally.
    const std::string& unit = entry.service_unit.empty() ? entry.process_name : entry.service_unit;
    const std::string target = isolated_text(unit.empty() ? "PID " + entry.pid : unit);
    const std::string port = std::to_string(entry.port);
    return language == UiLanguage::English
               ? "Stop " + target + " (port " + port + ")? What it serves stops answering at once."
               : target + " (پورت " + port + ") متوقف شود؟ هر چه ارائه می\u200cدهد بی\u200cدرنگ از دسترس خارج می\u200cشود.";
}

// The unit name steps in when the process name is missing, so an entry with only "web.service"
// shows it on both lines. With both missing, the first line is "-" and the second is the direct
// process text. The PID has a line of its own in every case.
std::string names_cell(const SocketInventoryEntry& entry, UiLanguage language) {
    std::string primary = entry.process_name;
    std::string secondary = entry.service_unit;
    if (entry.process_name.empty()) primary = entry.service_unit.empty() ? "-" : entry.service_unit;
    if (secondary.empty()) secondary = std::string(direct_process_text(language));
    std::string out = "<td><div class=\"table-primary\">" + isolated_html(primary) +
                      "</div><div class=\"table-secondary\">" + isolated_html(secondary) +
                      "</div><div class=\"table-secondary\">PID " + escape_html(entry.pid.empty() ? "-" : entry.pid) +
                      "</div>";
    if (entry.is_protected)
        out += "<div class=\"socket-badge-row\"><span class=\"pill socket-guard-pill\">Vantorel</span><span class=\"pill "
               "pill--soft\">" +
               std::string(localized(language, "محافظت\u200cشده", "Protected")) + "</span></div>";
    return out + "</td>";
}

// Protection is tested before the can_start, can_restart and can_stop flags, so a protected entry
// gets no buttons even if those flags are set. This decides only what is shown.
std::string actions_cell(const SocketInventoryEntry& entry, UiLanguage language, std::string_view return_path) {
    std::string out = "<td class=\"actions-cell actions-cell--wide\">";
    if (entry.is_protected)
        return out + "<div class=\"socket-actions-note\">" +
               std::string(localized(language,
                                     "Vantorel برای جلوگیری از قطع شدن پنل از این بخش قابل توقف، شروع یا راه\u200cاندازی دوباره نیست.",
                                     "Vantorel is protected here so the panel is not accidentally stopped or restarted.")) +
               "</div></td>";
    // The forms are gathered separately so that an empty string afterwards means no action is
    // allowed, and the row can say so.
    std::string forms;
    if (entry.can_start)
        forms += render_socket_control_form("start", localized(language, "شروع", "Start"), "", entry, return_path);
    if (entry.can_restart)
        forms += render_socket_control_form("restart", localized(language, "ری\u200cاستارت", "Restart"), "ghost", entry,
                                            return_path);
    // Stop is the only action that passes a question along, as it is the one that takes a service
    // away without bringing it back.
    if (entry.can_stop)
        forms += render_socket_control_form("stop", localized(language, "توقف", "Stop"), "ghost ghost--danger", entry,
                                            return_path, stop_question(entry, language));
    if (forms.empty())
        return out + "<div class=\"socket-actions-note\">" +
               std::string(localized(language, "برای این ردیف فقط مشاهده در دسترس است.", "This row is view-only right now.")) +
               "</div></td>";
    return out + "<div class=\"socket-action-bar\">" + forms + "</div></td>";
}

// Adds up to six cells, in the order of the header keys in render_sockets_section. The protected
// class is added to the base class, so common row styles still apply.
std::string socket_row(const SocketInventoryEntry& entry, UiLanguage language, std::string_view return_path) {
    std::string out = std::string("<tr class=\"") + (entry.is_protected ? "socket-row socket-row--protected" : "socket-row") +
                      "\">" + names_cell(entry, language);
    out += data_cell(entry.protocol) + data_cell(entry.state) + address_cell(entry.local_address) +
           address_cell(entry.peer_address);
    return out + actions_cell(entry, language, return_path) + "</tr>\n";
}

}  // namespace

std::string render_sockets_section(const AdminPageModel& model, UiLanguage language, std::string_view return_path) {
    std::string out = "<section class=\"page-grid page-grid--admin\">\n<div class=\"card section-card fade-up\">\n";
    out += render_section_header(localized(language, "پورت/سوکت\u200cها", "Ports / Sockets"), "", "");
    out += "<div class=\"table-shell\"><table class=\"socket-table\"><thead><tr>";
    // These six keys set the column order for socket_row, and their number is repeated in the
    // colspan of the empty row. A new column has to be added in all three places.
    for (std::string_view key : {"process", "protocol", "state", "local", "remote", "actions"})
        out += "<th>" + std::string(ui_text(language, key)) + "</th>";
    out += "</tr></thead><tbody>\n";
    for (const SocketInventoryEntry& entry : model.socket_inventory) out += socket_row(entry, language, return_path);
    // An empty inventory still produces a complete table, with one full-width row that explains
    // why nothing is listed.
    if (model.socket_inventory.empty())
        out += "<tr><td class=\"empty-cell\" colspan=\"6\">" +
               std::string(localized(language, "فعلاً سوکتی برای نمایش پیدا نشد.", "No socket entry is available right now.")) +
               "</td></tr>\n";
    out += "</tbody></table></div>\n</div>\n</section>";
    return out;
}

}  // namespace castellavor
