#pragma once

#include "server/page_branding.hpp"
#include "server/ui_language.hpp"

#include <string>
#include <string_view>

namespace castellavor {

enum class PageKind { Public, Admin };

// A complete HTML document around finished body markup. The title is escaped here.
std::string render_document(const PageBranding& branding, UiLanguage language, std::string_view title,
                            std::string_view body_markup, PageKind kind);

}  // namespace castellavor
