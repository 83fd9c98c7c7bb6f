#pragma once

#include "model/page_branding.hpp"
#include "model/ui_language.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// A public-style page that shows one message (401, 403 and 500 answers).
std::string render_error_page(const PageBranding& branding, UiLanguage language, std::string_view message);

// The answer to an export of a span whose history is still being read in after an upgrade: says
// so with its progress, and asks again every few seconds, so the file downloads from this page
// once it is ready.
std::string render_history_preparing_page(const PageBranding& branding, UiLanguage language, unsigned percent_done);

// The answer after the panel's listen port changed: without a warning it moves the browser to
// `next_url` after 2200 ms; with one it asks for a manual restart and only links the URL.
std::string render_restart_notice_page(const PageBranding& branding, UiLanguage language, std::string_view next_url,
                                       const std::optional<std::string>& warning);

}  // namespace castellavor
