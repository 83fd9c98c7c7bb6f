/*
 * Sets up a node from parsed options, one step after another: directories, key and schema, then
 * settings, the administrator and the example checks. The first step that fails ends the run with
 * its error, and nothing done before it is rolled back. The summary is built only after every step
 * has succeeded.
 */
#include "app/init_command.hpp"

#include "app/bind_address.hpp"
#include "storage/checks_table.hpp"
#include "network_controls/source_ip_engine.hpp"
#include "storage/admin_accounts.hpp"
#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/password_hash.hpp"
#include "util/random.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

namespace castellavor {

std::string render_init_summary(const InitSummary& summary) {
    // The password key is present either way, as null when there is none to show.
    nlohmann::json object{
        {"admin_user_created", summary.admin_user_created},
        {"data_dir", summary.data_dir},
        {"db_path", summary.db_path},
        {"listen_addr", summary.listen_addr},
        {"password", summary.password ? nlohmann::json(*summary.password) : nlohmann::json(nullptr)},
        {"username", summary.username},
    };
    return json_pretty(object);
}

Result<InitSummary> initialize_node(const CliOptions& options) {
    // Refused before anything is made, by the rule the console and the panel apply.
    if (options.password)
        if (auto long_enough = check_new_admin_password(*options.password); !long_enough) return fail(long_enough.error());
    // The data directory holds the database and keys: only the service may enter it.
    if (auto made = ensure_dir(options.data_dir, 0700); !made) return fail(made.error());
    // The database path is an option of its own and may lie outside the data directory.
    if (auto made = ensure_parent_dir(options.db_path); !made) return fail(made.error());
    if (auto key = ensure_source_ip_engine_key(options.data_dir); !key) return fail(key.error());
    if (auto schema = init_schema(options.db_path); !schema) return fail(schema.error());

    // Loaded first so that the save changes these three fields and carries the rest over.
    auto settings = load_settings(options.db_path);
    if (!settings) return fail(settings.error());
    // Only the port is taken from the listen address: port 8080 gives loopback URLs on 8080,
    // whatever host is bound.
    const std::string port = std::to_string(bind_port(options.listen_addr));
    settings->bind_addr = options.listen_addr;
    settings->public_base_url = "http://127.0.0.1:" + port + "/";
    settings->admin_base_url = "http://127.0.0.1:" + port + "/admin";
    if (auto saved = save_settings(options.db_path, *settings); !saved) return fail(saved.error());

    std::string password;
    if (options.password) {
        password = *options.password;
    } else {
        auto generated = random_hex_token(10);
        if (!generated) return fail(generated.error());
        password = *generated;
    }
    auto hash = hash_admin_password(password);
    if (!hash) return fail(hash.error());
    // A false result is no failure: the run goes on and the summary reports that no account was
    // created.
    auto created = create_initial_admin(options.db_path, options.username, *hash);
    if (!created) return fail(created.error());

    // Seeding needs an empty table, so a repeated run adds no examples beside existing checks.
    auto existing_checks = count_rows(options.db_path, "checks");
    if (!existing_checks) return fail(existing_checks.error());
    if (*existing_checks == 0)
        if (auto seeded = seed_default_checks(options.db_path); !seeded) return fail(seeded.error());

    InitSummary summary;
    summary.admin_user_created = *created;
    summary.data_dir = options.data_dir;
    summary.db_path = options.db_path;
    summary.listen_addr = options.listen_addr;
    // A password the caller gave is not echoed, and a generated one is shown only if an account
    // was created with it.
    if (*created && !options.password) summary.password = password;
    summary.username = options.username;
    return summary;
}

Status run_init(const CliOptions& options) {
    auto summary = initialize_node(options);
    if (!summary) return fail(summary.error());
    std::cout << render_init_summary(*summary) << "\n";
    return ok();
}

}  // namespace castellavor
