#pragma once

#include "app/app_context.hpp"
#include "model/admin_section.hpp"
#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"
#include "http/http_message.hpp"
#include "storage/settings.hpp"

#include "views/admin_page.hpp"

#include <optional>
#include <string>

namespace castellavor {

// GET of an admin section: the page with the notice (the request's flash) and, after a failed
// save, its form filled with what was typed; or the 500 error page with the model's error.
HttpResponse handle_admin_page(const AppContext& context, const AppSettings& settings, UiLanguage language,
                               const std::optional<AdminNotice>& notice, AdminSection section,
                               const AdminPageModelOptions& options = {},
                               std::optional<TypedForm> typed_form = std::nullopt);

// The nginx configuration the panel-settings page suggests: TLS on 443 proxied to the node's
// loopback port, each client address held to a share of connections and requests, the node's
// proxy key file included (its path only: the key never reaches a page), and port 80 redirected to
// HTTPS.
std::string build_reverse_proxy_snippet(const AppSettings& settings, std::string_view proxy_key_path);

}  // namespace castellavor
