#pragma once

#include "app/app_context.hpp"
#include "app/cli.hpp"
#include "app/service_claim.hpp"
#include "util/result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace castellavor {

// The start-up before any thread runs: the claim of the network namespace, the data directory and
// the database, in the run directory (claim_service_place: a start that cannot take it ends
// before it changes anything), directories, key file, schema, settings (a blank stored bind
// address takes the listen option and is saved), persisted state, the context.
Result<std::shared_ptr<AppContext>> prepare_service(const CliOptions& options, const ServicePlace& place,
                                                    std::string& bind_addr);

// The panel's listener, from the web floor above: binds, runs `when_listening` (whose error ends
// it), then answers HTTP with the context on the calling thread; returns only with an error.
using PanelServer = std::function<Status(std::shared_ptr<AppContext> context, const std::string& bind_addr,
                                         const std::function<Status()>& when_listening)>;

// What the rebuild of the stored network controls, which runs beside the serving node, prints
// when it is over, followed by " in <seconds> s".
inline constexpr std::string_view kControlsRebuiltLine = "network controls rebuilt";

// The `serve` command: prepares the service, binds the panel, then starts the network controls'
// rebuild, the monitor and backup threads, and runs the panel on the main thread. Returns only
// with an error.
Status run_serve(const CliOptions& options, const PanelServer& serve_panel);

}  // namespace castellavor
