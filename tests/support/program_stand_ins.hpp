#pragma once

// Stand-ins for outside programs: scripts in a directory of their own, put first on PATH.

#include "support/test_support.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace castellavor::testing {

// An environment variable set for the scope of the object, put back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

class StandInDir {
public:
    const std::string& dir() const { return dir_.path(); }
    std::string file(std::string_view name) const { return dir_.file(name); }
    // An executable script named `name`.
    void add(const std::string& name, const std::string& script) const;
    // This directory, then the PATH of the test process.
    std::string path_first() const;

private:
    TempDir dir_;
};

// For a `serve` in the host's own network namespace: an `iperf3` that refuses to start, so the
// service leaves no local iperf3 server on a fixed host port behind.
std::pair<std::string, std::string> no_local_iperf_servers(const StandInDir& stand_ins);

}  // namespace castellavor::testing
