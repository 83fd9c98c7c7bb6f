#pragma once

#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// The monitors page body: the builder card (guide and the given builder markup), the table of
// stored monitors with the newest result of each, and the hidden analytics and tunnel
// diagnostics dialogs the page script opens.
std::string render_monitors_section(const AdminPageModel& model, UiLanguage language, std::string_view builder_markup);

}  // namespace castellavor
