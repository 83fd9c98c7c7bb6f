#include "handlers/panel_settings_handlers.hpp"

#include "app/bind_address.hpp"
#include "model/theme_presets.hpp"
#include "app/service_control.hpp"
#include "handlers/admin_login.hpp"
#include "handlers/admin_sessions.hpp"
#include "handlers/flash_notices.hpp"
#include "handlers/request_origin.hpp"
#include "pages/page_branding.hpp"
#include "storage/admin_accounts.hpp"
#include "util/files.hpp"
#include "util/password_hash.hpp"
#include "util/text.hpp"
#include "views/notice_pages.hpp"

#include <array>
#include <limits>

namespace castellavor {
namespace {

constexpr std::string_view kSettingsPage = "/admin/panel-settings";
constexpr std::string_view kPasswordRetryNotice = "password_retry_later";

// A secret field: only a non-blank value replaces the stored one (the form shows it empty).
void set_secret_field(const TextMap& form, std::string_view key, std::string& slot) {
    const std::string value(trim(lookup_form_value(form, key)));
    if (!value.empty()) slot = value;
}

// An untrimmed unsigned number; zero or unreadable keeps the stored value.
template <class Unsigned>
void set_nonzero_number(const TextMap& form, std::string_view key, Unsigned& slot) {
    const auto found = form.find(key);
    if (found == form.end()) return;
    Unsigned value = 0;
    if (parse_unsigned_decimal(found->second, value) && value != 0) slot = value;
}

std::optional<uint16_t> posted_port(const TextMap& form) { return parse_listen_port(lookup_form_value(form, "listen_port")); }

// The admin address of the access form, trimmed; the stored one when the form has none. A new
// one must be an http(s) address, since the origin check and the restart page go by it.
Result<std::string> posted_admin_base_url(const TextMap& form, const std::string& stored) {
    if (!form.contains("admin_base_url")) return stored;
    std::string address(trim(lookup_form_value(form, "admin_base_url")));
    if (address != stored && !address.empty() && !origin_of_url(address)) return fail("admin_base_url_invalid");
    return address;
}

HttpResponse restart_notice(const AppSettings& saved, UiLanguage language, const RestartScheduler& schedule_restart) {
    const std::optional<std::string> warning = schedule_restart ? schedule_restart() : schedule_service_restart();
    std::string next = append_query_param(saved.admin_base_url, "lang", language == UiLanguage::English ? "en" : "fa");
    next = append_query_param(next, "flash", "access_saved");
    return html_response(render_restart_notice_page(page_branding_from_settings(saved), language, next, warning));
}

std::string session_token_of(const HttpRequest& request) {
    const auto cookie = request.cookies.find(kAdminSessionCookie);
    return cookie == request.cookies.end() ? std::string() : cookie->second;
}

}  // namespace

void apply_panel_settings_form(const TextMap& form, AppSettings& settings) {
    for (auto [key, slot] : std::initializer_list<std::pair<std::string_view, std::string*>>{
             {"public_title", &settings.public_title},
             {"public_subtitle", &settings.public_subtitle},
             {"primary_color", &settings.primary_color},
             {"secondary_color", &settings.secondary_color},
             {"background_color", &settings.background_color},
             {"logo_url", &settings.logo_url},
             {"favicon_url", &settings.favicon_url},
             {"contact_email", &settings.contact_email},
             {"contact_telegram", &settings.contact_telegram},
             {"contact_phone", &settings.contact_phone},
             {"telegram_admin_chat_id", &settings.telegram_admin_chat_id},
             {"telegram_socks5_host", &settings.telegram_socks5_host},
             {"telegram_socks5_username", &settings.telegram_socks5_username},
             {"bind_addr", &settings.bind_addr},
             {"public_base_url", &settings.public_base_url},
             {"admin_base_url", &settings.admin_base_url},
             {"ssl_mode", &settings.ssl_mode},
             {"reverse_proxy_server_name", &settings.reverse_proxy_server_name},
             {"ssl_cert_path", &settings.ssl_cert_path},
             {"ssl_key_path", &settings.ssl_key_path},
             {"notes", &settings.notes},
         })
        set_form_text_field(form, key, *slot);
    set_secret_field(form, "telegram_bot_token", settings.telegram_bot_token);
    set_secret_field(form, "telegram_socks5_password", settings.telegram_socks5_password);

    if (const auto preset = find_theme_preset(trim(lookup_form_value(form, "theme_preset")))) {
        settings.primary_color = preset->primary;
        settings.secondary_color = preset->secondary;
        settings.background_color = preset->background;
    }
    if (const auto language = form.find("default_language"); language != form.end())
        settings.default_language =
            to_lower_ascii(language->second) == "en" ? UiLanguage::English : UiLanguage::Persian;
    settings.dark_mode_default = read_form_bool(form, "dark_mode_default", settings.dark_mode_default);
    set_nonzero_number(form, "telegram_failure_threshold", settings.telegram_failure_threshold);
    settings.telegram_failure_threshold = std::max<std::uint32_t>(settings.telegram_failure_threshold, 1);
    set_nonzero_number(form, "telegram_socks5_port", settings.telegram_socks5_port);
}

HttpResponse handle_save_panel_settings(const AppContext& context, AppSettings& settings, const HttpRequest& request,
                                        const BrandingConverter& converter) {
    const TextMap& form = request.form;
    const AppSettings loaded = settings;
    apply_panel_settings_form(form, settings);
    if (auto logo = save_branding_upload(lookup_form_value(form, "logo_upload_data"),
                                         lookup_form_value(form, "logo_upload_name"),
                                         join_path(context.branding_dir, "logo.png"), "logo", settings.logo_url, converter);
        !logo)
        return redirect_with_flash(form, kSettingsPage, logo.error());
    if (auto favicon = save_branding_upload(lookup_form_value(form, "favicon_upload_data"),
                                            lookup_form_value(form, "favicon_upload_name"),
                                            join_path(context.branding_dir, "favicon.ico"), "favicon",
                                            settings.favicon_url, converter);
        !favicon)
        return redirect_with_flash(form, kSettingsPage, favicon.error());
    if (auto saved = save_changed_settings(context.db_path, loaded, settings); !saved)
        return redirect_with_flash(form, kSettingsPage, saved.error());
    return redirect_with_flash(form, kSettingsPage, "settings_saved");
}

HttpResponse handle_save_admin_access(AppContext& context, AppSettings& settings, const HttpRequest& request,
                                      UiLanguage language, const RestartScheduler& schedule_restart) {
    const TextMap& form = request.form;
    auto admin = load_first_admin(context.db_path);
    if (!admin) return redirect_with_flash(form, kSettingsPage, admin.error());
    if (!*admin) return redirect_with_flash(form, kSettingsPage, "no admin user exists yet");
    const std::string username(trim(lookup_form_value(form, "admin_username")));
    if (username.empty()) return redirect_with_flash(form, kSettingsPage, "username cannot be empty");

    const std::string new_password = lookup_form_value(form, "new_password");
    std::string password_hash = (*admin)->password_hash;
    // A signed-in browser left alone, or a stolen session, must not be enough to take the account,
    // nor to guess its password faster than the login allows.
    if (username != (*admin)->username || !new_password.empty()) {
        auto current = check_current_admin_password(context, request, (*admin)->password_hash,
                                                    lookup_form_value(form, "current_password"));
        if (!current) return redirect_with_flash(form, kSettingsPage, current.error());
        // An address that failed too many passwords is told how many seconds it must wait.
        if (current->retry_after_secs)
            return redirect_with_flash(form, kSettingsPage,
                                       std::string(kPasswordRetryNotice) + ":" + std::to_string(*current->retry_after_secs));
        if (current->outcome != PasswordCheck::Match)
            return redirect_with_flash(form, kSettingsPage, "current_password_wrong");
    }
    if (!new_password.empty()) {
        if (lookup_form_value(form, "confirm_password") != new_password)
            return redirect_with_flash(form, kSettingsPage, "new password and confirmation do not match");
        if (!check_new_admin_password(new_password)) return redirect_with_flash(form, kSettingsPage, "password_too_short");
        auto hashed = hash_admin_password(new_password);
        if (!hashed) return redirect_with_flash(form, kSettingsPage, hashed.error());
        password_hash = std::move(*hashed);
    }

    const AppSettings loaded = settings;
    auto admin_address = posted_admin_base_url(form, settings.admin_base_url);
    if (!admin_address) return redirect_with_flash(form, kSettingsPage, admin_address.error());
    settings.admin_base_url = std::move(*admin_address);
    const uint16_t current_port = bind_port(settings.bind_addr);
    const uint16_t new_port = posted_port(form).value_or(current_port);
    // After the posted address: one that reached the old port moves with the panel.
    move_panel_port(settings, new_port);
    if (auto saved = save_changed_settings(context.db_path, loaded, settings); !saved)
        return redirect_with_flash(form, kSettingsPage, saved.error());
    if (auto updated = update_admin_credentials(context.db_path, (*admin)->id, username, password_hash); !updated)
        return redirect_with_flash(form, kSettingsPage, updated.error());
    // Whoever knew the old password is signed out; the browser that changed it stays in.
    if (!new_password.empty()) {
        if (auto signed_out = delete_other_admin_sessions(context.db_path, (*admin)->id, session_token_of(request));
            !signed_out)
            return redirect_with_flash(form, kSettingsPage, signed_out.error());
    }
    if (new_port == current_port) return redirect_with_flash(form, kSettingsPage, "access_saved");
    return restart_notice(settings, language, schedule_restart);
}

}  // namespace castellavor
