#pragma once

#include "pages/typed_form.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

// `form_markup` (one <form> element) as it is, or, when `typed` was posted to this form's action,
// marked with kRefilledMark and with its controls holding what was typed: text and number inputs take the typed value, a
// textarea its typed text, a select the option of the typed value, and a checkbox or radio is
// checked exactly when its value was posted under its name. The drawn values take the ones the
// form was posted with. Other hidden inputs, password and file inputs, and fields that were not
// posted (other than checkboxes), keep their markup. Values are escaped as every other attribute
// value.
std::string refill_typed_form(std::string_view form_markup, const std::optional<TypedForm>& typed);

// The hidden input that carries the values a form is drawn with (http/drawn_values.hpp), each a
// field name and the value the form shows. A refilled form carries the drawn values it was posted
// with instead, against which its typed values were the operator's changes.
std::string drawn_values_input(const std::vector<std::pair<std::string, std::string>>& values);

// The attribute a refilled form's opening tag carries.
inline constexpr std::string_view kRefilledMark = "data-refilled=\"1\"";

// The visible label of the first control named `field` in `markup` (its accessible name, which
// every labelled field cell gives its controls), as plain text; nothing when no control of that
// name carries one.
std::optional<std::string> form_field_label(std::string_view markup, std::string_view field);

// Puts `markup` right inside the opening tag of the first refilled form in `page_markup`; false,
// and nothing changed, when no form there was refilled (a section that does not refill its form).
bool place_in_refilled_form(std::string& page_markup, std::string_view markup);

}  // namespace castellavor
