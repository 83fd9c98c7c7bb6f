#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace castellavor {

// What applying a whole table of one network control did. A row that fails its checks, or whose
// commands the host refuses, is left out and named here with its reason; every other row is in
// force. Failures that belong to no single row (a family's chain could not be hooked or flushed)
// are kept apart.
struct ControlApplyReport {
    std::map<std::int64_t, std::string> skipped;  // row id -> why it is not in force
    std::vector<std::string> failures;
    // Rows that are sound but wait for something that is not there yet (an interface); they go
    // into force by themselves when it appears. No failure.
    std::vector<std::int64_t> waiting;

    // Records why a row is left out; the first reason given for a row is kept.
    void skip(std::int64_t id, const std::string& why) { skipped.emplace(id, why); }
    bool clean() const { return skipped.empty() && failures.empty(); }
    // Adds another report's rows and failures (a row keeps its first reason).
    void merge(const ControlApplyReport& other) {
        for (const auto& [id, why] : other.skipped) skip(id, why);
        failures.insert(failures.end(), other.failures.begin(), other.failures.end());
        waiting.insert(waiting.end(), other.waiting.begin(), other.waiting.end());
    }
    // The reason a row is not in force, or nullptr when it is.
    const std::string* reason_for(std::int64_t id) const {
        const auto found = skipped.find(id);
        return found == skipped.end() ? nullptr : &found->second;
    }
};

}  // namespace castellavor
