/*
 * Turns an AppSettings into rows of the settings table and back, driven by one list that pairs
 * each key with a pointer to its member. Loading overlays the defaults with the rows whose keys
 * are in the list. Saving, comparing and merging walk the same list and work on each field's text
 * form, so two records differ exactly where their stored texts would. A new field therefore needs
 * an entry in that list, or it is neither stored nor compared.
 */
#include "storage/settings.hpp"

#include "storage/row_reader.hpp"
#include "storage/sql_runner.hpp"
#include "util/drawn_field.hpp"
#include "util/text.hpp"

#include <array>
#include <variant>

namespace castellavor {
namespace {

// The one unsigned 32-bit setting; it has a rule of its own (an alert needs at least one failure).
struct FailureThreshold {
    // Wrapped in a type of its own so that std::visit picks the handler that applies the minimum.
    std::uint32_t AppSettings::*member;
};

using FieldMember = std::variant<std::string AppSettings::*, std::uint64_t AppSettings::*, std::uint16_t AppSettings::*,
                                 FailureThreshold, bool AppSettings::*, UiLanguage AppSettings::*>;

// The key is a view, so it must point at text that outlives the list, as the literals below do.
// The alternative held by member decides how the field is read and written.
struct SettingField {
    std::string_view key;
    FieldMember member;
};

// The keys in the order they are written.
const std::array<SettingField, 37> kFields{{
    {"app_name", &AppSettings::app_name},
    {"bind_addr", &AppSettings::bind_addr},
    {"agent_id", &AppSettings::agent_id},
    {"interval_secs", &AppSettings::interval_secs},
    {"default_language", &AppSettings::default_language},
    {"public_title", &AppSettings::public_title},
    {"public_subtitle", &AppSettings::public_subtitle},
    {"public_share_enabled", &AppSettings::public_share_enabled},
    {"public_history_points", &AppSettings::public_history_points},
    {"primary_color", &AppSettings::primary_color},
    {"secondary_color", &AppSettings::secondary_color},
    {"background_color", &AppSettings::background_color},
    {"dark_mode_default", &AppSettings::dark_mode_default},
    {"logo_url", &AppSettings::logo_url},
    {"favicon_url", &AppSettings::favicon_url},
    {"contact_email", &AppSettings::contact_email},
    {"contact_telegram", &AppSettings::contact_telegram},
    {"contact_phone", &AppSettings::contact_phone},
    {"telegram_bot_token", &AppSettings::telegram_bot_token},
    {"telegram_admin_chat_id", &AppSettings::telegram_admin_chat_id},
    {"telegram_failure_threshold", FailureThreshold{&AppSettings::telegram_failure_threshold}},
    {"telegram_socks5_host", &AppSettings::telegram_socks5_host},
    {"telegram_socks5_port", &AppSettings::telegram_socks5_port},
    {"telegram_socks5_username", &AppSettings::telegram_socks5_username},
    {"telegram_socks5_password", &AppSettings::telegram_socks5_password},
    {"public_base_url", &AppSettings::public_base_url},
    {"admin_base_url", &AppSettings::admin_base_url},
    {"ssl_mode", &AppSettings::ssl_mode},
    {"ssl_cert_path", &AppSettings::ssl_cert_path},
    {"ssl_key_path", &AppSettings::ssl_key_path},
    {"reverse_proxy_server_name", &AppSettings::reverse_proxy_server_name},
    {"reverse_proxy_enabled", &AppSettings::reverse_proxy_enabled},
    {"free_report_enabled", &AppSettings::free_report_enabled},
    {"free_report_endpoint", &AppSettings::free_report_endpoint},
    {"free_report_token", &AppSettings::free_report_token},
    {"free_report_websites", &AppSettings::free_report_websites},
    {"notes", &AppSettings::notes},
}};

// Merges several lambdas into one callable for std::visit, where the type of the member pointer
// selects the handler. A FieldMember alternative without a handler does not compile.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// The whole text must be an optional "+" and digits within the type's range, else the fall-back.
template <class Unsigned>
Unsigned parse_unsigned_or(std::string_view text, Unsigned fallback) {
    Unsigned value = 0;
    return parse_unsigned_decimal(text, value) ? value : fallback;
}

// The inverse of stored_text: reads the text by the field's type into the record. A number that
// cannot be read takes its built-in default, so "70000" for the 16-bit telegram_socks5_port gives
// 1080.
void assign_stored_text(AppSettings& settings, const SettingField& field, const std::string& text) {
    static const AppSettings defaults = default_settings();
    std::visit(Overloaded{
                   [&](std::string AppSettings::*member) { settings.*member = text; },
                   [&](std::uint64_t AppSettings::*member) {
                       settings.*member = parse_unsigned_or(text, defaults.*member);
                   },
                   [&](std::uint16_t AppSettings::*member) {
                       settings.*member = parse_unsigned_or(text, defaults.*member);
                   },
                   [&](FailureThreshold threshold) {
                       const auto value = parse_unsigned_or(text, defaults.*threshold.member);
                       // A stored "0" parses and is raised to 1, while unreadable text has already
                       // become the default of 3.
                       settings.*threshold.member = value < 1 ? 1 : value;
                   },
                   [&](bool AppSettings::*member) { settings.*member = parse_setting_bool(text); },
                   [&](UiLanguage AppSettings::*member) { settings.*member = ui_language_from_code(text); },
               },
               field.member);
}

// Gives the text that assign_stored_text reads back. Records are also compared in this form, so
// equal values must give equal text.
std::string stored_text(const AppSettings& settings, const SettingField& field) {
    return std::visit(Overloaded{
                          [&](std::string AppSettings::*member) { return settings.*member; },
                          [&](std::uint64_t AppSettings::*member) { return std::to_string(settings.*member); },
                          [&](std::uint16_t AppSettings::*member) { return std::to_string(settings.*member); },
                          [&](FailureThreshold threshold) { return std::to_string(settings.*threshold.member); },
                          [&](bool AppSettings::*member) { return std::string(settings.*member ? "1" : "0"); },
                          [&](UiLanguage AppSettings::*member) {
                              return std::string(ui_language_code(settings.*member));
                          },
                      },
                      field.member);
}

// Null tells the caller that the key is not a known setting; otherwise the result points into the
// static list.
const SettingField* find_field(std::string_view key) {
    for (const auto& field : kFields)
        if (field.key == key) return &field;
    return nullptr;
}

}  // namespace

AppSettings default_settings() {
    // Members not set here keep the struct's own initial values, such as the empty logo_url and
    // ssl_cert_path.
    AppSettings settings;
    settings.app_name = "Castellavor Node";
    settings.bind_addr = "0.0.0.0:6060";
    settings.agent_id = "castellavor-node";
    settings.interval_secs = 60;
    settings.default_language = UiLanguage::Persian;
    settings.public_title = "وضعیت شبکه Castellavor";
    settings.public_subtitle = "نمای زنده از وضعیت سرویس\u200cها و سلامت شبکه";
    settings.public_share_enabled = true;
    settings.public_history_points = 48;
    settings.primary_color = "#22c55e";
    settings.secondary_color = "#16a34a";
    settings.background_color = "#06110a";
    settings.dark_mode_default = true;
    settings.contact_email = "support@example.com";
    settings.contact_telegram = "@castellavor_support";
    settings.telegram_failure_threshold = 3;
    settings.telegram_socks5_port = 1080;
    settings.public_base_url = "http://127.0.0.1:6060/";
    settings.admin_base_url = "http://127.0.0.1:6060/admin";
    settings.ssl_mode = "reverse_proxy";
    settings.reverse_proxy_server_name = "status.example.com";
    settings.reverse_proxy_enabled = false;
    settings.free_report_enabled = false;
    settings.free_report_websites = "https://www.wikipedia.org,https://www.debian.org";
    return settings;
}

Result<AppSettings> load_settings(const std::string& database_path) {
    auto rows = query_sql_rows(database_path, "SELECT key, value FROM settings;");
    if (!rows) return fail(rows.error());
    // Starting from the defaults gives a field without a row its built-in value, so an empty
    // settings table loads as default_settings.
    AppSettings settings = default_settings();
    for (const auto& row : *rows) {
        // A row of an unexpected shape is passed over, so it cannot fail the load of the others.
        if (!row.is_object()) continue;
        const auto key = row.find("key");
        if (key == row.end() || !key->is_string()) continue;
        const SettingField* field = find_field(key->get_ref<const std::string&>());
        if (!field) continue;  // written by another version: left alone
        assign_stored_text(settings, *field, row_text(row, "value"));
    }
    return settings;
}

Result<std::optional<std::string>> load_stored_setting(const std::string& database_path, std::string_view key) {
    auto rows = query_sql_rows(database_path, "SELECT value FROM settings WHERE key = " + sql_quote(key) + ";");
    if (!rows) return fail(rows.error());
    // A missing row is a successful answer with nothing in it, which callers must tell apart from
    // the failure above.
    if (rows->empty()) return std::optional<std::string>();
    return std::optional<std::string>(row_text(rows->front(), "value"));
}

Status save_settings(const std::string& database_path, const AppSettings& settings) {
    std::string script = "BEGIN IMMEDIATE;\n";
    for (const auto& field : kFields) {
        // The upsert needs a unique key column in the settings table. Rows whose keys are not in
        // the list are not touched, so settings of another version survive a save.
        script += "INSERT INTO settings (key, value) VALUES (" + sql_quote(field.key) + ", " +
                  sql_quote(stored_text(settings, field)) + ")\n    ON CONFLICT(key) DO UPDATE SET value = excluded.value;\n";
    }
    script += "COMMIT;";
    return execute_sql(database_path, script);
}

Status save_changed_settings(const std::string& database_path, const AppSettings& before, const AppSettings& after) {
    std::string statements;
    for (const auto& field : kFields) {
        const std::string value = stored_text(after, field);
        // Going from an interval_secs of 60 to 120 writes that one row, whatever the other rows
        // have come to hold since `before` was read.
        if (value == stored_text(before, field)) continue;
        statements += "INSERT INTO settings (key, value) VALUES (" + sql_quote(field.key) + ", " + sql_quote(value) +
                      ")\n    ON CONFLICT(key) DO UPDATE SET value = excluded.value;\n";
    }
    // Without a change no script is run, so the database is left untouched.
    if (statements.empty()) return ok();
    return execute_sql(database_path, "BEGIN IMMEDIATE;\n" + statements + "COMMIT;");
}

// Compares the same way as save_changed_settings, so it names exactly the keys that call would
// write.
std::vector<std::string> changed_setting_keys(const AppSettings& before, const AppSettings& after) {
    std::vector<std::string> keys;
    for (const auto& field : kFields)
        if (stored_text(before, field) != stored_text(after, field)) keys.emplace_back(field.key);
    return keys;
}

SettingsMerge merge_form_changes(const AppSettings& stored, const AppSettings& drawn, const AppSettings& posted) {
    // Starts as the stored record, so the KeptNewer and Untouched cases need no assignment.
    SettingsMerge merge{stored, {}};
    for (const auto& field : kFields) {
        std::optional<std::string> posted_text = stored_text(posted, field);
        // Take interval_secs drawn as 60 and posted as 120. While 60 is still stored, the 120 is
        // taken; if 90 was stored in the meantime, 90 stays and the key is named in kept.
        switch (drawn_field_fate(stored_text(stored, field), std::optional(stored_text(drawn, field)), posted_text)) {
            // Going through the text applies the reading rules too: a posted
            // telegram_failure_threshold of 0 becomes 1 in the merged record.
            case FieldFate::Changed: assign_stored_text(merge.merged, field, *posted_text); break;
            case FieldFate::KeptNewer: merge.kept.emplace_back(field.key); break;
            case FieldFate::Untouched: break;
        }
    }
    return merge;
}

AppSettings clone_settings(const AppSettings& settings) { return settings; }

// Unknown text, the empty text included, gives false even for a field whose default is true; only
// the numbers fall back to their defaults.
bool parse_setting_bool(std::string_view text) {
    if (text == "1") return true;
    const std::string lowered = to_lower_ascii(text);
    return lowered == "true" || lowered == "yes";
}

}  // namespace castellavor
