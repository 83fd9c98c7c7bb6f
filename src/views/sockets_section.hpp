#pragma once

#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// The sockets body: the inventory table with start, restart and stop forms per row; the node's
// own rows carry a protection badge and no forms.
std::string render_sockets_section(const AdminPageModel& model, UiLanguage language, std::string_view return_path);

}  // namespace castellavor
