#pragma once

// Monitors an earlier version stored with values their programs read one way only
// (model/check_value_readings.hpp) are written once in that form after an update, each change
// said in one line, so the edit form shows what the probes use and saves it as it is.

#include "util/result.hpp"

#include <ostream>
#include <string>

namespace castellavor {

// Rewrites the definition of every such row, unless it was changed meanwhile (a save between the
// read and the write keeps what it wrote), leaving every other column as it is. For each value:
// "the stored <field> <value> of monitor <id> is read as <value>: it is stored so from now on",
// values as the edit form shows them (a URL without its login). Rows that do not read are left
// alone. The number of rows rewritten.
Result<std::size_t> store_checks_as_read(const std::string& database_path, std::ostream& log);

}  // namespace castellavor
