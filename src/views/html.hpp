#pragma once

#include "util/html_escape.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// A data text (a label, a message, an address, a contact, a folder name) in markup: escaped and
// wrapped in <bdi>, so its own direction holds inside a page of the other one ("(os error 111)"
// and "@handle" stay as written on a right-to-left page).
std::string isolated_html(std::string_view text);

// The same for text that is not markup (attribute values a script shows as text): wrapped in
// U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE, not escaped.
std::string isolated_text(std::string_view text);

// An address, host name or endpoint as `isolated_html` gives it, that a narrow column may wrap
// only after its separators ("." ":" "/" "-"), never inside a group of digits or letters.
std::string isolated_address_html(std::string_view text);

}  // namespace castellavor

namespace castellavor {

// A visible label and its control, the label's text also being the accessible name of every form
// control in `control` that has none yet (aria-label): rows of repeated forms need no unique ids.
std::string labelled_control(std::string_view label_markup, std::string_view control);

// `control` with `label_markup`'s text as the aria-label of each of its inputs, selects and
// textareas that carries none (hidden inputs excepted).
std::string with_accessible_name(std::string_view control, std::string_view label_markup);

}  // namespace castellavor
