#pragma once

#include "model/ui_language.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// Everything the operator configures besides monitors, network rows and backups; one row of
// the settings table per field, the key being the field's name. Fields are in the order they
// are written.
struct AppSettings {
    std::string app_name;
    std::string bind_addr;
    std::string agent_id;
    std::uint64_t interval_secs = 0;
    UiLanguage default_language = UiLanguage::Persian;
    std::string public_title;
    std::string public_subtitle;
    bool public_share_enabled = false;
    std::uint64_t public_history_points = 0;
    std::string primary_color;
    std::string secondary_color;
    std::string background_color;
    bool dark_mode_default = false;
    std::string logo_url;
    std::string favicon_url;
    std::string contact_email;
    std::string contact_telegram;
    std::string contact_phone;
    std::string telegram_bot_token;
    std::string telegram_admin_chat_id;
    std::uint32_t telegram_failure_threshold = 0;
    std::string telegram_socks5_host;
    std::uint16_t telegram_socks5_port = 0;
    std::string telegram_socks5_username;
    std::string telegram_socks5_password;
    std::string public_base_url;
    std::string admin_base_url;
    std::string ssl_mode;
    std::string ssl_cert_path;
    std::string ssl_key_path;
    std::string reverse_proxy_server_name;
    bool reverse_proxy_enabled = false;
    bool free_report_enabled = false;
    std::string free_report_endpoint;
    std::string free_report_token;
    std::string free_report_websites;
    std::string notes;

    bool operator==(const AppSettings&) const = default;
};

// The built-in settings, also the starting point of every load.
AppSettings default_settings();

// The defaults overlaid with every stored key this version knows. Unreadable values never fail
// a load: they take their fall-backs. Fails only when the query fails.
Result<AppSettings> load_settings(const std::string& database_path);

// The text stored under one key, or nothing when the key has no row (the defaults of
// load_settings cannot tell a missing row from a stored default).
Result<std::optional<std::string>> load_stored_setting(const std::string& database_path, std::string_view key);

// Writes all keys in one transaction, so a failure leaves the previous settings whole.
Status save_settings(const std::string& database_path, const AppSettings& settings);

// Stores only the keys whose stored text differs between `before` and `after`, in one
// transaction: a form changes what it changed, so two forms saved at once keep both changes.
Status save_changed_settings(const std::string& database_path, const AppSettings& before, const AppSettings& after);

// The keys whose stored text differs between the two records, in the order they are written.
std::vector<std::string> changed_setting_keys(const AppSettings& before, const AppSettings& after);

// What a form drawn from `drawn` and posted as `posted` does to `stored`: each key the operator
// changed on that page takes the posted value, unless it was changed elsewhere since the page was
// drawn (to another value), which is then kept and named in `kept`. Keys not changed on the page
// keep their stored values, so two pages saved one after the other keep both changes.
struct SettingsMerge {
    AppSettings merged;
    std::vector<std::string> kept;
};
SettingsMerge merge_form_changes(const AppSettings& stored, const AppSettings& drawn, const AppSettings& posted);

AppSettings clone_settings(const AppSettings& settings);

// True for "1", and for "true" or "yes" in any letter case; false for everything else.
bool parse_setting_bool(std::string_view text);

}  // namespace castellavor
