#pragma once

#include "app/app_context.hpp"
#include "model/admin_section.hpp"
#include "model/ui_language.hpp"
#include "server/admin_page_model.hpp"
#include "server/http_message.hpp"
#include "storage/settings.hpp"

#include <optional>
#include <string>

namespace castellavor {

// GET of an admin section: the page with the flash turned into its notice, or the 500 error
// page with the model's error.
HttpResponse handle_admin_page(const AppContext& context, const AppSettings& settings, UiLanguage language,
                               const std::optional<std::string>& flash, AdminSection section,
                               const AdminPageModelOptions& options = {});

// The nginx configuration the panel-settings page suggests: TLS on 443 proxied to the node's
// loopback port, and port 80 redirected to HTTPS.
std::string build_reverse_proxy_snippet(const AppSettings& settings);

}  // namespace castellavor
