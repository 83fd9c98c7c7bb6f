#pragma once

#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// The id of the preset whose three colours equal the settings' (ASCII case folded), else "custom".
std::string_view active_theme_preset(std::string_view primary, std::string_view secondary, std::string_view background);

// The preset select with its palette cards.
std::string render_theme_preset_picker(std::string_view primary, std::string_view secondary,
                                       std::string_view background, UiLanguage language);

// The panel-settings body: the access card (credentials, port, addresses, proxy snippet) and the
// appearance card (presets, colours, titles, defaults, contacts, logo and favicon, notes).
std::string render_panel_settings_section(const AdminPageModel& model, UiLanguage language,
                                          std::string_view reverse_proxy_snippet);

}  // namespace castellavor
