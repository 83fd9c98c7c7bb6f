#pragma once

#include "server/page_branding.hpp"
#include "server/ui_language.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// One message in a narrow card on a public-style page; the caller chooses the status.
std::string render_error_page(const PageBranding& branding, UiLanguage language, std::string_view message);

}  // namespace castellavor
