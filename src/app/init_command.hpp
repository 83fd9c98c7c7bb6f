#pragma once

#include "app/cli.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>

namespace castellavor {

// What `init` prints for the installer or the operator.
struct InitSummary {
    bool admin_user_created = false;
    std::string data_dir;
    std::string db_path;
    std::string listen_addr;
    std::optional<std::string> password;  // only a password this run generated and used
    std::string username;
};

std::string render_init_summary(const InitSummary& summary);

// Prepares the data directory and database, stores the bind address and panel URLs, creates
// the administrator account and seeds the example monitors into an empty database.
Result<InitSummary> initialize_node(const CliOptions& options);

// The `init` command: initialize_node, then print the summary.
Status run_init(const CliOptions& options);

}  // namespace castellavor
