#pragma once

#include "app/app_context.hpp"
#include "app/cli.hpp"
#include "util/result.hpp"

#include <memory>

namespace castellavor {

// The start-up before any thread runs: directories, key file, schema, settings (a blank
// stored bind address takes the listen option and is saved), persisted state, the context.
Result<std::shared_ptr<AppContext>> prepare_service(const CliOptions& options, std::string& bind_addr);

// The `serve` command: prepares the service, starts the monitor and backup threads and answers
// HTTP on the main thread. Returns only with an error.
Status run_serve(const CliOptions& options);

}  // namespace castellavor
