/*
 * Builds the bodies of two admin pages, one for source IP rules and one for port forwarding rules,
 * as HTML strings. Each public renderer first works out its return path, then hands that path to
 * the entry form, to the delete form of every stored rule and to the reapply form. The entry form
 * becomes the left panel, the rule table with the reapply button becomes the right one, and
 * section_shell joins the two. Nothing is stored between calls: all data comes from the page
 * model, and the language picks each text.
 */
#include "views/routing_rule_sections.hpp"

#include "model/admin_section.hpp"
#include "util/text.hpp"
#include "views/admin_page.hpp"
#include "views/builder_options.hpp"
#include "views/form_refill.hpp"
#include "views/fragments.hpp"
#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/network_control_markup.hpp"
#include "views/texts.hpp"

namespace castellavor {
namespace {


// "Any interface", then the builder's one choice per interface.
std::string interface_select(std::string_view name, const std::vector<HostAddressEntry>& addresses,
                             UiLanguage language) {
    // The first option has an empty value, so a form left on it posts an empty interface name. The
    // row builders turn a blank interface_name back into "Any", which keeps form and table in
    // agreement.
    return "<select name=\"" + std::string(name) + "\"><option value=\"\">" +
           std::string(localized(language, "همه اینترفیس\u200cها", "Any interface")) + "</option>" +
           build_builder_options(addresses, language) + "</select>";
}

// A two-way choice that posts "1" or "0". Yes stands first, and a browser starts a select on its
// first option when none is marked, so the order decides what an untouched form sends.
std::string yes_no_select(std::string_view name, UiLanguage language) {
    return control_select(name, {{"1", std::string(localized(language, "بله", "Yes"))},
                                 {"0", std::string(localized(language, "خیر", "No"))}});
}

// The name goes into the markup as given, so it must be a fixed field name; the placeholder is
// escaped and its attribute is left out when empty. With `required` the browser holds back an
// empty field, but that is no check on the server's side.
std::string rule_text_input(std::string_view name, std::string_view placeholder, bool required) {
    std::string out = "<input type=\"text\" name=\"" + std::string(name) + "\"";
    if (!placeholder.empty()) out += " placeholder=\"" + escape_html(placeholder) + "\"";
    return out + (required ? " required>" : ">");
}

// The browser limits the number to 0 through 65535. The placeholder is only a hint: a field
// showing "443" that nobody fills in posts empty text, not 443. Both arguments enter the markup as
// given, so they must be fixed texts.
std::string port_input(std::string_view name, std::string_view placeholder) {
    return "<input type=\"number\" name=\"" + std::string(name) + "\" min=\"0\" max=\"65535\" placeholder=\"" +
           std::string(placeholder) + "\">";
}

// Stands in for a stored value that says nothing, so a cell is not left bare. Text that is not
// blank comes back unchanged, without any escaping, and goes on to a cell helper.
std::string blank_as(std::string_view text, std::string_view shown) {
    return is_blank(text) ? std::string(shown) : std::string(text);
}

// `left` and `right` must be complete markup with their own tags closed, because they are inserted
// as they are. The three closing tags at the end match the columns, the card and the section, in
// that order.
std::string section_shell(std::string_view title, std::string_view description, const std::string& left,
                          const std::string& right) {
    return "<section class=\"page-grid page-grid--admin\"><div class=\"card section-card fade-up\">" +
           render_section_header(title, description, "") + "<div class=\"split-columns\">" + left + right +
           "</div></div></section>";
}

// Heading and note are written without escaping, which suits the fixed localized texts passed
// here; a value from a rule or a request would need escaping first. `body` is finished markup.
std::string panel(std::string_view heading, std::string_view note, const std::string& body) {
    return "<div class=\"subpanel stack-form\"><h3>" + std::string(heading) + "</h3><p class=\"muted\">" +
           std::string(note) + "</p>" + body + "</div>";
}

// Collects the labelled fields in one grid, then wraps grid, return field and button in a form.
// The input names all begin with "source_ip_" and are what the save address receives, so renaming
// one here changes the posted data.
std::string source_ip_form(const AdminPageModel& model, UiLanguage language, std::string_view back) {
    const auto t = [language](std::string_view key) { return ui_text(language, key); };
    // One placeholder serves two fields, the destination IP and the return translate IP, since
    // both expect an address of the peer server.
    const std::string_view t_target_ip = localized(language, "IP مقصد", "Target IP");
    std::string grid = "<div class=\"form-grid\">";
    grid += control_field(t("label"), rule_text_input("source_ip_label", "", true));
    // IPv4 is the only family offered for these rules, while the forwarding form also offers IPv6.
    grid += control_field(t("family"), plain_select("source_ip_family", {"ipv4"}, language));
    grid += control_field(t("protocol"),
                          plain_select("source_ip_protocol", {"all", "tcp", "udp", "icmp", "gre", "ipip", "esp"},
                                       language));
    // Zero is a meaningful port here: the hint under the grid explains it as all ports, and
    // source_ip_rows prints a stored 0 as "All".
    grid += control_field(localized(language, "پورت", "Port"), port_input("source_ip_match_port", "0"));
    grid += control_field(t("interface"), interface_select("source_ip_interface", model.public_addresses, language));
    grid += control_field(localized(language, "IP مقصد", "Destination IP"),
                          rule_text_input("source_ip_destination_ip", t_target_ip, true));
    grid += control_field(t("source_ip"),
                          rule_text_input("source_ip_source_ip", localized(language, "ایپی مبدا", "Source IP"), true));
    // The only address in this form that may stay empty. A rule stored without it shows "-" in the
    // table.
    grid += control_field(localized(language, "IP ترجمه برگشت", "Return Translate IP"),
                          rule_text_input("source_ip_translate_ip", t_target_ip, false));
    grid += control_field(t("enabled"), yes_no_select("source_ip_enabled", language));
    grid += "</div><div class=\"field-hint\">" +
            std::string(localized(
                language,
                "اگر پورت را ۰ بگذارید روی همه\u200cی پورت\u200cها اعمال می\u200cشود. برای پروتکل\u200cهای غیر TCP/UDP "
                "فیلد پورت نادیده گرفته می\u200cشود. IP مقصد و IP ترجمه برگشت باید IP واقعی سرور مقابل باشند، نه "
                "IPهای همین سرور.",
                "Port 0 means all ports. For non-TCP/UDP protocols the port field is ignored. Destination IP and Return "
                "Translate IP must be the peer server's real IPs, not this server's own IPs.")) +
            "</div>";
    // The form is first built without earlier input and then passed, together with
    // model.typed_form, to refill_typed_form. That keeps the field helpers free of any knowledge
    // of what was typed before. The return field sits inside the form so that it is posted with
    // the rule.
    return refill_typed_form("<form method=\"post\" action=\"/admin/source-ip/save\" class=\"stack-form\">" +
                                 return_field(back) + grid + "<button type=\"submit\">" +
                                 std::string(localized(language, "افزودن قانون IP مبدأ", "Add Source IP Rule")) +
                                 "</button></form>",
                             model.typed_form);
}

// Makes one table row per rule, in the order of the vector. The ten cells must follow the header
// list in render_source_ip_section, where family comes before protocol; forward_rows has these two
// the other way round. An empty vector gives an empty string.
std::string source_ip_rows(const std::vector<SourceIpRule>& rules, UiLanguage language, std::string_view back) {
    const std::string_view any = localized(language, "همه", "Any");
    std::string rows;
    // Port 0 becomes "All", while 443 is printed as "443". A blank interface reads "Any" because
    // it sets no limit, but a blank translate address reads "-" because there is none. The rule's
    // id travels in the delete form as source_ip_id.
    for (const SourceIpRule& rule : rules)
        rows += "<tr>" + data_cell(rule.label) + data_cell(rule.family) + data_cell(rule.protocol) +
                data_cell(rule.match_port == 0 ? std::string(localized(language, "همه", "All"))
                                          : std::to_string(rule.match_port)) +
                data_cell(blank_as(rule.interface_name, any)) + address_cell(rule.destination_ip) + address_cell(rule.source_ip) +
                address_cell(blank_as(rule.translate_ip, "-")) + status_cell(rule.last_status, language) +
                delete_cell("/admin/source-ip/delete", back, "source_ip_id", std::to_string(rule.id),
                            ui_text(language, "delete"), "inline-form") +
                "</tr>";
    return rows;
}

// Works like source_ip_form, but its fields also carry data attributes that sort them into groups
// by protocol. The names posted here have no prefix.
std::string forward_form(const AdminPageModel& model, UiLanguage language, std::string_view back) {
    const auto t = [language](std::string_view key) { return ui_text(language, key); };
    // Marks the fields that depend on the protocol choice. Label, protocol and enabled do not
    // carry it.
    constexpr std::string_view kShown = "data-forward-fields=\"1\"";
    // Repeats the kShown attribute and adds a second one, so the two port fields belong to both
    // groups and can be picked out apart from the addresses.
    constexpr std::string_view kPorts = "data-forward-fields=\"1\" data-forward-port-fields=\"1\"";
    std::string grid = "<div class=\"form-grid\">";
    grid += control_field(t("label"), rule_text_input("label", "", true));
    // The id gives page code a fixed handle on this select, next to the data attributes on the
    // fields below it. Changing the id or the attributes breaks any script or style that looks for
    // them.
    grid += control_field(t("protocol"), control_select("protocol", {{"tcp", "tcp"}, {"udp", "udp"}, {"icmp", "icmp"}},
                                                        {}, "id=\"forwardProtocolSelect\""));
    grid += control_field(t("family"), plain_select("family", {"ipv4", "ipv6"}, language), kShown);
    grid += control_field(t("interface"), interface_select("interface_name", model.public_addresses, language), kShown);
    // Optional, unlike the target address below: a rule without a source IP is listed with "Any".
    // The addresses shown in the empty inputs are examples and are not posted.
    grid += control_field(t("source_ip"), rule_text_input("source_ip", "198.51.100.10", false), kShown);
    grid += control_field(localized(language, "پورت ورودی", "Listen Port"), port_input("listen_port", "443"), kPorts);
    grid += control_field(localized(language, "IP مقصد", "Target IP"), rule_text_input("target_host", "10.37.47.1", true),
                          kShown);
    // Neither port is marked as required, although TCP and UDP need both. A required port would
    // make the browser refuse an ICMP rule, which has no ports to enter.
    grid += control_field(localized(language, "پورت مقصد", "Target Port"), port_input("target_port", "443"), kPorts);
    grid += control_field(t("enabled"), yes_no_select("enabled", language));
    grid += "</div><div class=\"field-hint\">" +
            std::string(localized(language,
                                  "برای TCP و UDP هر دو پورت لازم\u200cاند. در ICMP فقط IP مقصد استفاده می\u200cشود و "
                                  "پورت\u200cها نادیده گرفته می\u200cشوند.",
                                  "TCP and UDP need both ports. ICMP uses only the target IP and ignores the port "
                                  "fields.")) +
            "</div>";
    // The return field and the grid are joined before refilling, so refill_typed_form gets the
    // whole form, as in source_ip_form.
    return refill_typed_form("<form method=\"post\" action=\"/admin/forward-rules/save\" class=\"stack-form\">" +
                                 return_field(back) + grid + "<button type=\"submit\">" +
                                 std::string(localized(language, "افزودن قانون فوروارد", "Add Forwarding Rule")) +
                                 "</button></form>",
                             model.typed_form);
}

// Makes one row per forwarding rule with ten cells, in the header order of
// render_port_forwarding_section. Adding or moving a column means changing both places, or values
// end up under the wrong heading.
std::string forward_rows(const std::vector<PortForwardRule>& rules, UiLanguage language, std::string_view back) {
    const std::string_view any = localized(language, "همه", "Any");
    std::string rows;
    for (const PortForwardRule& rule : rules) {
        // The comparison ignores ASCII case, so a rule stored as "ICMP" is treated like "icmp".
        // The protocol cell still shows the stored spelling.
        const bool icmp = to_lower_ascii(rule.protocol) == "icmp";
        // An ICMP rule shows "-" in both port columns whatever numbers it holds, since ports mean
        // nothing to it. For a TCP rule with ports 443 and 8443 the cells read "443" and "8443". A
        // zero port is printed as "0" here, without the "All" of the source IP table.
        rows += "<tr>" + data_cell(rule.label) + data_cell(rule.protocol) + data_cell(rule.family) +
                data_cell(blank_as(rule.interface_name, any)) + address_cell(blank_as(rule.source_ip, any)) +
                data_cell(icmp ? "-" : std::to_string(rule.listen_port)) + address_cell(rule.target_host) +
                data_cell(icmp ? "-" : std::to_string(rule.target_port)) + status_cell(rule.last_status, language) +
                delete_cell("/admin/forward-rules/delete", back, "rule_id", std::to_string(rule.id),
                            ui_text(language, "delete"), "") +
                "</tr>";
    }
    return rows;
}

}  // namespace

// Prepares both panels before the shell, with the same `back` in each, so saving, deleting and
// reapplying all carry one return path.
std::string render_source_ip_section(const AdminPageModel& model, UiLanguage language) {
    const auto t = [language](std::string_view key) { return ui_text(language, key); };
    // The path is made from the section and the language, so it has to be rebuilt for each request
    // and not kept as a constant.
    const std::string back = section_return_path(AdminSection::SourceIpRules, language);
    const std::string left = panel(
        localized(language, "قانون جدید", "New Rule"),
        localized(language, "این قوانین برای سرورهای Anycast پیشنهاد می\u200cشوند تا پاسخ از همان IP مشترک برگردد.",
                  "Recommended for anycast setups, so replies leave from the shared address."),
        source_ip_form(model, language, back));
    // The header list fixes the column order that source_ip_rows must match. The text after the
    // rows is for a table without rules. The reapply form is appended after the table within the
    // same panel and carries no rule id, as it concerns the rules as a whole.
    const std::string right = panel(
        localized(language, "قوانین فعال", "Active Rules"),
        localized(language, "این قوانین روی همین سرور اعمال می\u200cشوند.", "These rules are applied on this server."),
        control_table({t("label"), t("family"), t("protocol"), localized(language, "پورت", "Port"), t("interface"),
                       localized(language, "IP مقصد", "Destination IP"), t("source_ip"),
                       localized(language, "IP ترجمه برگشت", "Return Translate IP"), t("status"), t("actions")},
                      source_ip_rows(model.source_ip_rules, language, back),
                      localized(language, "هنوز قانونی برای IP مبدأ ثبت نشده است.",
                                "No source IP rule has been created yet.")) +
            inline_action_form("/admin/source-ip/apply", back,
                               localized(language, "اعمال دوباره\u200cی قوانین", "Reapply Source IP Rules")));
    return section_shell(localized(language, "ایپی مبدا", "Source IP"),
                         localized(language,
                                   "برای حفظ حریم IP اصلی، مسیرهای ورودی و خروجی را با قوانین امن بازنویسی کنید.",
                                   "Protect the main IP by rewriting inbound and outbound paths using secure rules."),
                         left, right);
}

// Follows the same steps as the source IP page, with port_forward_rules as its data and its own
// form, table and addresses.
std::string render_port_forwarding_section(const AdminPageModel& model, UiLanguage language) {
    const auto t = [language](std::string_view key) { return ui_text(language, key); };
    const std::string back = section_return_path(AdminSection::PortForwarding, language);
    const std::string left =
        panel(localized(language, "قانون جدید", "New Rule"),
              localized(language,
                        "اول پروتکل را انتخاب کنید. بعد می\u200cتوانید پورت ورودی، پورت مقصد، اینترفیس ورودی و IP مبدأ "
                        "را محدود کنید.",
                        "Choose the protocol first, then limit the inbound port, destination port, inbound interface, "
                        "and source IP if needed."),
              forward_form(model, language, back));
    // Protocol comes before family here, matching forward_rows. The reapply address lies under
    // "/admin/controls/", while saving and deleting use "/admin/forward-rules/", so the three
    // cannot be derived from one prefix.
    const std::string right = panel(
        localized(language, "قوانین فعال", "Active Rules"),
        localized(language, "این قوانین مستقیم روی همین سرور اعمال می\u200cشوند.",
                  "These rules are applied directly on this server."),
        control_table({t("label"), t("protocol"), t("family"), t("interface"), t("source_ip"),
                       localized(language, "پورت ورودی", "Listen Port"), localized(language, "IP مقصد", "Target IP"),
                       localized(language, "پورت مقصد", "Target Port"), t("status"), t("actions")},
                      forward_rows(model.port_forward_rules, language, back),
                      localized(language, "هنوز قانون فورواردی اضافه نشده است.",
                                "No forwarding rule has been added yet.")) +
            inline_action_form("/admin/controls/apply-forward-rules", back,
                               localized(language, "اعمال دوباره\u200cی قوانین", "Reapply Forwarding Rules")));
    return section_shell(localized(language, "پورت فورواردینگ", "Port Forwarding"),
                         localized(language, "ترافیک TCP، UDP یا ICMP را از این سرور به IP دیگری منتقل کنید",
                                   "Forward TCP, UDP, or ICMP traffic from this server to another IP."),
                         left, right);
}

}  // namespace castellavor
