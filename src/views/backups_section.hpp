#pragma once

#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <string>

namespace castellavor {

// The backups body: the path picker, the target form and table, the job form and table, and
// the newest archive records, followed by the picker's script (which only talks to the browse
// route).
std::string render_backups_section(const AdminPageModel& model, UiLanguage language);

}  // namespace castellavor
