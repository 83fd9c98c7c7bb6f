#pragma once

#include <map>
#include <string>

namespace castellavor {

// Check id to the monitor's label, as the operator named it.
using CheckLabelMap = std::map<std::string, std::string>;

}  // namespace castellavor
