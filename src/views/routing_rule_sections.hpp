#pragma once

#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <string>

namespace castellavor {

// The source-IP rules page ("/admin/source-ip"): the rule form, the stored rules, a reapply button.
std::string render_source_ip_section(const AdminPageModel& model, UiLanguage language);

// The port forwarding page ("/admin/forwarding"): the same layout for forwarding rules.
std::string render_port_forwarding_section(const AdminPageModel& model, UiLanguage language);

}  // namespace castellavor
