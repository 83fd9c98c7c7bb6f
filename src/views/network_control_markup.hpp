#pragma once

#include "model/ui_language.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// Markup pieces shared by the network-control pages. Texts passed as `label`/`text` are fixed
// texts of the views; data goes in escaped by the caller.

// A div holding a label and the field's markup; `attributes` are added to the div as they are.
// A table cell holding a data text, isolated for pages of the other direction.
std::string data_cell(std::string_view text);

// A rule's last status or error, the node's words in `language`: a column that keeps whole words.
std::string status_cell(std::string_view text, UiLanguage language);

// The same for an address or host name, which breaks only between its groups.
std::string address_cell(std::string_view text);

std::string control_field(std::string_view label, std::string_view field, std::string_view attributes = {});

// A select whose options are (value, text) pairs; `selected` names the option marked selected.
struct SelectOption {
    std::string value;
    std::string text;
};
std::string control_select(std::string_view name, const std::vector<SelectOption>& options,
                           std::string_view selected = {}, std::string_view attributes = {});

// A select whose values are also its texts, the words among them ("any", "input") in `language`.
std::string plain_select(std::string_view name, const std::vector<std::string_view>& values, UiLanguage language);

// The hidden return field every form of a page carries.
std::string return_field(std::string_view return_path);

// A table inside "table-shell": header cells, then the rows' markup or one empty row spanning them.
std::string control_table(const std::vector<std::string_view>& headers, const std::string& rows,
                          std::string_view empty_text);

// A row's actions cell: a post form with the return field, one hidden id and the danger button.
std::string delete_cell(std::string_view action, std::string_view return_path, std::string_view id_name,
                        std::string_view id_value, std::string_view button_text, std::string_view form_class);

// A post form of class "inline-form" with only the return field and one submit button.
std::string inline_action_form(std::string_view action, std::string_view return_path, std::string_view button_text);

}  // namespace castellavor
