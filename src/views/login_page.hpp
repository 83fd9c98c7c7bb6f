#pragma once

#include "model/page_branding.hpp"
#include "model/ui_language.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The administrator sign-in page; an error is shown in a box above the form.
std::string render_login_page(const PageBranding& branding, UiLanguage language,
                              std::optional<std::string_view> error);

}  // namespace castellavor
