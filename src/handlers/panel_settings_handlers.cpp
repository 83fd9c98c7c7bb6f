#include "handlers/panel_settings_handlers.hpp"

#include "app/bind_address.hpp"
#include "model/theme_presets.hpp"
#include "app/service_control.hpp"
#include "handlers/admin_login.hpp"
#include "handlers/admin_sessions.hpp"
#include "handlers/flash_notices.hpp"
#include "handlers/request_origin.hpp"
#include "http/drawn_values.hpp"
#include "monitor/telegram_client.hpp"
#include "pages/page_branding.hpp"
#include "storage/admin_accounts.hpp"
#include "util/files.hpp"
#include "util/password_hash.hpp"
#include "util/text.hpp"
#include "views/notice_pages.hpp"
#include "views/theme.hpp"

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

// name@host, without blanks: what a reader can write to.
bool is_contact_email(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == text.size() || text.find('@', at + 1) != std::string_view::npos)
        return false;
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

// The first piece of the chat-ID list that the alerts would pass over: pieces are split at line
// ends, ',' and ';', and each must be one whole number (a blank inside splits one ID in two).
std::optional<std::string> unreadable_chat_id(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n,;");
        const std::string_view piece = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (piece.empty()) continue;
        const bool has_blank = std::any_of(piece.begin(), piece.end(), [](char c) { return c == ' ' || c == '\t'; });
        if (has_blank || parse_telegram_admin_ids(piece).size() != 1) return std::string(piece);
    }
    return std::nullopt;
}

// Why the settings cannot be saved as they are now, judged on the keys this save changes only
// (a value stored before these checks existed does not block other changes); nothing when they can.
std::optional<std::string> settings_refusal(const AppSettings& stored, const AppSettings& changed) {
    std::string bad_colours;
    for (const std::string& key : changed_setting_keys(stored, changed)) {
        if (key == "contact_email" && !changed.contact_email.empty() && !is_contact_email(changed.contact_email))
            return "contact_email_invalid";
        if (key == "telegram_admin_chat_id")
            if (auto piece = unreadable_chat_id(changed.telegram_admin_chat_id))
                return "telegram_chat_id_invalid:" + *piece;
        const std::string* colour = key == "primary_color"     ? &changed.primary_color
                                    : key == "secondary_color"  ? &changed.secondary_color
                                    : key == "background_color" ? &changed.background_color
                                                                : nullptr;
        // The page reads a colour as parse_hex_color does; anything else would silently fall back.
        if (colour && !colour->empty() && !parse_hex_color(*colour))
            bad_colours += (bad_colours.empty() ? "" : ",") + key;
    }
    if (!bad_colours.empty()) return "color_invalid:" + bad_colours;
    return std::nullopt;
}

// The page's label of a settings key, for a notice that names fields.
std::string_view label_key_of(std::string_view key) { return key == "dark_mode_default" ? "dark_mode" : key; }

std::string kept_values_flash(const std::vector<std::string>& kept) {
    std::string flash = "kept_newer_values:";
    for (std::size_t i = 0; i < kept.size(); ++i) flash += (i == 0 ? "" : ",") + std::string(label_key_of(kept[i]));
    return flash;
}

// What a settings post changes, as two records: the stored one as the posting page showed it
// (with the values the form was drawn with, read as a post reads them) and that with the post
// applied. A post that carries no drawn values counts as drawn from what is stored.
struct SettingsPost {
    AppSettings drawn;
    AppSettings posted;
};

SettingsPost read_settings_post(const AppSettings& stored, const TextMap& form) {
    SettingsPost post{stored, stored};
    TextMap fields = form;
    if (std::optional<TextMap> drawn = posted_drawn_values(form)) {
        // The preset select sets the colours only when it was changed on that page: left as drawn, it
        // would put its colours back over colours changed elsewhere or typed in the colour fields.
        const auto preset = drawn->find("theme_preset");
        if (preset != drawn->end() && preset->second == lookup_form_value(form, "theme_preset")) fields.erase("theme_preset");
        drawn->erase("theme_preset");
        apply_panel_settings_form(*drawn, post.drawn);
    }
    post.posted = post.drawn;
    apply_panel_settings_form(fields, post.posted);
    return post;
}

// A value of the access form by the same rule as a settings key: the posted value when the
// operator changed it on that page and it was not changed elsewhere since; else the stored one,
// whose label goes into `kept` when the operator had changed it too. Without drawn values, the
// posted value.
template <class Value>
Value chosen_value(const Value& stored, const std::optional<Value>& drawn, const Value& posted, std::string_view label,
                   std::vector<std::string>& kept) {
    if (!drawn) return posted;
    if (posted == *drawn) return stored;
    if (stored != *drawn && stored != posted) {
        kept.emplace_back(label);
        return stored;
    }
    return posted;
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

// What the access form sets: the user name, the panel port and the admin address.
struct AccessValues {
    std::string username;
    uint16_t port = 0;
    std::string admin_base_url;
};

// What an access post leaves: a value the page was drawn with and sends back unchanged stays as
// stored, whatever another page made of it since.
struct AccessChange {
    AccessValues chosen;
    std::vector<std::string> kept;  // labels of what was changed both here and elsewhere
};

AccessChange read_access_change(const TextMap& form, const AccessValues& posted, const AccessValues& stored) {
    std::optional<TextMap> drawn = posted_drawn_values(form);
    const auto drawn_text = [&drawn](std::string_view name) -> std::optional<std::string> {
        if (!drawn) return std::nullopt;
        return std::string(trim(lookup_form_value(*drawn, name)));
    };
    std::optional<uint16_t> drawn_port;
    if (drawn) drawn_port = parse_listen_port(lookup_form_value(*drawn, "listen_port")).value_or(stored.port);
    AccessChange change;
    change.chosen.username =
        chosen_value(stored.username, drawn_text("admin_username"), posted.username, "username", change.kept);
    change.chosen.port = chosen_value(stored.port, drawn_port, posted.port, "listen_port", change.kept);
    // A page without the address field (an older one) draws none and posts the stored one.
    const std::optional<std::string> drawn_address =
        drawn && drawn->contains("admin_base_url") ? drawn_text("admin_base_url") : std::nullopt;
    change.chosen.admin_base_url =
        chosen_value(stored.admin_base_url, drawn_address, posted.admin_base_url, "admin_base_url", change.kept);
    return change;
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
    const SettingsPost post = read_settings_post(loaded, form);
    SettingsMerge merge = merge_form_changes(loaded, post.drawn, post.posted);
    if (auto refusal = settings_refusal(loaded, merge.merged)) return redirect_with_flash(form, kSettingsPage, *refusal);
    settings = std::move(merge.merged);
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
    if (!merge.kept.empty()) return redirect_with_flash(form, kSettingsPage, kept_values_flash(merge.kept));
    return redirect_with_flash(form, kSettingsPage, "settings_saved");
}

HttpResponse handle_save_admin_access(AppContext& context, AppSettings& settings, const HttpRequest& request,
                                      UiLanguage language, const RestartScheduler& schedule_restart) {
    const TextMap& form = request.form;
    auto admin = load_first_admin(context.db_path);
    if (!admin) return redirect_with_flash(form, kSettingsPage, admin.error());
    if (!*admin) return redirect_with_flash(form, kSettingsPage, "no admin user exists yet");
    const std::string posted_username(trim(lookup_form_value(form, "admin_username")));
    if (posted_username.empty()) return redirect_with_flash(form, kSettingsPage, "username cannot be empty");
    auto posted_address = posted_admin_base_url(form, settings.admin_base_url);
    if (!posted_address) return redirect_with_flash(form, kSettingsPage, posted_address.error());
    const uint16_t current_port = bind_port(settings.bind_addr);
    const AccessChange change = read_access_change(form, {posted_username, posted_port(form).value_or(current_port),
                                                          std::move(*posted_address)},
                                                   {(*admin)->username, current_port, settings.admin_base_url});
    const std::string& username = change.chosen.username;
    const uint16_t new_port = change.chosen.port;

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
    settings.admin_base_url = change.chosen.admin_base_url;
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
    if (new_port == current_port)
        return redirect_with_flash(form, kSettingsPage, change.kept.empty() ? "access_saved" : kept_values_flash(change.kept));
    return restart_notice(settings, language, schedule_restart);
}

}  // namespace castellavor
