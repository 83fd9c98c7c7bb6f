#pragma once

#include "app/app_context.hpp"
#include "model/ui_language.hpp"
#include "handlers/branding_upload.hpp"
#include "http/http_message.hpp"
#include "storage/settings.hpp"

#include <functional>
#include <optional>
#include <string>

namespace castellavor {

// Applies the fields of a settings post that carry text, colours, language, dark mode, the
// failure threshold and the SOCKS5 port; absent fields keep their values, and blank secrets keep
// the stored ones.
void apply_panel_settings_form(const TextMap& form, AppSettings& settings);

// POST /admin/settings: the form applied, the logo and favicon uploads converted into the
// branding directory, the whole record saved; a redirect with "settings_saved" or the error.
HttpResponse handle_save_panel_settings(const AppContext& context, AppSettings& settings, const HttpRequest& request,
                                        const BrandingConverter& converter = {});

// How an access change reaches the service manager; the default schedules a real restart.
using RestartScheduler = std::function<std::optional<std::string>()>;

// POST /admin/access: user name, password, admin base URL and listen port. A new user name or
// password needs the current password, whose failures count with the client's logins. A new
// password signs the account out of every other browser. A new admin base URL must be an http(s)
// address. A port change rewrites the listen address and those base URLs that pointed at the old
// port, schedules a restart and answers with the restart notice page.
HttpResponse handle_save_admin_access(AppContext& context, AppSettings& settings, const HttpRequest& request,
                                      UiLanguage language, const RestartScheduler& schedule_restart = {});

}  // namespace castellavor
