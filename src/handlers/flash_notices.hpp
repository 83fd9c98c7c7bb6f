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

// What the argument of a "code:argument" flash is.
enum class FlashArgument {
    Text,        // shown as it came (a value, or a program's own error text)
    FieldNames,  // comma-separated keys of the page's labels, shown as those labels in the page's language;
                 // groups of them separated by ';' fill the text's "{}" in turn
    FormField,   // one form control's name: the page names it by the field's visible label and shows the
                 // notice beside it (AdminNotice::field)
    FormFields,  // comma-separated form control names: the page names them by the fields' visible labels;
                 // groups of them separated by ';' fill the text's "{}" in turn
                 // (AdminNotice::fields_named)
};

// A flash code that a form handler sends and the page turns into a notice in its language. A
// code ending in ':' takes an argument after it, which replaces the "{}" of its texts.
struct FlashNotice {
    std::string_view code;
    NoticeKind kind;
    std::string_view english;
    std::string_view persian;
    // The node's own English wording of the outcome, when a check or an engine words it rather
    // than the handler: a redirect with that text carries this code instead. '*' stands for any
    // text, "{}" for the part that becomes the code's argument.
    std::string_view from_text = {};
    FlashArgument argument = FlashArgument::Text;
};

// The longest flash text, in code points, that goes into a redirect or onto a page: a program's
// error can be many kilobytes, which would overrun the request-line limit of the next GET.
inline constexpr std::size_t kFlashTextLimit = 300;

// The whole table of flash codes. A handler with a new outcome adds its row here.
std::span<const FlashNotice> flash_notice_table();

// The flash a redirect carries for `text`: a code as it is; the node's own wording of an
// outcome (a row's `from_text`) as that row's code, with its argument; anything else unchanged,
// which the page shows as a failure.
std::string flash_code_for(std::string_view text);

// The notice of a page: none for no or an empty flash; the localized text and kind of a code
// (matched byte for byte, or by its prefix for a code that takes an argument); any other flash
// text is a failure shown after a localized "failed", cut to kFlashTextLimit. A text from the
// address is never shown as a success.
// A delete of a row gone since its page was drawn: nothing is deleted.
inline constexpr std::string_view kDeleteGone = "delete_gone";

// The refusal of a delete of the row `id` of `table` (kDeleteGone when no such row is stored, or
// the look-up's failure); nothing while the row is there.
std::optional<std::string> gone_row_refusal(const std::string& database_path, std::string_view table, std::int64_t id);

std::optional<AdminNotice> admin_notice_for_flash(const std::optional<std::string>& flash, UiLanguage language);

// The end of every admin form post: 302 back to the form's `return_to` (trimmed) when it lies
// under "/admin" and holds no control character, else to `default_path`, with "flash=" and the
// form-encoded flash_code_for(`flash`) (cut to kFlashTextLimit) appended.
HttpResponse redirect_with_flash(const TextMap& form, std::string_view default_path, std::string_view flash);

}  // namespace castellavor
