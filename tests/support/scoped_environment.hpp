/*
 * Changes environment variables of the process and puts them back when the object goes. Each
 * change first records the earlier value, and the destructor undoes the records.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace castellavor::testing {

// Sets variables of this test process for the scope of the object, restoring what was there.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    // One variable, the common case.
    ScopedEnvironment(const std::string& name, const std::string& value) { set(name, value); }
    ~ScopedEnvironment() {
        // Last change first: after setting one name to a and then b, this restores a, then the
        // value from before both.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void save(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        // Copied, since a later setenv may invalidate the pointer; nullopt marks an unset
        // variable, which differs from an empty one.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace castellavor::testing
