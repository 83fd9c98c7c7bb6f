#pragma once

#include "util/result.hpp"

#include <string>
#include <vector>

namespace castellavor {

// Parses the arguments (after the program name) and runs the command.
Status run_app(const std::vector<std::string>& args);

// The process body: runs the command, prints "error: <text>" on failure; returns the exit status.
int run_main(int argc, char** argv);

}  // namespace castellavor
