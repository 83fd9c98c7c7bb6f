#pragma once

#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <string>

namespace castellavor {

// The network controls page ("/admin/enterprise"): traffic watchers, egress speed limits and
// the per-source TCP connection limit, each with its form and table.
std::string render_network_controls_section(const AdminPageModel& model, UiLanguage language);

}  // namespace castellavor
