#pragma once

#include "util/node_version.hpp"
#include "util/result.hpp"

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
    std::vector<std::string> unit_files;
    std::string program_path;  // empty when it cannot be determined
};

// The real locations: the four candidate unit files and /proc/self/exe.
InstallLocations default_install_locations();

CliOptions detect_installed_options(const InstallLocations& locations);
CliOptions detect_installed_options();

// The first run of non-blanks after "<flag> " in a line such as an ExecStart= line.
std::optional<std::string> extract_flag_value(std::string_view line, std::string_view flag);

// Parses the arguments after the program name.
CliCommand parse_cli_args(const std::vector<std::string>& args, const InstallLocations& locations);

std::string usage_text();

}  // namespace castellavor
