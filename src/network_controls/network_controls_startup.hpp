#pragma once

#include "network_controls/source_ip_engine.hpp"
#include "util/process.hpp"

#include <ostream>
#include <string>

namespace castellavor {

// Start-up: removes the chains a killed refill or an earlier version left (remove_leftover_chains,
// a line "leftover chains removed: <chains>" when there were some), then puts the stored network
// controls back in place, in this order: traffic watchers,
// speed limits, the TCP connection limit, source-address rules, port forwarding. Each runs on
// its own: one that fails writes one line ("<control> error: <text>") to `errors` and the others
// still run. Within a table a row that is left out writes its own line ("<row kind> <id>
// skipped: <why>") and the other rows still apply. Per-row outcomes go into the rows as the
// panel's apply actions store them. It runs while the node serves: each table is listed, applied
// and stored under its own table lock, as the panel's forms do it.
void reapply_network_controls(const std::string& database_path, const SourceIpEngineSetup& engine,
                              std::ostream& errors, const ProcessRunner& runner = real_process_runner());

}  // namespace castellavor
