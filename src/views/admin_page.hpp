#pragma once

#include "model/admin_section.hpp"
#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace castellavor {

// A partial outcome (some targets failed, some rows left out) is a warning: neither green nor red.
enum class NoticeKind { Success, Warning, Error };

// The outcome shown above a section: a success in the success box, a partial outcome in the
// warning box, a failure in the error box.
// `text` is plain (escaped by the view); a program's own error text sits in `detail`, shown
// after the localized `text` in its own direction.
struct AdminNotice {
    NoticeKind kind = NoticeKind::Success;
    std::string text;
    std::string detail;
    // The form field the notice is about (a control's name), or empty. Its `text` then holds "{}"
    // where the field's visible label goes; the page fills it in and shows the notice beside the
    // field (with_field_label).
    std::string field = {};
    // Form fields the notice names (controls' names), in groups: the page puts each group's visible
    // labels, quoted and listed, in place of the next "{}" of `text`.
    std::vector<std::vector<std::string>> fields_named = {};
    // Whether `detail` is the node's own words (an engine's error, already in the page's
    // language) rather than a value or a text from elsewhere.
    bool detail_is_node_text = false;
};

// The notice with the label in place of the "{}" of its text.
AdminNotice with_field_label(AdminNotice notice, std::string_view label);

// A notice in its box: the error box with role="alert" for a failure (taking the focus when asked,
// as inside a refilled form), the warning box with role="alert" for a partial outcome, the success
// box otherwise. A notice about a field carries its name (data-notice-field), for the page script
// to move it beside the field, and names it by that name unless a label was filled in.
std::string render_notice_box(const AdminNotice& notice, bool takes_focus = false);

// The page path of a section ("/admin/", "/admin/monitors", ...).
std::string_view admin_section_path(AdminSection section);

// The section's path with "?lang=" and the language code: the `return_to` of its forms.
std::string section_return_path(AdminSection section, UiLanguage language);

// The navigation label of a section.
std::string_view admin_section_label(AdminSection section, UiLanguage language);

// The whole admin document: sidebar (brand, release bar, navigation, language links) and the
// main column with the notice, the configuration warnings and the section's body. The notice
// is plain text (escaped here); the snippet is shown by the panel-settings section only.
std::string render_admin_page(const AdminPageModel& model, UiLanguage language, const std::optional<AdminNotice>& notice,
                              std::string_view reverse_proxy_snippet, AdminSection section);

}  // namespace castellavor
