/*
 * Turns the arguments after the program name into one CliCommand, and settles which data directory
 * and database that command works on. parse_cli_args reads the words first and then lets
 * choose_place fill in what they left open, from what detect_installed_place finds: a systemd
 * unit, else an init script, else the place of the program itself. When no database is named by
 * the arguments or the installed service, choose_database decides, given the databases that
 * earlier installs may have used. Problems come back as a CliError value in the variant, so the
 * caller handles them like any other command.
 */
#include "app/cli.hpp"

#include "app/database_choice.hpp"
#include "app/install_layout.hpp"
#include "util/files.hpp"
#include "util/service_urls.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <filesystem>

namespace castellavor {
namespace {

// The command line a service file starts the node with: a systemd unit's ExecStart= line, or an
// OpenRC script's command_args= (without the quotes around its value). Quotes elsewhere are not read.
std::optional<std::string_view> service_command_line(std::string_view line, bool init_script) {
    // The line must come without leading blanks, since both forms are matched at its very start;
    // place_in_service_file trims it.
    if (!init_script) {
        if (line.size() < 10 || !line.starts_with("ExecStart=")) return std::nullopt;
        // The key stays in front of the command; that does no harm, as the flags are searched for
        // inside the line.
        return line;
    }
    constexpr std::string_view kArguments = "command_args=";
    if (!line.starts_with(kArguments)) return std::nullopt;
    std::string_view value = line.substr(kArguments.size());
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        const char quote = value.front();
        value.remove_prefix(1);
        // Cut at the matching quote, or the closing one would stick to the last value: from "serve
        // --db /x/a.db" in quotes the database must be /x/a.db. Without a closing quote find gives
        // npos and the rest of the line is taken.
        value = value.substr(0, value.find(quote));
    }
    return value;
}

// What a unit file or init script names: the data directory (else the parent of the database),
// and the database.
std::optional<InstalledPlace> place_in_service_file(std::string_view text, bool init_script) {
    // The first command line that yields a place wins; one that names neither flag usably is
    // passed over and the search goes on.
    for (std::string_view raw : split_lines(text)) {
        const auto command = service_command_line(trim(raw), init_script);
        if (!command) continue;
        const auto db = extract_flag_value(*command, "--db");
        // A data directory named here wins over the parent of the database, but the database still
        // goes along with it.
        if (auto dir = extract_flag_value(*command, "--data-dir"); dir && !is_blank(*dir))
            return InstalledPlace{std::string(trim(*dir)), db, true};
        if (db) {
            const std::filesystem::path db_path(*db);
            // A path ending in '/' has no file name and is not taken for a database.
            // "/srv/node/a.db" gives the data directory "/srv/node".
            if (db_path.has_filename()) return InstalledPlace{db_path.parent_path().string(), db, true};
        }
    }
    return std::nullopt;
}

// A unit file or init script is a few lines; one beyond this is no such file.
constexpr std::uint64_t kServiceFileLimit = 1024 * 1024;

std::optional<InstalledPlace> place_in_service_files(const std::vector<std::string>& files, bool init_scripts,
                                                     const RootView& view) {
    for (const std::string& file : files) {
        auto text = view.read_file(file, kServiceFileLimit);
        // A file that cannot be read or is not UTF-8 does not end the search; the next candidate
        // gets its turn.
        if (!text || !is_valid_utf8(*text)) continue;
        if (auto place = place_in_service_file(*text, init_scripts)) return place;
    }
    return std::nullopt;
}

// Goes two levels up from the program: /opt/vantorel/bin/vantorel gives the install root
// /opt/vantorel and the data directory /opt/vantorel/runtime. Where the place implies no install,
// the answer is the relative "./runtime", and earlier_databases relies on that to tell the two
// apart.
std::string data_dir_near_program(const std::string& program_path, const RootView& view) {
    if (program_path.empty()) return "./runtime";
    const std::filesystem::path program(program_path);
    const std::filesystem::path program_dir = program.parent_path();
    const std::filesystem::path install_root = program_dir.parent_path();
    // Covers programs with too few levels above them: "bin/vantorel" leaves an empty root, and for
    // "/vantorel" the parent of "/" is "/" again.
    if (program_dir.empty() || install_root.empty() || install_root == program_dir) return "./runtime";
    const std::filesystem::path runtime = install_root / "runtime";
    if (view.exists(runtime.string()) || view.exists((install_root / "bin").string())) return runtime.string();
    // A root of this name counts even when neither directory exists in it yet.
    if (install_root.filename() == "1.0") return runtime.string();
    return "./runtime";
}

// parse_cli_args takes the next word as the value of each word listed here. A new option needs a
// branch in set_option too, whose last branch would otherwise store its value as the password.
bool is_option_word(std::string_view word) {
    return word == "--db" || word == "--data-dir" || word == "--listen" || word == "--username" ||
           word == "--password";
}

// The options other than the two that choose the data directory and database.
void set_option(CliOptions& options, std::string_view word, std::string value) {
    if (word == "--listen") options.listen_addr = std::move(value);
    else if (word == "--username") options.username = std::move(value);
    else options.password = std::move(value);
}

}  // namespace

// The order within each list matters, since place_in_service_files stops at the first file that
// names a place. An unknown program path becomes an empty text, for which data_dir_near_program
// answers "./runtime".
InstallLocations default_install_locations() {
    InstallLocations locations;
    locations.unit_files = {"/etc/systemd/system/castellavor-node.service", "/etc/systemd/system/vantorel.service",
                            "/lib/systemd/system/castellavor-node.service", "/lib/systemd/system/vantorel.service"};
    locations.init_scripts = {"/etc/init.d/castellavor-node", "/etc/init.d/vantorel"};
    locations.program_path = locate_running_program().value_or("");
    locations.command_link = std::string(kCommandLink);
    locations.install_roots.assign(kKnownInstallRoots.begin(), kKnownInstallRoots.end());
    return locations;
}

std::optional<std::string> extract_flag_value(std::string_view line, std::string_view flag) {
    // The blank belongs to the search text, so "--db=/x/a.db" is not found; the flag and its value
    // must be separate words. Only the first occurrence is looked at.
    const std::string needle = std::string(flag) + " ";
    const std::size_t at = line.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + needle.size());
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t start = 0;
    while (start < rest.size() && is_space(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    // Nothing but blanks after the flag counts as no value. In "--db  /a/b.db --listen x" the rest
    // starts with one more blank, so start is 1, end is 8 and the value is "/a/b.db".
    if (start == end) return std::nullopt;
    return std::string(rest.substr(start, end - start));
}

InstalledPlace detect_installed_place(const InstallLocations& locations, const RootView& view) {
    // Units come before init scripts, and the program's place is asked only when neither names
    // anything. That last answer leaves named_by_service false, which is what sends
    // earlier_databases on its wider search.
    if (auto place = place_in_service_files(locations.unit_files, false, view)) return std::move(*place);
    if (auto place = place_in_service_files(locations.init_scripts, true, view)) return std::move(*place);
    return InstalledPlace{data_dir_near_program(locations.program_path, view), std::nullopt};
}

std::string earlier_default_database(const InstallLocations& locations, const RootView& view) {
    // The braces fill only unit_files and program_path; init_scripts stays empty, so the second
    // step of the detection finds nothing.
    return database_in(detect_installed_place({locations.unit_files, locations.program_path}, view).data_dir);
}

namespace {

// The databases of installs the earlier rule gives: this program's, and where no unit or init
// script names a place, those of the command link's program and of the known install roots.
EarlierDatabases earlier_databases(const InstallLocations& locations, const InstalledPlace& installed) {
    EarlierDatabases databases{earlier_default_database(locations)};
    // Where the service names its place, other installs are not looked for.
    if (installed.named_by_service) return databases;
    const RootView own_view;
    const auto add_install_of = [&](const std::filesystem::path& program) {
        // A program's place that implies no install gives "./runtime", which is no install found.
        const std::string data_dir = data_dir_near_program(program.lexically_normal().string(), own_view);
        if (data_dir.starts_with('/')) databases.elsewhere.push_back(database_in(data_dir));
    };
    std::error_code unread;
    const std::filesystem::path link(locations.command_link);
    // With the error_code form a missing link, or a plain file in its place, sets the code instead
    // of throwing.
    const std::filesystem::path target = std::filesystem::read_symlink(link, unread);
    // A relative target counts from the link's own directory, while an absolute one replaces it in
    // the join. The ".." parts that remain are removed by lexically_normal before the parents are
    // taken.
    if (!locations.command_link.empty() && !unread) add_install_of(link.parent_path() / target);
    // The program name is appended so that going two levels up leads back to the root itself.
    for (const std::string& root : locations.install_roots) add_install_of(std::filesystem::path(root) / "bin/vantorel");
    return databases;
}

// The data directory and database of a command line, from what it gives and what is installed.
Status choose_place(CliOptions& options, const std::optional<std::string>& given_data_dir,
                    const std::optional<std::string>& given_db, const InstallLocations& locations) {
    // Looked up even when both places are given, as the result is also needed for whichever of
    // them is missing.
    const InstalledPlace installed = detect_installed_place(locations);
    options.data_dir = given_data_dir.value_or(installed.data_dir);
    // A database given by hand is taken as it is: no choice among earlier ones and no note.
    if (given_db) {
        options.db_path = *given_db;
        return ok();
    }
    // The unit's database goes with the unit's data directory; a data directory given (a trial
    // start with a scratch one) brings its own, never the installed node's.
    if (!given_data_dir && installed.db_path) {
        options.db_path = *installed.db_path;
        return ok();
    }
    auto chosen = choose_database(options.data_dir, earlier_databases(locations, installed));
    if (!chosen) return fail(chosen.error());
    options.db_path = std::move(chosen->db_path);
    options.database_note = std::move(chosen->note);
    return ok();
}

}  // namespace

CliCommand parse_cli_args(const std::vector<std::string>& args, const InstallLocations& locations) {
    // Checked for all words before any is interpreted; the message carries a cleaned copy, so it
    // is valid text itself.
    for (const std::string& arg : args)
        if (!is_valid_utf8(arg)) return CliError{"command-line argument is not valid UTF-8: " + sanitize_utf8(arg)};

    const std::string command = args.empty() ? "manage" : args.front();
    if (command == "-h" || command == "help" || command == "--help") return HelpCommand{};
    // begin() + 1 is valid here: with no arguments the command would be "manage", so args holds at
    // least the command word.
    if (command == "tun-helper") return TunHelperCommand{{args.begin() + 1, args.end()}};
    if (command == "sample-check") {
        if (args.size() > 1) return SampleCheckCommand{args[1]};
        return SampleCheckCommand{std::nullopt};
    }

    // Kept for after the loop, so the options are read first: "foo --db" complains about the
    // missing value, while "foo bar" reaches the unknown command.
    const bool known = command == "manage" || command == "init" || command == "serve";
    CliOptions options;
    options.listen_addr = "0.0.0.0:6060";
    options.username = "admin";
    std::optional<std::string> data_dir;
    std::optional<std::string> db;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (is_option_word(word)) {
            if (i + 1 >= args.size()) return CliError{"missing value for " + word};
            // The next word is the value whatever it looks like, even another option's name. An
            // option given twice keeps its last value.
            std::string value = args[++i];
            if (word == "--db") db = std::move(value);
            else if (word == "--data-dir") data_dir = std::move(value);
            else set_option(options, word, std::move(value));
        } else if (known) {
            return CliError{"unknown argument for " + command + ": " + word};
        }
    }
    if (!known) return CliError{"unknown command: " + command};
    // Reached only once the words have passed, so a mistyped command does not search the system
    // for installs.
    if (auto chosen = choose_place(options, data_dir, db, locations); !chosen) return CliError{chosen.error()};
    if (command == "manage") return ManageCommand{std::move(options)};
    if (command == "init") return InitCommand{std::move(options)};
    return ServeCommand{std::move(options)};
}

std::string usage_text() {
    std::string text;
    text += "Vantorel V" + std::string(kVersion) + "\n";
    text += "\n";
    text += "Usage:\n";
    text += "  castellavor_node\n";
    text += "  castellavor_node manage [--db PATH] [--data-dir PATH]\n";
    text += "  castellavor_node init [--db PATH] [--data-dir PATH] [--listen 0.0.0.0:6060] [--username admin] "
            "[--password secret]\n";
    text += "  castellavor_node serve [--db PATH] [--data-dir PATH] [--listen 0.0.0.0:6060]\n";
    text += "  castellavor_node sample-check [kind]\n";
    text += "\n";
    text += "Behavior:\n";
    text += "  - Running `vantorel` with no command opens the local CLI management panel\n";
    text += "  - Stores all local state in a SQLite database\n";
    text += "  - Serves a public panel on / and an admin panel on /admin from the same port\n";
    text += "  - Persists monitor checks, snapshots, branding, and enterprise network controls\n";
    text += "  - Public installer: " + service_url(OutsideService::Release, "/download/vantorel/install.sh") + "\n";
    text += "\n";
    return text;
}

}  // namespace castellavor
