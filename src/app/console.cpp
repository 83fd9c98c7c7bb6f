/*
 * Runs the numbered menu with which an operator manages a node from a terminal. run_console makes
 * sure the database exists and its schema is ready, then loops: it loads settings and account
 * afresh, draws the screen, reads a choice and hands it to run_choice. Each action returns a
 * Status, and a failed one ends the whole console with its error instead of returning to the menu.
 * Changes to name or password go through store_credentials, which also deletes the panel sessions.
 * The prompt and restart functions outside the anonymous namespace do not wait for Enter;
 * run_choice and change_username add that.
 */
#include "app/console.hpp"

#include "app/bind_address.hpp"
#include "storage/schema.hpp"
#include "storage/self_update_record.hpp"
#include "storage/settings.hpp"
#include "storage/sql_runner.hpp"
#include "util/files.hpp"
#include "util/password_hash.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace castellavor {
namespace {

// The size must follow the number of rows: too small does not compile, too large adds empty lines
// to the banner.
constexpr std::array<std::string_view, 16> kLogo = {
    "           ×   ×   ×                              ×   ×   ×",
    "          ≠≠≠≠≠≠≠≠≠≠≠                            ≠≠≠≠≠≠≠≠≠≠≠",
    "          ≠         ≠  ×   ×   ×   ×   ×   ×   × ≠         ≠",
    "          ≠   √ √   ≠ ≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠ ≠   √ √   ≠",
    "          ≠         ≠≠                          ≠≠         ≠",
    "          ≠    π    ≠   ÷  ÷  ÷  ÷  ÷  ÷  ÷  ÷   ≠    π    ≠",
    "          ≠         ≠                            ≠         ≠",
    "          ≠   √ √   ≠        =============       ≠   √ √   ≠",
    "          ≠         ≠       =             =      ≠         ≠",
    "          ≠    ∞    ≠       =    -----    =      ≠    ∞    ≠",
    "          ≠         ≠       =  -       -  =      ≠         ≠",
    "          ≠         ≠       =  -       -  =      ≠         ≠",
    "    ≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠≠",
    "  ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈",
    "     ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈   ≈≈≈≈",
    "  ×   ×   ×   ×   ×   ×   ×   ×   ×   ×   ×   ×   ×   ×   ×   ×   ×",
};

// Has no WHERE clause, so it ends the sessions of every account. Both credential changes and the
// creation of the first admin run it.
constexpr std::string_view kSignOutSessions = "DELETE FROM admin_sessions;";

// Without its trailing blanks and tabs.
std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Works on bytes, which is fine for the signs of the logo: no byte of a multi-byte UTF-8
    // character equals a blank or a tab.
    return line;
}

// One write for the whole banner, so nothing else lands inside it.
std::string banner_text() {
    const std::string rule(80, '=');
    std::string text = "\n" + rule + "\n";
    for (std::string_view line : kLogo) text += std::string(trim_line_end(line)) + "\n";
    return text + rule + "\n\n";
}

std::string account_name(const std::optional<AdminUser>& account) {
    return account ? account->username : "not initialized";
}

std::string url_or_dash(std::string_view url) {
    const std::string_view trimmed = trim(url);
    return trimmed.empty() ? "-" : std::string(trimmed);
}

// The result of the write is dropped on purpose of use: these are messages, and an action that has
// done its work should not fail because its report could not be shown. Where a failed write must
// count, as in show_screen, write_console is called directly.
void say(const ConsoleIo& io, std::string_view text) { write_console(io, text); }

// What an action that ends by waiting for Enter does after its work.
Status done(const ConsoleIo& io) { return wait_for_enter(io); }

Status show_screen(const ConsoleIo& io, const CliOptions& options, const AppSettings& settings,
                   const std::optional<AdminUser>& account) {
    // The sequences clear the screen and move the cursor to the top left. A terminal that cannot
    // be written to ends the console here, before anything is asked.
    if (!write_console(io, "\x1b[2J\x1b[H")) return fail("failed to flush terminal: " + os_error_text(errno));
    if (!write_console(io, banner_text())) return fail("failed to write banner: " + os_error_text(errno));
    // The line break belongs to the note, so without a note no empty line is left between the
    // others.
    const std::string database_note = options.database_note ? *options.database_note + "\n" : "";
    say(io, "Vantorel V" + std::string(kVersion) + " CLI Panel\n" + "Runtime: " + options.data_dir + "\n" +
                database_note + "Listen: " + settings.bind_addr + "\n" + "Admin: " + account_name(account) + "\n\n");
    // These numbers and the comparisons in run_choice are kept in step by hand. 7 is in neither,
    // so typing it gives "Unknown option."
    say(io,
        "1. Show current panel access\n"
        "2. Change panel port\n"
        "3. Change admin username\n"
        "4. Change admin password\n"
        "5. Update Vantorel from Castellavor\n"
        "6. Restart Vantorel service\n"
        "8. Uninstall Vantorel completely\n"
        "0. Exit\n\n");
    return ok();
}

Status show_access(const ConsoleIo& io, const ConsoleHost& host, const AppSettings& settings,
                   const std::optional<AdminUser>& account) {
    const auto unit = detect_service_unit(host.unit_files);
    say(io, "\nPanel listen address: " + settings.bind_addr + "\n" + "Public URL: " +
                url_or_dash(settings.public_base_url) + "\n" + "Admin URL: " + url_or_dash(settings.admin_base_url) +
                "\n" + "Admin username: " + account_name(account) + "\n" +
                "Service unit: " + unit.value_or("not detected") + "\n");
    return done(io);
}

Status change_port(const ConsoleIo& io, const std::string& db_path, const ConsoleHost& host,
                   const AppSettings& settings) {
    // Offered in the prompt and used for a blank answer, which still goes through the save and the
    // restart below.
    const uint16_t current = bind_port(settings.bind_addr);
    auto answer = prompt_line(io, "New panel port [" + std::to_string(current) + "]");
    if (!answer) return fail(answer.error());
    uint16_t port = current;
    if (!is_blank(*answer)) {
        // An answer such as "0" or "70000" is outside 1 to 65535 and ends the action before
        // anything is stored.
        const std::optional<uint16_t> typed = parse_listen_port(*answer);
        if (!typed) return fail("invalid port number");
        port = *typed;
    }

    // The loaded settings must stay as they were, because save_changed_settings finds out what
    // moved by comparing the two.
    AppSettings changed = clone_settings(settings);
    move_panel_port(changed, port);
    // Only what moved is written, so a panel save running at the same time keeps its fields.
    if (auto saved = save_changed_settings(db_path, settings, changed); !saved) return saved;
    // The restart comes after the save, so the service starts with the new port in the database.
    // If the restart fails, the new port stays stored.
    if (auto restarted = restart_service(host.unit_files); !restarted) return restarted;
    say(io, "Panel port updated to " + std::to_string(port) + " and the service was restarted.\n");
    return done(io);
}

// New credentials sign every panel session out.
Status store_credentials(const std::string& db_path, const AdminUser& account, const std::string& username,
                         const std::string& password_hash) {
    // Writes name and hash together, so a caller changing one passes the stored value of the
    // other.
    if (auto updated = update_admin_credentials(db_path, account.id, username, password_hash); !updated)
        return updated;
    // Comes second, so a failed update leaves the sessions alone. If this delete fails, the new
    // credentials are already stored and the caller gets the error.
    return execute_sql(db_path, kSignOutSessions);
}

Status change_username(const ConsoleIo& io, const std::string& db_path, const std::optional<AdminUser>& account) {
    // Without an account there is nothing to rename, so the first one is created instead, password
    // included. No name is suggested; a blank answer there gives "admin".
    if (!account) {
        if (auto created = prompt_create_initial_admin(io, db_path, std::nullopt); !created) return created;
        return done(io);
    }
    auto answer = prompt_line(io, "New admin username [" + account->username + "]");
    if (!answer) return fail(answer.error());
    // Blanks around a name are dropped, unlike those around a password, and a blank answer leaves
    // both the name and the sessions as they are.
    const std::string username(trim(*answer));
    if (username.empty()) {
        say(io, "Username unchanged.\n");
    } else {
        // The existing hash is passed back in, so the password stays the same.
        if (auto stored = store_credentials(db_path, *account, username, account->password_hash); !stored)
            return stored;
        say(io, "Admin username updated. Existing panel sessions were signed out.\n");
    }
    return done(io);
}

// A password typed twice; the two answers must match, and it is kept as typed, as the panel keeps
// one and the login compares it.
Result<std::string> prompt_new_password(const ConsoleIo& io, std::string_view prompt, std::string_view confirm) {
    auto first = prompt_secret_line(io, prompt);
    if (!first) return fail(first.error());
    // The trimmed copy serves this test alone: a password of blanks is refused, while " abc "
    // would go on to the next check with its blanks.
    if (trim(*first).empty()) return fail("password cannot be empty");
    // Checked before the second prompt, so an unfit password need not be typed twice.
    if (auto long_enough = check_new_admin_password(*first); !long_enough) return fail(long_enough.error());
    auto second = prompt_secret_line(io, confirm);
    if (!second) return fail(second.error());
    if (*first != *second) return fail("password confirmation does not match");
    return std::move(*first);
}

// Runs one choice. `leave` is set by 8 and 0 alone and ends the loop in run_console; a returned
// failure ends it too, whatever `leave` says.
Status run_choice(std::string_view choice, const ConsoleIo& io, const CliOptions& options, const ConsoleHost& host,
                  const AppSettings& settings, const std::optional<AdminUser>& account, bool& leave) {
    const std::string& db_path = options.db_path;
    if (choice == "1") return show_access(io, host, settings, account);
    if (choice == "2") return change_port(io, db_path, host, settings);
    if (choice == "3") return change_username(io, db_path, account);
    if (choice == "4") {
        if (auto changed = prompt_change_admin_password(io, db_path, account); !changed) return changed;
        return done(io);
    }
    if (choice == "5") {
        // Kept where the panel keeps its own updates' outcome, so the panel shows this one too.
        SelfUpdateLayout update = host.update;
        // Set on a copy, since the host is shared by all turns of the menu and is const here.
        update.record_file = self_update_record_path(options.data_dir);
        if (auto updated = run_console_update(io, update); !updated) return updated;
        return done(io);
    }
    if (choice == "6") {
        if (auto restarted = restart_service_from_console(io, host.unit_files); !restarted) return restarted;
        return done(io);
    }
    if (choice == "8") {
        // Set before the uninstall runs, so that no further turn tries to load settings from a
        // database it may have removed.
        leave = true;
        return run_uninstall(io, host.uninstall);
    }
    if (choice == "0") {
        leave = true;
        return ok();
    }
    say(io, "Unknown option.\n");
    return done(io);
}

}  // namespace

// Gathers the terminal and the real places of this machine in one value. The actions reach units,
// updates and uninstall through it, so run_console can be given other places.
ConsoleHost host_console() {
    return ConsoleHost{ConsoleIo{}, service_unit_files(), host_self_update_layout(), host_uninstall_layout()};
}

Status run_console(const CliOptions& options, const ConsoleHost& host) {
    // It changes a node's database and never makes one: a new, empty database where the operator
    // looks for his node's would take his accounts' place on the next start.
    struct stat database {};
    // Comes before the directory and the schema are touched, so a mistyped path leaves nothing
    // behind. ENOENT gets its own message because init is the remedy there, while other errors,
    // such as a directory that may not be entered, are passed on.
    if (::stat(options.db_path.c_str(), &database) != 0) {
        if (errno == ENOENT) return fail("the database " + options.db_path + " does not exist: init makes it");
        return fail("cannot open the database " + options.db_path + ": " + os_error_text(errno));
    }
    // The data directory holds the database and keys: only root may enter it.
    if (auto made = ensure_dir(options.data_dir, 0700); !made) return made;
    // Must come before the loop, whose first steps already read settings and the account.
    if (auto schema = init_schema(options.db_path); !schema) return schema;
    for (bool leave = false; !leave;) {
        // Loaded again on each turn, so the screen shows what the last action or the panel itself
        // has changed. change_port needs this fresh copy too, as the basis of its comparison.
        auto settings = load_settings(options.db_path);
        if (!settings) return fail(settings.error());
        // Two levels: a failed result is a database error and ends the console, while an empty
        // optional inside a good one means that no admin exists yet.
        auto account = load_first_admin(options.db_path);
        if (!account) return fail(account.error());
        if (auto shown = show_screen(host.io, options, *settings, *account); !shown) return shown;
        auto choice = prompt_line(host.io, "Select an option");
        if (!choice) return fail(choice.error());
        if (auto ran = run_choice(trim(*choice), host.io, options, host, *settings, *account, leave); !ran) return ran;
    }
    return ok();
}

Status run_console(const CliOptions& options) { return run_console(options, host_console()); }

// Asks for everything first and stores last: a mismatch in the password or a failed prompt leaves
// the database without a half-made account.
Status prompt_create_initial_admin(const ConsoleIo& io, const std::string& db_path,
                                   const std::optional<std::string>& suggested_username) {
    say(io, "\nNo admin user exists yet. Create the first admin account now.\n");
    auto answer = prompt_line(io, suggested_username ? "Initial admin username [" + *suggested_username + "]"
                                                     : std::string("Initial admin username"));
    if (!answer) return fail(answer.error());
    std::string username(trim(*answer));
    // A blank answer takes the suggested name, or "admin" when none was suggested.
    if (username.empty()) username = suggested_username.value_or("admin");
    auto password = prompt_new_password(io, "Initial admin password", "Confirm initial admin password");
    if (!password) return fail(password.error());
    auto hash = hash_admin_password(*password);
    if (!hash) return fail(hash.error());
    if (auto created = create_initial_admin(db_path, username, *hash); !created) return fail(created.error());
    // Sessions left from an earlier account must not remain open beside the new one. The account
    // exists already at this point, so a failure here does not undo it.
    if (auto signed_out = execute_sql(db_path, kSignOutSessions); !signed_out) return signed_out;
    say(io, "Initial admin user `" + username + "` was created.\n");
    return ok();
}

Status prompt_change_admin_password(const ConsoleIo& io, const std::string& db_path,
                                    const std::optional<AdminUser>& account) {
    // With no account to change, the same menu entry creates the first one, name included, with
    // "admin" suggested.
    if (!account) return prompt_create_initial_admin(io, db_path, std::string("admin"));
    auto password = prompt_new_password(io, "New admin password", "Confirm new admin password");
    if (!password) return fail(password.error());
    auto hash = hash_admin_password(*password);
    if (!hash) return fail(hash.error());
    // The stored name goes back in unchanged; only the hash is new.
    if (auto stored = store_credentials(db_path, *account, account->username, *hash); !stored) return stored;
    say(io, "Admin password updated. Existing panel sessions were signed out.\n");
    return ok();
}

// Reports success only after run_self_update has returned without an error; otherwise that error
// goes up unchanged and no message is printed.
Status run_console_update(const ConsoleIo& io, const SelfUpdateLayout& layout) {
    if (auto updated = run_self_update(layout); !updated) return updated;
    say(io, "Vantorel was updated from Castellavor and the service was restarted.\n");
    return ok();
}

Status restart_service_from_console(const ConsoleIo& io, const std::vector<ServiceUnitFile>& unit_files) {
    if (auto restarted = restart_service(unit_files); !restarted) return restarted;
    say(io, "Vantorel service restarted.\n");
    return ok();
}

}  // namespace castellavor
