#include "app/cli.hpp"

#include "app/install_layout.hpp"
#include "util/files.hpp"
#include "util/service_urls.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>

namespace castellavor {
namespace {

// The data directory named by a unit file's ExecStart= line, if any.
std::optional<std::string> data_dir_from_unit(std::string_view unit_text) {
    for (std::string_view raw : split_lines(unit_text)) {
        const std::string_view line = trim(raw);
        if (line.size() < 10 || !line.starts_with("ExecStart=")) continue;
        if (auto dir = extract_flag_value(line, "--data-dir"); dir && !is_blank(*dir)) return std::string(trim(*dir));
        if (auto db = extract_flag_value(line, "--db")) {
            const std::filesystem::path db_path(*db);
            if (db_path.has_filename()) return db_path.parent_path().string();
        }
    }
    return std::nullopt;
}

std::string data_dir_near_program(const std::string& program_path) {
    if (program_path.empty()) return "./runtime";
    const std::filesystem::path program(program_path);
    const std::filesystem::path program_dir = program.parent_path();
    const std::filesystem::path install_root = program_dir.parent_path();
    if (program_dir.empty() || install_root.empty() || install_root == program_dir) return "./runtime";
    const std::filesystem::path runtime = install_root / "runtime";
    std::error_code ignored;
    if (std::filesystem::exists(runtime, ignored) || std::filesystem::exists(install_root / "bin", ignored))
        return runtime.string();
    if (install_root.filename() == "1.0") return runtime.string();
    return "./runtime";
}

// The database a data directory holds when no --db names one.
std::string database_in(const std::string& data_dir) { return data_dir + "/castellavor.db"; }

bool is_option_word(std::string_view word) {
    return word == "--db" || word == "--data-dir" || word == "--listen" || word == "--username" ||
           word == "--password";
}

void set_option(CliOptions& options, std::string_view word, std::string value) {
    if (word == "--db") options.db_path = std::move(value);
    else if (word == "--data-dir") options.data_dir = std::move(value);
    else if (word == "--listen") options.listen_addr = std::move(value);
    else if (word == "--username") options.username = std::move(value);
    else options.password = std::move(value);
}

}  // namespace

InstallLocations default_install_locations() {
    InstallLocations locations;
    locations.unit_files = {"/etc/systemd/system/castellavor-node.service", "/etc/systemd/system/vantorel.service",
                            "/lib/systemd/system/castellavor-node.service", "/lib/systemd/system/vantorel.service"};
    locations.program_path = locate_running_program().value_or("");
    return locations;
}

std::optional<std::string> extract_flag_value(std::string_view line, std::string_view flag) {
    const std::string needle = std::string(flag) + " ";
    const std::size_t at = line.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + needle.size());
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t start = 0;
    while (start < rest.size() && is_space(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    if (start == end) return std::nullopt;
    return std::string(rest.substr(start, end - start));
}

CliOptions detect_installed_options(const InstallLocations& locations) {
    std::optional<std::string> data_dir;
    for (const std::string& unit_file : locations.unit_files) {
        auto text = read_file(unit_file);
        if (!text || !is_valid_utf8(*text)) continue;
        data_dir = data_dir_from_unit(*text);
        if (data_dir) break;
    }
    if (!data_dir) data_dir = data_dir_near_program(locations.program_path);

    CliOptions options;
    options.data_dir = *data_dir;
    options.db_path = database_in(*data_dir);
    options.listen_addr = "0.0.0.0:6060";
    options.username = "admin";
    return options;
}

CliOptions detect_installed_options() { return detect_installed_options(default_install_locations()); }

CliCommand parse_cli_args(const std::vector<std::string>& args, const InstallLocations& locations) {
    for (const std::string& arg : args)
        if (!is_valid_utf8(arg)) return CliError{"command-line argument is not valid UTF-8: " + sanitize_utf8(arg)};

    if (args.empty()) return ManageCommand{detect_installed_options(locations)};
    const std::string& command = args.front();
    if (command == "-h" || command == "help" || command == "--help") return HelpCommand{};
    if (command == "tun-helper") return TunHelperCommand{{args.begin() + 1, args.end()}};
    if (command == "sample-check") {
        if (args.size() > 1) return SampleCheckCommand{args[1]};
        return SampleCheckCommand{std::nullopt};
    }

    const bool known = command == "manage" || command == "init" || command == "serve";
    CliOptions options = detect_installed_options(locations);
    bool data_dir_given = false;
    bool db_given = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (is_option_word(word)) {
            if (i + 1 >= args.size()) return CliError{"missing value for " + word};
            data_dir_given = data_dir_given || word == "--data-dir";
            db_given = db_given || word == "--db";
            set_option(options, word, args[++i]);
        } else if (known) {
            return CliError{"unknown argument for " + command + ": " + word};
        }
    }
    // The database of the data directory given, not the installed node's: a trial start with a
    // scratch directory must never reach the live database.
    if (data_dir_given && !db_given) options.db_path = database_in(options.data_dir);
    if (command == "manage") return ManageCommand{std::move(options)};
    if (command == "init") return InitCommand{std::move(options)};
    if (command == "serve") return ServeCommand{std::move(options)};
    return CliError{"unknown command: " + command};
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
