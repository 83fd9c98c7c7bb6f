#pragma once

#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// The folders page body: the create form, the folder table with an edit and a delete form per
// folder, and the form that assigns every stored monitor to a folder.
std::string render_folders_section(const AdminPageModel& model, UiLanguage language);

// The drawn value of the assignment form that names the row a monitor's select was drawn for (its
// database id), so that a monitor which took the ID since is told apart.
std::string folder_assignment_row_field(std::string_view check_id);

// The assignment form's field naming the folders its selects offer, each with its row key ("" for
// a folder no row holds, named by monitors alone), coded as the drawn values are.
inline constexpr std::string_view kOfferedFoldersField = "offered_folders";

// The drawn value of a folder's edit form holding folder_list_stamp of the folders the page shows.
inline constexpr std::string_view kFoldersStampField = "folders_stamp";

}  // namespace castellavor
