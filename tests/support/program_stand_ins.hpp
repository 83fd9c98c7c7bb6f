#pragma once

// Stand-ins for outside programs: scripts in a directory of their own, put first on PATH (with
// ScopedEnvironment) or named by path where a component takes its program as a parameter.

#include "support/scoped_environment.hpp"
#include "support/test_support.hpp"

#include <string>
#include <string_view>

namespace castellavor::testing {

class StandInDir {
public:
    const std::string& dir() const { return dir_.path(); }
    std::string file(std::string_view name) const { return dir_.file(name); }
    // An executable script named `name` (replacing one of that name); returns its path.
    std::string add(const std::string& name, const std::string& script) const;
    // This directory, then the PATH of the test process.
    std::string path_first() const;

private:
    TempDir dir_;
};

}  // namespace castellavor::testing
