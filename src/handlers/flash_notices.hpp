#pragma once

#include "model/ui_language.hpp"
#include "http/http_message.hpp"
#include "util/result.hpp"
#include "views/admin_page.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace castellavor {

// A flash code that a form handler sends and the page turns into a notice in its language.
struct FlashNotice {
    std::string_view code;
    NoticeKind kind;
    std::string_view english;
    std::string_view persian;
    // A "code:" notice whose argument is a form field: the page names it by the field's visible
    // label and shows the notice beside it (AdminNotice::field).
    bool names_field = false;
};

// The longest flash text, in code points, that goes into a redirect or onto a page: a program's
// error can be many kilobytes, which would overrun the request-line limit of the next GET.
inline constexpr std::size_t kFlashTextLimit = 300;

// The query parameter that marks a flash text that is no code as a success ("success"); any
// other text is a failure.
inline constexpr std::string_view kFlashKindParameter = "flash_kind";

// The whole table of flash codes. A handler with a new outcome adds its row here.
std::span<const FlashNotice> flash_notice_table();

// The notice of a page: none for no or an empty flash; the localized text and kind of a code
// (matched byte for byte); any other flash text is a failure shown after a localized "failed"
// (a success only when `flash_kind` is "success"), cut to kFlashTextLimit.
std::optional<AdminNotice> admin_notice_for_flash(const std::optional<std::string>& flash,
                                                  std::string_view flash_kind, UiLanguage language);

// The end of every admin form post: 302 back to the form's `return_to` (trimmed) when it lies
// under "/admin" and holds no control character, else to `default_path`, with "flash=" and the
// form-encoded flash text (cut to kFlashTextLimit) appended. A flash text that is no code is a
// failure unless `kind` says success, which the address then carries as "flash_kind=success".
HttpResponse redirect_with_flash(const TextMap& form, std::string_view default_path, std::string_view flash,
                                 NoticeKind kind = NoticeKind::Error);

// The redirect for an outcome: its text as a success, or its error as a failure.
HttpResponse redirect_with_outcome(const TextMap& form, std::string_view default_path, const Result<std::string>& outcome);

}  // namespace castellavor
