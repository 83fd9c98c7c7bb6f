#pragma once

#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <string>

namespace castellavor {

// The folders page body: the create form, the folder table with an edit and a delete form per
// folder, and the form that assigns every stored monitor to a folder.
std::string render_folders_section(const AdminPageModel& model, UiLanguage language);

}  // namespace castellavor
