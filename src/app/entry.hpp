#pragma once

#include "app/serve_command.hpp"
#include "util/result.hpp"

#include <string>
#include <vector>

namespace castellavor {

// Parses the arguments (after the program name) and runs the command; `serve` runs the panel
// through `serve_panel`.
Status run_app(const std::vector<std::string>& args, const PanelServer& serve_panel);

// The process body: runs the command, prints "error: <text>" on failure; returns the exit status.
int run_main(int argc, char** argv, const PanelServer& serve_panel);

}  // namespace castellavor
