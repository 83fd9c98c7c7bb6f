#pragma once

#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// The notifications body: the Telegram settings form (secrets always rendered empty) and the
// three test buttons.
std::string render_notifications_section(const AdminPageModel& model, UiLanguage language, std::string_view return_path);

}  // namespace castellavor
