/*
 * Builds HTML fragments as strings: table cells, labelled form controls, selects, whole tables and
 * small post forms. The pieces nest by plain concatenation: a select or input goes into
 * control_field, cells are joined into rows by the caller, and control_table puts the header and
 * shell around those rows. No state is kept between calls. Markup passed as an argument is
 * inserted as it stands, while option values, option texts and hidden field values are escaped
 * here, so those must arrive unescaped.
 */
#include "views/network_control_markup.hpp"

#include "views/html.hpp"
#include "views/localized.hpp"
#include "views/node_sentences.hpp"

namespace castellavor {

std::string data_cell(std::string_view text) { return "<td>" + isolated_html(text) + "</td>"; }

std::string status_cell(std::string_view text, UiLanguage language) {
    return "<td class=\"status-cell\">" + node_text_html(text, language) + "</td>";
}

std::string address_cell(std::string_view text) { return "<td class=\"address-cell\">" + isolated_address_html(text) + "</td>"; }

std::string control_field(std::string_view label, std::string_view field, std::string_view attributes) {
    std::string out = "<div";
    if (!attributes.empty()) out += " " + std::string(attributes);
    return out + ">" + labelled_control(label, field) + "</div>";
}

// An empty `selected` marks no option, and a browser then shows the first one, so the order of
// `options` decides the default. Values are compared exactly and before escaping: with the values
// "1" and "0" and `selected` "0", the second option is marked.
std::string control_select(std::string_view name, const std::vector<SelectOption>& options, std::string_view selected,
                           std::string_view attributes) {
    std::string out = "<select name=\"" + std::string(name) + "\"";
    if (!attributes.empty()) out += " " + std::string(attributes);
    out += ">";
    for (const SelectOption& option : options) {
        out += "<option value=\"" + escape_html(option.value) + "\"";
        if (!selected.empty() && option.value == selected) out += " selected";
        out += ">" + escape_html(option.text) + "</option>";
    }
    return out + "</select>";
}

namespace {

// The words among the values; family and protocol names read the same in both languages.
std::string_view value_text(std::string_view value, UiLanguage language) {
    // These words must match the values given to plain_select letter for letter; a value without a
    // line here, such as "tcp", is returned unchanged.
    if (value == "any") return localized(language, "هر کدام", "any");
    if (value == "all") return localized(language, "همه", "all");
    if (value == "input") return localized(language, "ورودی", "input");
    if (value == "output") return localized(language, "خروجی", "output");
    return value;
}

}  // namespace

std::string plain_select(std::string_view name, const std::vector<std::string_view>& values, UiLanguage language) {
    std::vector<SelectOption> options;
    // The value stays untranslated and the text alone follows the language, so a Persian page
    // still posts "any" or "input".
    for (std::string_view value : values) options.push_back({std::string(value), std::string(value_text(value, language))});
    return control_select(name, options);
}

std::string return_field(std::string_view return_path) {
    return "<input type=\"hidden\" name=\"return_to\" value=\"" + escape_html(return_path) + "\">";
}

std::string control_table(const std::vector<std::string_view>& headers, const std::string& rows,
                          std::string_view empty_text) {
    std::string out = "<div class=\"table-shell table-shell--fit\"><table><thead><tr>";
    for (std::string_view header : headers) out += "<th>" + std::string(header) + "</th>";
    out += "</tr></thead><tbody>";
    // Rows arrive as finished markup, so an empty string means there is nothing to list. The
    // message cell then spans the header: ten headers give a colspan of 10.
    if (rows.empty())
        out += "<tr><td colspan=\"" + std::to_string(headers.size()) + "\" class=\"empty-cell\">" +
               std::string(empty_text) + "</td></tr>";
    else
        out += rows;
    return out + "</tbody></table></div>";
}

std::string delete_cell(std::string_view action, std::string_view return_path, std::string_view id_name,
                        std::string_view id_value, std::string_view button_text, std::string_view form_class) {
    std::string form = "<form method=\"post\" action=\"" + std::string(action) + "\"";
    if (!form_class.empty()) form += " class=\"" + std::string(form_class) + "\"";
    // The caller picks the hidden field's name, which lets one helper serve forms that post
    // "watcher_id" and forms that post "rule_id".
    form += ">" + return_field(return_path) + "<input type=\"hidden\" name=\"" + std::string(id_name) +
            "\" value=\"" + escape_html(id_value) + "\"><button type=\"submit\" class=\"ghost ghost--danger\">" +
            std::string(button_text) + "</button></form>";
    // The forwarding and watcher tables wrap the form; the source-IP table gives the form its class.
    if (form_class.empty()) form = "<div class=\"actions-wrap\">" + form + "</div>";
    return "<td class=\"actions-cell\">" + form + "</td>";
}

std::string inline_action_form(std::string_view action, std::string_view return_path, std::string_view button_text) {
    return "<form method=\"post\" action=\"" + std::string(action) + "\" class=\"inline-form\">" +
           return_field(return_path) + "<button type=\"submit\">" + std::string(button_text) + "</button></form>";
}

}  // namespace castellavor
