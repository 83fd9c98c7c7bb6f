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
#include "util/net.hpp"
#include "util/password_hash.hpp"
#include "util/text.hpp"
#include "views/notice_pages.hpp"
#include "views/theme.hpp"

#include <array>
#include <limits>
#include <tuple>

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
// Every form that stores a key goes by this one rule for it.
std::optional<std::string> settings_refusal(const AppSettings& stored, const AppSettings& changed) {
    std::string bad_colours;
    for (const std::string& key : changed_setting_keys(stored, changed)) {
        if (key == "contact_email" && !changed.contact_email.empty() && !is_contact_email(changed.contact_email))
            return "contact_email_invalid";
        if (key == "telegram_admin_chat_id")
            if (auto piece = unreadable_chat_id(changed.telegram_admin_chat_id))
                return "telegram_chat_id_invalid:" + *piece;
        // The origin check and the restart page go by the admin address, so it must be an http(s) one.
        if (key == "admin_base_url" && !changed.admin_base_url.empty() && !origin_of_url(changed.admin_base_url))
            return "admin_base_url_invalid";
        // Blank, the next start listens where its command line says.
        if (key == "bind_addr" && !changed.bind_addr.empty() && !is_listen_address(changed.bind_addr))
            return "bind_addr_invalid";
        // curl takes it as the proxy's host: a name or an address, IPv6 with or without brackets.
        if (key == "telegram_socks5_host" && !changed.telegram_socks5_host.empty() &&
            !is_telegram_proxy_host(changed.telegram_socks5_host))
            return "telegram_socks5_host_invalid";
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

// Why the current password typed on the form does not allow a change of the account or of the
// admin address, which decides where posts may come from (a signed-in browser left alone, or a
// stolen session, must not be enough, nor to guess the password faster than the login allows);
// nothing when it does.
std::optional<std::string> current_password_refusal(AppContext& context, const HttpRequest& request,
                                                    const std::string& stored_hash) {
    auto current = check_current_admin_password(context, request, stored_hash,
                                                lookup_form_value(request.form, "current_password"));
    if (!current) return current.error();
    // An address that failed too many passwords is told how many seconds it must wait.
    if (current->retry_after_secs)
        return std::string(kPasswordRetryNotice) + ":" + std::to_string(*current->retry_after_secs);
    if (current->outcome != PasswordCheck::Match) return "current_password_wrong";
    return std::nullopt;
}

// The same, for a post that is no access post: the first administrator's password.
std::optional<std::string> current_password_refusal(AppContext& context, const HttpRequest& request) {
    auto admin = load_first_admin(context.db_path);
    if (!admin) return admin.error();
    if (!*admin) return "no admin user exists yet";
    return current_password_refusal(context, request, (*admin)->password_hash);
}

// The page's label of a settings key, for a notice that names fields.
std::string label_key_of(std::string_view key) { return std::string(key == "dark_mode_default" ? "dark_mode" : key); }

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

// The SOCKS5 password stays with the proxy host it was given for (another port on that host is
// the same proxy). One typed on a page whose host was changed elsewhere since is not sent to that
// other host: the stored password stays and the field is named as kept. One left blank is kept
// while the host stays, and cleared when the alerts are pointed at another host; whether it was.
bool keep_password_with_its_proxy(const AppSettings& stored, const SettingsPost& post, const TextMap& form,
                                  SettingsMerge& merge) {
    AppSettings& merged = merge.merged;
    const bool typed = !trim(lookup_form_value(form, "telegram_socks5_password")).empty();
    if (typed && merged.telegram_socks5_host != post.posted.telegram_socks5_host) {
        merged.telegram_socks5_password = stored.telegram_socks5_password;
        merge.kept.emplace_back("telegram_socks5_password");
    }
    if (typed || merged.telegram_socks5_host == stored.telegram_socks5_host || stored.telegram_socks5_password.empty())
        return false;
    merged.telegram_socks5_password.clear();
    return true;
}

// What an access post changes: the user name, the panel port and the admin address, each by the
// drawn-values rule (a value the page was drawn with and sends back unchanged stays as stored,
// whatever another page made of it since; a field the post does not name stays too). The name and
// the address are trimmed and the port read as the form reads it, alike on the post and on the
// drawn values.
struct AccessChange {
    std::string username;
    uint16_t port = 0;
    std::string admin_base_url;
    std::vector<std::string> kept;  // labels of what was changed both here and elsewhere
};

AccessChange read_access_change(const TextMap& form, const std::string& username, uint16_t port,
                                const std::string& admin_base_url) {
    DrawnPost post(form);
    AccessChange change;
    change.username = post.choose("admin_username", username, trimmed_text_reader("admin_username"), "username");
    // An unreadable port, or 0, keeps the stored one.
    change.port = post.choose("listen_port", port, [port](const TextMap& fields) {
        return parse_listen_port(lookup_form_value(fields, "listen_port")).value_or(port);
    });
    change.admin_base_url = post.choose("admin_base_url", admin_base_url, trimmed_text_reader("admin_base_url"));
    change.kept = post.kept();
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

HttpResponse handle_save_panel_settings(AppContext& context, AppSettings& settings, const HttpRequest& request,
                                        const BrandingConverter& converter) {
    const TextMap& form = request.form;
    // A port that does not read would leave the stored one in force, unseen.
    if (const auto port = form.find("telegram_socks5_port"); port != form.end() && !is_blank(port->second)) {
        uint16_t value = 0;
        if (!parse_unsigned_decimal(trim(port->second), value) || value == 0)
            return redirect_with_flash(form, kSettingsPage, "telegram_socks5_port_invalid");
    }
    const AppSettings loaded = settings;
    const SettingsPost post = read_settings_post(loaded, form);
    SettingsMerge merge = merge_form_changes(loaded, post.drawn, post.posted);
    const bool password_cleared = keep_password_with_its_proxy(loaded, post, form, merge);
    if (auto refusal = settings_refusal(loaded, merge.merged)) return redirect_with_flash(form, kSettingsPage, *refusal);
    if (merge.merged.admin_base_url != loaded.admin_base_url)
        if (auto refusal = current_password_refusal(context, request)) return redirect_with_flash(form, kSettingsPage, *refusal);
    // Both images are converted before anything is written: a refused one leaves the files as they
    // were, the other's too, and they go in place only once the settings that point at them are saved.
    std::vector<ConvertedBranding> uploads;
    for (const auto& [kind, file, url] : {std::tuple{"logo", "logo.png", &merge.merged.logo_url},
                                          std::tuple{"favicon", "favicon.ico", &merge.merged.favicon_url}}) {
        auto converted = convert_branding_upload(lookup_form_value(form, std::string(kind) + "_upload_data"),
                                                 lookup_form_value(form, std::string(kind) + "_upload_name"),
                                                 join_path(context.branding_dir, file), kind, converter);
        if (!converted) return redirect_with_flash(form, kSettingsPage, converted.error());
        if (!*converted) continue;
        *url = (*converted)->output_path;
        uploads.push_back(std::move(**converted));
    }
    settings = std::move(merge.merged);
    if (auto saved = save_changed_settings(context.db_path, loaded, settings); !saved)
        return redirect_with_flash(form, kSettingsPage, saved.error());
    for (const ConvertedBranding& upload : uploads)
        if (auto published = publish_branding_upload(upload); !published)
            return redirect_with_flash(form, kSettingsPage, published.error());
    if (!merge.kept.empty()) {
        std::vector<std::string> labels;
        for (const std::string& key : merge.kept) labels.push_back(label_key_of(key));
        // One warning says both: what stayed as changed elsewhere, and the password left behind.
        if (password_cleared)
            return redirect_with_flash(form, kSettingsPage,
                                       kept_values_flash(labels, {"telegram_socks5_password"}));
        return redirect_with_flash(form, kSettingsPage, kept_values_flash(labels));
    }
    return redirect_with_flash(form, kSettingsPage, password_cleared ? "settings_saved_proxy_password_cleared" : "settings_saved");
}

HttpResponse handle_save_admin_access(AppContext& context, AppSettings& settings, const HttpRequest& request,
                                      UiLanguage language, const RestartScheduler& schedule_restart) {
    const TextMap& form = request.form;
    auto admin = load_first_admin(context.db_path);
    if (!admin) return redirect_with_flash(form, kSettingsPage, admin.error());
    if (!*admin) return redirect_with_flash(form, kSettingsPage, "no admin user exists yet");
    // A post that does not name the user name (a script) keeps it; a blank one is refused.
    if (form.contains("admin_username") && trim(lookup_form_value(form, "admin_username")).empty())
        return redirect_with_flash(form, kSettingsPage, "username cannot be empty");
    const uint16_t current_port = bind_port(settings.bind_addr);
    const AccessChange change = read_access_change(form, (*admin)->username, current_port, settings.admin_base_url);

    const AppSettings loaded = settings;
    AppSettings changed = loaded;
    changed.admin_base_url = change.admin_base_url;
    // After the posted address: one that reached the old port moves with the panel. An unchanged
    // port leaves the listen address as stored.
    if (change.port != current_port) move_panel_port(changed, change.port);
    if (auto refusal = settings_refusal(loaded, changed)) return redirect_with_flash(form, kSettingsPage, *refusal);

    const std::string new_password = lookup_form_value(form, "new_password");
    if (change.username != (*admin)->username || !new_password.empty() || change.admin_base_url != loaded.admin_base_url)
        if (auto refusal = current_password_refusal(context, request, (*admin)->password_hash))
            return redirect_with_flash(form, kSettingsPage, *refusal);
    std::string password_hash = (*admin)->password_hash;
    if (!new_password.empty()) {
        if (lookup_form_value(form, "confirm_password") != new_password)
            return redirect_with_flash(form, kSettingsPage, "new password and confirmation do not match");
        if (!check_new_admin_password(new_password)) return redirect_with_flash(form, kSettingsPage, "password_too_short");
        auto hashed = hash_admin_password(new_password);
        if (!hashed) return redirect_with_flash(form, kSettingsPage, hashed.error());
        password_hash = std::move(*hashed);
    }

    settings = std::move(changed);
    if (auto saved = save_changed_settings(context.db_path, loaded, settings); !saved)
        return redirect_with_flash(form, kSettingsPage, saved.error());
    if (auto updated = update_admin_credentials(context.db_path, (*admin)->id, change.username, password_hash); !updated)
        return redirect_with_flash(form, kSettingsPage, updated.error());
    // Whoever knew the old password is signed out; the browser that changed it stays in.
    if (!new_password.empty()) {
        if (auto signed_out = delete_other_admin_sessions(context.db_path, (*admin)->id, session_token_of(request));
            !signed_out)
            return redirect_with_flash(form, kSettingsPage, signed_out.error());
        if (auto forgotten = forget_other_operators(context, request); !forgotten)
            return redirect_with_flash(form, kSettingsPage, forgotten.error());
    }
    if (change.port == current_port)
        return redirect_with_flash(form, kSettingsPage, change.kept.empty() ? "access_saved" : kept_values_flash(change.kept));
    return restart_notice(settings, language, schedule_restart);
}

}  // namespace castellavor
