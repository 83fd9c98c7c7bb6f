#pragma once

#include "model/ui_language.hpp"
#include "server/http_message.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace castellavor {

// A flash code that a form handler sends and the page turns into a notice in its language.
struct FlashNotice {
    std::string_view code;
    std::string_view english;
    std::string_view persian;
};

// The whole table of flash codes. A handler with a new outcome adds its row here.
std::span<const FlashNotice> flash_notice_table();

// The notice of a page: none for no or an empty flash; the localized text of a code (matched
// byte for byte); any other flash text unchanged (the view escapes it).
std::optional<std::string> admin_notice_for_flash(const std::optional<std::string>& flash, UiLanguage language);

// The end of every admin form post: 302 back to the form's `return_to` (trimmed) when it lies
// under "/admin" and holds no control character, else to `default_path`, with "flash=" and the
// form-encoded flash text appended.
HttpResponse redirect_with_flash(const TextMap& form, std::string_view default_path, std::string_view flash);

}  // namespace castellavor
