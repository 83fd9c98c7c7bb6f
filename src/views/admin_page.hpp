#pragma once

#include "model/admin_section.hpp"
#include "model/ui_language.hpp"
#include "server/admin_page_model.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The page path of a section ("/admin/", "/admin/monitors", ...).
std::string_view admin_section_path(AdminSection section);

// The section's path with "?lang=" and the language code: the `return_to` of its forms.
std::string section_return_path(AdminSection section, UiLanguage language);

// The navigation label of a section.
std::string_view admin_section_label(AdminSection section, UiLanguage language);

// The whole admin document: sidebar (brand, release bar, navigation, language links) and the
// main column with the notice, the configuration warnings and the section's body. The notice
// is plain text (escaped here); the snippet is shown by the panel-settings section only.
std::string render_admin_page(const AdminPageModel& model, UiLanguage language, const std::optional<std::string>& notice,
                              std::string_view reverse_proxy_snippet, AdminSection section);

}  // namespace castellavor
