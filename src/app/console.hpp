#pragma once

#include "app/cli.hpp"
#include "app/console_prompt.hpp"
#include "app/self_update.hpp"
#include "app/service_control.hpp"
#include "app/uninstall.hpp"
#include "storage/admin_accounts.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace castellavor {

// Everything the console reaches outside the database: its terminal, the service unit files,
// and what the update and the uninstall work on.
struct ConsoleHost {
    ConsoleIo io;
    std::vector<ServiceUnitFile> unit_files;
    SelfUpdateLayout update;
    UninstallLayout uninstall;
};

// Standard input and output, and the host's own files.
ConsoleHost host_console();

// The operator's menu on the server itself; returns when the operator leaves, after a completed
// uninstall, or with the first error (which ends the program).
Status run_console(const CliOptions& options, const ConsoleHost& host);
Status run_console(const CliOptions& options);

// The first-run account dialogue; `suggested_username` is offered in the prompt when given.
Status prompt_create_initial_admin(const ConsoleIo& io, const std::string& db_path,
                                   const std::optional<std::string>& suggested_username);

// Sets a new password for the account (signing every panel session out), or creates the first
// account when there is none.
Status prompt_change_admin_password(const ConsoleIo& io, const std::string& db_path,
                                    const std::optional<AdminUser>& account);

Status run_console_update(const ConsoleIo& io, const SelfUpdateLayout& layout);
Status restart_service_from_console(const ConsoleIo& io, const std::vector<ServiceUnitFile>& unit_files);

}  // namespace castellavor
