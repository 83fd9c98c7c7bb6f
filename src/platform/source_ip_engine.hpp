#pragma once

#include "util/result.hpp"

#include <string>

namespace castellavor {

// Makes sure the file ".engine.key" in the data directory exists: when nothing is at that path
// a new random key (48 lower-case hex digits and a line feed) is written there, mode 0600.
// Whatever already stands at the path is left untouched.
Status ensure_source_ip_engine_key(const std::string& data_dir);

}  // namespace castellavor
