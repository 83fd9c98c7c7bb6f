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

// POST /admin/settings: the keys the posting page changed (http/drawn_values.hpp), each checked by
// the one rule of its key, the logo and favicon uploads converted into the branding directory, and
// only the changed keys saved; a redirect with "settings_saved", a warning naming what was changed
// elsewhere meanwhile and kept, or the refusal. A new admin address needs the current password.
HttpResponse handle_save_panel_settings(AppContext& context, AppSettings& settings, const HttpRequest& request,
                                        const BrandingConverter& converter = {});

// How an access change reaches the service manager; the default schedules a real restart.
using RestartScheduler = std::function<std::optional<std::string>()>;

// POST /admin/access: user name, password, admin base URL and listen port, each changed only when
// the posting page changed it (http/drawn_values.hpp). A new user name, password or admin address
// needs the current password, whose failures count with the client's logins. A new password signs
// the account out of every other browser. The address and the listen address go by the settings
// form's rules. A port change rewrites the listen address and those base URLs that pointed at the
// old port, schedules a restart and answers with the restart notice page.
HttpResponse handle_save_admin_access(AppContext& context, AppSettings& settings, const HttpRequest& request,
                                      UiLanguage language, const RestartScheduler& schedule_restart = {});

}  // namespace castellavor
