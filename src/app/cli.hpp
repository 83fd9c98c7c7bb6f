#pragma once

#include "util/node_version.hpp"
#include "util/result.hpp"
#include "util/root_view.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace castellavor {

// Options shared by the commands manage, init and serve.
struct CliOptions {
    std::string db_path;
    std::string data_dir;
    std::string listen_addr;
    std::string username;
    std::optional<std::string> password;
    // Said when the command starts: the database is the one an earlier version used with this
    // data directory (choose_database).
    std::optional<std::string> database_note;
};

struct HelpCommand {};
struct ManageCommand { CliOptions options; };
struct InitCommand { CliOptions options; };
struct ServeCommand { CliOptions options; };
struct TunHelperCommand { std::vector<std::string> args; };
struct SampleCheckCommand { std::optional<std::string> kind; };
struct CliError { std::string message; };

using CliCommand = std::variant<HelpCommand, ManageCommand, InitCommand, ServeCommand, TunHelperCommand,
                                SampleCheckCommand, CliError>;

// Where the installed service unit and the program itself are looked for.
struct InstallLocations {
    std::vector<std::string> unit_files;  // systemd units: their ExecStart= lines
    std::string program_path;             // empty when it cannot be determined
    std::vector<std::string> init_scripts = {};  // OpenRC scripts: their command_args= lines
    // Where installs are looked for when none of those names a place (install_layout.hpp).
    std::string command_link = {};
    std::vector<std::string> install_roots = {};
};

// The real locations: the four candidate systemd units, the two OpenRC scripts, /proc/self/exe,
// the command link and the known install roots.
InstallLocations default_install_locations();

// Where the installed service keeps its data: the data directory its unit file or init script
// names (else the parent of the database it names), else the "runtime" directory its program's
// place implies; and the database, when the unit names one. The files are read as `view` sees
// them (another process's root, for a node of another version).
struct InstalledPlace {
    std::string data_dir;
    std::optional<std::string> db_path;
    bool named_by_service = false;  // by a unit file or init script, not the program's place
};
InstalledPlace detect_installed_place(const InstallLocations& locations, const RootView& view = RootView());

// The database every earlier version took wherever no --db named one, whatever --data-dir said:
// castellavor.db in the data directory its systemd unit named (no init script was read), else in
// the one its program's place implies.
std::string earlier_default_database(const InstallLocations& locations, const RootView& view = RootView());

// The first run of non-blanks after "<flag> " in a line such as an ExecStart= line.
std::optional<std::string> extract_flag_value(std::string_view line, std::string_view flag);

// Parses the arguments after the program name.
CliCommand parse_cli_args(const std::vector<std::string>& args, const InstallLocations& locations);

std::string usage_text();

}  // namespace castellavor
